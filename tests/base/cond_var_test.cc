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

// A wait returns with the mutex held again, whether it was notified or its deadline passed: the
// caller goes on reading what the mutex guards and unlocks it once.
TEST(CondVarTest, AWaitReturnsHoldingTheMutexNotifiedOrTimedOut) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    mu.lock();
    waiting = true;
    while (!ready) cv.Wait(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    mu.unlock();
  });
  // The waiter holds the mutex until it waits; once it waits, the mutex is free.
  while (!waiting) std::this_thread::yield();
  mu.lock();
  ready = true;
  mu.unlock();
  cv.NotifyOne();
  waiter.join();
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
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    mu.lock();
    waiting = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready) {
      if (!cv.WaitUntil(mu, deadline)) break;
      notified = true;
    }
    mu.unlock();
  });
  while (!waiting) std::this_thread::yield();
  mu.lock();
  ready = true;
  mu.unlock();
  cv.NotifyAll();
  waiter.join();
  EXPECT_TRUE(notified);
}

}  // namespace
}  // namespace nerra
