// The edit snapshot: this node's model as one edit sees it. It is read lazily, through the
// store's indexes (an entity by its identity, a subtree by its path, one record by its topic),
// so an edit costs reads in proportion to what it touches, not to the size of the model. Every
// record an edit decides on is noted, and the commit goes through only while each of them is
// still the one read (a conditional batch append): together this is as good as one snapshot
// taken at the moment of the commit.
//
// One snapshot serves one edit on one thread; it is not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "edit/envelope.h"
#include "json/raw.h"
#include "uns/ports.h"

namespace nerra::edit {

inline constexpr std::string_view kKindElement = "system-element";
inline constexpr std::string_view kKindSignal = "signal";
inline constexpr std::string_view kKindConstant = "constant";
inline constexpr std::string_view kKindNode = "nerra-node";
inline constexpr std::string_view kKindExternalRef = "external-reference";
inline constexpr std::string_view kKindAttachment = "node-attachment";
inline constexpr std::string_view kKindCatalogue = "catalogue";

// The five entity kinds with their contracts.
const std::vector<std::string>& EntityContracts();

// kind + ":" + id.
std::string VersionKey(std::string_view kind, std::string_view id);

// A retained record's version: its origin offset, or its offset when it has none.
uint64_t VersionOf(const uns::KVRecord& r);

// Marks an error as a problem of the stored model (answered 409) rather than a failed read
// (answered 500).
struct SnapshotConflict {};
Error ModelConflict(std::string message);
bool IsModelConflict(const Error& err);

// One entity of the five kinds.
struct Entity {
  std::string key;
  std::string kind;
  uns::KVRecord record;
  json::RawObject payload;

  std::string id() const { return json::LooseString(payload, "id"); }
  uint64_t version() const { return VersionOf(record); }
};

// An enrolled child node as the edit executor reads it.
struct Attachment {
  std::string ulid;
  std::string pubkey;
  std::string kind;
  std::string name;
  std::string element;
  std::vector<std::string> grants;
  std::string status;
  uns::KVRecord record;
  json::RawObject stored;  // the whole stored payload
};

// A connector's data-tag catalogue.
struct Catalogue {
  struct Tag {
    std::string id;
    std::string data_type;
    bool stale = false;
  };
  std::string connector;
  std::vector<Tag> tags;
  uns::KVRecord record;
};

class Snapshot {
 public:
  // `store` must outlive the snapshot.
  explicit Snapshot(uns::EntityStore& store);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const std::string& node_id() const { return node_id_; }
  uns::EntityStore& store() { return store_; }

  // The entity of a version key of the five kinds; nullptr when there is none (or the key is of
  // another kind).
  Result<const Entity*> Find(std::string_view key);
  Result<const Entity*> Find(std::string_view kind, std::string_view id) {
    return Find(VersionKey(kind, id));
  }
  // The entity retained at exactly this topic; nullptr when none (or not an entity of this node).
  Result<const Entity*> EntityAt(std::string_view topic);
  // Every entity at `path` or below it, in the table's order; noted for the commit unless
  // `note` is false (callers then note what they decide on).
  Result<std::vector<const Entity*>> Under(std::string_view path, bool note = true);
  // Every entity of one kind (a pass over that contract's values). Not noted for the commit:
  // callers note what they decide on.
  Result<std::vector<const Entity*>> AllOfKind(std::string_view kind);
  // The enrolled child node; nullptr when there is none.
  Result<const Attachment*> AttachmentOf(std::string_view ulid);
  // The connector's catalogue; nullptr when there is none.
  Result<const Catalogue*> CatalogueOf(std::string_view connector);
  // Whether a retained `_ExternalSystem` of any node has this id.
  Result<bool> ExternalSystemExists(std::string_view id);
  // The current version of any version key; nullopt when it names nothing.
  Result<std::optional<uint64_t>> Version(std::string_view key);
  // The last value at a topic (noted for the commit, absent included).
  Result<std::optional<uns::KVRecord>> Get(std::string_view topic);

  // Notes a record for the commit.
  void Expect(const uns::KVRecord& r) { expected_[r.topic] = r.offset; }
  void ExpectAbsent(std::string_view topic) { expected_.emplace(std::string(topic), 0); }
  // What the commit must find unchanged.
  std::vector<uns::KVExpectation> Expectations() const;
  // The entity read at a topic; nullptr when none was.
  const Entity* EntityRead(std::string_view topic) const;

 private:
  Result<const Entity*> Admit(std::string_view kind, uns::KVRecord record);

  uns::EntityStore& store_;
  const std::string node_id_;
  std::map<std::string, std::unique_ptr<Entity>, std::less<>> by_key_;
  std::map<std::string, const Entity*, std::less<>> by_topic_;
  std::set<std::string, std::less<>> missing_;
  std::map<std::string, std::unique_ptr<Attachment>, std::less<>> attachments_;
  std::optional<std::map<std::string, Catalogue, std::less<>>> catalogues_;
  std::map<std::string, bool, std::less<>> external_systems_;
  std::map<std::string, std::optional<uns::KVRecord>, std::less<>> got_;
  std::map<std::string, uint64_t> expected_;
};

// The first supplied version that is no longer current: "stale_version: ..." text, or empty.
Result<std::string> ValidateSuppliedVersions(const Versions& supplied, Snapshot& snap);

}  // namespace nerra::edit
