// The signal, constant and resource verbs.
#include <set>

#include "base/text.h"
#include "configure/internal.h"
#include "json/raw.h"
#include "uns/paths.h"
#include "uns/payload.h"

namespace nerra::configure::internal {
namespace {

using uns::StateRecord;

// A non-empty JSON string.
bool NonEmptyString(std::string_view raw) {
  auto s = json::RawString(raw);
  return s && !s->empty();
}

// The sent signal with the binding fields of the signal retained at its position: the binding
// (`data_tag`) is never dropped by an upsert, and `is_published`, `data_type` and
// `replication_policy` are kept unless sent. Keys come out sorted; every value, numbers included,
// is kept as written.
Result<std::string> PreserveBinding(const uns::KVRecord* retained, const std::string& sent) {
  // Without a readable object at the position there is no binding to keep, so the sent text goes
  // through byte for byte, neither merged nor sorted.
  if (retained == nullptr || !IsObject(retained->payload)) return sent;
  // Tested before the member maps are read so that the refusal can name the kind that was sent.
  if (json::KindOf(sent) != json::RawKind::kObject) {
    return Errorf(
        "a signal is retained at this position, so the signal must be a JSON object "
        "to keep its binding; got {}",
        json::KindName(json::KindOf(sent)));
  }
  auto old = json::RawMemberMap(retained->payload);
  auto now = json::RawMemberMap(sent);
  if (!old || !now) return Error::New("signal is not a JSON object");
  std::map<std::string, std::string, std::less<>> merged;
  // The merge starts from what was sent, so a retained member that is neither sent nor one of the
  // four binding fields is dropped.
  for (const auto& [key, value] : *now) merged.emplace(key, std::string(value));
  // An absent, null, empty or non-string tag counts as not sent. Retained
  // {"data_tag":"t1","unit":"C"} and sent {"data_tag":"","unit":"K"} give
  // {"data_tag":"t1","unit":"K"}, while a sent "t2" replaces "t1".
  if (auto sent_tag = now->find("data_tag");
      sent_tag == now->end() || !NonEmptyString(sent_tag->second)) {
    auto kept = old->find("data_tag");
    if (kept != old->end() && NonEmptyString(kept->second)) {
      merged.insert_or_assign("data_tag", std::string(kept->second));
    } else {
      // Neither side has a usable tag, so an empty or null one that was sent is not stored either.
      merged.erase("data_tag");
    }
  }
  // Here only presence counts, unlike the tag above: a sent null stays null and hides the retained
  // value.
  for (std::string_view key : {"is_published", "data_type", "replication_policy"}) {
    auto kept = old->find(key);
    if (now->count(key) == 0 && kept != old->end()) {
      merged.emplace(std::string(key), std::string(kept->second));
    }
  }
  return json::EncodeSortedRaw(merged);
}

// The pointer leads into the map, so it holds only while `retained` lives and keeps that record.
const uns::KVRecord* Find(const Retained& retained, std::string_view topic) {
  auto it = retained.find(topic);
  return it == retained.end() ? nullptr : &it->second;
}

// The common checks of the constant and resource deletes: the position-path rule, repeats and
// presence.
ExecResult DeleteAtPaths(const Env& env, std::string_view verb, std::string_view contract,
                         std::string_view absent_prefix, std::string_view payload) {
  auto paths = DecodeTexts(payload, "paths");
  if (!paths.ok()) return Unreadable(verb, paths.error());
  if (paths->empty()) return Refuse(422, fmt::format("{}: no paths given", verb));
  std::vector<StateRecord> tombstones;
  std::vector<std::string> absent;
  std::set<std::string> seen;
  for (size_t i = 0; i < paths->size(); ++i) {
    const std::string& path = (*paths)[i];
    if (Status st = uns::ValidatePositionPath(path); !st.ok()) {
      return Refuse(422, fmt::format("{}: entry {}: {}", verb, i, st.error()));
    }
    std::string topic = StateTopic(contract, env.node, path);
    // Repeats are found by topic before the store is read. The set takes a copy, because the topic
    // is moved into the tombstone further down.
    if (!seen.insert(topic).second) {
      return Refuse(422, fmt::format("{}: entry {} repeats path {}", verb, i, path));
    }
    auto held = env.store.KVGet(topic);
    if (!held.ok()) return ReadFailed(verb, held.error());
    if (held->has_value()) {
      // An empty payload is the tombstone that removes the retained record.
      tombstones.push_back(StateRecord{std::move(topic), ""});
    } else {
      // The loop goes on after a missing path so that the answer can list all of them. For a, b, c
      // with b missing, a and c get tombstones here, but CommitDelete answers 404 for b and writes
      // nothing.
      absent.push_back(path);
    }
  }
  return CommitDelete(env, verb, absent_prefix, tombstones, absent);
}

// Makes the blob present: held here, or pulled from the parent.
Status EnsureBlob(const Env& env, std::string_view digest) {
  // A node without a store fails here even though the digest is never looked up, so it refuses
  // resource upserts that get this far.
  if (env.blobs == nullptr) return Error::New("this node has no blob store");
  if (env.blobs->Has(digest)) return OkStatus();
  NERRA_RETURN_IF_ERROR(env.blobs->Pull(digest));
  // Asked again because a Pull that reports success is not taken as proof; a record must not be
  // committed for a blob that is still absent.
  if (env.blobs->Has(digest)) return OkStatus();
  return Error::New("the fetch reported success but the blob is still absent");
}

}  // namespace

// The body is decoded once, but the plan may be made several times, each time from a new scan. The
// lambda therefore only reads `entries` and keeps the retained records, claims and plan local, so
// nothing from a failed attempt reaches the next one. Any refused entry answers for the whole
// command before a commit is tried.
ExecResult SignalUpsert(const Env& env, std::string_view payload) {
  constexpr std::string_view verb = "signal/upsert";
  auto entries = DecodeList(payload, "signals", {{"path", false}, {"signal", true}});
  if (!entries.ok()) return Unreadable(verb, entries.error());
  if (entries->empty()) return Refuse(422, "signal/upsert: no signals given");
  // Committed only while every signal the merge read is still the one it read.
  return CommitPlanned(env, verb, [&]() -> std::variant<Plan, ExecResult> {
    auto retained = ScanRetained(env, "_Signal");
    if (!retained.ok()) return ReadFailed(verb, retained.error());
    // Seeded with the retained positions, so an upsert cannot move a signal. With s1 retained at
    // a/b, sending s1 at a/c answers 409, while sending it again at a/b passes and updates it.
    Claims claims(*retained);
    Plan plan;
    for (size_t i = 0; i < entries->size(); ++i) {
      const std::string& path = (*entries)[i].at("path");
      const std::string& signal = (*entries)[i].at("signal");
      if (path.empty()) return Refuse(422, fmt::format("signal/upsert: entry {} has no path", i));
      if (Status st = uns::ValidatePositionPath(path); !st.ok()) {
        return Refuse(422, fmt::format("signal/upsert: entry {}: {}", i, st.error()));
      }
      if (signal.empty()) {
        return Refuse(422, fmt::format("signal/upsert: entry {} has no signal", i));
      }
      auto id = DecodeID(signal);
      if (!id.ok()) {
        return Refuse(422, fmt::format("signal/upsert: entry {} unreadable: {}", i, id.error()));
      }
      // A signal without an id has no identity to claim and may be placed without this check.
      if (!id->empty()) {
        if (auto held = claims.Claim(*id, path)) {
          return Refuse(409, fmt::format("signal/upsert: signal {} is already at {} — one identity "
                                         "cannot sit at two positions",
                                         *id, *held));
        }
      }
      std::string topic = StateTopic("_Signal", env.node, path);
      // Points into this attempt's scan, and so supplies both the fields to keep and the offset
      // expected below.
      const uns::KVRecord* old = Find(*retained, topic);
      auto merged = PreserveBinding(old, signal);
      if (!merged.ok()) {
        return Refuse(422,
                      fmt::format("signal/upsert: entry {} unreadable: {}", i, merged.error()));
      }
      // The offset ties the merge to the record it was made from. For an empty position 0 is
      // expected, so a signal that appears there in the meantime also forces a new plan. This must
      // come before the topic is moved into the record.
      Expect(plan, topic, old == nullptr ? 0 : old->offset);
      plan.records.push_back(StateRecord{std::move(topic), std::move(*merged)});
    }
    plan.message = fmt::format("upserted {}", plan.records.size());
    return plan;
  });
}

// The prefix ends in a space because the absent paths are appended straight to it.
ExecResult SignalDelete(const Env& env, std::string_view payload) {
  return DeleteAtPaths(env, "signal/delete", "_Signal", "signal/delete: no signal at ", payload);
}

// Checks each entry against one scan of the retained constants and against the entries before it,
// then commits them as a single batch, so a refusal at a late entry leaves nothing written. Unlike
// a signal, a constant is stored exactly as sent and nothing of the old record is merged in.
ExecResult ConstantUpsert(const Env& env, std::string_view payload) {
  constexpr std::string_view verb = "constant/upsert";
  auto entries = DecodeList(payload, "constants", {{"path", false}, {"constant", true}});
  if (!entries.ok()) return Unreadable(verb, entries.error());
  if (entries->empty()) return Refuse(422, "constant/upsert: no constants given");
  auto retained = ScanRetained(env, "_Constant");
  if (!retained.ok()) return ReadFailed(verb, retained.error());
  Claims claims(*retained);
  std::set<std::string> seen;
  std::vector<StateRecord> records;
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& path = (*entries)[i].at("path");
    const std::string& constant = (*entries)[i].at("constant");
    if (Status st = uns::ValidatePositionPath(path); !st.ok()) {
      return Refuse(422, fmt::format("constant/upsert: entry {}: {}", i, st.error()));
    }
    if (constant.empty()) {
      return Refuse(422, fmt::format("constant/upsert: entry {} has no constant", i));
    }
    auto placed = uns::ValidateConstantPayload(constant);
    if (!placed.ok()) {
      return Refuse(422, fmt::format("constant/upsert: entry {}: {}", i, placed.error()));
    }
    std::string topic = StateTopic("_Constant", env.node, path);
    if (!seen.insert(topic).second) {
      return Refuse(422, fmt::format("constant/upsert: entry {} repeats path {}", i, path));
    }
    // A position keeps its constant: with c1 retained here, c1 may be sent again with new content,
    // but c2 answers 409 until c1 is deleted. An unreadable retained record is refused too,
    // because its id cannot be compared.
    if (const uns::KVRecord* old = Find(*retained, topic)) {
      auto held = uns::ValidateConstantPayload(old->payload);
      if (!held.ok() || held->id != placed->id) {
        return Refuse(409,
                      fmt::format("constant/upsert: {} is already constant {} — two constants "
                                  "cannot share one position",
                                  path, held.ok() ? held->id : "an unreadable retained record"));
      }
    }
    // The opposite direction: one id at two paths. It also catches two entries of the same
    // command, since the first records its claim and the second finds it.
    if (auto held = claims.Claim(placed->id, path)) {
      return Refuse(409, fmt::format("constant/upsert: constant {} is already at {} — one identity "
                                     "cannot sit at two positions",
                                     placed->id, *held));
    }
    records.push_back(StateRecord{std::move(topic), constant});
  }
  return CommitUpsert(env, verb, records);
}

