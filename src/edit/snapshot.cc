/*
 * Reads retained records from the store for one edit and keeps them decoded, so that a record
 * looked up again is seen as it was first read. Entities pass through Admit, which stores them in
 * by_key_ and indexes them by topic, while attachments, catalogues and external systems have
 * caches of their own. Lookups also note records through Expect or ExpectAbsent, and Expectations
 * hands out what has been noted so far, so it belongs after the reads. Damaged or duplicate
 * retained data is reported as a model conflict, whereas store errors pass through unchanged.
 */
#include "edit/snapshot.h"

#include <boost/json/value.hpp>

#include "json/json.h"
#include "uns/entry.h"
#include "uns/topic.h"

namespace nerra::edit {
namespace {

constexpr std::string_view kIdentityContract = "_EnrolledIdentity";
constexpr std::string_view kCatalogueContract = "_DataTags";
constexpr std::string_view kExternalSystemContract = "_ExternalSystem";

// Built as a model conflict so that callers can tell damaged retained data from a failing store
// with IsModelConflict.
Error Unreadable(std::string_view contract, std::string_view path) {
  return ModelConflict(fmt::format("retained {} at {} is unreadable", contract, path));
}

Result<Attachment> DecodeAttachment(const uns::KVRecord& r) {
  auto obj = json::DecodeRawObject(r.payload);
  if (!obj.ok()) return Unreadable(kIdentityContract, r.path);
  Attachment a;
  a.record = r;
  a.stored = *obj;
  struct Field {
    std::string_view key;
    std::string Attachment::*member;
  };
  // Each row ties a member name to the string field it fills, so a further string member needs
  // just a row here. Members without a row remain available in `stored`.
  static constexpr Field kFields[] = {
      {"ulid", &Attachment::ulid},       {"pubkey", &Attachment::pubkey},
      {"kind", &Attachment::kind},       {"name", &Attachment::name},
      {"element", &Attachment::element}, {"status", &Attachment::status},
  };
  for (const Field& f : kFields) {
    auto s = json::MemberString(a.stored, f.key);
    if (!s.ok()) return Unreadable(kIdentityContract, r.path);
    a.*f.member = std::move(*s);
  }
  // The stored value is still JSON text, so the array is parsed separately here. Absent and null
  // both mean no grants, while a single element that is not a string makes the whole record
  // unreadable.
  if (auto it = a.stored.find("grants"); it != a.stored.end() && it->second != "null") {
    auto v = json::Parse(it->second);
    if (!v.ok() || !v->is_array()) return Unreadable(kIdentityContract, r.path);
    for (const auto& g : v->get_array()) {
      if (!g.is_string()) return Unreadable(kIdentityContract, r.path);
      a.grants.emplace_back(g.get_string());
    }
  }
  if (a.ulid.empty()) return Unreadable(kIdentityContract, r.path);
  return a;
}

Result<Catalogue> DecodeCatalogue(const uns::KVRecord& r) {
  auto v = json::Parse(r.payload);
  if (!v.ok() || (!v->is_object() && !v->is_null())) return Unreadable(kCatalogueContract, r.path);
  Catalogue c;
  c.record = r;
  if (v->is_null()) return Unreadable(kCatalogueContract, r.path);
  const auto& obj = v->get_object();
  auto connector = json::GetString(obj, "connector");
  if (!connector.ok() || !connector->has_value() || (*connector)->empty()) {
    return Unreadable(kCatalogueContract, r.path);
  }
  c.connector = **connector;
  auto tags = json::GetArray(obj, "data_tags");
  if (!tags.ok()) return Unreadable(kCatalogueContract, r.path);
  if (*tags != nullptr) {
    for (const auto& t : **tags) {
      // A null entry keeps its place in the list as a default Tag. Any other entry that is not an
      // object makes the catalogue unreadable.
      if (t.is_null()) {
        c.tags.emplace_back();
        continue;
      }
      if (!t.is_object()) return Unreadable(kCatalogueContract, r.path);
      auto id = json::GetString(t.get_object(), "id");
      auto type = json::GetString(t.get_object(), "data_type");
      auto stale = json::GetBool(t.get_object(), "is_stale");
      if (!id.ok() || !type.ok() || !stale.ok()) return Unreadable(kCatalogueContract, r.path);
      c.tags.push_back(
          Catalogue::Tag{id->value_or(""), type->value_or(""), stale->value_or(false)});
    }
  }
  return c;
}

// The ulid is the last level of the topic, which lets AttachmentOf fetch an identity with one Get
// instead of a scan.
std::string IdentityTopic(std::string_view node, std::string_view ulid) {
  std::string t(uns::Prefix());
  t += kIdentityContract;
  t += '/';
  t += node;
  t += "/_nerra/identities/";
  t += ulid;
  return t;
}

}  // namespace

const std::vector<std::string>& EntityContracts() {
  static const std::vector<std::string> kContracts = {"_SystemElement", "_Signal", "_Constant",
                                                      "_Node", "_ExternalReference"};
  return kContracts;
}

// Find and Version split the key at its first colon, so an id may contain colons but a kind may
// not: kind "a" with id "b:c" gives "a:b:c" and splits back correctly.
std::string VersionKey(std::string_view kind, std::string_view id) {
  std::string k(kind);
  k += ':';
  k += id;
  return k;
}

// A non-zero origin offset takes precedence: origin 7 at offset 42 has version 7, and origin 0 at
// offset 42 has version 42.
uint64_t VersionOf(const uns::KVRecord& r) {
  return r.origin_offset != 0 ? r.origin_offset : r.offset;
}

Error ModelConflict(std::string message) {
  // The payload's type marks the conflict, so IsModelConflict does not depend on the wording of
  // the message.
  return Error::WithPayload(SnapshotConflict{}, std::move(message));
}

bool IsModelConflict(const Error& err) { return As<SnapshotConflict>(err) != nullptr; }

Snapshot::Snapshot(uns::EntityStore& store) : store_(store), node_id_(store.NodeID()) {}

Result<const Entity*> Snapshot::Admit(std::string_view kind, uns::KVRecord record) {
  // The first reading wins. When a topic is already admitted, the record just read is dropped, so
  // entities handed out earlier keep their content.
  if (auto it = by_topic_.find(record.topic); it != by_topic_.end()) return it->second;
  const std::string_view contract = uns::KindContract(kind);
  auto payload = json::DecodeRawObject(record.payload);
  if (!payload.ok()) return Unreadable(contract, record.path);
  auto id = json::MemberString(*payload, "id");
  if (!id.ok() || id->empty()) {
    return ModelConflict(fmt::format("retained {} at {} has no identity", contract, record.path));
  }
  std::string key = VersionKey(kind, *id);
  // The topic was not known above, so a hit here means that a second topic carries the same kind
  // and id.
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    return ModelConflict("duplicate retained identity " + key);
  }
  auto e = std::make_unique<Entity>();
  e->key = key;
  e->kind = std::string(kind);
  e->record = std::move(record);
  e->payload = std::move(*payload);
  const Entity* out = e.get();
  // by_topic_ holds plain pointers to entities that by_key_ owns, and callers hold them too. An
  // entry must therefore not be erased or replaced in by_key_ while the snapshot is in use.
  by_topic_.emplace(out->record.topic, out);
  by_key_.emplace(std::move(key), std::move(e));
  return out;
}

