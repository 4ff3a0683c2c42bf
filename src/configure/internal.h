// Shared pieces of the configure verbs: what a verb runs against, its answers, the decoding of
// command bodies, the topics it builds and the commits it makes. Internal to the package.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/executor.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::configure::internal {

using engine::ExecResult;

// What one command runs against. Made per command under the executor's mutex; every verb and
// every helper below runs with that mutex held.
struct Env {
  uns::EntityStore& store;
  uns::Bindings* bindings;         // may be null
  const uns::Namespace* elements;  // may be null
  uns::Blobs* blobs;               // may be null
  const std::function<std::string()>& new_id;
  const uns::Entry* actor;  // null when the node itself acts
  std::string node;         // this node's ULID
  // The node authors its own record from a known position (uns::CommandContext).
  bool node_knows_position = false;
};

// ---------------------------------------------------------------------------------------------
// Answers. The result word follows the code: 200 "ok", 403 "denied", 409 "conflict", 500
// "error", every other code "invalid".

ExecResult Done(std::string message, std::vector<uns::StateWrite> writes = {});
ExecResult Refuse(int code, std::string message);
// 422 "<verb>: unreadable payload: <err>".
ExecResult Unreadable(std::string_view verb, const Error& err);
// 500 "<verb>: <err>": a read of retained state failed (never taken for "absent").
ExecResult ReadFailed(std::string_view verb, const Error& err);

// ---------------------------------------------------------------------------------------------
// Command bodies. Keys are matched exactly; other keys are ignored; a missing or null member
// reads as empty.

// One entry of a list body, by field: a text field decoded, a raw field as the JSON text sent
// (empty when absent).
using Fields = std::map<std::string, std::string, std::less<>>;
struct FieldSpec {
  std::string_view key;
  bool raw;
};

// {list_key: [{fields...}, ...]}.
Result<std::vector<Fields>> DecodeList(std::string_view payload, std::string_view list_key,
                                       std::initializer_list<FieldSpec> fields);
// {list_key: ["...", ...]}.
Result<std::vector<std::string>> DecodeTexts(std::string_view payload, std::string_view list_key);
// {fields...}.
Result<Fields> DecodeFields(std::string_view payload, std::initializer_list<FieldSpec> fields);

// Parses any JSON text (invalid UTF-8 read as U+FFFD).
Result<boost::json::value> ParseJSON(std::string_view text);
// The `id` of a payload that must be a JSON object (null reads as an empty object).
Result<std::string> DecodeID(std::string_view payload);
// Whether the text is a JSON object.
bool IsObject(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Topics: Prefix() + contract + "/" + node + "/" + path.
std::string StateTopic(std::string_view contract, std::string_view node, std::string_view path);

// ---------------------------------------------------------------------------------------------
// Retained state of this node.

// This node's retained records of a contract, by topic.
using Retained = std::map<std::string, uns::KVRecord, std::less<>>;
Result<Retained> ScanRetained(const Env& env, std::string_view contract);

// One identity, one position: the position each id of a contract holds, from the retained
// records and then from the entries of the command as they claim.
class Claims {
 public:
  explicit Claims(const Retained& retained);
  // The position that `id` already holds elsewhere, or nullopt (and the claim is recorded).
  std::optional<std::string> Claim(const std::string& id, const std::string& path);

 private:
  std::map<std::string, std::string> at_;
};

// ---------------------------------------------------------------------------------------------
// Commits.

// An upsert's batch: 422 "<verb>: rejected: <err>" or 200 "upserted %d" with the writes.
ExecResult CommitUpsert(const Env& env, std::string_view verb,
                        const std::vector<uns::StateRecord>& records);
// A delete's batch: 404 "<absent_prefix><absent...>" when anything is absent (nothing written),
// else 500 "<verb>: failed: <err>" or 200 "deleted %d".
ExecResult CommitDelete(const Env& env, std::string_view verb, std::string_view absent_prefix,
                        const std::vector<uns::StateRecord>& tombstones,
                        const std::vector<std::string>& absent);

// A batch that holds only while the values it was made from are unchanged.
struct Plan {
  std::vector<uns::StateRecord> records;
  std::vector<uns::KVExpectation> expected;  // one per topic the plan read or fills
  std::string message;                       // the 200 answer
};
// Adds the expectation that `topic` still holds the record at `offset` (0: nothing), once.
void Expect(Plan& plan, std::string_view topic, uint64_t offset);
// Makes a plan (or an answer) and commits it while its expectations hold, making a new plan from
// fresh reads when another writer got in between. A plan without records answers its message.
// A refused batch answers 422 "<verb>: rejected: <err>".
ExecResult CommitPlanned(const Env& env, std::string_view verb,
                         const std::function<std::variant<Plan, ExecResult>()>& make_plan);

// ---------------------------------------------------------------------------------------------
// Verbs. Each takes the command's payload.
ExecResult SignalUpsert(const Env& env, std::string_view payload);
ExecResult SignalDelete(const Env& env, std::string_view payload);
ExecResult SignalAutobind(const Env& env, std::string_view payload);
ExecResult ConstantUpsert(const Env& env, std::string_view payload);
ExecResult ConstantDelete(const Env& env, std::string_view payload);
ExecResult ResourceUpsert(const Env& env, std::string_view payload);
ExecResult ResourceDelete(const Env& env, std::string_view payload);
ExecResult ElementUpsert(const Env& env, std::string_view payload);
ExecResult ElementDelete(const Env& env, std::string_view payload);
ExecResult ElementAuthor(const Env& env, std::string_view payload);
ExecResult EntityUpsert(const Env& env, std::string_view payload);
ExecResult EntityDelete(const Env& env, std::string_view payload);
ExecResult DefinitionUpsert(const Env& env, std::string_view payload);
ExecResult DefinitionDelete(const Env& env, std::string_view payload);

// ---------------------------------------------------------------------------------------------
// Elements.

// The id of the element retained at the path; nullopt when there is none or its payload has no
// usable id.
Result<std::optional<std::string>> ElementAt(const Env& env, std::string_view path);
// Makes sure an element exists at every prefix of the path (one commit per element created) and
// answers the id of the one at the whole path; empty segments are dropped.
Result<std::string> AuthorElementAt(const Env& env, std::string_view path);

// ---------------------------------------------------------------------------------------------
// Connector catalogues.

struct Tag {
  std::string id;
  std::string name;
  std::string data_type;
  std::string element;  // meta.element
  std::string unit;     // meta.unit
};
Result<std::vector<Tag>> DecodeCatalogue(std::string_view payload);

// The enrolled identity whose catalogue topic this is: its element id and element path (both
// empty when it is placed at no element).
struct Owner {
  std::string element_id;
  std::string path;
};
std::optional<Owner> OwningEntry(const Env& env, std::string_view topic);

// Tag id -> the signal that holds it, over this node's retained signals.
Result<std::map<std::string, std::string>> BoundTags(const Env& env);

// Binds the tags that no signal holds to signals at `position` (or at their own meta.element).
ExecResult BindCatalogue(const Env& env, std::string_view position, std::string_view element_id,
                         const std::vector<Tag>& tags);

}  // namespace nerra::configure::internal
