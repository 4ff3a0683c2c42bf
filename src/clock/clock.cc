/*
 * Keeps a node's view of its parent's time as one signed millisecond offset, which
 * AuthoritativeNow adds to a fresh local reading. A sample replaces the offset, the synced flag
 * and the time of the last sync together under one mutex, and the clock source is read outside it.
 * A root stores nothing and keeps offset 0. Sums and differences of time stamps stop at the int64
 * ends.
 */
#include "clock/clock.h"

#include <cstdint>

namespace nerra::clock {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

// C++ division truncates towards zero, so the quotient drops by one when a remainder is left and
// the signs differ: -1 ns becomes -1 ms, not 0. `b` must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Saturating arithmetic: a parent's time stamp comes off the network, and an absurd one must
// give an absurd but ordered time, never a wrapped one.
int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  // A difference can overflow upwards only when `b` is negative, so its sign alone picks the end.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}
// `base` moved by `ms` milliseconds, held at the ends of the int64 range.
int64_t AddMillisSat(int64_t base, int64_t ms) {
  const __int128 r = static_cast<__int128>(base) + static_cast<__int128>(ms) * kNanosPerMilli;
  if (r > INT64_MAX) return INT64_MAX;
  if (r < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(r);
}

}  // namespace

int64_t Time::UnixMillis() const { return FloorDiv(unix_nanos, kNanosPerMilli); }

Time Time::AddMillis(int64_t ms) const {
  Time t = *this;
  t.unix_nanos = AddMillisSat(t.unix_nanos, ms);
  if (t.has_mono) t.mono_nanos = AddMillisSat(t.mono_nanos, ms);
  return t;
}

Time ReadTime(const TimeSource& time) {
  return Time{UnixNanos(time.SystemNow()), MonotonicNanos(time.MonotonicNow()), true};
}

Clock::Clock(bool is_root, const TimeSource& time)
    : Clock(is_root, [&time] { return ReadTime(time); }) {}

Clock::Clock(bool is_root, NowFn now) : is_root_(is_root), now_(std::move(now)) {}

Time Clock::AuthoritativeNow() const {
  int64_t offset = OffsetMS();
  return now_().AddMillis(offset);
}

int64_t Clock::ApplySample(int64_t parent_unix_ms) {
  if (is_root_) return 0;
  Time t = now_();
  int64_t offset = SatSub(parent_unix_ms, t.UnixMillis());
  MutexLock l(mu_);
  offset_ms_ = offset;
  synced_ = true;
  last_sync_wall_ = t;
  return offset;
}

int64_t Sample::RoundTripMillis() const {
  const int64_t d = (sent.has_mono && received.has_mono)
                        ? SatSub(received.mono_nanos, sent.mono_nanos)
                        : SatSub(received.unix_nanos, sent.unix_nanos);
  // Without monotonic readings, a wall clock set back during the request gives a negative
  // difference, which counts as 0.
  return d > 0 ? d / kNanosPerMilli : 0;
}

SampleVerdict Clock::ApplySample(const Sample& s, int64_t max_round_trip_ms) {
  SampleVerdict v;
  v.round_trip_ms = s.RoundTripMillis();
  if (is_root_) {
    v.taken = true;
    return v;
  }
  if (v.round_trip_ms > max_round_trip_ms) {
    v.offset_ms = OffsetMS();
    return v;
  }
  // The midpoint of the round trip on the local wall clock.
  const Time mid = s.received.AddMillis(-(v.round_trip_ms / 2));
  // Sent at 1000 ms and received at 1100 ms give a midpoint of 1050; a parent time of 1250 then
  // gives offset 200.
  v.offset_ms = SatSub(s.parent_unix_ms, mid.UnixMillis());
  v.taken = true;
  MutexLock l(mu_);
  offset_ms_ = v.offset_ms;
  synced_ = true;
  // The sync age counts from the answer's arrival, not from the midpoint.
  last_sync_wall_ = s.received;
  return v;
}

int64_t Clock::OffsetMS() const {
  MutexLock l(mu_);
  return offset_ms_;
}

double Clock::SyncAgeSeconds(const Time& now) const {
  if (is_root_) return 0;
  Time last;
  {
    MutexLock l(mu_);
    if (!synced_) return std::numeric_limits<double>::infinity();
    last = last_sync_wall_;
  }
  int64_t d = (now.has_mono && last.has_mono) ? SatSub(now.mono_nanos, last.mono_nanos)
                                              : SatSub(now.unix_nanos, last.unix_nanos);
  return static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
}

}  // namespace nerra::clock