Result<const Entity*> Snapshot::Find(std::string_view key) {
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    // The entity may have come in through AllOfKind, or through Under without `note`, neither of
    // which notes it, so it is noted here.
    Expect(it->second->record);
    return it->second.get();
  }
  // A miss is remembered to spare another search. by_key_ is tested first, so an entity admitted
  // since then by another lookup is still found.
  if (missing_.count(key) > 0) return nullptr;
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const std::string_view kind = key.substr(0, colon);
  const std::string_view id = key.substr(colon + 1);
  const std::string_view contract = uns::KindContract(kind);
  // A key without a colon, with an unknown kind or with an empty id counts as not found and does
  // not reach the store.
  if (contract.empty() || id.empty()) return nullptr;
  NERRA_ASSIGN_OR_RETURN(auto records, store_.KVFindID(contract, node_id_, id));
  const Entity* found = nullptr;
  for (uns::KVRecord& r : records) {
    // The same topic may turn up repeatedly, but two topics with one identity are a conflict.
    if (found != nullptr && found->record.topic != r.topic) {
      return ModelConflict("duplicate retained identity " + std::string(key));
    }
    NERRA_ASSIGN_OR_RETURN(found, Admit(kind, std::move(r)));
  }
  if (found == nullptr) {
    missing_.emplace(key);
    return nullptr;
  }
  Expect(found->record);
  return found;
}

