#include "base/sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/no_block.h"
#include "base/time_source.h"

namespace nerra {
namespace {

// now + timeout, held at the latest representable time instead of overflowing.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = TimeSource::Real().MonotonicNow();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

void StopSignal::Stop() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    callbacks.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool StopSignal::stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

bool StopSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  if (timeout.count() > 0) MayBlock("wait for a stop");
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lock(mu_);
  while (!stopped_) {
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return stopped_;
  }
  return true;
}

void StopSignal::Wait() const {
  MayBlock("wait for a stop");
  MutexLock lock(mu_);
  while (!stopped_) cv_.wait(mu_);
}

uint64_t StopSignal::OnStop(std::function<void()> fn) {
  if (!fn) return 0;
  uint64_t id;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    if (!stopped_) {
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return id;
}

void StopSignal::Unsubscribe(uint64_t id) {
  std::function<void()> fn;
  {
    MutexLock lock(mu_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) return;
    fn = std::move(it->second);
    callbacks_.erase(it);
  }
  // `fn` (and whatever it captured) is destroyed here, outside the lock.
}

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("nerra: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  MayBlock("wait for tasks");
  MutexLock lock(mu_);
  while (count_ != 0) cv_.wait(mu_);
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  if (timeout.count() > 0) MayBlock("wait for tasks");
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lock(mu_);
  while (count_ != 0) {
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return count_ == 0;
  }
  return true;
}

namespace {

class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds interval)
      : interval_(interval), next_(TimeSource::Real().MonotonicNow() + interval) {}

  bool Wait(const StopSignal& stop) override {
    auto now = TimeSource::Real().MonotonicNow();
    if (now < next_) {
      if (stop.WaitFor(next_ - now)) return false;
      now = TimeSource::Real().MonotonicNow();
    } else if (stop.stopped()) {
      return false;
    }
    // The tick at next_ is taken; those that passed meanwhile are dropped.
    next_ += interval_;
    while (next_ <= now) next_ += interval_;
    return true;
  }

 private:
  const std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds interval) {
  return std::make_unique<SteadyTicker>(interval);
}

void NameThread(std::thread::native_handle_type t, std::string_view name) {
  char cut[16] = {};
  name.copy(cut, sizeof(cut) - 1);
  // Fails only for a name too long, which the cut rules out; an unnamed thread runs as well.
  pthread_setname_np(t, cut);
}

void NameThisThread(std::string_view name) { NameThread(pthread_self(), name); }

bool TakeShortTurns(std::chrono::microseconds slice) {
  // The kernel's sched_attr (its first version); for the normal policy it reads the nice value
  // and the slice (as the runtime).
  struct Attr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.runtime = static_cast<uint64_t>(std::chrono::nanoseconds(slice).count());
  errno = 0;
  attr.nice = getpriority(PRIO_PROCESS, 0);  // this thread's: kept as it is
  if (errno != 0) return false;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace nerra
