// The store's internals shared by its source files: the database handle, the in-memory stream
// counters and the write queue with group commit. Not part of the package's interface.
//
// Write exclusion. Every writer of the store enters one queue; the writer at its front is the
// leader and the only one that may read-modify-write stored state or change the counters. A
// leader of batchable writers (appends, replicated applies, cursor and registry changes) takes
// every batchable writer queued behind it, runs their builders in arrival order against one
// staged view (so each sees the changes of those before it), writes the changed stream counters
// once for the group, commits one synced batch and only then publishes the counters and answers
// each writer. An exclusive writer (prune, compaction, eviction) leads alone. Leadership is what
// the store's design calls holding the store mutex; `mu` itself only guards the queue and the
// counters for short critical sections.
//
// Group forming. When fewer writers are queued than took part in the last commit (those it
// carried plus those that queued during it), the leader waits a short, bounded while for them
// to come back before it takes the group: a writer answered by one commit is usually about to
// append again, and a commit that leaves it out costs it a whole sync. That holds for writers
// that each wait for their last append before the next (a closed loop); writers on their own
// schedules (a steady trickle of publishes from many clients) rarely come back together, and
// there every wait only delays the commit. So the wait narrows, halving after each one that did
// not bring every writer it waited for (two at least), opens fully again after one that did, and
// is tried in full now and then while narrowed.
//
// A group led for an asynchronous writer (answered from its commit) does not wait for writers of
// the last commit: their clients' round trips are the I/O threads' work, which then overlaps the
// next group's sync instead of following it; a request whose client waits for its answer before
// the next is taken at once. One that asked to linger (Linger::kForMore: a connection's
// publishes) lingers instead: until as many writers as the last commit's are queued (two at
// least), or 16 KiB of them, or until a short while after its first writer queued. Such writers
// come on their clients' schedules, a steady rate spread over many connections; a commit of each
// alone costs a sync, a wake-up of the commit thread and one of each connection's thread for a
// record or two, far more than the records' own work. Lingering, the writers that come meanwhile
// queue without waking anyone, one commit carries them all, and a connection whose answer comes
// later has more of its next packets read in one go. A first writer that queued during the last
// commit has mostly waited its while already; one whose client waits for each answer before it
// sends again (nothing comes while it lingers) narrows the while as the gather's wait narrows, so
// such a client is held back by a little now and then only. After the commit the leader hands
// leadership to the next queued writer first and only then answers its followers, each through its
// own wake-up, outside `mu`; an answered follower answers a few more before it returns, so a large
// group is woken in a few rounds rather than one by one.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "log/log.h"
#include "store/codec.h"
#include "store/rocks.h"
#include "store/store.h"
#include "uns/stream.h"

namespace nerra::store {

inline constexpr size_t kNumStreams = uns::kStreamCount;

// Index of a stream in the fixed list (uns::StreamIndex), or -1.
int StreamIndex(std::string_view stream);
// Whether the stream of that index is "metrics", whose records follow the local-only policy.
inline bool IsMetricsIndex(int idx) {
  return idx == static_cast<int>(uns::StreamIndex(uns::Stream::kMetrics));
}

Error DBError(const rocksdb::Status& s);

struct Counters {
  std::array<uint64_t, kNumStreams> next{};
  std::array<uint64_t, kNumStreams> lwm{};
  std::array<uint64_t, kNumStreams> bytes{};
};

// A forward iterator over [lower, upper) that owns its bounds and holds the database it reads
// open. A long scan (`fill_cache` false) reads blocks without keeping them in the block cache.
class RangeIter {
 public:
  RangeIter(const DBHandle& db, std::string lower, std::string upper, bool fill_cache = true);
  rocksdb::Iterator* operator->() { return it_.get(); }
  rocksdb::Iterator& operator*() { return *it_; }
  bool Valid() const { return it_->Valid(); }

 private:
  DBHandle::Hold db_;  // released after the iterator
  std::string lower_;
  std::string upper_;
  rocksdb::Slice upper_slice_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

// The staged changes of one write group. Point reads see the staged puts and deletes of the
// writers before them in the group, then the database.
class Txn {
 public:
  // `batch` (empty) may bring the buffer of an earlier group's batch.
  Txn(rocksdb::DB* db, const Counters& counters, rocksdb::WriteBatch batch = rocksdb::WriteBatch())
      : batch(std::move(batch)), counters(counters), db_(db) {}