Result<const Entity*> Snapshot::EntityAt(std::string_view topic) {
  if (auto it = by_topic_.find(topic); it != by_topic_.end()) return it->second;
  auto parsed = uns::Parse(topic);
  // A topic that does not parse or belongs to another node gives nullptr without a store read, as
  // does a contract that is not an entity's.
  if (!parsed.ok() || parsed->node_id != node_id_) return nullptr;
  const std::string_view kind = uns::ContractKind(parsed->contract);
  if (kind.empty()) return nullptr;
  // Get notes the record or its absence, so a nullptr that follows from an empty topic is covered
  // by Expectations as well.
  NERRA_ASSIGN_OR_RETURN(auto record, Get(topic));
  if (!record.has_value()) return nullptr;
  return Admit(kind, std::move(*record));
}

Result<std::vector<const Entity*>> Snapshot::Under(std::string_view path, bool note) {
  NERRA_ASSIGN_OR_RETURN(auto records, store_.KVScanPath(node_id_, path, EntityContracts()));
  std::vector<const Entity*> out;
  out.reserve(records.size());
  for (uns::KVRecord& r : records) {
    auto parsed = uns::Parse(r.topic);
    if (!parsed.ok()) continue;
    const std::string kind(uns::ContractKind(parsed->contract));
    // This has to come before Admit, which takes the record by move.
    if (note) Expect(r);
    NERRA_ASSIGN_OR_RETURN(const Entity* e, Admit(kind, std::move(r)));
    out.push_back(e);
  }
  return out;
}

// Notes nothing in Expectations. Entities that are later looked up by key are noted by Find.
Result<std::vector<const Entity*>> Snapshot::AllOfKind(std::string_view kind) {
  NERRA_ASSIGN_OR_RETURN(auto records, store_.KVScan(uns::KindContract(kind), node_id_));
  std::vector<const Entity*> out;
  out.reserve(records.size());
  for (uns::KVRecord& r : records) {
    NERRA_ASSIGN_OR_RETURN(const Entity* e, Admit(kind, std::move(r)));
    out.push_back(e);
  }
  return out;
}

Result<const Attachment*> Snapshot::AttachmentOf(std::string_view ulid) {
  if (auto it = attachments_.find(ulid); it != attachments_.end()) return it->second.get();
  NERRA_ASSIGN_OR_RETURN(auto record, Get(IdentityTopic(node_id_, ulid)));
  std::unique_ptr<Attachment> a;
  if (record.has_value()) {
    NERRA_ASSIGN_OR_RETURN(Attachment decoded, DecodeAttachment(*record));
    // An identity of another kind, or one whose ulid differs from its topic's, counts as no
    // attachment rather than as an error.
    if (uns::ParseEntryKind(decoded.kind) == uns::EntryKind::kNode && decoded.ulid == ulid) {
      a = std::make_unique<Attachment>(std::move(decoded));
    }
  }
  // The plain pointer is taken before the move. A null is cached too, so a missing attachment is
  // not fetched again.
  const Attachment* out = a.get();
  attachments_.emplace(std::string(ulid), std::move(a));
  return out;
}

