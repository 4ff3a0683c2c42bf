// Opening, the write queue with group commit, appends and record reads.
#include "store/store.h"

#include <linux/futex.h>
#include <rocksdb/options.h>
#include <rocksdb/statistics.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/no_block.h"
#include "base/text.h"
#include "base/time_source.h"
#include "json/json.h"
#include "log/log.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/memory.h"
#include "store/rocks.h"
#include "uns/topic.h"

namespace nerra::store {

using internal::BE64Value;
using internal::GetBE64;

namespace {

// A group stops growing past this many payload bytes (it always holds at least one writer).
constexpr size_t kMaxGroupWeight = 16u << 20;

// How long a leader waits at most for the writers of the last commit to queue again: a share of
// a commit's duration, within fixed bounds. A group led for writers that wait on no thread (a
// request answered from the commit) does not wait: those writers come back through a client's
// round trip, whose work (the answer's write, the next request's read and checks) is the I/O
// threads' and goes on while the next commit syncs; a group that waited for them would leave the
// disk idle during that work and the I/O threads idle during the sync.
constexpr int64_t kGatherShareOfCommit = 2;  // half a commit
constexpr int64_t kMinGatherNs = 20'000;
constexpr int64_t kMaxGatherNs = 1'000'000;

// A group's batch up to this size keeps its buffer for the next group: freshly allocated memory
// costs a page fault per 4 KiB at first touch.
constexpr size_t kMaxSpareBatchBytes = 4u << 20;

// The policy cache forgets everything when it would grow past this many signals.
constexpr size_t kMaxCachedPolicies = 1u << 16;

using SteadyClock = std::chrono::steady_clock;

int64_t Nanos(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

int64_t NanosSince(SteadyClock::time_point t0) {
  return Nanos(TimeSource::Real().MonotonicNow() - t0);
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

std::string StreamQ(std::string_view s) { return Quote(s); }

}  // namespace

int StreamIndex(std::string_view stream) {
  std::optional<uns::Stream> s = uns::ParseStream(stream);
  return s ? static_cast<int>(uns::StreamIndex(*s)) : -1;
}

Error DBError(const rocksdb::Status& s) { return Error::New(s.ToString()); }

std::string RecordKey(std::string_view stream, uint64_t offset) {
  std::string k = internal::RecordPrefix(stream);
  internal::PutBE64(k, offset);
  return k;
}

std::string GapSpan::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("stream", stream);
  w.Member("from_offset", from_offset);
  w.Member("to_offset", to_offset);
  w.Member("first_ts", first_ts);
  w.Member("last_ts", last_ts);
  w.Member("approx", approx);
  w.EndObject();
  return out;
}

// ---- RangeIter, Txn -------------------------------------------------------------------------

RangeIter::RangeIter(const DBHandle& db, std::string lower, std::string upper, bool fill_cache)
    : db_(db.Use()), lower_(std::move(lower)), upper_(std::move(upper)), upper_slice_(upper_) {
  MayBlock("store scan");
  rocksdb::ReadOptions ro;
  ro.iterate_upper_bound = &upper_slice_;
  ro.fill_cache = fill_cache;
  it_.reset(db_->NewIterator(ro));
  it_->Seek(lower_);
}

const std::optional<std::string>* Txn::Staged(std::string_view key) const {
  if (auto it = writer_.find(key); it != writer_.end()) return &it->second;
  if (auto it = group_.find(key); it != group_.end()) return &it->second;
  return nullptr;
}

Result<std::optional<std::string>> Txn::Get(std::string_view key) {
  if (const auto* staged = Staged(key)) return *staged;
  std::string value;
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return DBError(s);
  return std::optional<std::string>(std::move(value));
}

void Txn::Put(std::string_view key, std::string_view value) {
  batch.Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  writer_.insert_or_assign(std::string(key), std::optional<std::string>(std::string(value)));
}

void Txn::Delete(std::string_view key) {
  batch.Delete(rocksdb::Slice(key.data(), key.size()));
  writer_.insert_or_assign(std::string(key), std::optional<std::string>());
}

void Txn::StageLastValue(std::string_view key, std::optional<std::string> value) {
  // A writer's records mostly change the same few last values over and over: a key already
  // staged by this writer is neither copied nor listed again.
  if (auto it = writer_.find(key); it != writer_.end()) {
    it->second = std::move(value);
  } else {
    writer_.emplace(std::string(key), std::move(value));
  }
  if (!writer_last_values_.contains(key)) writer_last_values_.emplace(key);
}

void Txn::PutLastValue(std::string_view key, std::string value) {
  StageLastValue(key, std::optional<std::string>(std::move(value)));
}

void Txn::DeleteLastValue(std::string_view key) { StageLastValue(key, std::nullopt); }

rocksdb::WriteBatch* Txn::Sealed() {
  // A Txn used without writer scopes (an exclusive writer's) keeps what it staged.
  last_values_.merge(writer_last_values_);
  writer_last_values_.clear();
  for (const std::string& key : last_values_) {
    const std::optional<std::string>* v = Staged(key);
    if (v == nullptr) continue;  // cannot happen: a kept writer staged it
    const rocksdb::Slice k(key.data(), key.size());
    if (v->has_value()) {
      batch.Put(k, rocksdb::Slice((*v)->data(), (*v)->size()));
    } else {
      batch.Delete(k);
    }
  }
  last_values_.clear();
  return &batch;
}

void Txn::PutRecord(const rocksdb::SliceParts& key, const rocksdb::SliceParts& value) {
  batch.Put(key, value);
}

void Txn::DeleteRange(std::string_view begin, std::string_view end) {
  batch.DeleteRange(rocksdb::Slice(begin.data(), begin.size()),
                    rocksdb::Slice(end.data(), end.size()));
}

void Txn::BeginWriter() {
  batch.SetSavePoint();
  saved_ = counters;
  saved_records_ = records;
  writer_.clear();
  writer_last_values_.clear();
}

void Txn::CommitWriter() {
  (void)batch.PopSavePoint();  // fails only without a save point, which BeginWriter always set
  for (auto& [k, v] : writer_) group_.insert_or_assign(k, std::move(v));
  writer_.clear();
  last_values_.merge(writer_last_values_);
  writer_last_values_.clear();
}

void Txn::RollbackWriter() {
  (void)batch.RollbackToSavePoint();  // as above: BeginWriter set the save point
  counters = saved_;
  records = saved_records_;
  writer_.clear();
  writer_last_values_.clear();
}

// ---- The write queue ------------------------------------------------------------------------

void Doorbell::Ring(uint32_t value) {
  // Only the address is used after the exchange: the waiter may already be gone.
  if (state_.exchange(value, std::memory_order_acq_rel) == kAsleep) {
    Futex(&state_, FUTEX_WAKE_PRIVATE, 1);
  }
}

uint32_t Doorbell::Wait() {
  uint32_t s = 0;
  if (state_.compare_exchange_strong(s, kAsleep, std::memory_order_acquire)) s = kAsleep;
  while (s == kAsleep) {
    // Returns at once when the state is no longer kAsleep; spurious returns loop.
    Futex(&state_, FUTEX_WAIT_PRIVATE, kAsleep);
    s = state_.load(std::memory_order_acquire);
  }
  return s;
}

Status Store::Impl::Write(size_t weight, const BuildFn& build, bool sync) {
  Writer w;
  w.build = &build;
  w.weight = weight;
  w.sync = sync;
  return Enqueue(w);
}

Status Store::Impl::Exclusive(const std::function<Status()>& fn) {
  Writer w;
  w.exclusive = true;
  w.run = &fn;
  return Enqueue(w);
}

Status Store::Impl::Enqueue(Writer& w) {
  MayBlock("store write");
  mu.lock();
  queue_.push_back(&w);
  if (w.exclusive) ++exclusive_queued_;
  const bool leads = queue_.size() == 1;
  if (!leads && gather_target_ != 0 && (queue_.size() >= gather_target_ || w.exclusive)) {
    gather_cv_.notify_one();
  }
  mu.unlock();
  if (!leads && w.bell.Wait() == kDone) {
    for (Writer* x : w.answers) {
      if (x != nullptr) x->bell.Ring(kDone);  // the last touch of x
    }
    return std::move(w.status);
  }
  return w.exclusive ? RunExclusive(w) : LeadGroup(w);
}

Status Store::Impl::RunExclusive(Writer& w) {
  Status st = (*w.run)();
  ForgetAllPolicies();
  mu.lock();
  Writer* next = PopLocked(1);
  mu.unlock();
  HandLead(next);
  return st;
}

Store::Impl::Writer* Store::Impl::PopLocked(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (queue_.front()->exclusive) --exclusive_queued_;
    // Once Close began, the commit threads end when the last asynchronous writer has left.
    if (queue_.front()->async != nullptr && --async_queued_ == 0 && commit_stop_) {
      commit_cv_.notify_all();
    }
    queue_.pop_front();
  }
  return queue_.empty() ? nullptr : queue_.front();
}

void Store::Impl::GatherLocked(bool unwaited) {
  if (unwaited || queue_.size() >= last_active_ || exclusive_queued_ > 0) return;
  const int64_t bound = std::clamp(commit_ns_ / kGatherShareOfCommit, kMinGatherNs, kMaxGatherNs);
  // A window narrowed down to its floor still waits the whole bound now and then: writers that
  // start coming back together are seen again.
  const bool probe = gather_shift_ == kMaxGatherShift && ++gather_probe_ % kGatherProbeEvery == 0;
  const int64_t wait_ns = probe ? bound : bound >> gather_shift_;
  const auto start = TimeSource::Real().MonotonicNow();
  const auto deadline = start + std::chrono::nanoseconds(wait_ns);
  const size_t had = queue_.size();
  gather_target_ = last_active_;
  while (queue_.size() < gather_target_ && exclusive_queued_ == 0) {
    if (gather_cv_.wait_until(mu, deadline) == std::cv_status::timeout) break;
  }
  // Waiting paid when every writer waited for came, two at least: the window opens fully again.
  // Otherwise it halves: writers that come back one at a time, each on its own schedule, are
  // not worth a commit's wait (some that happened to come prove nothing).
  const size_t came = queue_.size() - had;
  if (exclusive_queued_ > 0) {
    // Cut short by an exclusive writer: says nothing of the writers.
  } else if (came >= 2 && queue_.size() >= gather_target_) {
    gather_shift_ = 0;
  } else if (gather_shift_ < kMaxGatherShift) {
    ++gather_shift_;
  }
  gather_target_ = 0;
  stats.gather_ns += NanosSince(start);
}

Status Store::Impl::LeadGroup(Writer& w) {
  // Lead a group: every batchable writer queued now, in arrival order.
  std::vector<Writer*> group;
  size_t weight = 0;
  bool sync = false;
  mu.lock();
  GatherLocked(w.async != nullptr);
  for (Writer* x : queue_) {
    if (x->exclusive) break;
    if (!group.empty() && weight + x->weight > kMaxGroupWeight) break;
    group.push_back(x);
    weight += x->weight;
    sync = sync || x->sync;
  }
  const Counters before = counters;
  mu.unlock();
  const auto staging = TimeSource::Real().MonotonicNow();

  Txn txn(db.get(), before, std::move(spare_batch_));
  std::vector<bool> staged(group.size(), false);
  for (size_t i = 0; i < group.size(); ++i) {
    txn.BeginWriter();
    Status st = (*group[i]->build)(txn);
    if (st.ok()) {
      txn.CommitWriter();
      staged[i] = true;
    } else {
      txn.RollbackWriter();
      group[i]->status = std::move(st);
    }
  }
  // The stream counters once for the whole group, after its records.
  for (size_t i = 0; i < kNumStreams; ++i) {
    if (txn.counters.next[i] == before.next[i] && txn.counters.bytes[i] == before.bytes[i]) {
      continue;
    }
    const std::string_view stream = uns::kStreamNames[i];
    txn.batch.Put(internal::MetaKey(stream), BE64Value(txn.counters.next[i]));
    txn.batch.Put(internal::BytesKey(stream), BE64Value(txn.counters.bytes[i]));
  }
  Status commit;
  const bool writes = !txn.empty();
  const auto syncing = TimeSource::Real().MonotonicNow();
  if (writes) commit = Commit(txn.Sealed(), sync);
  const int64_t commit_ns = NanosSince(syncing);
  ForgetPolicies(txn);
  // A larger batch lets its memory go; the spare is a valid, empty batch either way (a
  // moved-from one has lost even its header).
  if (txn.batch.GetDataSize() <= kMaxSpareBatchBytes) {
    txn.batch.Clear();
    spare_batch_ = std::move(txn.batch);
  } else {
    spare_batch_ = rocksdb::WriteBatch();
  }

  mu.lock();
  if (commit.ok()) counters = txn.counters;
  if (commit.ok() && writes && !sync) {
    ++stats.unsynced_commits;
  } else if (commit.ok() && writes) {
    ++stats.syncs;
    stats.writers += group.size();
    stats.records += txn.records;
    if (group.size() == 1) ++stats.single_writer_syncs;
    stats.stage_ns += Nanos(syncing - staging);
    stats.sync_ns += commit_ns;
    commit_ns_ = commit_ns_ == 0 ? commit_ns : (commit_ns_ * 7 + commit_ns) / 8;
  }
  // Everyone queued now is as likely to write again as the group itself.
  last_active_ = queue_.size();
  Writer* next = PopLocked(group.size());
  mu.unlock();

  // The next leader first: its commit need not wait for this group's answers.
  HandLead(next);
  const auto answering = TimeSource::Real().MonotonicNow();
  // Every answer is in place before the first follower wakes: the followers answer each other
  // in a tree, follower i answering followers f(i+1) to f(i+1)+f-1 (f = kAnswerFanout).
  Status mine;
  std::vector<Writer*> followers;
  std::vector<Writer*> unwaited;  // asynchronous writers, answered by this thread
  followers.reserve(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    Writer* x = group[i];
    if (staged[i]) x->status = commit;
    if (x == &w) {
      mine = std::move(x->status);
    } else {
      (x->async != nullptr ? unwaited : followers).push_back(x);
    }
  }
  for (size_t i = 0; i < followers.size(); ++i) {
    for (size_t k = 0; k < kAnswerFanout; ++k) {
      const size_t child = kAnswerFanout * (i + 1) + k;
      followers[i]->answers[k] = child < followers.size() ? followers[child] : nullptr;
    }
  }
  for (size_t i = 0; i < followers.size() && i < kAnswerFanout; ++i) {
    followers[i]->bell.Ring(kDone);  // the last touch of followers[i]
  }
  for (Writer* x : unwaited) FinishAsync(x, std::move(x->status));
  const int64_t answer_ns = NanosSince(answering);
  {
    MutexLock l(mu);
    stats.answer_ns += answer_ns;
  }
  if (commit.ok() && txn.records > 0) NotifyAppended();
  return mine;
}

void Store::Impl::NotifyAppended() {
  if (!has_observer.load(std::memory_order_acquire)) return;
  ReaderLock l(observer_mu);
  if (observer) observer();
}

void Store::Impl::ForgetPolicies(const Txn& txn) {
  std::vector<std::string_view> kv_keys;
  txn.ForEachStagedKey([&](std::string_view key) {
    if (key.size() > 2 && key[0] == 'k' && key[1] == '\0') kv_keys.push_back(key);
  });
  if (kv_keys.empty()) return;
  MutexLock l(policy_mu_);
  for (std::string_view key : kv_keys) policies_.erase(std::string(key));
}

void Store::Impl::ForgetAllPolicies() {
  MutexLock l(policy_mu_);
  policies_.clear();
}

Status Store::Impl::Commit(rocksdb::WriteBatch* batch, bool sync) {
  if (!Writable()) return NotWritable();
  if (commit_hook) NERRA_RETURN_IF_ERROR(commit_hook());
  rocksdb::Status s = db->Write(sync ? sync_opts : unsynced_opts, batch);
  if (s.ok()) return OkStatus();
  if (!StopsWrites(s)) return DBError(s);
  StopWrites(s);
  return NotWritable();
}

Status Store::Impl::PutSynced(std::string_view key, std::string_view value) {
  MayBlock("store write");
  if (!Writable()) return NotWritable();
  if (commit_hook) NERRA_RETURN_IF_ERROR(commit_hook());
  rocksdb::Status s = db->Put(sync_opts, rocksdb::Slice(key.data(), key.size()),
                              rocksdb::Slice(value.data(), value.size()));
  if (s.ok()) return OkStatus();
  if (!StopsWrites(s)) return DBError(s);
  StopWrites(s);
  return NotWritable();
}

// ---- Writability ----------------------------------------------------------------------------

namespace {

// How often a store whose writes stopped tries to resume them.
constexpr auto kRecoveryPoll = std::chrono::seconds(1);
// How often a store whose writes stopped looks whether its disk has room again.
constexpr auto kRoomPoll = std::chrono::milliseconds(100);
// How long a close waits at most for a recovery attempt under way (which RocksDB may hold up).
constexpr auto kRecoveryStopWait = std::chrono::seconds(20);
// How long a recovery attempt waits at most for the readers of a database it replaced.
constexpr auto kRetiredWait = std::chrono::milliseconds(2000);

}  // namespace

Error Store::Impl::NotWritable() const {
  MutexLock l(health_mu_);
  return NotWritableError(stopped_by_);
}

void Store::Impl::StopWrites(const rocksdb::Status& why) {
  {
    MutexLock l(health_mu_);
    if (!writable_.load()) return;
    stopped_by_ = why;
    writable_.store(false, std::memory_order_release);
  }
  log::Default().Error("store stopped taking writes; retrying every second",
                       {{"err", why.ToString()}, {"dir", dir}});
  recovery_cv_.notify_all();
}

void Store::Impl::StartRecovery() {
  recovery_ = std::thread([this] { RecoveryLoop(); });
}

bool Store::Impl::StopRecovery() {
  if (!recovery_.joinable()) return true;
  bool ended = false;
  {
    MutexLock l(health_mu_);
    recovery_done_ = true;
    recovery_cv_.notify_all();
    const auto end = TimeSource::Real().MonotonicNow() + kRecoveryStopWait;
    while (!recovery_ended_ && TimeSource::Real().MonotonicNow() < end) {
      recovery_cv_.wait_for(health_mu_, std::chrono::milliseconds(100));
    }
    ended = recovery_ended_;
  }
  if (!ended) {
    recovery_.detach();
    return false;
  }
  recovery_.join();
  return true;
}

void Store::Impl::RecoveryLoop() {
  health_mu_.lock();
  // The first attempt after writes stopped comes at once (it moves the readers off the database
  // that failed), the next ones a poll interval apart; while only the room is missing, the room
  // is looked at more often.
  std::optional<Resumed> last;
  while (!recovery_done_) {
    if (writable_.load()) {
      last.reset();
      recovery_cv_.wait(health_mu_);
      continue;
    }
    if (last) {
      recovery_cv_.wait_for(health_mu_, *last == Resumed::kNoRoom ? kRoomPoll : kRecoveryPoll);
      if (recovery_done_ || writable_.load()) continue;
    }
    health_mu_.unlock();
    last = TryResume();
    const bool resumed = *last == Resumed::kYes;
    if (resumed) log::Default().Info("store takes writes again", {{"dir", dir}});
    health_mu_.lock();
    if (resumed) {
      stopped_by_ = rocksdb::Status::OK();
      writable_.store(true, std::memory_order_release);
    }
  }
  recovery_ended_ = true;
  health_mu_.unlock();
  recovery_cv_.notify_all();
}

Store::Impl::Resumed Store::Impl::TryResume() {
  // RocksDB's own resume of a database whose writes failed is never used: when the write that
  // failed was the first in a log file just begun (the log's zeros ahead of its writes could not
  // be written on the full disk), the resume keeps that failed log, and the next write to it
  // aborts the process; and when a flush was scheduled at the moment of the failure, the resume
  // waits for a flush that never runs, for ever, and a close then waits for the resume. Instead
  // the readers move to the database opened read-only, the database that failed is closed, and
  // once there is room it is opened for writing again, which begins a new log after replaying
  // the old ones. Each change of database is made leading alone: no write is staged against the
  // one replaced meanwhile.
  if (!read_only.load()) {
    bool moved = false;
    const Status step = Exclusive([&]() -> Status {
      std::unique_ptr<rocksdb::DB> reader = TryOpenForReading(options, dir);
      if (!reader) return OkStatus();
      db.Replace(std::move(reader));
      read_only.store(true);
      moved = true;
      return OkStatus();
    });
    if (!step.ok() || !moved) return Resumed::kNo;  // tried again at the next poll
  }
  // Outside the write queue: writes are refused without waiting for the close, which waits for
  // RocksDB's background work. A reader still on the failed database holds it only for a read.
  if (!db.CloseRetired(kRetiredWait)) return Resumed::kNo;
  if (!HasRoomToResume(dir, options)) return Resumed::kNoRoom;
  bool reopened = false;
  // What the step achieved is `reopened`; a store that could not reopen stays refusing writes
  // until the next attempt.
  const Status step = Exclusive([&]() -> Status {
    std::unique_ptr<rocksdb::DB> writable = TryOpenForWriting(options, dir);
    if (!writable) return OkStatus();
    db.Replace(std::move(writable));
    read_only.store(false);
    ReloadCounters();
    reopened = true;
    return OkStatus();
  });
  // The read-only database goes once its readers have.
  if (!step.ok() || !reopened) return Resumed::kNo;
  if (!db.CloseRetired(kRetiredWait)) {
    // A reader still holds it: it is closed by the next change of database or the store's close.
    log::Default().Debug("read-only store database left open for a reader", {{"dir", dir}});
  }
  return Resumed::kYes;
}

bool Store::Writable() const { return impl_->Writable(); }

std::optional<Error> Store::WriteRefusal() const {
  if (impl_->Writable()) return std::nullopt;
  return impl_->NotWritable();
}

std::optional<Corruption> Store::ReadCorruption() const { return CorruptionOf(impl_->options); }

Counters Store::Impl::Snapshot() const {
  MutexLock l(mu);
  return counters;
}

void Store::Impl::Publish(const Counters& c) {
  MutexLock l(mu);
  counters = c;
}

Result<std::optional<std::string>> Store::Impl::Get(std::string_view key) const {
  MayBlock("store read");
  std::string value;
  const DBHandle::Hold held = db.Use();
  rocksdb::Status s =
      held->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return DBError(s);
  return std::optional<std::string>(std::move(value));
}

// ---- Open, Close ----------------------------------------------------------------------------

namespace {

// Reads a BE64 counter of a stream at open; absent gives `dflt`.
Result<uint64_t> ReadCounter(const Store::Impl& impl, const std::string& key, std::string_view word,
                             std::string_view stream, uint64_t dflt) {
  auto v = impl.Get(key);
  if (!v.ok()) {
    return Error::Wrapping(
        fmt::format("read {} for stream {}: {}", word, StreamQ(stream), v.error().message()),
        v.error());
  }
  if (!v->has_value()) return dflt;
  if ((*v)->size() != 8) {
    return Errorf("corrupt {} for stream {}: {} bytes", word, StreamQ(stream), (*v)->size());
  }
  return GetBE64(**v);
}

Status ValidateRefreshPending(const Store::Impl& impl, std::string_view stream) {
  auto v = impl.Get(internal::RefreshKey(stream));
  if (!v.ok()) {
    return Error::Wrapping(
        fmt::format("read pending refresh for stream {}: {}", StreamQ(stream), v.error().message()),
        v.error());
  }
  if (!v->has_value()) return OkStatus();
  const std::string& b = **v;
  if (b.size() != 16) {
    return Errorf("corrupt pending refresh for stream {}: {} bytes", StreamQ(stream), b.size());
  }
  uint64_t from = GetBE64(b), to = GetBE64(std::string_view(b).substr(8));
  if (from >= to) {
    return Errorf("corrupt pending refresh for stream {}: empty range [{}, {})", StreamQ(stream),
                  from, to);
  }
  return OkStatus();
}

}  // namespace

void Store::Impl::ReloadCounters() {
  const Counters mem = Snapshot();
  Counters disk;
  for (size_t i = 0; i < kNumStreams; ++i) {
    std::string_view stream = uns::kStreamNames[i];
    auto next = ReadCounter(*this, internal::MetaKey(stream), "meta", stream, 1);
    auto lwm = ReadCounter(*this, internal::LWMKey(stream), "low-water mark", stream, 1);
    auto bytes = ReadCounter(*this, internal::BytesKey(stream), "byte counter", stream, 0);
    if (!next.ok() || !lwm.ok() || !bytes.ok()) return;  // the counters held stand
    disk.next[i] = *next;
    disk.lwm[i] = *lwm;
    disk.bytes[i] = *bytes;
  }
  // A write refused for the disk may still have reached the log whole: its records are stored
  // now, and the offsets go on after them rather than over them. An offset once answered is
  // never given again, whatever the disk says.
  Counters out = mem;
  bool ahead = false;
  for (size_t i = 0; i < kNumStreams; ++i) {
    if (disk.next[i] > mem.next[i]) {
      out.next[i] = disk.next[i];
      out.bytes[i] = disk.bytes[i];
      ahead = true;
    }
    out.lwm[i] = std::max(mem.lwm[i], disk.lwm[i]);
  }
  if (ahead) {
    log::Default().Warn("store reopened holding records of a write it had refused", {{"dir", dir}});
  }
  Publish(out);
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  if (Status closed = Close(); !closed.ok()) {
    log::Default().Error("store close failed: unsynced writes may be lost",
                         {{"err", closed.error()}});
  }
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, uint64_t memory_budget) {
  auto impl = std::make_unique<Impl>();
  rocksdb::Options options;
  impl->cache = ApplyMemoryBounds(MemoryBoundsFor(memory_budget), options);
  options.create_if_missing = true;  // only where no database's files are (OpenDB)
  // A log closed while the database ran that is missing at the next open fails it, rather than
  // its records (and the offsets they took) being silently gone.
  options.track_and_verify_wals_in_manifest = true;
  UseNodeDiagnostics(options, log::Default().With({{"comp", "store"}}));
  UseReadWatch(options, log::Default().With({{"comp", "store"}}));
  options.statistics = rocksdb::CreateDBStatistics();
  options.statistics->set_stats_level(rocksdb::StatsLevel::kExceptTimers);
  options.env = ZeroedLogFilesEnv();  // a synced commit of a few records waits for its data alone
  // Table files written out (flushes, compactions) go to the disk a MiB at a time rather than in
  // one burst at their end, which the log's synced commits would queue behind.
  options.bytes_per_sync = 1 << 20;
  UseGradualDeletion(options);
  NERRA_ASSIGN_OR_RETURN(OpenedDB opened, OpenDB(options, dir));
  impl->db.Replace(std::move(opened.db));
  impl->dir = dir;
  impl->options = options;
  impl->sync_opts.sync = true;
  if (opened.read_only) {
    impl->read_only.store(true);
    impl->StopWrites(opened.why);
  }

  Counters c;
  for (size_t i = 0; i < kNumStreams; ++i) {
    std::string_view stream = uns::kStreamNames[i];
    Status st = [&]() -> Status {
      NERRA_ASSIGN_OR_RETURN(c.next[i],
                             ReadCounter(*impl, internal::MetaKey(stream), "meta", stream, 1));
      NERRA_ASSIGN_OR_RETURN(
          c.lwm[i], ReadCounter(*impl, internal::LWMKey(stream), "low-water mark", stream, 1));
      NERRA_ASSIGN_OR_RETURN(
          c.bytes[i], ReadCounter(*impl, internal::BytesKey(stream), "byte counter", stream, 0));
      NERRA_RETURN_IF_ERROR(impl->ReadJournal(stream));
      return ValidateRefreshPending(*impl, stream);
    }();
    if (!st.ok()) {
      (void)impl->db->Close();  // the open's own error is the one the caller needs
      return std::move(st).error();
    }
  }
  impl->Publish(c);
  impl->StartRecovery();
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Close() {
  if (!impl_ || !impl_->db) return OkStatus();
  impl_->StopCommitter();
  if (!impl_->StopRecovery()) {
    // The recovery task still uses the store: it is left to the process's exit, whose stop
    // then goes on. What was acknowledged is on the disk already.
    log::Default().Error("store close: write recovery did not end; the database is left open",
                         {{"dir", impl_->dir}});
    (void)impl_.release();
    return OkStatus();
  }
  // What unsynced writes left in the log reaches the disk before the close; a log that failed
  // (writes stopped) takes nothing more, and a read-only database has none.
  rocksdb::Status s;
  if (impl_->Writable()) s = impl_->db->SyncWAL();
  rocksdb::Status closed = CloseDB(*impl_->db.get(), impl_->dir, s.ok() && impl_->Writable());
  if (s.ok() && impl_->Writable()) s = closed;
  impl_->db.reset();
  if (!s.ok()) return DBError(s);
  return OkStatus();
}

MemoryUsage Store::Memory() const {
  const DBHandle::Hold db = impl_->db.Use();
  return UsageOf(db.get(), impl_->cache.get());
}

store::WriteQueueStats Store::WriteQueueStats() const {
  MutexLock l(impl_->mu);
  return impl_->stats;
}

void Store::SetMaxRecordBytes(uint64_t limit) { impl_->max_record_bytes.store(limit); }

void Store::SetAppendObserver(std::function<void()> observer) {
  WriterLock l(impl_->observer_mu);
  impl_->has_observer.store(static_cast<bool>(observer), std::memory_order_release);
  impl_->observer = std::move(observer);
}

void Store::SetCommitHookForTesting(std::function<Status()> hook) {
  impl_->commit_hook = std::move(hook);
}

void Store::SetScanHookForTesting(std::function<void(std::string_view op)> hook) {
  impl_->scan_hook = std::move(hook);
}

void Store::SetTimeSource(const TimeSource& time) { impl_->time = &time; }

// ---- Appends --------------------------------------------------------------------------------

PreparedRecord::PreparedRecord(const Record& r) : record(&r), text(r) {
  if (!r.kv_path.empty()) kv_key = internal::KVKey(r.kv_path, r.kv_node, r.topic);
}

uint64_t Store::Impl::AddPrepared(Txn& txn, std::string_view prefix, uint64_t offset,
                                  const PreparedRecord& p, bool source_local_only,
                                  uint64_t origin_offset) const {
  const uint64_t oo = origin_offset != 0 ? origin_offset : offset;
  std::string be64;
  internal::PutBE64(be64, offset);
  char digits[20];
  const size_t n = internal::DecimalDigits(oo, digits);
  const std::string_view open = internal::RecordText::Open(source_local_only);
  const std::string_view head = p.text.Head(), tail = p.text.Tail();
  const rocksdb::Slice key[] = {{prefix.data(), prefix.size()}, be64};
  const rocksdb::Slice value[] = {{open.data(), open.size()},
                                  {head.data(), head.size()},
                                  {digits, n},
                                  {tail.data(), tail.size()}};
  txn.PutRecord(rocksdb::SliceParts(key, 2), rocksdb::SliceParts(value, 4));
  ++txn.records;
  if (!p.kv_key.empty()) {
    if (p.record->kv_delete) {
      txn.DeleteLastValue(p.kv_key);
    } else {
      txn.PutLastValue(p.kv_key, p.text.KVJSON(offset, oo));
    }
  }
  return prefix.size() + be64.size() + open.size() + head.size() + n + tail.size();
}

uint64_t Store::Impl::AddRecord(Txn& txn, std::string_view stream, uint64_t offset, const Record& r,
                                bool source_local_only, uint64_t origin_offset) const {
  return AddPrepared(txn, internal::RecordPrefix(stream), offset, PreparedRecord(r),
                     source_local_only, origin_offset);
}

namespace {

// Whether a signal's stored last value makes its metrics source-local-only.
Result<bool> PolicyIsSourceLocalOnly(const std::optional<std::string>& value) {
  if (!value.has_value()) return false;
  NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*value));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> policy,
                         internal::SignalReplicationPolicy(kv.payload));
  if (!policy.has_value()) return false;
  if (*policy == "source_local_only") return true;
  if (*policy == "replicate_to_parents") return false;
  return Errorf("invalid signal replication_policy {}", Quote(*policy));
}

}  // namespace