  // The value of `key`, or nullopt when it is absent; a read failure is an error.
  Result<std::optional<std::string>> Get(std::string_view key);
  // The staged value of `key` (nullopt inside: staged as deleted), or nullptr when the group
  // has not touched it.
  const std::optional<std::string>* Staged(std::string_view key) const;
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  // A last value's change: staged in the view at once, but written into the batch only by
  // Sealed, once per key and group whatever the number of records that changed it, after the
  // group's records. A group of many samples of few metrics then writes each last value once,
  // and its record keys reach the memtable in their order, not interleaved with other keys.
  void PutLastValue(std::string_view key, std::string value);
  void DeleteLastValue(std::string_view key);
  // Record keys are never read back within a group: they bypass the staged view.
  void PutRecord(const rocksdb::SliceParts& key, const rocksdb::SliceParts& value);
  void DeleteRange(std::string_view begin, std::string_view end);

  // One writer's changes: kept by Commit, undone by Rollback.
  void BeginWriter();
  void CommitWriter();
  void RollbackWriter();

  // The batch with the last values of every kept writer (and of the changes staged outside any
  // writer) in it: what is committed. Called once, after the last writer.
  rocksdb::WriteBatch* Sealed();
  bool empty() const { return batch.Count() == 0 && last_values_.empty(); }
  // Visits every key the kept writers put or deleted through the staged view.
  template <typename Fn>
  void ForEachStagedKey(Fn fn) const {
    for (const auto& [k, v] : group_) fn(std::string_view(k));
  }

  rocksdb::WriteBatch batch;
  Counters counters;
  uint64_t records = 0;  // records staged by the writers kept so far
  // The last local-only answer this group drew outside its staged view: the samples of one metric
  // usually come one after the other. Only the leader touches it, and no cached answer changes
  // while a group is staged.
  std::string policy_memo_key;
  bool policy_memo = false;

 private:
  using Overlay = std::map<std::string, std::optional<std::string>, std::less<>>;
  void StageLastValue(std::string_view key, std::optional<std::string> value);
  rocksdb::DB* db_;
  Overlay group_;
  Overlay writer_;
  // The keys of the last values staged by the kept writers and by the current one, not yet in
  // the batch (their values are in the overlays).
  std::set<std::string, std::less<>> last_values_;
  std::set<std::string, std::less<>> writer_last_values_;
  Counters saved_;
  uint64_t saved_records_ = 0;
};

// One record of an append, encoded on the appending thread before it joins the write queue.
struct PreparedRecord {
  explicit PreparedRecord(const Record& r);

  const Record* record;
  internal::RecordText text;
  std::string kv_key;  // empty: the record changes no last value
  // For a record bound for the metrics stream: the last-value key whose payload decides whether
  // it stays local (Store::Impl::PolicyKey); empty when none does.
  std::string policy_key;
};

// A wake-up rung once by one thread for another. The ringer touches nothing of it after the
// ring, so the waiter may destroy it as soon as Wait returns.
class Doorbell {
 public:
  // `value` is not 0.
  void Ring(uint32_t value);
  // Blocks until the ring; answers its value.
  uint32_t Wait();

 private:
  static constexpr uint32_t kAsleep = ~uint32_t{0};
  std::atomic<uint32_t> state_{0};
};

class Store::Impl {
 public:
  using BuildFn = std::function<Status(Txn&)>;

  // Joins the write queue as a batchable writer: `build` runs on the leader's thread, staging
  // its changes in the group's Txn; its result is this call's result once the group committed.
  // A failing `build` leaves no trace in the group. `weight` (payload bytes) bounds groups.
  // With `sync` false the write does not wait for the disk unless another writer of its group
  // does (CursorAckUnsynced).
  Status Write(size_t weight, const BuildFn& build, bool sync = true) EXCLUDES(mu);
  // Joins the write queue like Write without a thread waiting for the group: `done` is called
  // once with the outcome, on the thread that led the group (the commit thread, or a writer that
  // led it), outside `mu`. It must be cheap and must not write to this store. After StopCommitter
  // began, `done` answers a refusal at once. A group it leads lingers when `linger` asks for it.
  void WriteAsync(size_t weight, Linger linger, BuildFn build, std::function<void(Status)> done)
      EXCLUDES(mu);
  // Leads every asynchronous writer still queued, then ends the commit thread (Close).
  void StopCommitter() EXCLUDES(mu);
  // The cursor move of CursorAck and CursorAckUnsynced.
  Result<bool> AckCursor(std::string_view name, std::string_view stream, uint64_t position,
                         bool sync) EXCLUDES(mu);
  // Runs `fn` as the only writer: no other write is staged or committed meanwhile.
  Status Exclusive(const std::function<Status()>& fn) EXCLUDES(mu);
  // Writes a batch, synced unless `sync` is false (after the injected failure, if any).
  Status Commit(rocksdb::WriteBatch* batch, bool sync = true);
  // A single synced put or delete outside the write queue.
  Status PutSynced(std::string_view key, std::string_view value);

