// The record store: every durable record of the node in one embedded key-value database.
//
// Eight append-only streams whose records carry offsets assigned consecutively from 1, the
// last-value table (retained state), consumer cursors, children's high-water marks, the prune
// journal and the pending refresh; the registry entries and the three singleton documents kept
// in the same database are reached through store::Documents (store/documents.h). Every write is
// synced to disk before the call returns and every logical change is one atomic batch.
//
// Thread safety: every operation may be called from any thread. Writers (appends, replicated
// applies, cursor and registry changes) are serialized through one write queue; appends that
// arrive while a synced write is in progress are committed together in one synced batch (group
// commit), each keeping its own consecutive offsets. Reads take no lock and see the database as
// of the start of their iteration. Operations block on disk I/O: call them from a blocking pool,
// never from an I/O thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_source.h"
#include "store/faults.h"
#include "store/policy.h"
#include "store/types.h"

namespace nerra::store {

// What guards an append (Store::Append): checked in the same write as the append. One guard at
// most; none by default.
struct AppendGuard {
  // Moves forward to its position in the append's own synced batch, so that a crash leaves both
  // or neither: a consumer that moves its cursor past each record it takes this way takes every
  // record exactly once. When it already stands at or beyond the position (the records were taken
  // before), nothing is written. A cursor that cannot be read, or holds a value of another width,
  // is an error, never "absent". An empty record list moves the cursor alone.
  std::optional<CursorMove> cursor;
  // Every expectation must still hold; when one does not, nothing is written and `changed` names
  // the first that failed. A read failure is an error, never "changed".
  std::vector<KVExpectation> expected;
  // One record only: its own last value (its KV projection, which it must have) was set by the
  // record at this offset, an absent value counting as changed; the record then inherits that
  // value's origin offset.
  std::optional<uint64_t> own_value_from;
};

// What an Append did.
struct AppendOutcome {
  AppendResult range;     // (0, 0) when no record was appended
  bool appended = false;  // false: no record, or a guard no longer held
  size_t changed = 0;     // when an expectation failed: its index
};

// How a store is opened.
struct Options {
  // The database keeps within its share of this many bytes (see store/memory.h; 0: the default
  // budget).
  uint64_t memory_budget = 0;
  // The wall clock of cursor time stamps and of the standalone completion. Required
  // (RequiredTime); it outlives the store.
  const TimeSource* time = nullptr;
  // The failures a test injects; null: none. It outlives the store.
  Faults* faults = nullptr;
  // Which records of "metrics" stay on this node (the engine's signal policy); null: each record
  // keeps its own source_local_only. It outlives the store.
  const LocalOnlyPolicy* local_only = nullptr;
  // How long a commit led for asynchronous appends waits at most, from its first append's
  // queueing, for more of them to join it (the write queue's linger, store/impl.h).
  std::chrono::microseconds async_linger{1000};
};

class Store {
 public:
  // Opens (creating when needed) the database in `dir` and restores the stream counters. A
  // database that cannot be opened for writing for want of disk space opens read-only: reads are
  // served, writes refused until space returns. RocksDB's diagnostics go to the default logger.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir, Options options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The record payload limit in bytes; 0 switches the check off (the initial state).
  void SetMaxRecordBytes(uint64_t limit);
  // Closes the database. No operation may run during or after Close.
  Status Close();

  // Whether writes are taken. After a write failed for the disk (a full disk among them), and
  // while the database is open read-only, every write is refused with an error matching
  // ErrNotWritable (and ErrNoSpace for a full disk), reads keep answering, and a background task
  // tries once a second to resume writes; the next offsets follow the last acknowledged ones.
  bool Writable() const;
  // The refusal writes get while not writable (nullopt while writable).
  std::optional<Error> WriteRefusal() const;
  // The corrupt data the first read that met any found (RocksDB's error and the file it names),
  // kept from then on; nullopt while no read met any. That read failed with the error; reads of
  // other data go on.
  std::optional<Corruption> ReadCorruption() const;

  // ---- Streams -------------------------------------------------------------------------------