std::string SignalPolicyKey(const Record& r) {
  auto parsed = uns::Parse(r.topic);
  if (!parsed.ok() || !uns::IsMetric(parsed->contract)) return std::string();
  return internal::KVKey(parsed->path, parsed->node_id,
                         uns::SignalTopicForMetric(parsed->node_id, parsed->path));
}

Result<bool> Store::Impl::MetricSourceLocalOnly(Txn& txn, const Record& r) {
  return SignalSourceLocalOnly(txn, SignalPolicyKey(r));
}

Result<bool> Store::Impl::SignalSourceLocalOnly(Txn& txn, const std::string& key) {
  if (key.empty()) return false;
  // A value staged in this group is not committed yet: it is read, never cached.
  if (const auto* staged = txn.Staged(key)) return PolicyIsSourceLocalOnly(*staged);
  if (key == txn.policy_memo_key) return txn.policy_memo;
  bool local = false;
  bool cached = false;
  {
    MutexLock l(policy_mu_);
    if (auto it = policies_.find(key); it != policies_.end()) {
      local = it->second;
      cached = true;
    }
  }
  if (!cached) {
    NERRA_ASSIGN_OR_RETURN(auto value, txn.Get(key));
    NERRA_ASSIGN_OR_RETURN(local, PolicyIsSourceLocalOnly(value));
    MutexLock l(policy_mu_);
    if (policies_.size() >= kMaxCachedPolicies) policies_.clear();
    policies_.emplace(key, local);
  }
  txn.policy_memo_key = key;
  txn.policy_memo = local;
  return local;
}

