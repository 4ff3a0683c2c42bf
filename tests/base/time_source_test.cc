/*
 * Checks that waits and sleeps behave alike on the real clock and on one moved by hand. Flag
 * carries the usual pattern: a setter thread changes a guarded bool and notifies, while the waiter
 * loops on TimeSource::WaitUntil until the bool is set or the deadline passes.
 */
#include "base/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/thread_annotations.h"

namespace nerra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A flag set by another thread, waited for under a deadline as every caller of WaitUntil does.
struct Flag {
  Mutex mu;
  std::condition_variable_any cv;
  bool set GUARDED_BY(mu) = false;

  void Set() {
    MutexLock l(mu);
    set = true;
    cv.notify_all();
  }
  bool WaitUntil(const TimeSource& time, MonotonicTime deadline) {
    MutexLock l(mu);
    while (!set) {
      // False means the deadline has passed, but the flag may have been set by then, so its
      // current value is returned under the lock.
      if (!time.WaitUntil(cv, mu, deadline)) return set;
    }
    return true;
  }
};

TEST(TimeSource, ManualSleepMovesBothClocksAtOnce) {
  ManualTimeSource time;
  const SystemTime wall = time.SystemNow();
  const MonotonicTime mono = time.MonotonicNow();
  const MonotonicTime real = TimeSource::Real().MonotonicNow();
  const TimeSource& held = time;
  held.SleepFor(seconds(3600));
  held.SleepFor(seconds(-5));  // nothing
  EXPECT_EQ(time.SystemNow() - wall, seconds(3600));
  EXPECT_EQ(time.MonotonicNow() - mono, seconds(3600));
  EXPECT_LT(TimeSource::Real().MonotonicNow() - real, seconds(60));
}

TEST(TimeSource, WaitEndsOnTheNotificationOrTheDeadline) {
  struct Case {
    const char* name;
    bool manual;
  };
  for (const Case& c : {Case{"real", false}, Case{"manual", true}}) {
    SCOPED_TRACE(c.name);
    ManualTimeSource manual;
    const TimeSource& time = c.manual ? static_cast<const TimeSource&>(manual) : TimeSource::Real();

    // A deadline already passed answers at once.
    Flag passed;
    EXPECT_FALSE(passed.WaitUntil(time, time.MonotonicNow()));

    // A notification ends a wait whose deadline is far away.
    Flag notified;
    std::thread setter([&] { notified.Set(); });
    // The setter may run before this wait begins; the flag is checked first, so an early
    // notification is not lost.
    EXPECT_TRUE(notified.WaitUntil(time, time.MonotonicNow() + seconds(3600)));
    setter.join();
  }
}

TEST(TimeSource, ManualWaitEndsWhenTheClockIsMovedPastItsDeadline) {
  ManualTimeSource time;
  Flag never;
  std::atomic<bool> ended{false};
  const MonotonicTime deadline = time.MonotonicNow() + seconds(30);
  std::thread waiter([&] {
    EXPECT_FALSE(never.WaitUntil(time, deadline));
    ended = true;
  });
  time.Advance(seconds(29));
  // Gives the waiter several slices in which to wake and, wrongly, finish at 29 of its 30 seconds.
  std::this_thread::sleep_for(ManualTimeSource::kWaitSlice * 3);
  EXPECT_FALSE(ended.load()) << "the manual clock has not reached the deadline";
  time.Advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace nerra
