#include "httplimit/httplimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nerra::httplimit {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMin = 60 * kSec;

// A limiter on a clock that moves only when the test says so.
struct Fixture {
  ManualTimeSource time;
  Limiter limiter{time};
  void Advance(int64_t ns) { time.Advance(std::chrono::nanoseconds(ns)); }
};

TEST(LimiterTest, BucketAdmitsItsBurstThenAsksToWait) {
  Fixture f;
  const Policy p{.rate_per_second = 2, .burst = 3};
  std::vector<Admission> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(f.limiter.Acquire("api", "a", p));
    EXPECT_TRUE(held.back().admitted);
    EXPECT_EQ(held.back().retry_after_ns, 0);
    EXPECT_TRUE(held.back().release);
  }
  Admission fourth = f.limiter.Acquire("api", "a", p);
  EXPECT_FALSE(fourth.admitted);
  EXPECT_FALSE(fourth.release);
  EXPECT_EQ(fourth.retry_after_ns, 500 * kMs);  // (1 - 0) / 2 per second

  // A quarter second gives half a token: 250 ms more.
  f.Advance(250 * kMs);
  EXPECT_EQ(f.limiter.Acquire("api", "a", p).retry_after_ns, 250 * kMs);
  f.Advance(250 * kMs);
  EXPECT_TRUE(f.limiter.Acquire("api", "a", p).admitted);
  // Other callers and other classes have buckets of their own.
  EXPECT_TRUE(f.limiter.Acquire("api", "b", p).admitted);
  EXPECT_TRUE(f.limiter.Acquire("fetch", "a", p).admitted);
}

TEST(LimiterTest, RetryAfterHasAOneMillisecondFloor) {
  Fixture f;
  const Policy p{.rate_per_second = 1000, .burst = 1};
  EXPECT_TRUE(f.limiter.Acquire("c", "k", p).admitted);  // 0 tokens left
  f.Advance(900'000);                                    // 0.9 tokens
  Admission a = f.limiter.Acquire("c", "k", p);
  EXPECT_FALSE(a.admitted);
  EXPECT_EQ(a.retry_after_ns, kMs);  // 100,000 ns computed, raised to 1 ms
}

TEST(LimiterTest, RefillNeverExceedsBurstAndAStillClockAddsNothing) {
  Fixture f;
  const Policy p{.rate_per_second = 1, .burst = 2};
  Admission keep = f.limiter.Acquire("c", "k", p);  // in flight: the bucket is never swept
  ASSERT_TRUE(keep.admitted);
  f.Advance(24 * 60 * kMin);
  EXPECT_TRUE(f.limiter.Acquire("c", "k", p).admitted);  // 2 tokens after a day, not 86,401
  EXPECT_TRUE(f.limiter.Acquire("c", "k", p).admitted);
  EXPECT_FALSE(f.limiter.Acquire("c", "k", p).admitted);
  // The clock stands still: repeated calls add nothing and the wait stays a full second.
  EXPECT_EQ(f.limiter.Acquire("c", "k", p).retry_after_ns, kSec);
  EXPECT_EQ(f.limiter.Acquire("c", "k", p).retry_after_ns, kSec);
}

TEST(LimiterTest, PerCallerCapRefusesWithoutSpendingATokenAndFreesOnRelease) {
  Fixture f;
  const Policy p{.rate_per_second = 1, .burst = 2, .per_caller_concurrent = 1};
  Admission first = f.limiter.Acquire("c", "k", p);
  ASSERT_TRUE(first.admitted);
  Admission second = f.limiter.Acquire("c", "k", p);
  EXPECT_FALSE(second.admitted);
  EXPECT_EQ(second.retry_after_ns, kSec);
  EXPECT_TRUE(f.limiter.Acquire("c", "other", p).admitted);  // its own cap
  first.release();
  // The refusal spent nothing: one token is still there.
  Admission third = f.limiter.Acquire("c", "k", p);
  EXPECT_TRUE(third.admitted);
  third.release();
  EXPECT_FALSE(f.limiter.Acquire("c", "k", p).admitted);  // now the bucket is empty
}

TEST(LimiterTest, GlobalCapHoldsOneClassOnly) {
  Fixture f;
  const Policy p{.global_concurrent = 2};
  Admission a = f.limiter.Acquire("blobs", "x", p);
  Admission b = f.limiter.Acquire("blobs", "y", p);
  ASSERT_TRUE(a.admitted && b.admitted);
  for (const char* who : {"x", "z"}) {
    Admission c = f.limiter.Acquire("blobs", who, p);
    EXPECT_FALSE(c.admitted);
    EXPECT_EQ(c.retry_after_ns, kSec);
  }
  EXPECT_TRUE(f.limiter.Acquire("api", "z", p).admitted);
  a.release();
  EXPECT_TRUE(f.limiter.Acquire("blobs", "z", p).admitted);
}

// Caps off and a bucket with no burst: everything passes, and in-flight counts still balance.
TEST(LimiterTest, PoliciesThatSwitchLimitsOff) {
  Fixture f;
  for (const Policy& p : {Policy{}, Policy{.rate_per_second = 10, .burst = 0}}) {
    std::vector<Admission> held;
    for (int i = 0; i < 1000; ++i) {
      held.push_back(f.limiter.Acquire("c", "k", p));
      ASSERT_TRUE(held.back().admitted);
    }
  }
  // With every place given back, a cap of one admits again.
  EXPECT_TRUE(
      f.limiter.Acquire("c", "k", Policy{.per_caller_concurrent = 1, .global_concurrent = 1})
          .admitted);
}

TEST(LimiterTest, ReleaseWorksOnceWhateverHowOftenItRuns) {
  Fixture f;
  const Policy p{.per_caller_concurrent = 2, .global_concurrent = 2};
  Admission a = f.limiter.Acquire("c", "k", p);
  Admission b = f.limiter.Acquire("c", "k", p);
  a.release();
  a.release();
  Release moved = std::move(b.release);
  moved();
  moved();
  b.release();  // empty after the move
  // Had a release counted twice, the counts would be below zero and three would fit.
  Admission c = f.limiter.Acquire("c", "k", p);
  Admission d = f.limiter.Acquire("c", "k", p);
  EXPECT_TRUE(c.admitted && d.admitted);
  EXPECT_FALSE(f.limiter.Acquire("c", "k", p).admitted);

  // Concurrent calls of one release: exactly one takes effect.
  c.release();
  Admission e = f.limiter.Acquire("c", "k", p);
  ASSERT_TRUE(e.admitted);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&e] { e.release(); });
  for (auto& t : threads) t.join();
  Admission g = f.limiter.Acquire("c", "k", p);
  EXPECT_TRUE(g.admitted);
  EXPECT_FALSE(f.limiter.Acquire("c", "k", p).admitted);
}