Status Store::Impl::CheckAppend(std::string_view stream,
                                const std::vector<const Record*>& records) const {
  const uint64_t limit = max_record_bytes.load();
  if (limit != 0) {
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = *records[i];
      if (r.payload.size() > limit) {
        return Error::Wrapping(
            fmt::format("stream {} record {} ({}): {} bytes > {}: {}", StreamQ(stream), i, r.topic,
                        r.payload.size(), limit, ErrRecordTooLarge.message()),
            ErrRecordTooLarge);
      }
    }
  }
  for (const Record* r : records) {
    NERRA_RETURN_IF_ERROR(internal::CheckName("topic", r->topic));
    if (!r->kv_path.empty()) {
      NERRA_RETURN_IF_ERROR(internal::CheckName("last-value path", r->kv_path));
      NERRA_RETURN_IF_ERROR(internal::CheckName("last-value node", r->kv_node));
    }
  }
  return OkStatus();
}

Status Store::Impl::AppendLocked(Txn& txn, int idx, std::string_view stream,
                                 const std::vector<PreparedRecord>& records, AppendResult* out) {
  const bool metrics = IsMetricsIndex(idx);
  const std::string prefix = internal::RecordPrefix(stream);
  uint64_t o = txn.counters.next[idx];
  uint64_t c = txn.counters.bytes[idx];
  const uint64_t first = o;
  for (const PreparedRecord& p : records) {
    bool slo = p.record->source_local_only;
    if (metrics) {
      NERRA_ASSIGN_OR_RETURN(slo, SignalSourceLocalOnly(txn, p.policy_key));
    }
    c += AddPrepared(txn, prefix, o, p, slo, p.record->origin_offset);
    ++o;
  }
  txn.counters.next[idx] = o;
  txn.counters.bytes[idx] = c;
  *out = AppendResult{first, o - 1};
  return OkStatus();
}

