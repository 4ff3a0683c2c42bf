// What the composers share: their answer, their inputs and the helpers they use. Internal to
// the edit package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "edit/envelope.h"
#include "edit/snapshot.h"
#include "json/raw.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::edit {

// At most this many records in one edit.
inline constexpr size_t kMaxRecords = 200;

// A composer's (or the frame's) answer.
struct Answer {
  int code = 0;
  std::string message;
  std::string result;
  std::vector<uns::StateRecord> records;
  // Not remembered under the operation id (a failed read, a damaged model): a retry runs again.
  bool transient = false;

  bool ok() const { return code == 200; }
};

// The result word of a code: 409 "conflict", other codes below 500 "invalid", from 500 "error".
std::string WordOf(int code);
Answer Refuse(int code, std::string message);
Answer Refusal(int code, std::string message, std::string word);
Answer Success(std::string message, std::vector<uns::StateRecord> records);
// A read that failed (500) or a damaged model (409), neither remembered.
Answer FromReadError(const Error& err);
// `prefix` in front of a refusal's message.
Answer Prefixed(std::string_view prefix, Answer a);

// Everything a composer may use.
struct ComposeInput {
  const Versions& versions;
  Snapshot& snap;
  const Intent& intent;
  uns::Bindings* bindings = nullptr;
  uns::Blobs* blobs = nullptr;
};

// requireEntity: the entity must be named, its version supplied, and present.
struct Required {
  Answer refusal;  // code 0 when the entity was found
  const Entity* entity = nullptr;
};
Required RequireEntity(ComposeInput& in, std::string_view kind, std::string_view id);

// root/v1/<contract>/<this node>/<path>.
std::string TopicFor(std::string_view contract, std::string_view node_id, std::string_view path);
// parent + "/" + segment, or the segment alone under the empty path.
std::string JoinPath(std::string_view parent, std::string_view segment);

Answer Compose(ComposeInput& in);
Answer ComposeCreate(ComposeInput& in);
Answer ComposeUpdate(ComposeInput& in);
Answer ComposeDelete(ComposeInput& in);
Answer ComposeModel(ComposeInput& in);
Answer ComposePlacement(ComposeInput& in);
Answer ComposeBinding(ComposeInput& in);
Answer ComposeResource(ComposeInput& in);
Answer ComposeAnnotation(ComposeInput& in);
Answer ComposeAlarm(ComposeInput& in);
Answer ComposeNotificationConfig(ComposeInput& in);

// Whether two data type names name one family.
bool CompatibleDataTypes(std::string_view a, std::string_view b);

// The id of an annotation derived from its type, source, signals and start.
std::string DeriveAnnotationID(std::string_view type_id, std::string_view source,
                               std::vector<std::string> signal_ids, double time_start);

// The resource topic of a position path.
std::string ResourceTopic(std::string_view node_id, std::string_view path);
// The node's alarm notification document.
std::string AlarmConfigTopic(std::string_view node_id);

}  // namespace nerra::edit

namespace nerra::edit {
// Whether `next` differs from `current` (the stored document; empty when none) only in the
// sections of `signal_id`: object members named by the signal id, and array elements that are
// objects whose `signal_id` is it. The document's `id` and `target_node_id` are not compared.
bool AlarmChangeConfined(std::string_view current, std::string_view next,
                         std::string_view signal_id);
}  // namespace nerra::edit