  Counters Snapshot() const EXCLUDES(mu);
  void Publish(const Counters& c) EXCLUDES(mu);

  // Point read: nullopt when absent; failure as an error.
  Result<std::optional<std::string>> Get(std::string_view key) const;

  // Encodes one record at `offset` into the group (record key and its last-value change);
  // answers its size (key length + value length).
  uint64_t AddRecord(Txn& txn, std::string_view stream, uint64_t offset, const Record& r,
                     bool source_local_only, uint64_t origin_offset) const;
  // AddRecord of a record encoded beforehand; `prefix` is the stream's record key prefix.
  uint64_t AddPrepared(Txn& txn, std::string_view prefix, uint64_t offset, const PreparedRecord& p,
                       bool source_local_only, uint64_t origin_offset) const;
  // The checks of an append that need no stored state: the payload limit, then the names.
  Status CheckAppend(std::string_view stream, const std::vector<const Record*>& records) const;
  // The unguarded append (Store::Append without a guard).
  Result<AppendResult> AppendPlain(std::string_view stream, const std::vector<Record>& records);
  // Appends while leading: the counters are the group's staged ones.
  Status AppendLocked(Txn& txn, int idx, std::string_view stream,
                      const std::vector<PreparedRecord>& records, AppendResult* out);
  // Moves a cursor forward to `position` within the group (CursorAck's rule); answers whether it
  // moved. A cursor value of another width is an error.
  Result<bool> AdvanceCursor(Txn& txn, std::string_view name, std::string_view stream,
                             uint64_t position) const;
  // Whether a record of "metrics" is source-local-only: the local-only policy's answer, or the
  // record's own flag without a policy. The answers drawn from committed last values are cached
  // until a write touches those values.
  Result<bool> MetricLocalOnly(Txn& txn, const Record& r) EXCLUDES(policy_mu_);
  // The policy's answer for the last-value key `key` (PolicyKey; empty: none decides, false).
  Result<bool> LocalOnlyAt(Txn& txn, const std::string& key) EXCLUDES(policy_mu_);
  // The last-value key that decides whether `r` stays local; empty without a policy or when
  // none decides.
  std::string PolicyKey(const Record& r) const;

  // Journal.
  Result<std::vector<PruneSpan>> ReadJournal(std::string_view stream) const;
  Status WriteJournal(Txn& txn, std::string_view stream, const PruneSpan& span) const;
  // Visits the cursors' positions (pair scan of family "c" or "h").
  Status ScanU64Pairs(
      char family,
      const std::function<void(std::string_view, std::string_view, uint64_t)>& visit) const;

  int64_t NowMs() const { return UnixMillis(time->SystemNow()); }

  std::shared_ptr<rocksdb::Cache> cache;  // the one block cache, memtables charged to it
  DBHandle db;
  std::string dir;
  rocksdb::Options options;  // as the database was opened
  rocksdb::WriteOptions sync_opts;
  rocksdb::WriteOptions unsynced_opts;
  Mutex standalone_mu;
  std::atomic<uint64_t> max_record_bytes{0};
  const TimeSource* time = nullptr;             // Options::time, set by Open
  Faults* faults = nullptr;                     // none: no failure is injected
  int64_t linger_ns = 1'000'000;                // Options::async_linger
  const LocalOnlyPolicy* local_only = nullptr;  // none: records keep their own flag
  // The injected failure of a synced write, if any.
  Status BeforeCommit() const { return faults != nullptr ? faults->BeforeCommit() : OkStatus(); }
  void AfterScan(std::string_view op) const {
    if (faults != nullptr) faults->AfterScan(op);
  }
  // A database just opened, under the layer that injects read failures when `faults` is set.
  std::unique_ptr<rocksdb::DB> WithFaults(std::unique_ptr<rocksdb::DB> db) const;