namespace {

// What the appending thread does before it joins the write queue: the checks that need no
// stored state and the encoding of every record. Answers the payload weight of the append.
size_t Prepare(const Store::Impl& impl, std::string_view stream,
               const std::vector<const Record*>& records, Status* checked,
               std::vector<PreparedRecord>* prepared) {
  *checked = impl.CheckAppend(stream, records);
  size_t weight = 0;
  for (const Record* r : records) weight += r->payload.size() + r->topic.size();
  if (!checked->ok()) return weight;
  prepared->reserve(records.size());
  const bool metrics = IsMetricsIndex(StreamIndex(stream));
  for (const Record* r : records) {
    PreparedRecord& p = prepared->emplace_back(*r);
    if (metrics) p.policy_key = SignalPolicyKey(*r);
  }
  return weight;
}

std::vector<const Record*> Pointers(const std::vector<Record>& records) {
  std::vector<const Record*> ptrs;
  ptrs.reserve(records.size());
  for (const Record& r : records) ptrs.push_back(&r);
  return ptrs;
}

}  // namespace

Result<AppendResult> Store::Append(std::string_view stream, const std::vector<Record>& records) {
  if (records.empty()) return AppendResult{};
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  Status checked;
  std::vector<PreparedRecord> prepared;
  const size_t weight = Prepare(*impl_, stream, Pointers(records), &checked, &prepared);
  if (!checked.ok()) return std::move(checked).error();
  AppendResult out;
  Status st = impl_->Write(
      weight, [&](Txn& txn) { return impl_->AppendLocked(txn, idx, stream, prepared, &out); });
  if (!st.ok()) return std::move(st).error();
  return out;
}

