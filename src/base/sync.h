// StopSignal and WaitGroup: the node's one stop signal and waiting for its tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/thread_annotations.h"

namespace nerra {

// Closes once; every waiter and every registered callback learns it. Thread-safe.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal; later calls do nothing. Runs the callbacks outside the lock.
  void Stop();
  bool stopped() const;
  // Blocks until stopped or `timeout` passed; true when stopped.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Registers `fn` to run once at Stop (at once, on this thread, when already stopped).
  // Returns an id for Unsubscribe. `fn` must not call back into this signal.
  uint64_t OnStop(std::function<void()> fn);
  void Unsubscribe(uint64_t id);

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

// Counts running tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait() const;
  // True when the count reached zero within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// The periodic wake-up of a background task. The steady-clock ticker of NewTicker ticks every
// interval, the first tick one interval after it was made; ticks that fall while the task is busy
// are dropped but for one, which is delivered as soon as the task waits again (Go's time.Ticker).
// Not thread-safe: one task waits on it.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until `stop` closes (false).
  virtual bool Wait(const StopSignal& stop) = 0;
};

// Makes the ticker of a task; background tasks take one so that tests can tick them by hand.
using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds interval)>;

// A steady-clock ticker. `interval` must be positive.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds interval);

// Names the calling thread as ps, top -H and /proc show it (at most 15 bytes are kept; `name` is
// cut there). A thread made after this inherits the name until it names itself.
void NameThisThread(std::string_view name);
// Names thread `t` so, from the thread that made it: the name shows from the moment `t` is made,
// not only once it first runs.
void NameThread(std::thread::native_handle_type t, std::string_view name);

// Asks the scheduler for turns of `slice` for the calling thread (at least 100 us), its share of
// the CPU unchanged. Linux 6.12 and later pick the runnable thread with the earliest deadline, a
// turn's length after it became runnable: a thread woken behind one that took the default turn
// (some 3 ms) waits for the rest of it, one with a short turn runs at once. False where the
// kernel refuses; older kernels take the request and ignore it. The thread runs either way.
bool TakeShortTurns(std::chrono::microseconds slice);

}  // namespace nerra
