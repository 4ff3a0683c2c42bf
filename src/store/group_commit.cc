// The write queue with group commit: writers joining the queue, the leader staging and
// committing a group in one synced batch, the answers to its followers.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/no_block.h"
#include "base/time_source.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/rocks.h"

namespace nerra::store {

using internal::BE64Value;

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

}  // namespace

// ---- The write queue ------------------------------------------------------------------------

MonotonicTime Store::Impl::QueueNow() { return TimeSource::Real().MonotonicNow(); }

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
  queued_weight_ += w.weight;
  if (w.exclusive) ++exclusive_queued_;
  const bool leads = queue_.size() == 1;
  const bool gathered = !leads && gather_target_ != 0 && (GatheredLocked() || w.exclusive);
  mu.unlock();
  if (gathered) gather_cv_.NotifyOne();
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
    queued_weight_ -= queue_.front()->weight;
    // Once Close began, the commit threads end when the last asynchronous writer has left.
    if (queue_.front()->async != nullptr && --async_queued_ == 0 && commit_stop_) {
      commit_cv_.NotifyAll();
    }
    queue_.pop_front();
  }
  return queue_.empty() ? nullptr : queue_.front();
}

void Store::Impl::GatherLocked(bool unwaited) {
  if (unwaited) {
    if (queue_.front()->linger) LingerLocked();
    return;
  }
  if (queue_.size() >= last_active_ || exclusive_queued_ > 0) return;
  const int64_t bound = std::clamp(commit_ns_ / kGatherShareOfCommit, kMinGatherNs, kMaxGatherNs);
  const int64_t wait_ns = gather_window_.Next(bound);
  const auto start = TimeSource::Real().MonotonicNow();
  const auto deadline = start + std::chrono::nanoseconds(wait_ns);
  const size_t had = queue_.size();
  gather_target_ = last_active_;
  while (queue_.size() < gather_target_ && exclusive_queued_ == 0) {
    if (!gather_cv_.WaitUntil(mu, deadline)) break;
  }
  // Waiting paid when every writer waited for came, two at least: the window opens fully again.
  // Otherwise it halves: writers that come back one at a time, each on its own schedule, are
  // not worth a commit's wait (some that happened to come prove nothing).
  const size_t came = queue_.size() - had;
  // Cut short by an exclusive writer, it says nothing of the writers.
  if (exclusive_queued_ == 0) gather_window_.Paid(came >= 2 && queue_.size() >= gather_target_);
  gather_target_ = 0;
  stats.gather_ns += NanosSince(start);
}

bool Store::Impl::GatheredLocked() const {
  return queue_.size() >= gather_target_ || (lingering_ && queued_weight_ >= kLingerWeight);
}

void Store::Impl::LingerLocked() {
  const size_t target = std::max<size_t>(2, last_active_);
  if (queue_.size() >= target || queued_weight_ >= kLingerWeight || exclusive_queued_ > 0) return;
  const int64_t window_ns = linger_window_.Next(linger_ns);
  const auto start = QueueNow();
  const auto deadline = queue_.front()->queued_at + std::chrono::nanoseconds(window_ns);
  if (deadline <= start) return;
  const size_t had = queue_.size();
  gather_target_ = target;
  lingering_ = true;
  while (!GatheredLocked() && exclusive_queued_ == 0) {
    if (!gather_cv_.WaitUntil(mu, deadline)) break;
  }
  lingering_ = false;
  gather_target_ = 0;
  // A linger that brought someone paid: the whole while again next time. One that brought nobody
  // (a client waiting for each answer, say) halves it; one cut short by an exclusive writer says
  // nothing of the writers.
  if (exclusive_queued_ == 0) linger_window_.Paid(queue_.size() > had);
  stats.gather_ns += NanosSince(start);
}

Status Store::Impl::LeadGroup(Writer& w) {
  Group g;
  mu.lock();
  GatherLocked(w.async != nullptr);
  TakeGroupLocked(g);
  const Counters before = counters;
  mu.unlock();
  const auto staging = TimeSource::Real().MonotonicNow();

  Txn txn(db.get(), before, std::move(spare_batch_));
  StageGroup(g, txn, before);
  Status commit;
  const bool writes = !txn.empty();
  const auto syncing = TimeSource::Real().MonotonicNow();
  if (writes) commit = Commit(txn.Sealed(), g.sync);
  const int64_t commit_ns = NanosSince(syncing);
  ForgetPolicies(txn);
  KeepSpareBatch(txn);

  mu.lock();
  if (commit.ok()) counters = txn.counters;
  CountCommitLocked(g, txn, commit.ok() && writes, Nanos(syncing - staging), commit_ns);
  // Everyone queued now is as likely to write again as the group itself.
  last_active_ = queue_.size();
  Writer* next = PopLocked(g.writers.size());
  mu.unlock();

  // The next leader first: its commit need not wait for this group's answers.
  HandLead(next);
  const auto answering = TimeSource::Real().MonotonicNow();
  Status mine = AnswerGroup(g, w, commit);
  const int64_t answer_ns = NanosSince(answering);
  {
    MutexLock l(mu);
    stats.answer_ns += answer_ns;
  }
  if (commit.ok() && txn.records > 0) NotifyAppended();
  return mine;
}