void Store::AppendAsync(std::string_view stream, std::vector<Record> records,
                        std::function<void(Result<AppendResult>)> done) {
  if (records.empty()) return done(AppendResult{});
  const int idx = StreamIndex(stream);
  if (idx < 0) return done(Errorf("unknown stream {}", StreamQ(stream)));
  // What the group's leader stages from and answers into; alive until `done` ran.
  struct Pending {
    std::string stream;
    std::vector<Record> records;
    std::vector<PreparedRecord> prepared;
    AppendResult out;
    std::function<void(Result<AppendResult>)> done;
  };
  auto p = std::make_shared<Pending>();
  p->stream = std::string(stream);
  p->records = std::move(records);
  p->done = std::move(done);
  Status checked;
  const size_t weight = Prepare(*impl_, stream, Pointers(p->records), &checked, &p->prepared);
  if (!checked.ok()) return p->done(std::move(checked).error());
  Impl* impl = impl_.get();
  impl_->WriteAsync(
      weight,
      [impl, idx, p](Txn& txn) {
        return impl->AppendLocked(txn, idx, p->stream, p->prepared, &p->out);
      },
      [p](Status st) {
        if (st.ok()) return p->done(p->out);
        p->done(std::move(st).error());
      });
}

std::vector<Result<uint64_t>> Store::AppendEach(const std::vector<StreamRecord>& records) {
  std::vector<Result<uint64_t>> out;
  out.reserve(records.size());
  // Per record: its stream's index (-1 once it failed) and its encoding.
  std::vector<int> idx(records.size(), -1);
  std::vector<std::vector<PreparedRecord>> prepared(records.size());
  size_t weight = 0;
  bool any = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const StreamRecord& r = records[i];
    const int s = StreamIndex(r.stream);
    if (s < 0) {
      out.emplace_back(Errorf("unknown stream {}", StreamQ(r.stream)));
      continue;
    }
    Status checked;
    weight += Prepare(*impl_, r.stream, {r.record}, &checked, &prepared[i]);
    if (!checked.ok()) {
      out.emplace_back(std::move(checked).error());
      continue;
    }
    out.emplace_back(uint64_t{0});
    idx[i] = s;
    any = true;
  }
  if (!any) return out;
  Status st = impl_->Write(weight, [&](Txn& txn) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (idx[i] < 0) continue;
      // A single record fails before it stages anything: the others stand.
      AppendResult r;
      Status s = impl_->AppendLocked(txn, idx[i], records[i].stream, prepared[i], &r);
      if (s.ok()) {
        out[i] = r.first;
      } else {
        out[i] = std::move(s).error();
      }
    }
    return OkStatus();
  });
  if (!st.ok()) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (idx[i] >= 0 && out[i].ok()) out[i] = st.error();
    }
  }
  return out;
}

