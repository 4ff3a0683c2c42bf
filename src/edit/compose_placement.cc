// The placement intent: one element with everything below it, or one signal or constant, moved
// under another element. Ids never change; topics and the one parent link do.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "edit/compose.h"
#include "json/json.h"
#include "uns/topic.h"

namespace nerra::edit {

// Reads and checks come first and the result is only a list of records, so a refusal leaves
// nothing to undo. The list holds one tombstone (an empty payload) for each old topic, then one
// record for each new topic: moving 3 entities gives 6 records.
Answer ComposePlacement(ComposeInput& in) {
  const EntityKey& k = in.intent.entity;
  if (k.kind != kKindElement && k.kind != kKindSignal && k.kind != kKindConstant) {
    return Refuse(422, "placement: entity kind is not positionable");
  }
  Required moving = RequireEntity(in, k.kind, k.id);
  if (moving.refusal.code != 0) return Prefixed("placement: ", moving.refusal);
  Required target = RequireEntity(in, kKindElement, in.intent.target_parent_id);
  if (target.refusal.code != 0) return Prefixed("placement: ", target.refusal);
  const std::string& from = moving.entity->record.path;
  const std::string& to = target.entity->record.path;
  // An element placed at or below itself would have itself as an ancestor. The slash test keeps
  // siblings apart: from a/b, the target a/b/c is refused, while a/bc shares the prefix but
  // passes.
  if (k.kind == kKindElement &&
      (to == from || (to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
                      to[from.size()] == '/'))) {
    return Refuse(409, "descendant_cycle");
  }
  const size_t slash = from.rfind('/');
  const std::string segment = slash == std::string::npos ? from : from.substr(slash + 1);
  const std::string dest = JoinPath(to, segment);
  if (dest == from) return Refuse(409, "placement_unchanged");

  std::vector<const Entity*> moved{moving.entity};
  if (k.kind == kKindElement) {
    auto under = in.snap.Under(from);
    if (!under.ok()) return FromReadError(under.error());
    moved = *under;
    // The search compares pointers. The moved element must be in the list, because the loop below
    // rewrites the parent link on that very pointer.
    if (std::find(moved.begin(), moved.end(), moving.entity) == moved.end()) {
      moved.push_back(moving.entity);
    }
  }
  // EditExec has compared the versions that were supplied; this makes sure none is left out, so a
  // descendant the person did not list stops the move.
  for (const Entity* e : moved) {
    if (in.versions.count(e->key) == 0) {
      return Refuse(422, "placement: missing_expected_version: " + e->key);
    }
  }
  if (moved.size() > kMaxRecords) {
    return Refuse(
        422, fmt::format("placement: at most {} entities may be changed atomically", kMaxRecords));
  }
  std::sort(moved.begin(), moved.end(),
            [](const Entity* a, const Entity* b) { return a->record.topic < b->record.topic; });
  std::set<std::string_view> current;
  std::vector<uns::StateRecord> records;
  records.reserve(2 * moved.size());
  for (const Entity* e : moved) {
    current.insert(e->record.topic);
    records.push_back(uns::StateRecord{e->record.topic, ""});
  }
  const std::string_view link = k.kind == kKindElement ? "parent_id" : "system_element_id";
  for (const Entity* e : moved) {
    auto parsed = uns::Parse(e->record.topic);
    if (!parsed.ok()) return Refuse(409, "placement: retained topic is invalid");
    // The tail is empty for the moved entity itself and begins with a slash for a descendant: from
    // a/b to c/b, the path a/b/x has the tail /x and becomes c/b/x.
    const std::string tail = e->record.path.substr(from.size());
    const std::string topic = TopicFor(parsed->contract, in.snap.node_id(), dest + tail);
    // A topic held by one of the moved entities is no clash, since the batch vacates it. The
    // tombstones stand before the new records, so such a topic ends with its new payload.
    if (current.count(topic) == 0) {
      auto occupied = in.snap.Get(topic);
      if (!occupied.ok()) return FromReadError(occupied.error());
      if (occupied->has_value()) return Refuse(409, "duplicate_name: destination is occupied");
    }
    json::RawObject payload = e->payload;
    if (e == moving.entity) payload[std::string(link)] = json::Quoted(in.intent.target_parent_id);
    records.push_back(uns::StateRecord{topic, json::EncodeSortedRaw(payload)});
  }
  return Success(fmt::format("moved {} entities", moved.size()), std::move(records));
}

}  // namespace nerra::edit