ExecResult ConstantDelete(const Env& env, std::string_view payload) {
  return DeleteAtPaths(env, "constant/delete", "_Constant", "constant/delete: no constant at ",
                       payload);
}

// Follows the constant upsert, but reads the topics one by one instead of scanning, and also
// requires the blob named by a resource's sha256 to be held by this node before its record is
// committed.
ExecResult ResourceUpsert(const Env& env, std::string_view payload) {
  constexpr std::string_view verb = "resource/upsert";
  auto entries = DecodeList(payload, "resources", {{"path", false}, {"resource", true}});
  if (!entries.ok()) return Unreadable(verb, entries.error());
  if (entries->empty()) return Refuse(422, "resource/upsert: no resources given");
  std::set<std::string> seen;
  std::vector<StateRecord> records;
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& path = (*entries)[i].at("path");
    const std::string& resource = (*entries)[i].at("resource");
    if (Status st = uns::ValidatePositionPath(path); !st.ok()) {
      return Refuse(422, fmt::format("resource/upsert: entry {}: {}", i, st.error()));
    }
    if (resource.empty()) {
      return Refuse(422, fmt::format("resource/upsert: entry {} has no resource", i));
    }
    auto placed = uns::ValidateResourcePayload(resource);
    if (!placed.ok()) {
      return Refuse(422, fmt::format("resource/upsert: entry {}: {}", i, placed.error()));
    }
    std::string topic = StateTopic("_Resource", env.node, path);
    if (!seen.insert(topic).second) {
      return Refuse(422, fmt::format("resource/upsert: entry {} repeats path {}", i, path));
    }
    auto old = env.store.KVGet(topic);
    if (!old.ok()) return ReadFailed(verb, old.error());
    if (old->has_value()) {
      auto held = uns::ValidateResourcePayload(**old);
      // The same id may be sent again, for instance with another blob; a different id or an
      // unreadable record keeps the position occupied.
      if (!held.ok() || held->id != placed->id) {
        return Refuse(409,
                      fmt::format("resource/upsert: {} is already resource {} — two resources "
                                  "cannot share one position",
                                  path, held.ok() ? held->id : "an unreadable retained record"));
      }
    }
    // The last check of an entry, because it may have to pull from the parent; an entry with a bad
    // path, payload or position is refused without that transfer.
    if (Status st = EnsureBlob(env, placed->sha256); !st.ok()) {
      ExecResult r =
          Refuse(422, fmt::format("blob_unreachable: resource/upsert entry {}: blob {} is "
                                  "not held by this node and could not be fetched: {}",
                                  i, placed->sha256, st.error()));
      // Replaces the word "invalid" that Refuse sets for 422, so that a caller can tell a missing
      // blob from a faulty command without reading the message.
      r.result = "blob_unreachable";
      return r;
    }
    records.push_back(StateRecord{std::move(topic), resource});
  }
  return CommitUpsert(env, verb, records);
}

ExecResult ResourceDelete(const Env& env, std::string_view payload) {
  return DeleteAtPaths(env, "resource/delete", "_Resource", "resource/delete: no resource at ",
                       payload);
}

}  // namespace nerra::configure::internal
