// The narrow ports through which the namespace's indexes and command executors reach the rest of
// the node. Each is defined here, by its users, and implemented elsewhere: the engine serves
// EntityStore and Scope, the element index serves Namespace and Placements, the blob port serves
// Blobs, the registry serves Bindings and the node serves NodeAttachmentWriter.
//
// Implementations are thread-safe: many tasks call them concurrently. A port never reports a
// failed read as "absent": read failures come back as errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/error.h"
#include "base/result.h"

namespace nerra::uns {

// A retained last value as an executor reads it.
struct KVRecord {
  std::string topic;
  std::string path;     // the topic's parsed path
  std::string node_id;  // the topic's node id
  std::string payload;
  uint64_t offset = 0;
  uint64_t origin_offset = 0;

  friend bool operator==(const KVRecord&, const KVRecord&) = default;
};

// A record an executor publishes. An empty payload is a tombstone.
struct StateRecord {
  std::string topic;
  std::string payload;

  friend bool operator==(const StateRecord&, const StateRecord&) = default;
};

// Where a published record landed.
struct StateWrite {
  std::string stream;
  uint64_t offset = 0;
  std::string topic;

  friend bool operator==(const StateWrite&, const StateWrite&) = default;
};

// A last value a conditional commit expects: the record at `offset` set the value at `topic`;
// 0 expects no value there.
struct KVExpectation {
  std::string topic;
  uint64_t offset = 0;

  friend bool operator==(const KVExpectation&, const KVExpectation&) = default;
};

// Matched by every commit that the node refused on the record's own account (a topic, class,
// author or payload that no commit may store): an executor answers it as an invalid command.
// Any other commit failure is the store's own, an internal failure.
inline const Sentinel ErrCommitRefused{"commit refused"};
// Matched, beside ErrCommitRefused, by a commit refused because its author lacks the right to
// make it (audited by the node): an executor answers it 403.
inline const Sentinel ErrCommitDenied{"commit denied"};

// Retained state and commits, as the namespace executors and indexes see the node's store.
class EntityStore {
 public:
  virtual ~EntityStore() = default;
  // The last value stored at exactly this topic; nullopt when there is none (or it was removed).
  virtual Result<std::optional<std::string>> KVGet(std::string_view topic) = 0;
  // Every last value of `contract` authored by `node_id`, in the last-value table's order
  // (path, node, topic).
  virtual Result<std::vector<KVRecord>> KVScan(std::string_view contract,
                                               std::string_view node_id) = 0;
  // Every last value of `contract` from every node, in the same order.
  virtual Result<std::vector<KVRecord>> KVScanAll(std::string_view contract) = 0;
  // This node's ULID.
  virtual std::string NodeID() const = 0;
  // Commits all records as administrator state in one append on one stream; answers one write
  // per record, in order. An empty list writes nothing.
  virtual Result<std::vector<StateWrite>> PublishBatch(const std::vector<StateRecord>& records) = 0;
  // PublishBatch, committed only while every expectation still holds, checked in the same write
  // as the commit (no write can slip between). nullopt when one no longer holds: nothing was
  // written. A read failure is an error.
  virtual Result<std::optional<std::vector<StateWrite>>> PublishBatchIfUnchanged(
      const std::vector<StateRecord>& records, const std::vector<KVExpectation>& expected) = 0;
  // Appends one event record (an annotation).
  virtual Result<StateWrite> PublishEvent(const StateRecord& record) = 0;
  // PublishEvent attributed to the person on whose behalf it is written: the record carries
  // their actor id, label, kind and groups instead of no actor.
  virtual Result<StateWrite> PublishEventAttributed(const StateRecord& record,
                                                    const Actor& actor) = 0;

  // Indexed reads. The defaults answer from KVScan, correctly but with a pass over every value
  // of the contract; a store that keeps the indexes overrides them.

  // The last value at exactly this topic with its offsets; nullopt when there is none.
  virtual Result<std::optional<KVRecord>> KVGetRecord(std::string_view topic);
  // Every last value of `contract` authored by `node_id` (by any node when `node_id` is empty)
  // whose payload is an object with the string member `id` equal to `id` (one per node, unless
  // stored data holds an identity twice).
  virtual Result<std::vector<KVRecord>> KVFindID(std::string_view contract,
                                                 std::string_view node_id, std::string_view id);
  // Every last value of one of `contracts` authored by `node_id` whose path equals `path` or
  // lies below it (`path` + "/"), in the last-value table's order.
  virtual Result<std::vector<KVRecord>> KVScanPath(std::string_view node_id, std::string_view path,
                                                   const std::vector<std::string>& contracts);
};

// Resolves the zones of grants. Served by the engine.
class Scope {
 public:
  virtual ~Scope() = default;
  // The element's namespace path, nullopt when the node does not know the element.
  virtual std::optional<std::string> PathOf(std::string_view element_id) const = 0;
  // True when the id is not empty, the node's position is known and the id is the element of
  // one of the node's ancestors.
  virtual bool Reaches(std::string_view element_id) const = 0;
};

// Element id to namespace path. Served by the element index.
class Namespace {
 public:
  virtual ~Namespace() = default;
  virtual std::optional<std::string> PathOf(std::string_view element_id) const = 0;
};

// Namespace path to the element placed there. Served by the element index.
class Placements {
 public:
  virtual ~Placements() = default;
  virtual std::optional<std::string> IDAt(std::string_view path) const = 0;
};

// Blobs by lower-case hex SHA-256 digest. Served by the blob port.
class Blobs {
 public:
  virtual ~Blobs() = default;
  virtual bool Has(std::string_view digest) = 0;
  // Makes the blob present, fetching it from the parent.
  virtual Status Pull(std::string_view digest) = 0;
};

// An enrolled identity as the executors see it: its ULID, its catalogue name (its name, or its
// ULID when unnamed) and its element id.
struct EntryRef {
  std::string ulid;
  std::string name;
  std::string element;

  friend bool operator==(const EntryRef&, const EntryRef&) = default;
};

// Which enrolled identities are placed where. Served by the registry.
class Bindings {
 public:
  virtual ~Bindings() = default;
  // The ULIDs of every enrolled entry placed at the element, sorted; none for an empty id.
  virtual std::vector<std::string> BoundTo(std::string_view element_id) = 0;
  // Every enrolled entry, in no fixed order.
  virtual std::vector<EntryRef> Entries() = 0;
  virtual std::optional<EntryRef> EntryOf(std::string_view ulid) = 0;
};

// The outcome of a change of a child node's attachment: the offset of the identity record
// written (0 on failure), an HTTP-like code and the message.
struct AttachmentOutcome {
  uint64_t version = 0;
  int code = 0;
  std::string message;
};

// Drain and remount of enrolled child nodes. Served by the node over the registry.
class NodeAttachmentWriter {
 public:
  virtual ~NodeAttachmentWriter() = default;
  virtual AttachmentOutcome DrainNode(std::string_view ulid) = 0;
  virtual AttachmentOutcome RemountNode(std::string_view entry_json) = 0;
};

}  // namespace nerra::uns