void Store::AppendEachAsync(std::vector<StreamRecord> records,
                            std::function<void(std::vector<Result<uint64_t>>)> done) {
  // What the group's leader stages from and answers into; alive until `done` ran.
  struct Pending {
    std::vector<StreamRecord> records;
    std::vector<int> idx;  // per record: its stream's index, -1 once it failed
    std::vector<std::vector<PreparedRecord>> prepared;
    std::vector<Result<uint64_t>> out;
    std::function<void(std::vector<Result<uint64_t>>)> done;
  };
  auto p = std::make_shared<Pending>();
  p->records = std::move(records);
  p->done = std::move(done);
  const size_t n = p->records.size();
  p->idx.assign(n, -1);
  p->prepared.resize(n);
  p->out.reserve(n);
  size_t weight = 0;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const StreamRecord& r = p->records[i];
    const int s = StreamIndex(r.stream);
    if (s < 0) {
      p->out.emplace_back(Errorf("unknown stream {}", StreamQ(r.stream)));
      continue;
    }
    Status checked;
    weight += Prepare(*impl_, r.stream, {r.record}, &checked, &p->prepared[i]);
    if (!checked.ok()) {
      p->out.emplace_back(std::move(checked).error());
      continue;
    }
    p->out.emplace_back(uint64_t{0});
    p->idx[i] = s;
    any = true;
  }
  if (!any) return p->done(std::move(p->out));
  Impl* impl = impl_.get();
  impl_->WriteAsync(
      weight,
      [impl, p](Txn& txn) {
        for (size_t i = 0; i < p->records.size(); ++i) {
          if (p->idx[i] < 0) continue;
          // A single record fails before it stages anything: the others stand.
          AppendResult r;
          Status s = impl->AppendLocked(txn, p->idx[i], p->records[i].stream, p->prepared[i], &r);
          if (s.ok()) {
            p->out[i] = r.first;
          } else {
            p->out[i] = std::move(s).error();
          }
        }
        return OkStatus();
      },
      [p](Status st) {
        if (!st.ok()) {
          for (size_t i = 0; i < p->records.size(); ++i) {
            if (p->idx[i] >= 0 && p->out[i].ok()) p->out[i] = st.error();
          }
        }
        p->done(std::move(p->out));
      });
}

