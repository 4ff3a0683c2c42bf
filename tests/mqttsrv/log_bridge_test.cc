/*
 * Checks the log handler that NewZolvoLogHandler puts in front of another one: the first record of
 * a key passes, repeats within a minute are dropped, and the next pass carries their count as
 * repeats_suppressed. Most rules are tables of steps that RunScenario replays through a bridge and
 * two handlers derived from it, with a capture behind them to show what came through. The other
 * tests move the clock by hand, ask Enabled, call the shared table's Admit directly or log from
 * several threads. Record times are offsets from kT0 or a manual clock, so no test waits for a
 * window to end.
 */
#include "mqttsrv/log_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace nerra::mqttsrv {
namespace {

using log::Level;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 1'800'000'000 * kSec;

// One record handed to the bridge, and whether it should reach the node's handler.
struct Step {
  // Steps run in list order, not by time, so this may go backwards: the last scenario steps from
  // 1001 to 10.
  double at_s;  // seconds after kT0
  Level level;
  std::string message;
  std::vector<log::Attr> attrs;
  int via;  // 0: the bridge; 1, 2: handlers derived from it (see Run)
  bool passes;
  int64_t repeats = 0;  // repeats_suppressed on a passing record (0: none)
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

log::Record At(const Step& s) {
  // The offset becomes whole nanoseconds before it is added. A double near 1.8e18 only resolves
  // steps of 256 ns, so summing in floating point would blur the window's exact edge.
  return log::Record{.time_unix_nanos = kT0 + static_cast<int64_t>(s.at_s * 1e9),
                     .level = s.level,
                     .message = s.message,
                     .attrs = s.attrs};
}

// Hands a scenario's records to a fresh bridge and checks each against the node's handler.
void RunScenario(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  test::LogCapture capture;
  // At gives each record its own time, so the real clock has no say in the expected results.
  auto bridge = NewZolvoLogHandler(capture.handler(), TimeSource::Real());
  // 1: the listener "tls" logger; 2: a group under the "ws" listener's logger.
  std::shared_ptr<log::Handler> via[] = {
      bridge, bridge->WithAttrs({{"listener", "tls"}}),
      bridge->WithAttrs({{"listener", "ws"}})->WithGroup("conn")};
  // Lines captured so far; a dropped step must leave it as it is.
  size_t want = 0;
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    via[s.via]->Handle(At(s));
    const auto lines = capture.Lines();
    if (!s.passes) {
      EXPECT_EQ(lines.size(), want) << "step " << i << " passed";
      continue;
    }
    // ASSERT guards back() below and returns from RunScenario only, so the caller's loop goes on
    // to the next scenario.
    ASSERT_EQ(lines.size(), ++want) << "step " << i << " was dropped";
    const auto& got = lines.back();
    EXPECT_EQ(got.level, s.level);
    EXPECT_EQ(got.message, s.message.empty() ? "mqtt transport error" : s.message);
    const auto repeats = got.Attr("repeats_suppressed");
    // A missing attribute reads as "none", so a first pass that carried a count of 0 would fail
    // too.
    EXPECT_EQ(repeats.value_or("none"), s.repeats ? std::to_string(s.repeats) : "none")
        << "step " << i;
    // The record's own attributes pass unchanged, after those of its logger.
    for (const log::Attr& a : s.attrs) {
      EXPECT_EQ(got.Attr(a.key), log::ValueText(a.value)) << "step " << i;
    }
    if (s.via == 1) EXPECT_EQ(got.Attr("listener"), "tls");
  }
}

// A window runs from the record that passed, and dropped repeats do not extend it. In the first
// scenario the pass at 61 opens a new window, so 62 is dropped and 121, exactly 60 s later, passes
// with a count of 1.
TEST(ZolvoLogHandlerTest, SuppressesRepeatsOfOneKeyForAMinute) {
  const std::vector<log::Attr> ca = {{"client", "a"}};
  const std::vector<log::Attr> cb = {{"client", "b"}};
  // Attribute order matters to the key: client then listener and listener then client both pass. A
  // listener set on the logger does not count, only one on the record, so handlers 1 and 2 share a
  // window. An empty message shares its key with "mqtt transport error", hence the count of 2 at
  // second 70. After the step back to 10 the new window starts there, and 11 is dropped.
  const Scenario scenarios[] = {
      {"repeat dropped, reported on the first pass after the window",
       {{0, Level::kWarn, "read error", ca, 0, true},
        {30, Level::kWarn, "read error", ca, 0, false},
        {61, Level::kWarn, "read error", ca, 0, true, 1},
        {62, Level::kWarn, "read error", ca, 0, false},
        {121, Level::kWarn, "read error", ca, 0, true, 1}}},
      {"window fixed from its first record",
       {{0, Level::kInfo, "m", {}, 0, true},
        {59.9, Level::kInfo, "m", {}, 0, false},
        {60, Level::kInfo, "m", {}, 0, true, 1},
        {100, Level::kInfo, "m", {}, 0, false},
        {120, Level::kInfo, "m", {}, 0, true, 1}}},
      {"client and listener are part of the key, other attributes are not",
       {{0, Level::kWarn, "m", ca, 0, true},
        {1, Level::kWarn, "m", cb, 0, true},
        {2, Level::kWarn, "m", {{"client", "a"}, {"error", "eof"}}, 0, false},
        {3, Level::kWarn, "m", {{"listener", "tls"}}, 0, true},
        {4, Level::kWarn, "m", {{"listener", "ws"}}, 0, true},
        {5, Level::kWarn, "m", {{"client", "a"}, {"listener", "tls"}}, 0, true},
        {6, Level::kWarn, "m", {{"listener", "tls"}, {"client", "a"}}, 0, true},
        {7, Level::kWarn, "m", {{"error", "x"}}, 0, true},
        {8, Level::kWarn, "m", {{"error", "y"}}, 0, false}}},
      {"a refusal is keyed by its kind and party: reason, remote host, service name",
       {{0,
         Level::kWarn,
         "publish rejected",
         {{"identity", "m1"}, {"reason", "write_denied"}},
         0,
         true},
        {1,
         Level::kWarn,
         "publish rejected",
         {{"identity", "m1"}, {"reason", "validation"}},
         0,
         true},
        {2,
         Level::kWarn,
         "publish rejected",
         {{"identity", "m1"}, {"reason", "validation"}},
         0,
         false},
        {3, Level::kWarn, "auth rejected", {{"user", "u1"}, {"remote", "10.0.0.1"}}, 0, true},
        {4, Level::kWarn, "auth rejected", {{"user", "u2"}, {"remote", "10.0.0.1"}}, 0, false},
        {5, Level::kWarn, "auth rejected", {{"user", "u1"}, {"remote", "10.0.0.2"}}, 0, true},
        {6, Level::kWarn, "local rejected", {{"name", "a"}, {"remote", "127.0.0.1"}}, 0, true},
        {7, Level::kWarn, "local rejected", {{"name", "b"}, {"remote", "127.0.0.1"}}, 0, true},
        {8, Level::kWarn, "subscribe denied", {{"ulid", "m1"}, {"filter", "a/#"}}, 0, true},
        {9, Level::kWarn, "subscribe denied", {{"ulid", "m1"}, {"filter", "b/#"}}, 0, false},
        {10, Level::kWarn, "subscribe denied", {{"ulid", "m2"}, {"filter", "a/#"}}, 0, true},
        {11, Level::kWarn, "subscribe denied", {{"sub", "alice"}, {"filter", "a/#"}}, 0, true}}},
      {"level is part of the key",
       {{0, Level::kInfo, "m", ca, 0, true},
        {1, Level::kWarn, "m", ca, 0, true},
        {2, Level::kError, "m", ca, 0, true},
        {3, Level::kDebug, "m", ca, 0, true},
        {4, Level::kError, "m", ca, 0, false}}},
      {"connection errors of two listeners share one key",
       {{0, Level::kWarn, "", {{"error", "tls handshake"}}, 1, true},
        {1, Level::kWarn, "", {{"error", "eof"}}, 2, false},
        {2, Level::kWarn, "mqtt transport error", {}, 0, false},
        {70, Level::kWarn, "", {}, 2, true, 2}}},
      {"derived handlers share the table",
       {{0, Level::kInfo, "x", {}, 0, true},
        {1, Level::kInfo, "x", {}, 1, false},
        {2, Level::kInfo, "x", {}, 2, false},
        {61, Level::kInfo, "x", {}, 1, true, 2}}},
      {"a wall clock stepped back ends the window",
       {{1000, Level::kWarn, "m", ca, 0, true},
        {1001, Level::kWarn, "m", ca, 0, false},
        {10, Level::kWarn, "m", ca, 0, true, 1},
        {11, Level::kWarn, "m", ca, 0, false}}},
  };
  // A fresh bridge for each scenario keeps the message "m", used in several of them, from meeting
  // a window left by another.
  for (const Scenario& sc : scenarios) RunScenario(sc);
}

TEST(ZolvoLogHandlerTest, ARecordWithoutATimeTakesTheCurrentOne) {
  test::LogCapture capture;
  ManualTimeSource time{SystemTime(std::chrono::nanoseconds(kT0))};
  auto bridge = NewZolvoLogHandler(capture.handler(), time);
  log::Record r{.level = Level::kWarn, .message = "m"};
  bridge->Handle(r);
  // The second record comes 59 s into the window and is dropped; the third comes at 61 s and
  // passes with that one repeat.
  time.Advance(std::chrono::nanoseconds(59 * kSec));
  bridge->Handle(r);
  time.Advance(std::chrono::nanoseconds(2 * kSec));
  bridge->Handle(r);
  ASSERT_EQ(capture.Lines().size(), 2u);
  EXPECT_EQ(capture.Lines()[1].Attr("repeats_suppressed"), "1");
}

TEST(ZolvoLogHandlerTest, EnabledIsTheInnerHandlers) {
  // Only Enabled is asked and nothing is logged, so the descriptor just has to be valid for the
  // text handler.
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  auto bridge = NewZolvoLogHandler(log::NewTextHandler(Level::kWarn, fd), TimeSource::Real());
  EXPECT_FALSE(bridge->Enabled(Level::kInfo));
  EXPECT_TRUE(bridge->Enabled(Level::kWarn));
  EXPECT_FALSE(bridge->WithAttrs({{"listener", "tls"}})->Enabled(Level::kDebug));
  close(fd);
}

TEST(ZolvoLogSharedTest, PrunesOnlyWindowsAMinuteOldOnceTheTableIsFull) {
  ZolvoLogShared shared(TimeSource::Real());
  int64_t suppressed = -1;
  // All these windows open at kT0, so they reach a minute together.
  for (size_t i = 0; i < ZolvoLogShared::kPruneAt; ++i) {
    ASSERT_TRUE(shared.Admit("old" + std::to_string(i), kT0, suppressed));
  }
  // Leaves one counted repeat on old0, which the last check expects to be gone.
  ASSERT_FALSE(shared.Admit("old0", kT0 + kSec, suppressed));
  // Every window is younger than a minute: nothing is pruned and the table grows.
  EXPECT_TRUE(shared.Admit("young", kT0 + 30 * kSec, suppressed));
  // kPruneAt is the size at which pruning is tried, not a cap on the table.
  EXPECT_EQ(shared.Keys(), ZolvoLogShared::kPruneAt + 1);
  // A minute after the first windows opened they go; the younger window stays.
  EXPECT_TRUE(shared.Admit("late", kT0 + 60 * kSec, suppressed));
  EXPECT_EQ(suppressed, 0);
  // What remains is "young", 30 s old at that moment, and "late" itself.
  EXPECT_EQ(shared.Keys(), 2u);
  EXPECT_FALSE(shared.Admit("young", kT0 + 61 * kSec, suppressed));
  // A pruned key starts afresh: its dropped repeat is forgotten with it.
  EXPECT_TRUE(shared.Admit("old0", kT0 + 62 * kSec, suppressed));
  EXPECT_EQ(suppressed, 0);
}

TEST(ZolvoLogHandlerTest, ConcurrentRepeatsPassOnceAndAreAllCounted) {
  constexpr int kThreads = 4, kEach = 500;
  test::LogCapture capture;
  auto bridge = NewZolvoLogHandler(capture.handler(), TimeSource::Real());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; the other references hold until
    // the join. The attribute and the group leave the key alone, so all four threads compete for
    // one window.
    threads.emplace_back([&, t] {
      auto h = t % 2 ? bridge->WithAttrs({{"comp", "broker"}}) : bridge->WithGroup("g");
      for (int i = 0; i < kEach; ++i) {
        // Each thread starts at i = 0, so whichever wins opens the window at kT0 and no later
        // record looks like a clock stepped back.
        h->Handle(log::Record{.time_unix_nanos = kT0 + i, .level = Level::kWarn, .message = "m"});
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture.Lines().size(), 1u);
  bridge->Handle(
      log::Record{.time_unix_nanos = kT0 + 61 * kSec, .level = Level::kWarn, .message = "m"});
  ASSERT_EQ(capture.Lines().size(), 2u);
  // 4 threads times 500 records is 2000; one passed, so 1999 are reported.
  EXPECT_EQ(capture.Lines()[1].Attr("repeats_suppressed"), std::to_string(kThreads * kEach - 1));
}

}  // namespace
}  // namespace nerra::mqttsrv
