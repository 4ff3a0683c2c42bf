// The create, update and delete intents, and the external references an update replaces.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "edit/compose.h"
#include "json/json.h"
#include "uns/entry.h"
#include "uns/paths.h"
#include "uns/topic.h"

namespace nerra::edit {
namespace {

// References are kept together under this path and not below their owner. An owner's references
// are therefore found by the source members in their payloads, as OwnedReferences does.
constexpr std::string_view kRefsPath = "_nerra/external-references";
constexpr std::string_view kRefContract = "_ExternalReference";

// The entity kinds that own external references, by their type names.
std::string_view TypeName(std::string_view kind) {
  // The names are compared with a reference's "source_entity", so they must match the stored text
  // exactly. An empty result means the kind cannot own references.
  if (kind == kKindElement) return "SystemElement";
  if (kind == kKindSignal) return "Signal";
  if (kind == kKindConstant) return "Constant";
  if (kind == kKindNode) return "Node";
  return "";
}

// validateEntityKey: the contract of a valid key, or the refusal text.
Result<std::string> ValidateEntityKey(const EntityKey& k) {
  if (k.kind.empty() || k.id.empty()) return Error::New("entity kind and id are required");
  std::string_view contract = uns::KindContract(k.kind);
  if (contract.empty()) return Errorf("unknown entity kind {}", Quote(k.kind));
  return std::string(contract);
}

// The parent link of an entity kind: "parent_id" for an element, "system_element_id" for a
// signal or a constant, none for the others.
std::string_view ParentLink(std::string_view kind) {
  if (kind == kKindElement) return "parent_id";
  if (kind == kKindSignal || kind == kKindConstant) return "system_element_id";
  return "";
}

// This list sets both what is written and what counts as a difference. Its order must match the
// `values` array in ExternalReferencePayload, which is paired with it by index.
constexpr std::string_view kRefMembers[] = {
    "id",
    "source_entity",
    "source_object_id",
    "relationship_type",
    "external_system_id",
    "external_table",
    "external_column",
    "external_row_id",
    "description",
};

json::RawObject ExternalReferencePayload(const ExternalRefEntry& r) {
  // One pointer for each name in kRefMembers, in the same order. The loop runs to the length of
  // kRefMembers, so a name added there needs its value here. The entry's client_id and version
  // steer the checks and are not stored.
  const std::string* values[] = {&r.id,
                                 &r.source_entity,
                                 &r.source_object_id,
                                 &r.relationship_type,
                                 &r.external_system_id,
                                 &r.external_table,
                                 &r.external_column,
                                 &r.external_row_id,
                                 &r.description};
  json::RawObject out;
  for (size_t i = 0; i < std::size(kRefMembers); ++i) {
    out.emplace(std::string(kRefMembers[i]), json::Quoted(*values[i]));
  }
  return out;
}

// Only the listed members are compared, so anything else in a stored payload makes no difference.
// A member that cannot be read as a string counts as a mismatch, which leads to the reference
// being written again.
bool ExternalReferenceMatches(const json::RawObject& a, const json::RawObject& b) {
  for (std::string_view m : kRefMembers) {
    auto x = json::MemberString(a, m);
    auto y = json::MemberString(b, m);
    if (!x.ok() || !y.ok() || *x != *y) return false;
  }
  return true;
}

// The external references of this node owned by one of `owners` (type name, id), noted.
Result<std::vector<const Entity*>> OwnedReferences(
    Snapshot& snap, const std::set<std::pair<std::string, std::string>>& owners) {
  NERRA_ASSIGN_OR_RETURN(auto refs, snap.Under(kRefsPath, false));
  std::vector<const Entity*> out;
  for (const Entity* r : refs) {
    if (r->kind != kKindExternalRef) continue;
    if (owners.count({json::LooseString(r->payload, "source_entity"),
                      json::LooseString(r->payload, "source_object_id")}) == 0) {
      continue;
    }
    // Only references of the given owners are expected at commit; a change to somebody else's
    // reference does not disturb this intent.
    snap.Expect(r->record);
    out.push_back(r);
  }
  return out;
}

bool TopicLess(const uns::StateRecord& a, const uns::StateRecord& b) { return a.topic < b.topic; }

// composeExternalReferences: the owner's references replaced by the list.
Answer ComposeExternalReferences(ComposeInput& in, const Entity& owner) {
  // The list is the complete wanted state: new entries are written, changed ones rewritten, equal
  // ones left alone, and owned references it omits are deleted.
  const std::string_view type = TypeName(owner.kind);
  if (type.empty()) return Refuse(422, "external references are unsupported for this entity kind");
  const std::string owner_id = in.intent.entity.id;
  auto owned = OwnedReferences(in.snap, {{std::string(type), owner_id}});
  if (!owned.ok()) return FromReadError(owned.error());
  std::map<std::string, const Entity*> owned_by_id;
  for (const Entity* r : *owned) {
    // A version is needed even for references the list does not mention, because those are the
    // ones that will be deleted.
    if (in.versions.count(r->key) == 0) return Refuse(422, "missing_expected_version: " + r->key);
    owned_by_id.emplace(r->id(), r);
  }
  std::set<std::string> client_ids, ids, tuples;
  std::vector<uns::StateRecord> written;
  const std::string& node = in.snap.node_id();
  // The caller must have checked that the list is present. A list that is present but empty is
  // valid and deletes all the owner's references.
  const std::vector<ExternalRefEntry>& list = *in.intent.external_references;
  for (size_t i = 0; i < list.size(); ++i) {
    const ExternalRefEntry& r = list[i];
    // The client_id only has to be unique within the list; it does not reach the payload.
    if (r.client_id.empty() || !client_ids.insert(r.client_id).second) {
      return Refuse(422,
                    fmt::format("external reference {} has a missing or duplicate client_id", i));
    }
    if (r.id.empty() || !ids.insert(r.id).second) {
      return Refuse(422, fmt::format("external reference {} has a missing or duplicate id", i));
    }
    // Each entry must repeat the owner it is sent for, so this update cannot attach a reference to
    // another entity.
    if (r.source_entity != type || r.source_object_id != owner_id) {
      return Refuse(422, "foreign_reference: " + r.id + " has invalid source ownership");
    }
    if (r.relationship_type.empty() || r.external_system_id.empty() || r.external_table.empty() ||
        r.external_row_id.empty()) {
      return Refuse(422, "external reference " + r.id + " is incomplete");
    }
    auto system = in.snap.ExternalSystemExists(r.external_system_id);
    if (!system.ok()) return FromReadError(system.error());
    if (!*system) return Refuse(422, "external_system_not_found: " + r.external_system_id);
    // The zero bytes keep neighbouring fields apart; without them "ab" + "c" and "a" + "bc" would
    // look the same. Column and description are left out, so two entries differing only in those
    // are duplicates.
    std::string tuple = r.relationship_type + '\0' + r.external_system_id + '\0' +
                        r.external_table + '\0' + r.external_row_id;
    if (!tuples.insert(std::move(tuple)).second) return Refuse(422, "duplicate_external_reference");
    const std::string key = VersionKey(kKindExternalRef, r.id);
    auto existing = in.snap.Find(key);
    if (!existing.ok()) return FromReadError(existing.error());
    auto mine = owned_by_id.find(r.id);
    // The id exists but is not among the owner's references, so writing it would take over another
    // owner's record.
    if (*existing != nullptr && mine == owned_by_id.end()) {
      return Refuse(422, "foreign_reference: " + key);
    }
    // A version on an id that does not exist is refused: the caller believes it is editing
    // something that is not there.
    if (*existing == nullptr && !r.version.empty()) return Refuse(422, "foreign_reference: " + key);
    // The version is compared as decimal text, so "3" matches version 3 and "03" does not. An
    // empty version for an existing reference is stale as well, even if its content is unchanged.
    if (mine != owned_by_id.end() && r.version != std::to_string(mine->second->version())) {
      return Refuse(409, "stale_version: " + key);
    }
    json::RawObject payload = ExternalReferencePayload(r);
    // An equal reference gives no record, which lets ComposeUpdate notice that nothing changed.
    if (mine != owned_by_id.end() && ExternalReferenceMatches(mine->second->payload, payload)) {
      continue;
    }
    written.push_back(
        uns::StateRecord{TopicFor(kRefContract, node, std::string(kRefsPath) + "/" + r.id),
                         json::EncodeSortedRaw(payload)});
  }
  std::vector<uns::StateRecord> records;
  // This has to follow the loop, when `ids` holds the whole list. An empty payload is what deletes
  // a record.
  for (const auto& [id, r] : owned_by_id) {
    if (ids.count(id) == 0) records.push_back(uns::StateRecord{r->record.topic, ""});
  }
  // Deletions come first and writes second, each group sorted by topic, so the result does not
  // depend on the order of the caller's list.
  std::sort(records.begin(), records.end(), TopicLess);
  std::sort(written.begin(), written.end(), TopicLess);
  records.insert(records.end(), written.begin(), written.end());
  return Success("external references validated", std::move(records));
}

Answer TooMany(std::string_view intent) {
  return Refuse(
      422, fmt::format("{}: at most {} entities may be changed atomically", intent, kMaxRecords));
}

}  // namespace

Answer ComposeCreate(ComposeInput& in) {
  const EntityKey& k = in.intent.entity;
  auto contract = ValidateEntityKey(k);
  if (!contract.ok()) return Refuse(422, "create: " + contract.error().message());
  const std::string key = VersionKey(k.kind, k.id);
  auto existing = in.snap.Find(key);
  if (!existing.ok()) return FromReadError(existing.error());
  // This tests the identity; whether the position is free is a separate test at the end, since
  // another entity may sit on the same path.
  if (*existing != nullptr) return Refuse(409, "entity_already_exists: " + key);
  if (in.intent.attributes.empty()) return Refuse(422, "create: attributes are required");
  json::RawObject payload = in.intent.attributes;
  // Set after the attributes are copied, so an "id" among them cannot override the entity's own.
  payload["id"] = json::Quoted(k.id);
  std::string path;
  if (const std::string_view link = ParentLink(k.kind); !link.empty()) {
    Required parent = RequireEntity(in, kKindElement, in.intent.parent_id);
    if (parent.refusal.code != 0) return Prefixed("create: ", parent.refusal);
    auto name = json::MemberString(payload, "name");
    if (!name.ok() || name->empty()) return Refuse(422, "create: attributes.name is required");
    // A segment given by the caller is used as it is; only a segment taken from the name is
    // sanitised. The name is required in both cases.
    const std::string last = in.intent.segment.empty() ? uns::Sanitize(*name) : in.intent.segment;
    path = JoinPath(parent.entity->record.path, last);
    if (k.kind == kKindElement) {
      if (Status s = uns::ValidElementID(k.id); !s.ok()) {
        return Refuse(422, "create: " + s.error().message());
      }
    }
    // As with the id, the parent that was checked replaces any link found in the attributes.
    payload[std::string(link)] = json::Quoted(in.intent.parent_id);
  } else if (k.kind == kKindExternalRef) {
    path = std::string(kRefsPath) + "/" + k.id;
  } else {
    return Refuse(422, "create: unsupported entity kind");
  }
  // Checks the joined path as a whole, which also covers a segment or reference id that came
  // straight from the caller.
  if (Status s = uns::ValidatePositionPath(path); !s.ok()) {
    return Refuse(422, "create: " + s.error().message());
  }
  const std::string topic = TopicFor(*contract, in.snap.node_id(), path);
  auto occupied = in.snap.Get(topic);
  if (!occupied.ok()) return FromReadError(occupied.error());
  if (occupied->has_value()) return Refuse(409, "duplicate_name: position is already occupied");
  return Success("created " + key, {uns::StateRecord{topic, json::EncodeSortedRaw(payload)}});
}

Answer ComposeUpdate(ComposeInput& in) {
  const EntityKey& k = in.intent.entity;
  auto contract = ValidateEntityKey(k);
  if (!contract.ok()) return Refuse(422, "update: " + contract.error().message());
  Required found = RequireEntity(in, k.kind, k.id);
  if (found.refusal.code != 0) return Prefixed("update: ", found.refusal);
  const Entity& e = *found.entity;
  // An empty reference list still counts as a request, because it means that all references should
  // go.
  if (in.intent.attributes.empty() && !in.intent.external_references.has_value()) {
    return Refuse(422, "update: attributes or external_references are required");
  }
  std::vector<uns::StateRecord> records;
  if (!in.intent.attributes.empty()) {
    json::RawObject merged = e.payload;
    // The merge is by top-level member: a nested object is replaced whole, and members not named
    // keep their stored value. Sending null stores null and does not remove the member.
    for (const auto& [name, value] : in.intent.attributes) merged[name] = value;
    merged["id"] = json::Quoted(k.id);
    // An update cannot move an entity. The stored parent link is put back over whatever the
    // attributes say, or removed again if there was none.
    if (const std::string link(ParentLink(k.kind)); !link.empty()) {
      if (auto stored = e.payload.find(link); stored != e.payload.end()) {
        merged[link] = stored->second;
      } else {
        merged.erase(link);
      }
    }
    std::string encoded = json::EncodeSortedRaw(merged);
    // Both sides are encoded the same way, so a different member order alone is no change. The
    // record keeps its topic even when the name changes.
    if (encoded != json::EncodeSortedRaw(e.payload)) {
      records.push_back(uns::StateRecord{e.record.topic, std::move(encoded)});
    }
  }
  if (in.intent.external_references.has_value()) {
    Answer refs = ComposeExternalReferences(in, e);
    if (!refs.ok()) return Prefixed("update: ", std::move(refs));
    records.insert(records.end(), refs.records.begin(), refs.records.end());
  }
  // Reached when the attributes equal what is stored and the references need no write or deletion.
  if (records.empty()) return Refuse(409, "update_unchanged: " + e.key);
  if (records.size() > kMaxRecords) return TooMany("update");
  // The count is taken first because the order in which arguments are evaluated is unspecified,
  // and the move could empty `records` before its size was read.
  const size_t n = records.size();
  return Success(fmt::format("updated {} with {} state changes", e.key, n), std::move(records));
}

Answer ComposeDelete(ComposeInput& in) {
  const EntityKey& k = in.intent.entity;
  auto contract = ValidateEntityKey(k);
  if (!contract.ok()) return Refuse(422, "delete: " + contract.error().message());
  Required found = RequireEntity(in, k.kind, k.id);
  if (found.refusal.code != 0) return Prefixed("delete: ", found.refusal);
  const Entity& e = *found.entity;
  // The targets grow in two steps, first by what lies below an element and then by the references
  // the targets own. The version and size checks run on the full set.
  std::vector<const Entity*> targets{&e};
  if (e.kind == kKindElement) {
    auto under = in.snap.Under(e.record.path);
    if (!under.ok()) return FromReadError(under.error());
    targets = *under;
    // The element has to be among the targets for the count below to hold, whether or not the
    // lookup by path returned it.
    if (std::find(targets.begin(), targets.end(), &e) == targets.end()) targets.push_back(&e);
    // One target is the element itself, so four targets are reported as "still contains 3
    // entities".
    if (targets.size() > 1 && !in.intent.cascade) {
      return Refuse(409, fmt::format("delete_impact: {} still contains {} entities", e.key,
                                     targets.size() - 1));
    }
    // Bindings block the delete even with cascade set, and they are looked up for each element in
    // the subtree. Without a bindings source this check is skipped.
    if (in.bindings != nullptr) {
      std::vector<std::string> bound;
      for (const Entity* t : targets) {
        if (t->kind != kKindElement) continue;
        std::vector<std::string> ulids = in.bindings->BoundTo(t->id());
        if (ulids.empty()) continue;
        std::sort(ulids.begin(), ulids.end());
        std::string entry = t->record.path + " by ";
        for (size_t i = 0; i < ulids.size(); ++i) entry += (i == 0 ? "" : ", ") + ulids[i];
        bound.push_back(std::move(entry));
      }
      if (!bound.empty()) {
        // Sorting here and above makes the text repeatable, for example "a/b by u1, u2; a/c by
        // u3".
        std::sort(bound.begin(), bound.end());
        std::string text = "delete_impact: still bound — ";
        for (size_t i = 0; i < bound.size(); ++i) text += (i == 0 ? "" : "; ") + bound[i];
        return Refuse(409, std::move(text));
      }
    }
  }
  // Kinds without a type name add no owner, so deleting an external reference looks for no further
  // references.
  std::set<std::pair<std::string, std::string>> owners;
  for (const Entity* t : targets) {
    if (const std::string_view type = TypeName(t->kind); !type.empty()) {
      owners.emplace(std::string(type), t->id());
    }
  }
  auto refs = OwnedReferences(in.snap, owners);
  if (!refs.ok()) return FromReadError(refs.error());
  for (const Entity* r : *refs) {
    // References added here come after the cascade check, so they do not count as contents and
    // need no cascade. The search keeps a target from being listed twice.
    if (std::find(targets.begin(), targets.end(), r) == targets.end()) targets.push_back(r);
  }
  // The caller must have sent a version for everything that will disappear, including references
  // it did not name, so it cannot delete something it has not seen.
  for (const Entity* t : targets) {
    if (in.versions.count(t->key) == 0) {
      return Refuse(422, "delete: missing_expected_version: " + t->key);
    }
  }
  if (targets.size() > kMaxRecords) return TooMany("delete");
  std::vector<uns::StateRecord> records;
  records.reserve(targets.size());
  for (const Entity* t : targets) records.push_back(uns::StateRecord{t->record.topic, ""});
  std::sort(records.begin(), records.end(), TopicLess);
  // Counts references along with the entities, and is read before the records are moved.
  const size_t n = records.size();
  return Success(fmt::format("deleted {} entities", n), std::move(records));
}

}  // namespace nerra::edit