Result<std::optional<AppendResult>> Store::AppendWithCursor(std::string_view stream,
                                                            const std::vector<Record>& records,
                                                            const CursorMove& cursor) {
  using Out = std::optional<AppendResult>;
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  NERRA_RETURN_IF_ERROR(internal::CheckName("cursor name", cursor.name));
  NERRA_RETURN_IF_ERROR(internal::CheckName("cursor stream", cursor.stream));
  Status checked;
  std::vector<PreparedRecord> prepared;
  const size_t weight = Prepare(*impl_, stream, Pointers(records), &checked, &prepared);
  if (!checked.ok()) return std::move(checked).error();
  Out out;
  Status st = impl_->Write(weight, [&](Txn& txn) -> Status {
    out.reset();
    // The cursor first: a record taken before is neither appended nor counted again.
    NERRA_ASSIGN_OR_RETURN(bool moved,
                           impl_->AdvanceCursor(txn, cursor.name, cursor.stream, cursor.position));
    if (!moved) return OkStatus();
    AppendResult r;
    if (!prepared.empty()) {
      NERRA_RETURN_IF_ERROR(impl_->AppendLocked(txn, idx, stream, prepared, &r));
    }
    out = r;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

Result<GuardedAppendResult> Store::AppendIfKVUnchanged(std::string_view stream, Record record,
                                                       uint64_t expected_offset) {
  if (record.kv_path.empty()) return Errorf("guarded append requires a KV projection");
  GuardedAppendResult out;
  const int idx = StreamIndex(stream);
  // The origin offset is known only inside the write; it is filled in at AddPrepared.
  Status checked;
  std::vector<PreparedRecord> prepared;
  const size_t weight = Prepare(*impl_, stream, {&record}, &checked, &prepared);
  Status st = impl_->Write(weight, [&](Txn& txn) -> Status {
    out = GuardedAppendResult{};
    // An absent value counts as "changed"; a failed read or an undecodable value is an error.
    NERRA_ASSIGN_OR_RETURN(auto cur,
                           txn.Get(internal::KVKey(record.kv_path, record.kv_node, record.topic)));
    if (!cur.has_value()) return OkStatus();
    NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*cur));
    if (kv.o != expected_offset) return OkStatus();
    if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
    NERRA_RETURN_IF_ERROR(checked);
    record.origin_offset = kv.oo != 0 ? kv.oo : kv.o;
    AppendResult r;
    NERRA_RETURN_IF_ERROR(impl_->AppendLocked(txn, idx, stream, prepared, &r));
    out = GuardedAppendResult{r.first, true};
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

Result<GuardedBatchResult> Store::AppendIfKVsUnchanged(std::string_view stream,
                                                       const std::vector<Record>& records,
                                                       const std::vector<KVExpectation>& expected) {
  if (records.empty()) return GuardedBatchResult{};
  const int idx = StreamIndex(stream);
  if (idx < 0) return Errorf("unknown stream {}", StreamQ(stream));
  Status checked;
  std::vector<PreparedRecord> prepared;
  const size_t weight = Prepare(*impl_, stream, Pointers(records), &checked, &prepared);
  GuardedBatchResult out;
  Status st = impl_->Write(weight, [&](Txn& txn) -> Status {
    out = GuardedBatchResult{};
    for (size_t i = 0; i < expected.size(); ++i) {
      const KVExpectation& e = expected[i];
      NERRA_ASSIGN_OR_RETURN(auto cur, txn.Get(internal::KVKey(e.kv_path, e.kv_node, e.topic)));
      uint64_t have = 0;
      if (cur.has_value()) {
        NERRA_ASSIGN_OR_RETURN(internal::KVValue kv, internal::DecodeKV(*cur));
        have = kv.o;
      }
      if (have != e.offset) {
        out.changed = i;
        return OkStatus();
      }
    }
    NERRA_RETURN_IF_ERROR(checked);
    NERRA_RETURN_IF_ERROR(impl_->AppendLocked(txn, idx, stream, prepared, &out.range));
    out.appended = true;
    return OkStatus();
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

uint64_t Store::NextOffset(std::string_view stream) const {
  const int idx = StreamIndex(stream);
  if (idx < 0) return 0;
  MutexLock l(impl_->mu);
  return impl_->counters.next[idx];
}

// ---- Reads ----------------------------------------------------------------------------------

ReadResult Store::ReadRecords(std::string_view stream, uint64_t from, int64_t limit,
                              const RecordPredicate& pred) const {
  ReadResult res;
  res.next = from;
  if (limit <= 0 || StreamIndex(stream) < 0) return res;
  const std::string prefix = internal::RecordPrefix(stream);
  RangeIter it(impl_->db, RecordKey(stream, from),
               RecordKey(stream, std::numeric_limits<uint64_t>::max()), /*fill_cache=*/false);
  uint64_t bytes = 0;  // stored bytes of the records kept
  for (; it.Valid() && static_cast<int64_t>(res.records.size()) < limit; it->Next()) {
    rocksdb::Slice k = it->key();
    if (k.size() != prefix.size() + 8) {
      res.records.clear();
      res.status = Errorf("corrupt stream key {} in {}",
                          Quote(std::string_view(k.data(), k.size())), StreamQ(stream));
      return res;
    }
    uint64_t off = GetBE64(std::string_view(k.data() + prefix.size(), 8));
    auto rec =
        internal::DecodeRecord(std::string_view(it->value().data(), it->value().size()), off);
    if (!rec.ok()) {
      res.records.clear();
      res.status = std::move(rec).error();
      return res;
    }
    res.next = off + 1;
    if (!pred || pred(*rec)) {
      res.records.push_back(std::move(rec).value());
      bytes += it->value().size();
      if (bytes >= kMaxReadBytes) break;
    }
  }
  if (!it->status().ok()) {
    res.records.clear();
    res.status = DBError(it->status());
  }
  return res;
}

ReadResult Store::Read(std::string_view stream, uint64_t from, int64_t limit,
                       const TopicPredicate& topic_filter) const {
  if (!topic_filter) return ReadRecords(stream, from, limit, nullptr);
  return ReadRecords(stream, from, limit,
                     [&](const StoredRecord& r) { return topic_filter(r.topic); });
}

Status Store::ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                          const ScanVisitor& visit) const {
  if (from >= to || StreamIndex(stream) < 0) return OkStatus();
  const size_t plen = internal::RecordPrefix(stream).size();
  RangeIter it(impl_->db, RecordKey(stream, from), RecordKey(stream, to),
               /*fill_cache=*/false);
  for (; it.Valid(); it->Next()) {
    rocksdb::Slice k = it->key();
    std::string_view key(k.data(), k.size());
    if (key.size() != plen + 8) {
      return Errorf("corrupt stream key {} during scan of {}", Quote(key), StreamQ(stream));
    }
    uint64_t off = GetBE64(key.substr(plen));
    auto rec =
        internal::DecodeRecord(std::string_view(it->value().data(), it->value().size()), off);
    if (!rec.ok()) {
      return Error::Wrapping(
          fmt::format("decode record {} during scan: {}", Quote(key), rec.error().message()),
          rec.error());
    }
    if (!visit(off, rec->ts, key.size() + it->value().size())) return OkStatus();
  }
  if (!it->status().ok()) return DBError(it->status());
  return OkStatus();
}

}  // namespace nerra::store
