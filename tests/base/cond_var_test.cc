#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread_annotations.h"

namespace nerra {
namespace {

// Whether another thread can take `mu` now.
bool FreeElsewhere(Mutex& mu) {
  bool took = false;
  std::thread t([&] {
    if (mu.try_lock()) {
      took = true;
      mu.unlock();
    }
  });
  t.join();
  return took;
}

// Runs `wait` on a thread of its own, which sets `waiting` while it holds `mu` and then waits
// until `ready`; once it does, sets `ready`, notifies one waiter or all, and joins it.
template <typename Wait>
void NotifyAWaiter(Mutex& mu, CondVar& cv, bool& ready, bool all, Wait wait) {
  std::atomic<bool> waiting{false};
  std::thread waiter([&] { wait(waiting); });
  // The waiter holds the mutex until it waits: once this thread has it, the waiter waits.
  while (!waiting) std::this_thread::yield();
  mu.lock();
  ready = true;
  mu.unlock();
  if (all) {
    cv.NotifyAll();
  } else {
    cv.NotifyOne();
  }
  waiter.join();
}

// A wait returns with the mutex held again, whether it was notified or its deadline passed: the
// caller goes on reading what the mutex guards and unlocks it once.
TEST(CondVarTest, AWaitReturnsHoldingTheMutexNotifiedOrTimedOut) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  NotifyAWaiter(mu, cv, ready, /*all=*/false, [&](std::atomic<bool>& waiting) {
    mu.lock();
    waiting = true;
    while (!ready) cv.Wait(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    mu.unlock();
  });
  EXPECT_TRUE(FreeElsewhere(mu));

  mu.lock();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.WaitUntil(mu, start + std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_FALSE(FreeElsewhere(mu));
  // A deadline already past returns at once.
  EXPECT_FALSE(cv.WaitUntil(mu, start));
  mu.unlock();
  EXPECT_TRUE(FreeElsewhere(mu));
}

// A notify reaches a timed waiter well before its deadline, and it reports so.
TEST(CondVarTest, ATimedWaitEndsOnNotify) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  bool notified = false;
  NotifyAWaiter(mu, cv, ready, /*all=*/true, [&](std::atomic<bool>& waiting) {
    mu.lock();
    waiting = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready) {
      if (!cv.WaitUntil(mu, deadline)) break;
      notified = true;
    }
    mu.unlock();
  });
  EXPECT_TRUE(notified);
}

}  // namespace
}  // namespace nerra