TEST(LimiterTest, IdleBucketsAreSweptAfterTenMinutesButNotWhileBusy) {
  Fixture f;
  const Policy p{.rate_per_second = 1, .burst = 1};
  f.limiter.Acquire("c", "idle", p);  // released at once (temporary)
  Admission busy = f.limiter.Acquire("c", "busy", p);
  f.Advance(10 * kMin);
  f.limiter.Acquire("c", "probe", p);  // exactly ten minutes idle: kept
  EXPECT_EQ(f.limiter.BucketCount(), 3u);
  f.Advance(kMin + kSec);
  f.limiter.Acquire("c", "probe2", p);     // 11 min 1 s since "idle" was released
  EXPECT_EQ(f.limiter.BucketCount(), 3u);  // busy, probe, probe2
  f.Advance(60 * kMin);
  f.limiter.Acquire("c", "probe3", p);
  EXPECT_EQ(f.limiter.BucketCount(), 2u);  // only busy (in flight for an hour) and probe3
  // A swept caller comes back to a full bucket.
  EXPECT_TRUE(f.limiter.Acquire("c", "idle", p).admitted);
}

TEST(LimiterTest, SweepRunsAtMostOncePerMinute) {
  Fixture f;
  const Policy p{};
  f.limiter.Acquire("c", "x", p);  // the first call sweeps
  f.Advance(9 * kMin + 30 * kSec);
  f.limiter.Acquire("c", "y", p);  // sweeps; x idle 9.5 minutes stays
  f.Advance(45 * kSec);
  f.limiter.Acquire("c", "z", p);  // x idle 10m15s, but the last sweep was 45 s ago
  EXPECT_EQ(f.limiter.BucketCount(), 3u);
  f.Advance(16 * kSec);
  f.limiter.Acquire("c", "w", p);  // 61 s after the last sweep: x goes
  EXPECT_EQ(f.limiter.BucketCount(), 3u);
  f.Advance(11 * kMin);
  f.limiter.Acquire("c", "v", p);
  EXPECT_EQ(f.limiter.BucketCount(), 1u);
}

TEST(LimiterTest, FullTableEvictsTheLongestIdleOrRefusesNewCallers) {
  Fixture f;
  const Policy p{};
  std::vector<Admission> held;
  held.reserve(Limiter::kMaxCallers);
  for (size_t i = 0; i < Limiter::kMaxCallers; ++i) {
    f.Advance(1);
    held.push_back(f.limiter.Acquire("c", std::to_string(i), p));
    ASSERT_TRUE(held.back().admitted);
  }
  Admission stranger = f.limiter.Acquire("c", "new", p);
  EXPECT_FALSE(stranger.admitted);
  EXPECT_EQ(stranger.retry_after_ns, kSec);
  // A known caller is still served under its own limits.
  EXPECT_TRUE(f.limiter.Acquire("c", "7", p).admitted);

  // Release two: "5" first, then "3" (later last-seen). The idle one seen earliest goes.
  held[5].release();
  f.Advance(1);
  held[3].release();
  Admission newcomer = f.limiter.Acquire("c", "new", p);
  EXPECT_TRUE(newcomer.admitted);
  EXPECT_EQ(f.limiter.BucketCount(), Limiter::kMaxCallers);
  // "3" survived: it is known and needs no room; "5" was evicted and now finds none.
  Admission three = f.limiter.Acquire("c", "3", p);
  EXPECT_TRUE(three.admitted);
  EXPECT_FALSE(f.limiter.Acquire("c", "5", p).admitted);
}

TEST(LimiterTest, ConcurrentCallersKeepCountsBalanced) {
  Limiter limiter{TimeSource::Real()};
  const Policy p{.per_caller_concurrent = 3, .global_concurrent = 8};
  std::atomic<int> in_flight{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Admission a = limiter.Acquire("c", std::to_string((t + i) % 5), p);
        if (!a.admitted) continue;
        int now = ++in_flight;
        int w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        --in_flight;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(worst.load(), 8);
  // Every place was given back: the whole class fits again.
  std::vector<Admission> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(limiter.Acquire("c", "fresh" + std::to_string(i), p));
    EXPECT_TRUE(held.back().admitted);
  }
}

}  // namespace
}  // namespace nerra::httplimit
