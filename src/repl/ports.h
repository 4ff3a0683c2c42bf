// The narrow ports through which replication reaches the rest of the node: the record store, the
// ingest engine (as the door at a parent and as the link at a child sees it), the identity
// registry, the blob store and the door's request limiter. Each is defined here, by replication,
// and served elsewhere; the node wires adapters over the real objects at start-up.
//
// Implementations are thread-safe: door requests run on many threads at once, beside the child's
// uplink and downlink tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/blob_reader.h"
#include "base/error.h"
#include "base/result.h"
#include "clock/clock.h"
#include "store/types.h"
#include "uns/elements.h"
#include "uns/entry.h"
#include "uns/topic.h"

namespace nerra::repl {

// ---- Record store -----------------------------------------------------------------------------

// What replication needs of the node's record store: the positions of a stream, its reads and the
// cursors of the uplink, the downlink and the door, each with its meaning in store::Store.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // The next offset to assign; 0 for a stream the store does not know.
  virtual uint64_t NextOffset(std::string_view stream) const = 0;
  // The low-water mark (first retained offset); 0 for a stream the store does not know.
  virtual uint64_t LWM(std::string_view stream) const = 0;
  // What a reader wanting `from` missed; nullopt when it missed nothing.
  virtual std::optional<store::GapSpan> Gap(std::string_view stream, uint64_t from) const = 0;
  // At most `limit` records from `from` whose topic `topic_filter` (may be empty) accepts.
  virtual store::ReadResult Read(std::string_view stream, uint64_t from, int64_t limit,
                                 const store::TopicPredicate& topic_filter) const = 0;
  // The cursor's position; 1 when absent. A failed read is an error, never "from the start".
  virtual Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const = 0;
  // Moves the cursor forward to `position`; false when it is already there or beyond.
  virtual Result<bool> CursorAck(std::string_view name, std::string_view stream,
                                 uint64_t position) = 0;
  // CursorAck without waiting for the disk, for consumers that take a record again harmlessly.
  virtual Result<bool> CursorAckUnsynced(std::string_view name, std::string_view stream,
                                         uint64_t position) = 0;
  // Creates the cursor at `position`; false when it exists.
  virtual Result<bool> CursorSetIfAbsent(std::string_view name, std::string_view stream,
                                         uint64_t position) = 0;
  virtual Status CursorDelete(std::string_view name, std::string_view stream) = 0;
};

// ---- Engine -----------------------------------------------------------------------------------

// What a replicated batch did at the parent.
struct ReplApplied {
  uint64_t applied = 0;  // records stored, skip ranges not counted
  uint64_t hwm = 0;      // the child's high-water mark on the stream after the batch
};

// An access denial for the audit stream (an `_AuditEvent`). `metadata` holds text values under
// the keys "door", "route", "stream", "contract", "topic"; `folded` (when above 0) is the number of
// identical denials since the last event of this kind that were not audited one by one, so that
// the refusals of a kind number its events plus their `folded` counts.
struct Denial {
  std::string operation;  // "authenticate", "replicate"
  std::string reason_code;
  Actor actor;
  std::map<std::string, std::string> metadata;
  int64_t folded = 0;
};

// The engine as the replication door of a parent uses it.
class DoorEngine {
 public:
  virtual ~DoorEngine() = default;
  // The class of a contract, honouring a loaded contracts bundle (ClassUnknown when unknown).
  virtual uns::Class ClassOf(std::string_view contract) const = 0;
  // Lands a child's batch (records in increasing child offset): drops `_TimeSync` records, applies
  // in one store batch only those above the child's high-water mark on `stream`, delivers them.
  // A failure applies nothing.
  virtual Result<ReplApplied> IngestReplicated(std::string_view child, std::string_view stream,
                                               const std::vector<store::ReplRecord>& records) = 0;
  // This node's ancestry, and whether it is known.
  virtual std::pair<uns::Ancestry, bool> Ancestry() const = 0;
  // Appends one `_AuditEvent`. The door does not look at the outcome.
  virtual void RecordDenial(const Denial& denial) = 0;
  // The node's authoritative time in Unix milliseconds.
  virtual int64_t AuthoritativeNowMillis() const = 0;
  // The path at which a record other than the one at `topic` holds the element
  // (`_SystemElement`) or resource (`_Resource`) id here; nullopt when none does.
  virtual Result<std::optional<std::string>> IDHeldElsewhere(std::string_view contract,
                                                             std::string_view id,
                                                             std::string_view topic) const = 0;
};

// A record handed down by the parent (a command under this node's mount, or a definition).
struct DownRec {
  uint64_t parent_offset = 0;
  std::string topic;
  std::string payload;
  int64_t ts = 0;
  Attribution attribution;  // the parent's record's, kept as written