  // Appends the records to `stream` at consecutive offsets in one synced batch; returns the
  // first and last offset. An empty list returns (0, 0) at once.
  Result<AppendResult> Append(std::string_view stream, const std::vector<Record>& records);
  // Append while `guard` still holds, checked in the same write: no other write can slip between
  // the check and the commit.
  Result<AppendOutcome> Append(std::string_view stream, const std::vector<Record>& records,
                               const AppendGuard& guard);
  // Append without a thread waiting for the disk: the records join the write queue and share a
  // group commit with every writer queued beside them, and `done` is called once with what Append
  // would have answered. When the records fail the checks that need no stored state (too large,
  // a bad name, an unknown stream) `done` runs before AppendAsync returns, on the caller's thread;
  // otherwise once the group committed (or failed), on the store's commit thread or the thread
  // that led the group, outside the store's locks. Appends answered in the order they were
  // submitted from one thread get increasing offsets. `done` must be cheap (hand the answer on)
  // and must not write to this store. Close answers every pending append before it closes; an
  // append submitted once Close began is refused. Costs no thread per pending append: the store
  // leads these groups on one commit thread of its own, made at the first call.
  void AppendAsync(std::string_view stream, std::vector<Record> records,
                   std::function<void(Result<AppendResult>)> done);
  // Appends each record to its stream in the order given, all in one synced batch: the records of
  // many callers' publishes share one commit. Each record has its own outcome: one that fails its
  // checks (too large, a bad name, an unknown stream) is left out with its error and the others
  // are stored as though it had not been there; a failed commit fails every record. Answers the
  // offset of each record, or its error, in the order given.
  std::vector<Result<uint64_t>> AppendEach(const std::vector<StreamRecord>& records);
  // AppendEach without a thread waiting for the disk, as AppendAsync is to Append: the records
  // (kept alive by the caller until `done`) are one writer of the write queue, and `done` gets
  // what AppendEach would answer, where AppendAsync calls its `done`. With Linger::kForMore, a
  // commit led for them waits a little for more such appends to join it.
  void AppendEachAsync(std::vector<StreamRecord> records,
                       std::function<void(std::vector<Result<uint64_t>>)> done,
                       Linger linger = Linger::kNo);
  // The next offset to assign; 0 for a stream the store does not know.
  uint64_t NextOffset(std::string_view stream) const;
  // At most `limit` records from offset `from`, kept when `pred` (may be empty) accepts them,
  // and no more once those kept hold kMaxReadBytes stored bytes (a read holds at least one
  // record); `next` is the offset after the last record scanned, `from` when none was.
  ReadResult ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                         const RecordPredicate& pred) const;
  // ReadRecords with a predicate on the topic.
  ReadResult Read(std::string_view stream, uint64_t from, int64_t limit,
                  const TopicPredicate& topic_filter) const;
  // Visits the records of [from, to) in offset order until `visit` answers false.
  Status ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                     const ScanVisitor& visit) const;

  // ---- Cursors and high-water marks ---------------------------------------------------------

  // The cursor's position; 1 when absent. A failed read or a corrupt value is an error, never
  // "from the start".
  Result<uint64_t> CursorGet(std::string_view name, std::string_view stream) const;
  // Moves the cursor forward to `position`; false when it is already there or beyond.
  Result<bool> CursorAck(std::string_view name, std::string_view stream, uint64_t position);
  // CursorAck without waiting for the disk: the move survives a crash of the process at once and
  // a loss of power once any later synced write (or a close) completes; until then a power loss
  // may leave the cursor where it stood before, never beyond `position`. For consumers that take
  // a record again harmlessly.
  Result<bool> CursorAckUnsynced(std::string_view name, std::string_view stream, uint64_t position);
  // Creates the cursor at `position`; false when it exists.
  Result<bool> CursorSetIfAbsent(std::string_view name, std::string_view stream, uint64_t position);
  Status CursorDelete(std::string_view name, std::string_view stream);
  // Records the first sighting of a cursor that has no time stamp yet (kept to the millisecond).
  void CursorMarkSeen(std::string_view name, std::string_view stream, SystemTime seen);
  // Every cursor, sorted by name then stream.
  std::vector<CursorInfo> Cursors() const;
  // The cursors of `stream` split into protected and stale ones: stale when `stale_after` is
  // above 0 and the cursor last advanced longer than that before `now` (in whole milliseconds).
  ProtectedCursorsResult ProtectedCursors(std::string_view stream, SystemTime now,
                                          std::chrono::nanoseconds stale_after) const;
  // A child's high-water mark on a stream; 0 when absent. A failed read is an error.
  Result<uint64_t> HWMGet(std::string_view child, std::string_view stream) const;
  std::vector<HWMInfo> HWMs() const;
  // Lands a child's batch: drops records at or below the child's mark, accepts metric skip
  // ranges, appends the rest at consecutive local offsets and raises the mark, in one batch.
  Result<ApplyResult> ApplyReplicated(std::string_view child, std::string_view stream,
                                      const std::vector<ReplRecord>& records);

  // ---- Last values --------------------------------------------------------------------------

  // Every last value whose path begins (byte-wise) with `prefix`, in key order.
  Result<std::vector<KVEntry>> KVScan(std::string_view prefix) const;
  // The last value at exactly (path, node, topic), read with one point lookup; nullopt when there
  // is none. A value that does not decode is an error.
  Result<std::optional<KVEntry>> KVGet(std::string_view path, std::string_view node,
                                       std::string_view topic) const;
  // One page of last values under `prefix`; `contracts` empty means every contract.
  Result<KVPage> KVScanPage(std::string_view prefix, std::string_view page_token, int64_t page_size,
                            const std::vector<std::string>& contracts) const;
  store::DiskMetrics DiskMetrics() const;

  // ---- Pruning, journal, gaps, pending refresh -----------------------------------------------

  // The low-water mark (first retained offset); 0 for a stream the store does not know.
  uint64_t LWM(std::string_view stream) const;
  // The byte counter; 0 for a stream the store does not know.
  uint64_t StreamBytes(std::string_view stream) const;
  // What a reader wanting `from` missed; nullopt when it missed nothing.
  std::optional<GapSpan> Gap(std::string_view stream, uint64_t from) const;
  // The stream's journal, oldest first; empty when it cannot be read.
  std::vector<PruneSpan> PruneJournal(std::string_view stream) const;
  // Removes the records below `up_to` (held back by every cursor of the stream not in
  // `ignored_cursors`), appending the outcome's gap records in the same batch. Returns the
  // number of records removed.
  Result<uint64_t> Prune(std::string_view stream, uint64_t up_to,
                         const std::vector<std::string>& ignored_cursors,
                         const PruneOutcomeFn& outcome);
  // How far an age and size policy wants to prune [from, to): records older than `max_age`
  // (above 0) before `now`, in whole milliseconds, and bytes over `max_bytes` (above 0). Only
  // reads. A failed walk answers the target reached before the failure together with the failure.
  PolicyTarget PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t to,
                                 SystemTime now, std::chrono::nanoseconds max_age,
                                 uint64_t max_bytes, uint64_t stream_bytes, uint64_t floor,
                                 uint64_t scan_cap) const;
  std::optional<RefreshRange> RefreshPending(std::string_view stream) const;
  Status ClearRefreshPending(std::string_view stream);

  // ---- Compaction and eviction ---------------------------------------------------------------

  // Keeps only the latest record of each topic; drops a latest tombstone every cursor passed.
  Result<CompactStats> Compact(std::string_view stream);
  // Removes the records whose topic `pick` selects, examining at most `max_scan` records from
  // `from` (0: the low-water mark).
  Result<EvictStats> EvictRecords(std::string_view stream, uint64_t from, uint64_t max_scan,
                                  const TopicPredicate& pick);
  // Removes the last values whose topic `pick` selects; returns how many.
  Result<uint64_t> EvictKV(const TopicPredicate& pick);

  // Counters of the write queue (for benchmarks and diagnostics).
  store::WriteQueueStats WriteQueueStats() const;
  // What the database holds in memory now (for diagnostics).
  MemoryUsage Memory() const;

  // Calls `observer` once after every committed write group that stored records (appends,
  // replicated applies, registry changes), on the thread that led the commit, outside the
  // store's locks and once the new offsets are visible to NextOffset and Read. Cursor-only
  // writes, failed commits and exclusive writers (prune, compaction, eviction) call nothing.
  // `observer` must be cheap and must not write to this store. Empty removes it; once
  // SetAppendObserver returns, no call of the previous observer is still running. Costs one
  // atomic load per commit while none is set.
  void SetAppendObserver(std::function<void()> observer);

  class Impl;

 private:
  friend class Documents;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key bytes of the record at `offset` of `stream` (for diagnostics and tests).
std::string RecordKey(std::string_view stream, uint64_t offset);

}  // namespace nerra::store