  // Writability. A write that fails for the disk stops the database's writes (RocksDB keeps
  // refusing them until it is resumed); from then on every write is refused with the same error,
  // without touching the database, until the recovery task has opened it for writing again (the
  // readers meanwhile read it opened read-only).
  bool Writable() const { return writable_.load(std::memory_order_acquire); }
  // The refusal of a write while not writable.
  Error NotWritable() const EXCLUDES(health_mu_);
  // Notes that writes stopped because of `why`; wakes the recovery task.
  void StopWrites(const rocksdb::Status& why) EXCLUDES(health_mu_);
  // Runs the recovery task until Close: while writes are stopped, it tries to resume them once a
  // poll interval.
  void StartRecovery();
  // Ends the recovery task; false when an attempt under way did not end within a bound (the
  // task then goes on using the store, which must be left alone).
  bool StopRecovery() EXCLUDES(health_mu_);
  // Whether the database was opened read-only (changed only by the recovery task, leading alone).
  std::atomic<bool> read_only{false};

  mutable Mutex mu;
  Counters counters GUARDED_BY(mu);
  store::WriteQueueStats stats GUARDED_BY(mu);

  // The append observer (SetAppendObserver). Calls hold `observer_mu` shared, so that replacing
  // the observer waits for the calls still running; `has_observer` spares the lock while none
  // is set.
  void NotifyAppended() EXCLUDES(observer_mu);
  SharedMutex observer_mu;
  std::function<void()> observer GUARDED_BY(observer_mu);
  std::atomic<bool> has_observer{false};

 private:
  // How many followers the leader and every answered follower answer in turn.
  static constexpr size_t kAnswerFanout = 4;
  struct AsyncWrite;  // a writer of WriteAsync and what it owns
  struct Writer {
    bool exclusive = false;
    AsyncWrite* async = nullptr;  // set: no thread waits on `bell`; the commit thread leads it
    const BuildFn* build = nullptr;
    const std::function<Status()>* run = nullptr;
    size_t weight = 0;
    bool sync = true;
    // An asynchronous writer whose group lingers (Linger::kForMore), and when it queued
    // (QueueNow): the linger is timed from the first writer's.
    bool linger = false;
    MonotonicTime queued_at;
    Status status;
    Doorbell bell;  // rung with kLead or kDone
    // Followers of the same group this one answers once it is answered (set with kDone).
    std::array<Writer*, kAnswerFanout> answers{};
  };
  static constexpr uint32_t kLead = 1;
  static constexpr uint32_t kDone = 2;

  Status Enqueue(Writer& w) EXCLUDES(mu);
  Status RunExclusive(Writer& w) EXCLUDES(mu);
  // The writers a leader took, in arrival order, and which of them staged their changes.
  struct Group {
    std::vector<Writer*> writers;
    std::vector<bool> staged;
    bool sync = false;  // some writer waits for the disk
  };
  // Leads a group: takes it, stages it, commits it, hands the lead on and answers the group.
  Status LeadGroup(Writer& w) EXCLUDES(mu);
  // Takes every batchable writer queued at the front, within the group weight bound.
  void TakeGroupLocked(Group& g) REQUIRES(mu);
  // Runs the writers' builders against `txn` (a failing one leaves no trace), then stages the
  // stream counters that changed from `before`, once for the group.
  void StageGroup(Group& g, Txn& txn, const Counters& before);
  // Keeps the committed batch's buffer for the next group, unless it grew large.
  void KeepSpareBatch(Txn& txn);
  // Adds a group's commit to the queue's counters (`committed`: it wrote and succeeded).
  void CountCommitLocked(const Group& g, const Txn& txn, bool committed, int64_t stage_ns,
                         int64_t commit_ns) REQUIRES(mu);
  // Puts every writer's answer in place and wakes the followers; answers the leader's own.
  Status AnswerGroup(Group& g, Writer& w, const Status& commit);
  // Gives the lead to `next` (the queue's new front; may be null): rings its bell, or hands it
  // to the commit thread when no thread waits on it.
  void HandLead(Writer* next) EXCLUDES(mu);
  // Answers an asynchronous writer and frees it.
  static void FinishAsync(Writer* w, Status st);
  void CommitLoop() EXCLUDES(mu);
  // Waits, bounded, for the writers of the last commit to queue again, shorter while such waits
  // have not paid; when the group is led for a writer no thread waits on (`unwaited`), lingers
  // instead if that writer asked for it, else takes the group at once.
  void GatherLocked(bool unwaited) REQUIRES(mu);
  // The wait of a group led for an asynchronous writer (see the top of this file).
  void LingerLocked() REQUIRES(mu);
  // Whether the writers a gather or a linger waits for are queued.
  bool GatheredLocked() const REQUIRES(mu);
  // A linger ends once this many bytes are queued: a commit of that much is worth its sync
  // already (lingering is for commits of a few small records, whose sync and wake-ups cost far
  // more than the records).
  static constexpr size_t kLingerWeight = 16u << 10;
  // The clock of the queue's own waits and measurements: the system's steady one, which its
  // condition variables wait on, whatever time source the store reads for its records.
  static MonotonicTime QueueNow();
  bool lingering_ GUARDED_BY(mu) = false;    // the gather under way is a linger
  size_t queued_weight_ GUARDED_BY(mu) = 0;  // the queued writers' weight
  // Pops the front `n` writers; answers the new front, which leads next.
  Writer* PopLocked(size_t n) REQUIRES(mu);
  // Forgets the cached policies of the signals whose last values `txn` wrote; all of them
  // after an exclusive writer.
  void ForgetPolicies(const Txn& txn) EXCLUDES(policy_mu_);
  void ForgetAllPolicies() EXCLUDES(policy_mu_);
  // The policy's answer from a last value's stored bytes (nullopt: absent).
  Result<bool> DecideLocalOnly(const std::optional<std::string>& value) const;

