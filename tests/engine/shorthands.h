// The shorthands tests like for the engine's one ingest entry (Engine::Ingest and IngestAsync):
// one function per road and form, answering as the road answers. The administrator's shorthand
// attributes "admin"/"admin"/"admin"/"system", the handed-down ones without an attribution the
// empty one, the human one the person's ULID as its label.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace nerra::engine {
namespace testing {

// The tests' window on the engine's private binding check.
class EngineProbe {
 public:
  // Reaching a private member takes friendship granted to this class by its qualified name, so
  // renaming it or moving it out of `testing` breaks the build.
  static void CheckMetricBinding(Engine& e, const uns::Parsed& topic) {
    e.CheckMetricBinding(topic);
  }
};

}  // namespace testing

inline Result<IngestResult> IngestClient(Engine& e, std::string_view ulid, std::string_view topic,
                                         std::string_view payload) {
  return e.Ingest(Road::kClient, {topic, payload}, ClientAttribution(ulid));
}

// One call and one attribution cover the whole batch, while the answer is a vector of results, so
// check each element rather than a single status.
inline std::vector<Result<IngestResult>> IngestClientBatch(Engine& e, std::string_view ulid,
                                                           const std::vector<IngestRecord>& pubs) {
  // The span views the caller's vector, so no record is copied to make this call.
  return e.Ingest(Road::kClient, std::span<const IngestRecord>(pubs), ClientAttribution(ulid));
}

// The outcome arrives only through `done`. What IngestAsync itself returns is dropped here; use
// TryIngestClientAsync where the test needs it.
inline void IngestClientAsync(Engine& e, std::string_view ulid, std::string_view topic,
                              std::string_view payload,
                              std::function<void(Result<IngestResult>)> done,
                              Engine::FinishOn finish_on = nullptr) {
  e.IngestAsync(Road::kClient, {topic, payload}, ClientAttribution(ulid), {}, std::move(done),
                std::move(finish_on));
}

inline bool TryIngestClientAsync(Engine& e, std::string_view ulid, std::string_view topic,
                                 std::string_view payload,
                                 std::function<void(Result<IngestResult>)> done,
                                 Engine::FinishOn finish_on) {
  // Differs from IngestClientAsync in setting `must_not_block` and handing back the engine's
  // immediate answer. `finish_on` has no default, so the caller must choose one.
  return e.IngestAsync(Road::kClient, {topic, payload}, ClientAttribution(ulid),
                       {.must_not_block = true}, std::move(done), std::move(finish_on));
}

inline Result<IngestResult> IngestLocalAttributed(Engine& e, std::string_view caller,
                                                  std::string_view topic, std::string_view payload,
                                                  const Attribution& attribution) {
  // Works on a copy because only `written_by` is replaced: with caller "svc" and an attribution
  // written by "x" for actor "op", the engine gets "svc" and still "op".
  Attribution who = attribution;
  who.written_by = std::string(caller);
  return e.Ingest(Road::kLocal, {topic, payload}, who);
}

inline Result<IngestResult> IngestHumanAttributed(Engine& e, const uns::Entry& entry,
                                                  std::string_view label, std::string_view topic,
                                                  std::string_view payload) {
  // The label goes only into the attribution, while the person is passed as a pointer to `entry`.
  // The two may therefore differ, and `entry` must stay alive through the call.
  return e.Ingest(Road::kHuman, {topic, payload}, HumanAttribution(label), {.person = &entry});
}

inline Result<IngestResult> IngestHuman(Engine& e, const uns::Entry& entry, std::string_view topic,
                                        std::string_view payload) {
  return IngestHumanAttributed(e, entry, entry.ulid, topic, payload);
}

inline Result<IngestResult> IngestAdminAttributed(Engine& e, std::string_view topic,
                                                  std::string_view payload,
                                                  const Attribution& attribution) {
  // Unlike IngestLocalAttributed, `written_by` passes through as the test set it.
  return e.Ingest(Road::kAdmin, {topic, payload}, attribution);
}

inline Result<IngestResult> IngestAdmin(Engine& e, std::string_view topic,
                                        std::string_view payload) {
  Attribution a;
  a.written_by = "admin";
  // Members not named here keep their defaults, so the actor carries no groups.
  a.actor = Actor{.id = "admin", .label = "admin", .kind = ActorKind::kSystem};
  return IngestAdminAttributed(e, topic, payload, a);
}

// The refreshed record, or nullopt when the value had moved on.
inline Result<std::optional<IngestResult>> IngestRefresh(Engine& e, std::string_view topic,
                                                         std::string_view payload,
                                                         uint64_t expected_offset) {
  // An engine error returns from here, so a refused refresh stays distinct from a stale one. With
  // the value at offset 1, expecting 1 appends at 2; expecting 1 again is stale.
  NERRA_ASSIGN_OR_RETURN(IngestResult r, e.Ingest(Road::kRefresh, {topic, payload}, Attribution{},
                                                  {.expected_offset = expected_offset}));
  // Stale or removed values are a success holding nullopt, so callers must check both `ok()` and
  // `has_value()`.
  if (!r.persisted) return std::optional<IngestResult>();
  return std::optional<IngestResult>(std::move(r));
}

inline Result<IngestResult> IngestDownlinkAttributed(Engine& e, std::string_view topic,
                                                     std::string_view payload, int64_t ts,
                                                     const Attribution& attribution,
                                                     const store::CursorMove* cursor = nullptr) {
  // `ts` becomes the stored record's time in place of the node's clock. A null `cursor` moves
  // none. With a cursor move to 8, the first call persists and moves it; the same call again
  // succeeds with `persisted` false and runs nothing, so `ok()` alone doesn't prove a write.
  return e.Ingest(Road::kDownlink, {topic, payload}, attribution, {.ts = ts, .cursor = cursor});
}

inline Result<IngestResult> IngestDownlink(Engine& e, std::string_view topic,
                                           std::string_view payload, int64_t ts) {
  return IngestDownlinkAttributed(e, topic, payload, ts, Attribution{});
}

inline Result<IngestResult> IngestDownlinkDefinitionAttributed(
    Engine& e, std::string_view topic, std::string_view payload, int64_t ts,
    const Attribution& attribution, const store::CursorMove* cursor = nullptr) {
  // This road takes definitions only: a `_Group` is stored, while a `_Metric` or `_CmdOperate` is
  // refused as "grammar". Tests give it a cursor separate from the one for commands.
  return e.Ingest(Road::kDownlinkDefinition, {topic, payload}, attribution,
                  {.ts = ts, .cursor = cursor});
}

inline Result<IngestResult> IngestDownlinkDefinition(Engine& e, std::string_view topic,
                                                     std::string_view payload, int64_t ts) {
  return IngestDownlinkDefinitionAttributed(e, topic, payload, ts, Attribution{});
}

}  // namespace nerra::engine
