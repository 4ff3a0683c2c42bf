// The write queue's asynchronous writers: appends no thread waits for, led by the store's commit
// threads.
#include "store/impl.h"

namespace nerra::store {

inline const Sentinel ErrStoreClosing{"store closing: write refused"};

struct Store::Impl::AsyncWrite {
  Writer w;
  BuildFn build;
  std::function<void(Status)> done;
};

void Store::Impl::WriteAsync(size_t weight, Linger linger, BuildFn build,
                             std::function<void(Status)> done) {
  auto* a = new AsyncWrite{.build = std::move(build), .done = std::move(done)};
  a->w.async = a;
  a->w.build = &a->build;
  a->w.weight = weight;
  a->w.linger = linger == Linger::kForMore;
  if (a->w.linger) a->w.queued_at = QueueNow();
  mu.lock();
  if (commit_stop_) {
    mu.unlock();
    FinishAsync(&a->w, Error(ErrStoreClosing));
    return;
  }
  if (!committers_[0].joinable()) {
    for (std::thread& t : committers_) t = std::thread([this] { CommitLoop(); });
  }
  queue_.push_back(&a->w);
  queued_weight_ += a->w.weight;
  ++async_queued_;
  const bool leads = queue_.size() == 1;
  if (leads) commit_lead_ = true;
  const bool gathered = !leads && gather_target_ != 0 && GatheredLocked();
  mu.unlock();
  // Notified once unlocked: a waiter woken while this thread still held `mu` would only wait
  // for it again.
  if (leads) commit_cv_.NotifyOne();
  if (gathered) gather_cv_.NotifyOne();
}

void Store::Impl::HandLead(Writer* next) {
  if (next == nullptr) return;
  if (next->async == nullptr) return next->bell.Ring(kLead);
  {
    MutexLock l(mu);
    commit_lead_ = true;
  }
  commit_cv_.NotifyOne();
}

void Store::Impl::FinishAsync(Writer* w, Status st) {
  AsyncWrite* a = w->async;
  a->done(std::move(st));
  delete a;
}

void Store::Impl::CommitLoop() {
  NameThisThread("store-commit");
  // Woken by the disk (its sync done) or by a writer, a commit thread holds the whole group: it
  // must not wait for the turn of a flush that runs on its CPU (3 to 5 ms, measured, while
  // other CPUs idled). Where the kernel refuses, the thread commits as before.
  TakeShortTurns(std::chrono::microseconds(100));
  mu.lock();
  for (;;) {
    while (!commit_lead_ && !(commit_stop_ && async_queued_ == 0)) commit_cv_.Wait(mu);
    if (!commit_lead_) break;
    commit_lead_ = false;
    Writer* front = queue_.front();
    mu.unlock();
    Status st = LeadGroup(*front);
    FinishAsync(front, std::move(st));
    mu.lock();
  }
  mu.unlock();
}

void Store::Impl::StopCommitter() {
  {
    MutexLock l(mu);
    commit_stop_ = true;
  }
  commit_cv_.NotifyAll();
  for (std::thread& t : committers_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace nerra::store