void Store::Impl::TakeGroupLocked(Group& g) {
  // Every batchable writer queued now, in arrival order.
  size_t weight = 0;
  for (Writer* x : queue_) {
    if (x->exclusive) break;
    if (!g.writers.empty() && weight + x->weight > kMaxGroupWeight) break;
    g.writers.push_back(x);
    weight += x->weight;
    g.sync = g.sync || x->sync;
  }
  g.staged.assign(g.writers.size(), false);
}

void Store::Impl::StageGroup(Group& g, Txn& txn, const Counters& before) {
  for (size_t i = 0; i < g.writers.size(); ++i) {
    txn.BeginWriter();
    Status st = (*g.writers[i]->build)(txn);
    if (st.ok()) {
      txn.CommitWriter();
      g.staged[i] = true;
    } else {
      txn.RollbackWriter();
      g.writers[i]->status = std::move(st);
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
}

void Store::Impl::KeepSpareBatch(Txn& txn) {
  // A larger batch lets its memory go; the spare is a valid, empty batch either way (a
  // moved-from one has lost even its header).
  if (txn.batch.GetDataSize() <= kMaxSpareBatchBytes) {
    txn.batch.Clear();
    spare_batch_ = std::move(txn.batch);
  } else {
    spare_batch_ = rocksdb::WriteBatch();
  }
}

void Store::Impl::CountCommitLocked(const Group& g, const Txn& txn, bool committed,
                                    int64_t stage_ns, int64_t commit_ns) {
  if (!committed) return;
  if (!g.sync) {
    ++stats.unsynced_commits;
    return;
  }
  ++stats.syncs;
  stats.writers += g.writers.size();
  stats.records += txn.records;
  if (g.writers.size() == 1) ++stats.single_writer_syncs;
  stats.stage_ns += stage_ns;
  stats.sync_ns += commit_ns;
  commit_ns_ = commit_ns_ == 0 ? commit_ns : (commit_ns_ * 7 + commit_ns) / 8;
}

Status Store::Impl::AnswerGroup(Group& g, Writer& w, const Status& commit) {
  // Every answer is in place before the first follower wakes: the followers answer each other
  // in a tree, follower i answering followers f(i+1) to f(i+1)+f-1 (f = kAnswerFanout).
  Status mine;
  std::vector<Writer*> followers;
  std::vector<Writer*> unwaited;  // asynchronous writers, answered by this thread
  followers.reserve(g.writers.size());
  for (size_t i = 0; i < g.writers.size(); ++i) {
    Writer* x = g.writers[i];
    if (g.staged[i]) x->status = commit;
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
  return mine;
}

void Store::Impl::NotifyAppended() {
  if (!has_observer.load(std::memory_order_acquire)) return;
  ReaderLock l(observer_mu);
  if (observer) observer();
}

Status Store::Impl::Commit(rocksdb::WriteBatch* batch, bool sync) {
  if (!Writable()) return NotWritable();
  NERRA_RETURN_IF_ERROR(BeforeCommit());
  rocksdb::Status s = db->Write(sync ? sync_opts : unsynced_opts, batch);
  if (s.ok()) return OkStatus();
  if (!StopsWrites(s)) return DBError(s);
  StopWrites(s);
  return NotWritable();
}

Status Store::Impl::PutSynced(std::string_view key, std::string_view value) {
  MayBlock("store write");
  if (!Writable()) return NotWritable();
  NERRA_RETURN_IF_ERROR(BeforeCommit());
  rocksdb::Status s = db->Put(sync_opts, rocksdb::Slice(key.data(), key.size()),
                              rocksdb::Slice(value.data(), value.size()));
  if (s.ok()) return OkStatus();
  if (!StopsWrites(s)) return DBError(s);
  StopWrites(s);
  return NotWritable();
}

}  // namespace nerra::store
