// The store's value types: the records it takes and gives back, the results of its operations
// and the errors it answers with. The packages that reach the store through ports of their own
// include this header alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_source.h"

namespace nerra::store {

// What the database holds in memory now, in bytes.
struct MemoryUsage {
  uint64_t cache_capacity = 0;
  uint64_t cache_usage = 0;    // every block in the cache, memtable charges included
  uint64_t cache_pinned = 0;   // blocks in use or pinned (L0 index and filter blocks)
  uint64_t memtables = 0;      // active and immutable memtables
  uint64_t table_readers = 0;  // open table files outside the cache
};

// A read stops once the records it keeps hold this many stored bytes, whatever its record limit:
// a page of large records stays bounded in memory.
inline constexpr uint64_t kMaxReadBytes = 16ull << 20;

inline const Sentinel ErrRecordTooLarge{"record payload exceeds the configured limit"};
// A store that refuses writes: its database stopped taking them after a disk error (a full disk
// among them) or is open read-only. Matched with Is() through any wrapping.
inline const Sentinel ErrNotWritable{"store not writable"};
// The refusal of a store whose disk is full; such an error also matches ErrNotWritable.
inline const Sentinel ErrNoSpace{"no space left on device"};
inline const Sentinel ErrInvalidKVPageToken{"invalid KV page token"};

// Streams are named by their text (uns::kStreamNames, in the fixed order); the store knows no
// other stream name.

// How many records PolicyPruneTarget examines at most when its callers pass the default.
inline constexpr uint64_t kDefaultPolicyScanCap = 100000;

// A record to append.
struct Record {
  bool source_local_only = false;  // on "metrics" the store decides it from the signal's policy
  std::string topic;
  std::string payload;
  int64_t ts = 0;              // Unix milliseconds
  Attribution attribution;     // who the record is written for
  uint64_t origin_offset = 0;  // 0: the offset the record gets in this store
  // The KV projection (never stored in the record itself): with a non-empty path the record sets
  // the last value at (kv_path, kv_node, topic), or removes it when kv_delete is set. The record
  // is logged either way.
  std::string kv_path;
  std::string kv_node;
  bool kv_delete = false;
};

// A record read back.
struct StoredRecord {
  bool source_local_only = false;
  uint64_t offset = 0;
  uint64_t origin_offset = 0;  // the stored origin offset, or `offset` when none was stored
  std::string topic;
  std::string payload;
  int64_t ts = 0;
  Attribution attribution;
};

// A child's record as the parent lands it.
struct ReplRecord {
  // Non-zero: a metric skip marker standing for the child's offsets skip_from..child_offset,
  // whose records the child keeps to itself. Topic and payload are then empty.
  uint64_t skip_from = 0;
  uint64_t child_offset = 0;
  uint64_t origin_offset = 0;  // 0: none (the apply fills in child_offset)
  std::string topic;
  std::string payload;
  int64_t ts = 0;
  Attribution attribution;
  std::string kv_path;
  std::string kv_node;
  bool kv_delete = false;
};

// One last value of the last-value table.
struct KVEntry {
  std::string path;
  std::string node_id;
  std::string topic;
  std::string payload;
  int64_t ts = 0;
  uint64_t offset = 0;         // offset in this node's log of the record that set the value
  uint64_t origin_offset = 0;  // its origin offset, or `offset` when none was stored
};

struct CursorInfo {
  std::string name;
  std::string stream;
  uint64_t position = 0;
  // When the cursor last advanced (or was first seen), to the millisecond; nullopt: no time stamp.
  std::optional<SystemTime> last_advance;
};

struct HWMInfo {
  std::string child;
  std::string stream;
  uint64_t hwm = 0;
};

// A pruned range as a reader behind the low-water mark learns it.
struct GapSpan {
  std::string stream;
  uint64_t from_offset = 0;  // the first offset the reader asked for
  uint64_t to_offset = 0;    // the last pruned offset (low-water mark - 1)
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  bool approx = false;  // the journal span holding from_offset is a merge of older spans

