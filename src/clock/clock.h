// The authoritative clock: the tree keeps one time base, the root node's wall clock.
//
// A root (or standalone) node is its own authority. A child learns the offset between its wall
// clock and its parent's authoritative time from the `now_ms` of each replication answer and adds
// it wherever times must be comparable across the tree. Thread-safe: samples are applied by the
// replication tasks while handlers, the engine, the beacon and the metrics read.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "base/thread_annotations.h"
#include "base/time_source.h"

namespace nerra::clock {

// A reading of the wall clock, with the monotonic clock read at the same moment when the source
// has one (`has_mono`). Differences of two times use the monotonic readings when both carry one.
struct Time {
  int64_t unix_nanos = 0;
  int64_t mono_nanos = 0;
  bool has_mono = false;

  // Whole Unix milliseconds, truncated towards the past.
  int64_t UnixMillis() const;
  // This time moved by `ms` milliseconds (both readings move).
  Time AddMillis(int64_t ms) const;
};

// A reading of `time`'s wall clock with its monotonic clock.
Time ReadTime(const TimeSource& time);

// A time sample from the parent: its authoritative time in Unix milliseconds, taken while it
// answered a request this node sent at `sent` and whose answer arrived at `received` (local
// times).
struct Sample {
  int64_t parent_unix_ms = 0;
  Time sent;
  Time received;

  // Milliseconds between `sent` and `received` (monotonic readings when both carry one), at
  // least 0.
  int64_t RoundTripMillis() const;
};

// What a clock did with a sample.
struct SampleVerdict {
  bool taken = false;         // false: the round trip was too long, the offset stayed
  int64_t offset_ms = 0;      // the offset after the sample (the one kept when refused)
  int64_t round_trip_ms = 0;  // the sample's round trip
};

class Clock {
 public:
  using NowFn = std::function<Time()>;

  // `is_root`: the node has no parent. The local time is read from `time`, which must outlive
  // the clock.
  Clock(bool is_root, const TimeSource& time);
  // The local time is read from `now` (a test's sequence of readings); it is called without the
  // clock's lock held.
  Clock(bool is_root, NowFn now);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  bool IsRoot() const { return is_root_; }
  // The local wall clock, without the offset.
  Time Now() const { return now_(); }
  // The local wall clock plus the last offset learned from the parent.
  Time AuthoritativeNow() const;
  int64_t AuthoritativeNowMillis() const { return AuthoritativeNow().UnixMillis(); }

  // Takes the parent's authoritative time (Unix milliseconds) and answers the new offset. Each
  // sample replaces the last one outright. On a root: 0, and nothing changes.
  int64_t ApplySample(int64_t parent_unix_ms);
  // Takes a sample timed by its round trip: the parent's time is set against the midpoint of
  // `sent` and `received`, so that the time the answer spent on the way counts half. A sample
  // whose round trip exceeds `max_round_trip_ms` is refused and the offset stays. On a root:
  // taken, offset 0, and nothing changes.
  SampleVerdict ApplySample(const Sample& s, int64_t max_round_trip_ms);

  int64_t OffsetMS() const;
  // Seconds since the last sample at `now`: 0 on a root, +infinity before the first sample.
  double SyncAgeSeconds(const Time& now) const;
  double SyncAgeSeconds() const { return SyncAgeSeconds(Now()); }

 private:
  const bool is_root_;
  const NowFn now_;
  mutable Mutex mu_;
  int64_t offset_ms_ GUARDED_BY(mu_) = 0;
  bool synced_ GUARDED_BY(mu_) = false;
  Time last_sync_wall_ GUARDED_BY(mu_);
};

}  // namespace nerra::clock
