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

// The round-trip bound (ms) the sample cases use.
constexpr int64_t kBound = 4000;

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
TEST(Clock, SampleIsTakenAtTheMidpointOfItsRoundTripAndRefusedWhenLong) {
  FakeSource src;
  Clock c(/*is_root=*/false, src.Fn());
  auto at = [&](int64_t ms_ago) { return src.t.AddMillis(-ms_ago); };
  struct Case {
    const char* what;
    int64_t sent_ms_ago;
    int64_t parent_minus_now;  // the parent's time against the receipt
    bool taken;
    int64_t offset;  // after the sample
    int64_t round_trip;
  };
  const Case cases[] = {
      // A parent in step with this clock answering mid-way through a 1 s round trip.
      {"in step", 1000, -500, true, 0, 1000},
      {"instant answer", 0, 40, true, 40, 0},
      // The parent is 2 s ahead; the answer took 3 s in all.
      {"ahead", 3000, 500, true, 2000, 3000},
      {"at the bound", kBound, 0, true, kBound / 2, kBound},
      // An answer held 25 s on the way: refused, the last offset stays.
      {"held answer", 25000, -25000, false, kBound / 2, 25000},
      {"just past the bound", kBound + 1, 0, false, kBound / 2, kBound + 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const SampleVerdict v = c.ApplySample(
        Sample{src.t.UnixMillis() + k.parent_minus_now, at(k.sent_ms_ago), src.t}, kBound);
    EXPECT_EQ(v.taken, k.taken);
    EXPECT_EQ(v.round_trip_ms, k.round_trip);
    EXPECT_EQ(v.offset_ms, k.offset);
    EXPECT_EQ(c.OffsetMS(), k.offset);
    src.Advance(1'000'000'000);
  }
  // A refused sample does not count as a sync: the age runs on from the last taken one.
  EXPECT_DOUBLE_EQ(c.SyncAgeSeconds(), 3.0);

  // Without monotonic readings the round trip comes from the wall readings.
  Time sent = src.t.AddMillis(-2000), got = src.t;
  sent.has_mono = got.has_mono = false;
  EXPECT_EQ(c.ApplySample(Sample{src.t.UnixMillis(), sent, got}, kBound).offset_ms, 1000);

  // A root takes every sample and stays its own authority.
  Clock root(/*is_root=*/true, src.Fn());
  const SampleVerdict r =
      root.ApplySample(Sample{src.t.UnixMillis() + 99999, at(25000), src.t}, 10);
  EXPECT_TRUE(r.taken);
  EXPECT_EQ(r.offset_ms, 0);
  EXPECT_EQ(root.OffsetMS(), 0);
}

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
  Time now = ReadTime(TimeSource::Real());
  EXPECT_TRUE(now.has_mono);
  EXPECT_GT(now.UnixMillis(), 1'600'000'000'000);
}

// The node's clock reads the time source it is given: time moved by the source moves the clock,
// and a step of the wall clock alone leaves a round trip measured on the monotonic clock.
TEST(Clock, ReadsItsTimeSource) {
  ManualTimeSource time(SystemTime(std::chrono::seconds(1'000'000)));
  Clock c(/*is_root=*/false, time);
  EXPECT_EQ(c.Now().UnixMillis(), 1'000'000'000);
  EXPECT_EQ(c.ApplySample(1'000'000'500), 500);
  time.Advance(std::chrono::seconds(3));
  EXPECT_EQ(c.AuthoritativeNowMillis(), 1'000'003'500);
  EXPECT_EQ(c.SyncAgeSeconds(), 3.0);

  const Time sent = c.Now();
  time.SetSystemNow(SystemTime(std::chrono::seconds(2'000'000)));
  time.Advance(std::chrono::milliseconds(40));
  EXPECT_EQ((Sample{0, sent, c.Now()}.RoundTripMillis()), 40);
  time.Advance(-std::chrono::seconds(1));  // time does not go back
  EXPECT_EQ(c.Now().UnixMillis(), 2'000'000'040);
}

}  // namespace
}  // namespace nerra::clock