  friend bool operator==(const DownRec&, const DownRec&) = default;
};

// The engine as a child's link to its parent uses it.
class LinkEngine {
 public:
  virtual ~LinkEngine() = default;
  // Stores a command from the parent with the parent's time stamp and attribution, then runs or
  // delivers it. The record is stored and `cursor` (the downlink's cursor, moved past the record)
  // moved in one synced write, so that no crash loses it or stores it twice; when the cursor
  // already stands at or beyond its position, the record was taken before and nothing happens
  // (no error). A refusal of the record itself (see RefusalReason) stores nothing and moves
  // nothing, and is skipped by the caller; any other failure holds the downlink at this record.
  virtual Status IngestDownlinkAttributed(const DownRec& rec, const store::CursorMove& cursor) = 0;
  // Stores a definition from the parent (same contract as above).
  virtual Status IngestDownlinkDefinitionAttributed(const DownRec& rec,
                                                    const store::CursorMove& cursor) = 0;
  // The reason code when `err` (from one of the two roads) refuses the record itself: nullopt for
  // any other failure (a store failure, a full disk).
  virtual std::optional<std::string> RefusalReason(const Error& err) const = 0;
  // Learns this node's position from its parent.
  virtual void SetAncestry(const uns::Ancestry& ancestry) = 0;
  // Feeds the parent's authoritative time, timed by the round trip of the request it answered,
  // to the clock (which refuses a sample whose round trip is too long).
  virtual clock::SampleVerdict ApplyClockSample(const clock::Sample& sample) = 0;
};

// ---- Registry ---------------------------------------------------------------------------------

using EntryPtr = std::shared_ptr<const uns::Entry>;

enum class RevokeOutcome {
  kRevoked,
  kNotEnrolled,  // no such identity (another evaluation or an administrator revoked it first)
};

// The registry of enrolled identities as the door sees it.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual EntryPtr Get(std::string_view ulid) const = 0;
  // The entry enrolled with this key (lower-case hex), or nullptr.
  virtual EntryPtr ByPubkey(std::string_view pubkey_hex) const = 0;
  // Every entry, sorted by ULID.
  virtual std::vector<EntryPtr> List() const = 0;
  // Removes the entry, writes its empty `_EnrolledIdentity` record and deletes its downlink
  // cursor. Errors are failures other than "not enrolled".
  virtual Result<RevokeOutcome> Revoke(std::string_view ulid) = 0;
};

// ---- Blob store -------------------------------------------------------------------------------

// Bytes produced piece by piece: fills at most `n` bytes of `buf` and answers how many; 0 at the
// end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

struct BlobInfo {
  std::string sha256;
  int64_t size = 0;
  int64_t modified_unix_nanos = 0;
};

// What a blob store failure means to replication.
enum class BlobFault {
  kOther,
  kBadDigest,       // not 64 lower-case hex characters
  kNoSuchBlob,      // absent
  kTooLarge,        // over the store's size limit
  kDigestMismatch,  // the content hashes to another digest
};

// The content-addressed blob store. Digests are 64 lower-case hex characters.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // The blob's size; nullopt for a malformed digest or an absent blob.
  virtual std::optional<int64_t> Has(std::string_view digest) const = 0;
  virtual Result<std::unique_ptr<BlobReader>> Get(std::string_view digest) const = 0;
  // Stores the bytes of `source` under `expected` once they hash to it (nothing is kept
  // otherwise); answers the size. A failure of the source is wrapped, so its cause stays
  // recognisable (net::ErrBodyTooLarge for a request body over its cap).
  virtual Result<int64_t> Put(const ByteSource& source, std::string_view expected) const = 0;
  // Every blob.
  virtual Result<std::vector<BlobInfo>> List() const = 0;
  // Classifies an error of Get or Put.
  virtual BlobFault FaultOf(const Error& err) const = 0;
};

// ---- Request limiter --------------------------------------------------------------------------

// The limits of one admission class; 0 switches a limit off, and the bucket is off unless both
// rate and burst are set.
struct LimitPolicy {
  double rate_per_second = 0;
  int64_t burst = 0;
  int64_t per_caller_concurrent = 0;
  int64_t global_concurrent = 0;
};

struct Admission {
  // Gives the place back; set only when admitted. Runs at most once.
  std::function<void()> release;
  int64_t retry_after_ns = 0;
  bool admitted = false;
};

// The door's own request limiter (built with at most 16384 caller buckets, an idle time of 10
// minutes and the wall clock).
class RequestLimiter {
 public:
  virtual ~RequestLimiter() = default;
  virtual Admission Acquire(std::string_view route_class, std::string_view caller,
                            const LimitPolicy& policy) = 0;
};

}  // namespace nerra::repl