  std::deque<Writer*> queue_ GUARDED_BY(mu);
  size_t exclusive_queued_ GUARDED_BY(mu) = 0;
  size_t last_active_ GUARDED_BY(mu) = 0;    // writers carried by or queued during the last commit
  size_t gather_target_ GUARDED_BY(mu) = 0;  // 0: no leader is gathering
  CondVar gather_cv_;                        // signalled when the gather target is reached
  int64_t commit_ns_ GUARDED_BY(mu) = 0;     // moving average of a commit's duration
  // A wait's window: its bound shifted right by `shift` bits, halved after each wait that did not
  // pay (down to 1/32), whole again after one that did; at the largest shift, one wait in 16
  // waits the whole bound, so that writers that start coming together are seen again.
  struct NarrowingWindow {
    static constexpr int kMaxShift = 5;
    static constexpr uint32_t kProbeEvery = 16;
    int shift = 0;
    uint32_t probes = 0;
    int64_t Next(int64_t bound) {
      const bool probe = shift == kMaxShift && ++probes % kProbeEvery == 0;
      return probe ? bound : bound >> shift;
    }
    void Paid(bool paid) {
      if (paid) {
        shift = 0;
      } else if (shift < kMaxShift) {
        ++shift;
      }
    }
  };
  NarrowingWindow gather_window_ GUARDED_BY(mu);  // the gather's (GatherLocked)
  NarrowingWindow linger_window_ GUARDED_BY(mu);  // the linger's (LingerLocked)

  // The commit threads: made at the first asynchronous write, they lead the groups whose first
  // writer has no thread of its own, until Close. Two, so that one leads the next group while the
  // other answers the group it committed.
  static constexpr size_t kCommitThreads = 2;
  bool commit_lead_ GUARDED_BY(mu) = false;  // the queue's front is an async writer to lead
  bool commit_stop_ GUARDED_BY(mu) = false;  // Close began: no new async writer is taken
  size_t async_queued_ GUARDED_BY(mu) = 0;
  CondVar commit_cv_;
  // Made under `mu` while Close has not begun; joined by StopCommitter once it has.
  std::array<std::thread, kCommitThreads> committers_;

  // The last group's batch, cleared: its buffer is warm memory for the next group's. Touched
  // only by the leader.
  rocksdb::WriteBatch spare_batch_;

  // One attempt to take writes again: whether they are, or failed only for want of room.
  enum class Resumed { kYes, kNoRoom, kNo };
  Resumed TryResume() EXCLUDES(health_mu_);
  // Takes the stream counters of the database just opened for writing again (leading alone).
  void ReloadCounters() EXCLUDES(mu);
  void RecoveryLoop() EXCLUDES(health_mu_);

  std::atomic<bool> writable_{true};
  mutable Mutex health_mu_;
  rocksdb::Status stopped_by_ GUARDED_BY(health_mu_);
  bool recovery_done_ GUARDED_BY(health_mu_) = false;
  bool recovery_ended_ GUARDED_BY(health_mu_) = false;
  std::condition_variable_any recovery_cv_;
  std::thread recovery_;

  Mutex policy_mu_;
  // Last-value key to the policy's answer (source_local_only).
  std::unordered_map<std::string, bool> policies_ GUARDED_BY(policy_mu_);
};

// Reads a BE64 counter of a stream (at open, and when the database is opened for writing again);
// absent gives `dflt`.
Result<uint64_t> ReadCounter(const Store::Impl& impl, const std::string& key, std::string_view word,
                             std::string_view stream, uint64_t dflt);

}  // namespace nerra::store
