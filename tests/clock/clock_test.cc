#include "clock/clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nerra::clock {
namespace {

// A wall clock the test moves by hand; the monotonic reading moves with it unless `jump_wall` is
// used, which moves only the wall reading (as a clock step would).
struct FakeSource {
  Time t{1'000'000'250'000'000, 5'000'000'000, true};  // Unix 1 000 000.250 s
  Clock::NowFn Fn() {
    return [this] { return t; };
  }
  void Advance(int64_t ns) {
    t.unix_nanos += ns;
    t.mono_nanos += ns;
  }
};

TEST(Clock, RootIsItsOwnAuthority) {
  FakeSource src;
  Clock c(/*is_root=*/true, src.Fn());
  EXPECT_TRUE(c.IsRoot());
  for (int64_t sample : {int64_t{0}, int64_t{1'000'002'000}, int64_t{-5}}) {
    EXPECT_EQ(c.ApplySample(sample), 0);
  }
  EXPECT_EQ(c.OffsetMS(), 0);
  EXPECT_EQ(c.AuthoritativeNow().unix_nanos, c.Now().unix_nanos);
  EXPECT_EQ(c.SyncAgeSeconds(), 0.0);
}

TEST(Clock, ChildFollowsTheLastSample) {
  FakeSource src;
  Clock c(/*is_root=*/false, src.Fn());
  EXPECT_FALSE(c.IsRoot());
  EXPECT_EQ(c.OffsetMS(), 0);
  EXPECT_EQ(c.AuthoritativeNow().unix_nanos, c.Now().unix_nanos);
  EXPECT_TRUE(std::isinf(c.SyncAgeSeconds()));

  EXPECT_EQ(c.ApplySample(1'000'002'000), 1750);
  EXPECT_EQ(c.OffsetMS(), 1750);
  EXPECT_EQ(c.AuthoritativeNow().unix_nanos - c.Now().unix_nanos, 1'750'000'000);
  EXPECT_EQ(c.AuthoritativeNowMillis(), 1'000'002'000);

  // A later sample replaces the offset outright; negative offsets are kept like any other.
  EXPECT_EQ(c.ApplySample(999'990'000), -10250);
  EXPECT_EQ(c.OffsetMS(), -10250);

  // The same sample a moment later gives an offset smaller by the time that passed.
  src.Advance(300'000'000);
  EXPECT_EQ(c.ApplySample(999'990'000), -10550);

  src.Advance(2'500'000'000);
  EXPECT_DOUBLE_EQ(c.SyncAgeSeconds(), 2.5);
  // The age is measured on the monotonic readings: a wall-clock step does not change it.
  Time stepped = src.t;
  stepped.unix_nanos += 3600'000'000'000;
  EXPECT_DOUBLE_EQ(c.SyncAgeSeconds(stepped), 2.5);
  // Without monotonic readings the wall readings are used.
  stepped.has_mono = false;
  EXPECT_DOUBLE_EQ(c.SyncAgeSeconds(stepped), 3602.5);
}

// The parent's time stamp comes off the network: extreme values give extreme but ordered times.
TEST(Clock, ExtremeSamplesSaturate) {
  FakeSource src;
  Clock c(/*is_root=*/false, src.Fn());
  struct {
    int64_t sample;
    int64_t offset;
    int64_t unix_nanos;
  } cases[] = {
      {INT64_MAX, INT64_MAX - 1'000'000'250, INT64_MAX},
      {INT64_MIN, INT64_MIN, INT64_MIN},
      {INT64_MIN + 5, INT64_MIN, INT64_MIN},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.ApplySample(k.sample), k.offset) << k.sample;
    Time t = c.AuthoritativeNow();
    EXPECT_EQ(t.unix_nanos, k.unix_nanos) << k.sample;
    EXPECT_EQ(t.mono_nanos, k.unix_nanos) << k.sample;
  }
  Time far{INT64_MAX, INT64_MAX, true};
  EXPECT_GT(c.SyncAgeSeconds(far), 0.0);
  Time before{INT64_MIN, INT64_MIN, true};
  EXPECT_LT(c.SyncAgeSeconds(before), 0.0);
}

TEST(Clock, UnixMillisTruncatesTowardsThePast) {
  EXPECT_EQ((Time{1'999'999, 0, false}).UnixMillis(), 1);
  EXPECT_EQ((Time{-1, 0, false}).UnixMillis(), -1);
  EXPECT_EQ((Time{-1'000'000, 0, false}).UnixMillis(), -1);
  Time now = SystemNow();
  EXPECT_TRUE(now.has_mono);
  EXPECT_GT(now.UnixMillis(), 1'600'000'000'000);
}

}  // namespace
}  // namespace nerra::clock