Result<const Catalogue*> Snapshot::CatalogueOf(std::string_view connector) {
  if (!catalogues_.has_value()) {
    // The connector's name is inside the payload, so the first call decodes every catalogue of the
    // node. One unreadable catalogue therefore fails the lookup of any connector.
    NERRA_ASSIGN_OR_RETURN(auto records, store_.KVScan(kCatalogueContract, node_id_));
    std::map<std::string, Catalogue, std::less<>> all;
    for (const uns::KVRecord& r : records) {
      NERRA_ASSIGN_OR_RETURN(Catalogue c, DecodeCatalogue(r));
      if (auto it = all.find(c.connector); it != all.end() && it->second.record.topic != r.topic) {
        return ModelConflict("duplicate retained catalogue " + c.connector);
      }
      std::string name = c.connector;
      all.insert_or_assign(std::move(name), std::move(c));
    }
    // Set only after the whole scan has succeeded, so a failure leaves no partial map and the next
    // call scans again.
    catalogues_ = std::move(all);
  }
  auto it = catalogues_->find(connector);
  if (it == catalogues_->end()) return nullptr;
  // Only the catalogue asked for is noted, so the others read by the scan do not add expectations.
  Expect(it->second.record);
  return &it->second;
}

Result<bool> Snapshot::ExternalSystemExists(std::string_view id) {
  if (auto it = external_systems_.find(id); it != external_systems_.end()) return it->second;
  NERRA_ASSIGN_OR_RETURN(auto records, store_.KVFindID(kExternalSystemContract, "", id));
  const bool found = !records.empty();
  // Both answers are cached, and neither is noted in Expectations.
  external_systems_.emplace(std::string(id), found);
  return found;
}

Result<std::optional<uint64_t>> Snapshot::Version(std::string_view key) {
  using V = std::optional<uint64_t>;
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return V();
  const std::string_view kind = key.substr(0, colon);
  const std::string_view id = key.substr(colon + 1);
  // Attachments and catalogues have their own readers and caches, so they are branched off before
  // Find. A record found through any of the three lookups is noted, so checking its version also
  // puts it among the expectations.
  if (kind == kKindAttachment) {
    NERRA_ASSIGN_OR_RETURN(const Attachment* a, AttachmentOf(id));
    return a == nullptr ? V() : V(VersionOf(a->record));
  }
  if (kind == kKindCatalogue) {
    NERRA_ASSIGN_OR_RETURN(const Catalogue* c, CatalogueOf(id));
    return c == nullptr ? V() : V(VersionOf(c->record));
  }
  NERRA_ASSIGN_OR_RETURN(const Entity* e, Find(key));
  return e == nullptr ? V() : V(e->version());
}

Result<std::optional<uns::KVRecord>> Snapshot::Get(std::string_view topic) {
  // A hit needs no new note because the first read made it. Absent records are cached as well, but
  // a failed read is not.
  if (auto it = got_.find(topic); it != got_.end()) return it->second;
  NERRA_ASSIGN_OR_RETURN(auto record, store_.KVGetRecord(topic));
  got_.emplace(std::string(topic), record);
  if (record.has_value()) {
    Expect(*record);
  } else {
    ExpectAbsent(topic);
  }
  return record;
}

std::vector<uns::KVExpectation> Snapshot::Expectations() const {
  std::vector<uns::KVExpectation> out;
  out.reserve(expected_.size());
  for (const auto& [topic, offset] : expected_) out.push_back(uns::KVExpectation{topic, offset});
  return out;
}

// Looks only at what has been admitted and does not read the store, so nullptr means not read so
// far, not that the topic is empty.
const Entity* Snapshot::EntityRead(std::string_view topic) const {
  auto it = by_topic_.find(topic);
  return it == by_topic_.end() ? nullptr : it->second;
}

// A mismatch is a normal result, the message text, and an empty string means that all versions
// match. The error side is left for failed reads and model conflicts. Only the first mismatch is
// reported: want 5 against a current 7 ends in "expected 5 got 7".
Result<std::string> ValidateSuppliedVersions(const Versions& supplied, Snapshot& snap) {
  for (const auto& [key, want] : supplied) {  // std::map: ascending byte order
    NERRA_ASSIGN_OR_RETURN(auto current, snap.Version(key));
    if (!current.has_value()) return "stale_version: " + key + " no longer exists";
    if (*current != want) {
      return fmt::format("stale_version: {} expected {} got {}", key, want, *current);
    }
  }
  return std::string();
}

}  // namespace nerra::edit
