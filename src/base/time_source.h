// Where a node reads the time: the one place that asks the system for it.
//
// Every package that reads the time takes a `const TimeSource&` (or a pointer to one) from the
// node instead of reading a clock itself, so a test can hand it a `ManualTimeSource` and move time
// on without sleeping. The authoritative (tree-wide) wall clock, `clock::Clock`, is a different
// idea built on top of this one: it adds the offset learned from the parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>

#include "base/thread_annotations.h"

namespace nerra {

using SystemTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

// Thread-safe: read and waited on from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // The wall clock (may jump when the system's time is set).
  virtual SystemTime SystemNow() const = 0;
  // A clock that never goes back, for intervals and deadlines.
  virtual MonotonicTime MonotonicNow() const = 0;

  // Blocks the calling thread for `d` of the monotonic clock (not at all when `d` is not
  // positive). Never on an I/O thread. This and WaitUntil block on the system's clock unless a
  // source says otherwise: right for any whose monotonic clock is the system's.
  virtual void SleepFor(std::chrono::nanoseconds d) const;
  // Waits on `cv`, `mu` held and released while waiting, until `cv` is notified or the
  // monotonic clock reaches `deadline`; false once the deadline has passed. May also return
  // true without a notification, so the caller re-checks what it waits for in a loop:
  //
  //   MutexLock l(mu_);
  //   while (!done_) {
  //     if (!time.WaitUntil(cv_, mu_, deadline)) return done_;
  //   }
  //
  // Whoever changes what the loop reads does so under `mu` and notifies `cv`. Never on an I/O
  // thread.
  virtual bool WaitUntil(std::condition_variable_any& cv, Mutex& mu, MonotonicTime deadline) const
      REQUIRES(mu);

  // The system's clocks. Lives as long as the process.
  static const TimeSource& Real();
};

// A time source that stands still until a test moves it. Both clocks move together. A sleep
// moves them on by its length at once; a wait until a deadline ends once a test has moved the
// clock past it (seen within kWaitSlice of real time) or when notified.
class ManualTimeSource final : public TimeSource {
 public:
  // Starts at `start` on the wall clock (the real time by default) and at the real monotonic
  // time, so deadlines computed from either stay in range.
  ManualTimeSource();
  explicit ManualTimeSource(SystemTime start);

  SystemTime SystemNow() const override;
  MonotonicTime MonotonicNow() const override;
  // Advance(d), without blocking.
  void SleepFor(std::chrono::nanoseconds d) const override;
  bool WaitUntil(std::condition_variable_any& cv, Mutex& mu, MonotonicTime deadline) const override
      REQUIRES(mu);

  // Moves both clocks on by `d` (at least zero).
  void Advance(std::chrono::nanoseconds d) const;
  // Sets the wall clock alone (as when the system's time is set); the monotonic clock stays.
  void SetSystemNow(SystemTime t);

  // How long a waiter blocks in real time between looks at the clock.
  static constexpr std::chrono::milliseconds kWaitSlice{10};

 private:
  mutable Mutex mu_;
  // Mutable: a sleep through the `const TimeSource&` the code under test holds moves them.
  mutable SystemTime system_ GUARDED_BY(mu_);
  mutable MonotonicTime monotonic_ GUARDED_BY(mu_);
};

// The time source a set of options names (`const TimeSource* time`), which every caller sets:
// there is no default to fall back on, so a missing one stops the process with `who` named (a
// fault of the code that built the options, never of anything from outside).
const TimeSource& RequiredTime(const TimeSource* time, const char* who);

// Whole units since the Unix epoch, truncated towards the past.
int64_t UnixNanos(SystemTime t);
int64_t UnixMillis(SystemTime t);
int64_t UnixSeconds(SystemTime t);
// Nanoseconds of a monotonic reading since the clock's own epoch.
int64_t MonotonicNanos(MonotonicTime t);

// The CPU time a thread has spent so far, read from its CPU clock (pthread_getcpuclockid); zero
// when the clock cannot be read. Accounting of the thread's work, not the time: no time source
// stands in for it.
std::chrono::nanoseconds ThreadCpuTime(clockid_t clock);

}  // namespace nerra
