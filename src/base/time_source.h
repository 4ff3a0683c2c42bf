// Where a node reads the time: the one place that asks the system for it.
//
// Every package that reads the time takes a `const TimeSource&` (or a pointer to one) from the
// node instead of reading a clock itself, so a test can hand it a `ManualTimeSource` and move time
// on without sleeping. The authoritative (tree-wide) wall clock, `clock::Clock`, is a different
// idea built on top of this one: it adds the offset learned from the parent.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/thread_annotations.h"

namespace nerra {

using SystemTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

// Thread-safe: read from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // The wall clock (may jump when the system's time is set).
  virtual SystemTime SystemNow() const = 0;
  // A clock that never goes back, for intervals and deadlines.
  virtual MonotonicTime MonotonicNow() const = 0;

  // The system's clocks. Lives as long as the process.
  static const TimeSource& Real();
};

// A time source that stands still until a test moves it. Both clocks move together.
class ManualTimeSource final : public TimeSource {
 public:
  // Starts at `start` on the wall clock (the real time by default) and at the real monotonic
  // time, so deadlines computed from either stay in range.
  ManualTimeSource();
  explicit ManualTimeSource(SystemTime start);

  SystemTime SystemNow() const override;
  MonotonicTime MonotonicNow() const override;

  // Moves both clocks on by `d` (at least zero).
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (as when the system's time is set); the monotonic clock stays.
  void SetSystemNow(SystemTime t);

 private:
  mutable Mutex mu_;
  SystemTime system_ GUARDED_BY(mu_);
  MonotonicTime monotonic_ GUARDED_BY(mu_);
};

// Whole units since the Unix epoch, truncated towards the past.
int64_t UnixNanos(SystemTime t);
int64_t UnixMillis(SystemTime t);
int64_t UnixSeconds(SystemTime t);
// Nanoseconds of a monotonic reading since the clock's own epoch.
int64_t MonotonicNanos(MonotonicTime t);

}  // namespace nerra
