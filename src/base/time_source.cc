/*
 * Supplies the system's clocks and a hand-moved pair behind one interface, and turns time points
 * into whole numbers. The base class does the blocking sleep and timed wait, so the real source
 * adds just the two clock reads. The manual source overrides both: its sleep becomes a step of its
 * clocks, and its wait a short real wait that the caller's loop repeats. One mutex guards both of
 * its time points, so a step is never seen half done.
 */
#include "base/time_source.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/no_block.h"

namespace nerra {
namespace {

class SystemTimeSource final : public TimeSource {
 public:
  SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }
  MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
};

template <typename Unit, typename TimePoint>
int64_t Since(TimePoint t) {
  // A plain duration_cast would round towards zero; floor turns 1.5 s before the epoch into -2
  // seconds, not -1.
  return std::chrono::floor<Unit>(t.time_since_epoch()).count();
}

}  // namespace

// The one sleep of the tree: every other goes through a time source.
void TimeSource::SleepFor(std::chrono::nanoseconds d) const {
  if (d <= std::chrono::nanoseconds::zero()) return;
  MayBlock("sleep");
  std::this_thread::sleep_for(d);
}

bool TimeSource::WaitUntil(std::condition_variable_any& cv, Mutex& mu,
                           MonotonicTime deadline) const {
  MayBlock("timed wait");
  return cv.wait_until(mu, deadline) == std::cv_status::no_timeout;
}

const TimeSource& TimeSource::Real() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const SystemTimeSource* const real = new SystemTimeSource();
  return *real;
}

ManualTimeSource::ManualTimeSource() : ManualTimeSource(std::chrono::system_clock::now()) {}

ManualTimeSource::ManualTimeSource(SystemTime start)
    : system_(start), monotonic_(std::chrono::steady_clock::now()) {}

SystemTime ManualTimeSource::SystemNow() const {
  MutexLock l(mu_);
  return system_;
}

MonotonicTime ManualTimeSource::MonotonicNow() const {
  MutexLock l(mu_);
  return monotonic_;
}

void ManualTimeSource::SleepFor(std::chrono::nanoseconds d) const { Advance(d); }

bool ManualTimeSource::WaitUntil(std::condition_variable_any& cv, Mutex& mu,
                                 MonotonicTime deadline) const {
  // This locks the source's own mutex and lets it go before the wait, so Advance can run
  // meanwhile. Advance does not notify `cv`, hence the short slices: true after one means only
  // that the caller should look again.
  if (MonotonicNow() >= deadline) return false;
  cv.wait_for(mu, kWaitSlice);
  return true;
}

void ManualTimeSource::Advance(std::chrono::nanoseconds d) const {
  // A negative step would turn the monotonic clock back.
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  MutexLock l(mu_);
  // The cast is needed where the clock's tick is coarser than a nanosecond; any remainder below
  // one tick is dropped.
  system_ += std::chrono::duration_cast<SystemTime::duration>(d);
  monotonic_ += std::chrono::duration_cast<MonotonicTime::duration>(d);
}

void ManualTimeSource::SetSystemNow(SystemTime t) {
  MutexLock l(mu_);
  system_ = t;
}

const TimeSource& RequiredTime(const TimeSource* time, const char* who) {
  if (time == nullptr) {
    std::fprintf(stderr, "%s: built without a time source\n", who);
    std::abort();
  }
  return *time;
}

int64_t UnixNanos(SystemTime t) { return Since<std::chrono::nanoseconds>(t); }
int64_t UnixMillis(SystemTime t) { return Since<std::chrono::milliseconds>(t); }
int64_t UnixSeconds(SystemTime t) { return Since<std::chrono::seconds>(t); }
int64_t MonotonicNanos(MonotonicTime t) { return Since<std::chrono::nanoseconds>(t); }

std::chrono::nanoseconds ThreadCpuTime(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace nerra