  // {"stream","from_offset","to_offset","first_ts","last_ts","approx"}, all keys present.
  std::string ToJSON() const;
};

// One entry of the prune journal.
struct PruneSpan {
  uint64_t from = 0;  // first removed offset
  uint64_t to = 0;    // last removed offset, inclusive
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  bool coalesced = false;
  uint64_t shed = 0;  // bytes removed; never persisted (0 when read back)
};

// A range of offsets [from, to) whose entity state must be re-published.
struct RefreshRange {
  uint64_t from = 0;
  uint64_t to = 0;
  friend bool operator==(const RefreshRange&, const RefreshRange&) = default;
};

// What the caller of Prune wants written in the prune's own batch.
struct PruneOutcome {
  std::vector<Record> gap_records;  // appended to the pruned stream
  std::optional<RefreshRange> refresh;
};

struct CompactStats {
  uint64_t superseded = 0;
  uint64_t tombstones = 0;
  uint64_t bytes = 0;
};

struct EvictStats {
  uint64_t removed = 0;
  uint64_t bytes = 0;
  uint64_t resume = 0;
  bool done = false;
};

struct StandaloneState {
  uint64_t commands_before = 0;
  std::vector<std::string> former_ancestors;
  int64_t since = 0;  // Unix seconds
  std::map<std::string, bool> pats;
  std::vector<std::string> identities;
  bool ready = false;
  bool pending = false;
};

struct DiskMetrics {
  uint64_t wal_bytes_written = 0;
  uint64_t level_bytes_written = 0;
  uint64_t disk_usage_bytes = 0;
};

// Corrupt data a read met: a table whose checksum no longer matches, say.
struct Corruption {
  std::string error;  // RocksDB's status
  std::string file;   // the file it names, "" when none
};

// What the write queue did since the store opened. Each sync is one synced batch of the queue;
// `writers` counts the calls the syncs carried (a call that failed before the sync included),
// `records` the records they stored. The times add up the
// leaders' waits for writers to join, their staging of the groups, the synced writes and the
// answers to the followers, in nanoseconds.
struct WriteQueueStats {
  uint64_t syncs = 0;
  uint64_t writers = 0;
  uint64_t records = 0;
  uint64_t single_writer_syncs = 0;  // syncs that carried one writer
  uint64_t unsynced_commits = 0;     // groups of unsynced writers only, counted nowhere else
  uint64_t gather_ns = 0;
  uint64_t stage_ns = 0;
  uint64_t sync_ns = 0;
  uint64_t answer_ns = 0;
};

struct AppendResult {
  uint64_t first = 0;
  uint64_t last = 0;
};

// Whether the commit of an asynchronous append lingers for more appends (store/impl.h): for the
// appends of clients that send on without waiting for each answer (a connection's publishes, on
// their clients' schedules), not for a request whose client waits for its answer before the
// next, which a linger would only hold back.
enum class Linger { kNo, kForMore };

// One record of an AppendEach and the stream it goes to.
struct StreamRecord {
  std::string_view stream;
  const Record* record = nullptr;
};

struct GuardedAppendResult {
  uint64_t offset = 0;
  bool appended = false;
};

// A cursor an append moves in its own synced batch (AppendGuard::cursor). `stream` is a stream key
// as for CursorAck: any text, a stream name or not.
struct CursorMove {
  std::string name;
  std::string stream;
  uint64_t position = 0;
};

// A last value a conditional batch append expects: the value at (kv_path, kv_node, topic) was set
// by the record at `offset`; 0 expects no value there.
struct KVExpectation {
  std::string kv_path;
  std::string kv_node;
  std::string topic;
  uint64_t offset = 0;
};

struct GuardedBatchResult {
  AppendResult range;     // (0, 0) when nothing was appended
  bool appended = false;  // false: an expectation no longer held (or the list was empty)
  size_t changed = 0;     // when not appended: index of the first expectation that failed
};

// The result of ReadRecords/Read. On failure `records` is empty, `next` is the offset reached
// so far and `status` the failure.
struct ReadResult {
  std::vector<StoredRecord> records;
  uint64_t next = 0;
  Status status;
};

struct ProtectedCursorsResult {
  std::vector<CursorInfo> protected_cursors;
  std::vector<CursorInfo> stale_cursors;
};

struct ApplyResult {
  std::vector<ReplRecord> applied;  // skip markers included, origin offsets filled in
  uint64_t hwm = 0;
  // The local offset of the first applied record that is not a skip marker (the others follow
  // at consecutive offsets); 0 when every applied entry is a skip marker.
  uint64_t first = 0;
};

struct KVPage {
  std::vector<KVEntry> entries;
  std::string next_token;  // empty when no key of the range follows the page
};

// The registry entries by ULID. On a failure during the scan `entries` holds what was found.
struct RegistryScanResult {
  std::map<std::string, std::string> entries;
  Status status;
};

// How far a retention policy wants to prune. When the walk fails, `status` holds the failure and
// the other fields what the walk had reached: the target is still one the policy wants.
struct PolicyTarget {
  uint64_t target = 0;
  bool clamped = false;
  bool capped = false;
  Status status;
};

using RecordPredicate = std::function<bool(const StoredRecord&)>;
using TopicPredicate = std::function<bool(std::string_view topic)>;
// Called with (offset, time stamp, size); answers whether to continue.
using ScanVisitor = std::function<bool(uint64_t offset, int64_t ts, uint64_t size)>;
// Called under the store's write exclusion: it must not call store operations that write.
using PruneOutcomeFn = std::function<PruneOutcome(const PruneSpan&)>;

}  // namespace nerra::store
