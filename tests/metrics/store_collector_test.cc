/*
 * Checks the gauges worked out from the store at scrape time: stream offsets and sizes, cursor lag
 * and ages, retention pressure, blocked cursors and child marks. The tests on a FakeStoreView
 * mostly go through Collect(), which gathers one collector at a fixed time, so that ages come out
 * as exact numbers. The fixture further down opens a record store in a temporary directory and
 * scrapes it through the full metrics object, with read faults that a test can switch on.
 */
#include "metrics/store_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "metrics/metrics.h"
#include "metrics/testing.h"
#include "node/store_adapters.h"
#include "store/documents.h"
#include "store/scripted_faults.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace nerra::metrics {
namespace {

using prom::testing::SeriesKey;
using testing::FakeStoreView;

constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr int64_t kNowMs = 1'800'000'000'000;
constexpr int64_t kNowNs = kNowMs * 1'000'000;

// The registry is given a pointer to the local collector, so the gather has to finish before this
// returns; the caller gets plain numbers. An absent series reads as 0 when the result is indexed,
// so a test of presence has to use contains().
std::map<std::string, double> Collect(std::shared_ptr<FakeStoreView> view,
                                      config::Retention retention = {}) {
  const ManualTimeSource time{SystemTime(std::chrono::nanoseconds(kNowNs))};
  prom::Registry reg;
  StoreCollector c(std::move(view), std::move(retention), 100000, time);
  EXPECT_TRUE(reg.Register(&c).ok());
  Result<std::vector<prom::Family>> f = reg.Gather();
  EXPECT_TRUE(f.ok()) << f.error().message();
  return f.ok() ? prom::testing::Series(*f) : std::map<std::string, double>{};
}

std::string Cursor(const char* gauge, const std::string& name, const std::string& stream) {
  return SeriesKey(gauge, {{"cursor", name}, {"stream", stream}});
}

// Just one stream is filled in, yet the next offset must appear for all eight, so a stream without
// records is still shown.
TEST(StoreCollector, StreamCountersForEveryStoreStream) {
  auto view = std::make_shared<FakeStoreView>();
  view->streams["metrics"] = {.next = 11, .lwm = 4, .bytes = 700};
  auto all = Collect(view);
  EXPECT_EQ(all["nerra_stream_next_offset{stream=metrics}"], 11);
  EXPECT_EQ(all["nerra_stream_low_water_mark{stream=metrics}"], 4);
  EXPECT_EQ(all["nerra_stream_live_bytes{stream=metrics}"], 700);
  for (const char* s : {"metrics", "entities", "commands", "definitions", "audit", "alarms",
                        "annotations", "logs"}) {
    EXPECT_TRUE(all.contains(std::string("nerra_stream_next_offset{stream=") + s + "}")) << s;
  }
  // Pressure and blocked cover the pruned streams only.
  EXPECT_FALSE(all.contains("nerra_retention_pressure{stream=definitions}"));
  EXPECT_TRUE(all.contains("nerra_retention_pressure{stream=logs}"));
}

TEST(StoreCollector, CursorGauges) {
  auto view = std::make_shared<FakeStoreView>();
  FakeStoreView::Stream& m = view->streams["metrics"];
  m.next = 20;
  m.lwm = 10;
  // Offsets 12 to 14 and 16 to 19 are holes between the low-water mark 10 and the next offset 20.
  // The record at 15 is stamped 5 s after the scrape.
  m.records = {{10, kNowMs - 90'000}, {11, kNowMs - 60'000}, {15, kNowMs + 5'000}};
  struct Case {
    const char* name;
    store::CursorInfo cursor;
    // Lag is the next offset less the position and stops at 0: 11 gives 9, 25 gives 0. The
    // next-record age is read at the cursor, or at the low-water mark if the cursor is below it,
    // so 3 takes the record at 10 and gives 90 s. It is 0 on a hole and for a future record, but
    // the advance age may go negative, as with -4. A cursor that never advanced shows 0, not the
    // time since the epoch. For a stream the store does not have, lag and next-record age are 0.
    double position, lag, advance_age, next_age;
  } cases[] = {
      {"at head", {"head", "metrics", 20, testing::AdvancedAt(kNowMs - 2'500)}, 20, 0, 2.5, 0},
      {"beyond head", {"beyond", "metrics", 25, testing::AdvancedAt(kNowMs - 1'000)}, 25, 0, 1, 0},
      {"waiting", {"waiting", "metrics", 11, testing::AdvancedAt(kNowMs - 1'000)}, 11, 9, 1, 60},
      {"below low-water mark",
       {"below", "metrics", 3, testing::AdvancedAt(kNowMs - 1'000)},
       3,
       17,
       1,
       90},
      {"on a hole", {"hole", "metrics", 12, testing::AdvancedAt(kNowMs - 1'000)}, 12, 8, 1, 0},
      {"next record from the future",
       {"future", "metrics", 15, testing::AdvancedAt(kNowMs)},
       15,
       5,
       0,
       0},
      {"never advanced", {"never", "metrics", 11, testing::AdvancedAt(0)}, 11, 9, 0, 60},
      {"advanced after now",
       {"ahead", "metrics", 11, testing::AdvancedAt(kNowMs + 4'000)},
       11,
       9,
       -4,
       60},
      {"not a store stream",
       {"down:ab", "commands-parent", 7, testing::AdvancedAt(kNowMs - 1'000)},
       7,
       0,
       1,
       0},
  };
  for (const Case& c : cases) view->cursors.push_back(c.cursor);
  auto all = Collect(view);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& n = c.cursor.name;
    const std::string& s = c.cursor.stream;
    EXPECT_EQ(all[Cursor("nerra_cursor_position", n, s)], c.position);
    EXPECT_EQ(all[Cursor("nerra_cursor_lag_records", n, s)], c.lag);
    EXPECT_DOUBLE_EQ(all[Cursor("nerra_cursor_last_advance_age_seconds", n, s)], c.advance_age);
    EXPECT_DOUBLE_EQ(all[Cursor("nerra_cursor_next_record_age_seconds", n, s)], c.next_age);
  }
}

TEST(StoreCollector, PressureIsTheLargerOfAgeAndSizeTerms) {
  const config::Duration day = 24 * config::kHour;
  struct Case {
    const char* name;
    config::StreamRetention policy;
    int64_t oldest_age_ms;  // -1: no record at the low-water mark
    uint64_t bytes;
    // Age of the oldest record over max_age, or bytes over max_bytes, whichever is larger: 7 of 14
    // days is 0.5 and 3 of 2 GiB is 1.5, so size wins. keep_forever drops the age term but not the
    // size term, so 2^19 bytes of 2^20 still give 0.5. A record from the future counts as age 0,
    // not as negative pressure.
    double want;
  } cases[] = {
      {"21 days under 14", {.max_age = 14 * day}, 21 * kDayMs, 0, 1.5},
      {"size wins",
       {.max_age = 14 * day, .max_bytes = 2 * config::kGiB},
       7 * kDayMs,
       3 * config::kGiB,
       1.5},
      {"age wins",
       {.max_age = 14 * day, .max_bytes = 2 * config::kGiB},
       28 * kDayMs,
       3 * config::kGiB,
       2},
      {"keep forever", {.keep_forever = true}, 400 * kDayMs, 1 << 20, 0},
      {"keep forever with a size limit",
       {.max_bytes = 1 << 20, .keep_forever = true},
       400 * kDayMs,
       1 << 19,
       0.5},
      {"empty stream", {.max_age = 14 * day}, -1, 0, 0},
      {"record from the future", {.max_age = 14 * day}, -kDayMs, 0, 0},
      {"default age", {}, 7 * kDayMs, 0, 0.5},  // metrics keep 14 days by default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = std::make_shared<FakeStoreView>();
    FakeStoreView::Stream& m = view->streams["metrics"];
    m.lwm = 5;
    // A next offset equal to the low-water mark means an empty stream. The comparison is with
    // exactly -1 because another row uses a negative age of a whole day for a record in the
    // future.
    m.next = c.oldest_age_ms == -1 ? 5 : 9;
    m.bytes = c.bytes;
    // The record at 6 has age 0, which shows that the age is taken at the low-water mark and not
    // from the newest record.
    if (c.oldest_age_ms != -1) m.records = {{5, kNowMs - c.oldest_age_ms}, {6, kNowMs}};
    config::Retention r;
    r.streams["metrics"] = c.policy;
    auto all = Collect(view, r);
    EXPECT_DOUBLE_EQ(all["nerra_retention_pressure{stream=metrics}"], c.want);
  }
}

TEST(StoreCollector, BlockedCountsProtectedCursorsBelowThePolicyTarget) {
  struct Case {
    const char* name;
    config::StreamRetention policy;
    // First offset the policy alone would keep. A cursor has to be strictly below it to hold
    // records back: with 30, those at 11 and 12 count and the one at 30 does not; with 10, none
    // does.
    uint64_t target;
    // The scan fails after it has reached a target, and that target is still used, so the row
    // wants 2 and not 0.
    bool fails;
    double want;
  } cases[] = {
      {"two below the target", {.max_age = config::kHour}, 30, false, 2},
      {"target at the low-water mark", {.max_age = config::kHour}, 10, false, 0},
      {"no policy", {.keep_forever = true}, 30, false, 0},
      {"size policy only", {.max_bytes = 100, .keep_forever = true}, 30, false, 2},
      {"scan failed after reaching the target", {.max_age = config::kHour}, 30, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = std::make_shared<FakeStoreView>();
    FakeStoreView::Stream& a = view->streams["audit"];
    a.lwm = 10;
    a.next = 50;
    a.policy_target = c.target;
    a.policy_fails = c.fails;
    view->cursors = {{"slow", "audit", 12, testing::AdvancedAt(kNowMs)},
                     {"slower", "audit", 11, testing::AdvancedAt(kNowMs)},
                     {"exact", "audit", 30, testing::AdvancedAt(kNowMs)},
                     {"ahead", "audit", 45, testing::AdvancedAt(kNowMs)},
                     {"other stream", "logs", 1, testing::AdvancedAt(kNowMs)}};
    // The stale cursor at 10 is below the target 30 but is kept in a separate list and does not
    // protect records, so it must not raise the count to 3.
    view->stale = {{"stale", "audit", 10, testing::AdvancedAt(kNowMs - 30 * kDayMs)}};
    config::Retention r;
    r.streams["audit"] = c.policy;
    auto all = Collect(view, r);
    EXPECT_EQ(all["nerra_retention_blocked_by_cursor{stream=audit}"], c.want);
  }
}

TEST(StoreCollector, ChildMarksOnePerChildAndStream) {
  auto view = std::make_shared<FakeStoreView>();
  view->hwms = {{"01CHILD", "metrics", 40}, {"01CHILD", "logs", 7}, {"01OTHER", "metrics", 3}};
  auto all = Collect(view);
  EXPECT_EQ(all["nerra_child_hwm{child=01CHILD,stream=metrics}"], 40);
  EXPECT_EQ(all["nerra_child_hwm{child=01CHILD,stream=logs}"], 7);
  EXPECT_EQ(all["nerra_child_hwm{child=01OTHER,stream=metrics}"], 3);
}

TEST(StoreCollector, AFailedReadOfAWaitingRecordFailsTheScrapeWith500) {
  auto view = std::make_shared<FakeStoreView>();
  FakeStoreView::Stream& m = view->streams["metrics"];
  m.next = 10;
  m.records = {{1, kNowMs}, {4, kNowMs}};
  view->failing_offset = 4;
  // `broken` waits at the very record whose read fails, while `fine` waits at offset 1, which can
  // be read. One bad cursor is enough to fail the scrape.
  view->cursors = {{"fine", "metrics", 1, testing::AdvancedAt(kNowMs)},
                   {"broken", "metrics", 4, testing::AdvancedAt(kNowMs)}};
  const ManualTimeSource time{SystemTime(std::chrono::nanoseconds(kNowNs))};
  auto metrics = Metrics::New(view, {}, nullptr, {.time = &time});
  prom::Exposition e = metrics->Handler()("");
  EXPECT_EQ(e.status, 500);
  // The whole body is compared, so no series that did gather may be mixed in with the error and be
  // taken for a full page.
  EXPECT_EQ(e.body,
            "An error has occurred while serving metrics:\n\n1 error(s) occurred:\n* error "
            "collecting metric nerra_cursor_next_record_age_seconds{cursor=\"broken\",stream="
            "\"metrics\"}: decode record 4 during scan: bad value\n");

  // The pressure read of the same record is not an error: the age term is 0.
  view->cursors = {};
  // Makes the unreadable record the oldest one, from which the pressure takes its age. The cursors
  // had to go first, as the one at 4 would fail the scrape again.
  m.lwm = 4;
  e = metrics->Handler()("");
  EXPECT_EQ(e.status, 200);
  EXPECT_THAT(e.body, ::testing::HasSubstr("nerra_retention_pressure{stream=\"metrics\"} 0\n"));
}

class StoreCollectorOnRecordStore : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // Opens the store (again), with the fixture's faults.
  void Open(store::Options options = {}) {
    st_.reset();
    if (options.time == nullptr) options.time = &TimeSource::Real();
    // A pointer to the fixture's own object, so a test can set a fault after the store is open.
    options.faults = &faults_;
    auto st = store::Store::Open(dir_.string(), options);
    ASSERT_TRUE(st.ok()) << st.error().message();
    st_ = std::move(*st);
  }
  void TearDown() override {
    if (st_) EXPECT_TRUE(st_->Close().ok());
    st_.reset();
  }

  test::TempDir tmp_{"nerra-metrics-store"};
  const std::filesystem::path dir_ = tmp_.path() / "store";
  ManualTimeSource time_;  // the store's, once a test opens it with it
  store::testing::ScriptedFaults faults_;
  // Declared last and so destroyed first: the directory, the clock and the faults that the store
  // uses must outlive it.
  std::unique_ptr<store::Store> st_;
};

TEST_F(StoreCollectorOnRecordStore, RendersRecordsCursorsMarksAndDrainsThroughTheParser) {
  const int64_t now_ms = 1'800'000'000'000;
  // The store's clock stands 3 s before the scrape, which is what makes the cursor's last advance
  // exactly 3 s old. The time source is passed in when opening, hence the second Open().
  time_.SetSystemNow(SystemTime(std::chrono::milliseconds(now_ms - 3'000)));
  Open({.time = &time_});
  std::vector<store::Record> recs;
  for (int i = 0; i < 5; ++i) {
    store::Record r;
    r.topic = "nerra/v1/_Metric/01NODE/line1/temp";
    r.payload = R"({"value":1})";
    // Offset 1 is 5 minutes old, and each later one is a minute younger, down to 1 minute for
    // offset 5.
    r.ts = now_ms - (5 - i) * 60'000;
    recs.push_back(r);
  }
  ASSERT_TRUE(st_->Append("metrics", recs).ok());
  ASSERT_TRUE(st_->Append("logs", {recs[0]}).ok());
  ASSERT_TRUE(st_->CursorSetIfAbsent("c/historian/metrics", "metrics", 1).ok());
  ASSERT_TRUE(st_->CursorAck("c/historian/metrics", "metrics", 3).ok());
  ASSERT_TRUE(st_->CursorSetIfAbsent("down:ab", "commands-parent", 4).ok());

  store::ReplRecord rr;
  // The child's own offset, 12, becomes the child mark; in the local stream the record takes
  // offset 6.
  rr.child_offset = 12;
  rr.topic = "nerra/v1/_Metric/01CHILD/x";
  rr.payload = "{}";
  rr.ts = now_ms - 1'000;
  ASSERT_TRUE(st_->ApplyReplicated("01CHILD", "metrics", {rr}).ok());
  rr.child_offset = 2;
  ASSERT_TRUE(st_->ApplyReplicated("01CHILD", "logs", {rr}).ok());

  store::Record reg;
  reg.topic = "nerra/v1/_EnrolledIdentity/01NODE/_nerra/identities/01CHILD";
  reg.payload = "{}";
  reg.ts = now_ms;
  ASSERT_TRUE(store::Documents(*st_)
                  .RegistryPut("01CHILD",
                               R"({"ulid":"01CHILD","pubkey":"ab","kind":"node",)"
                               R"("status":"draining"})",
                               "entities", reg)
                  .ok());

  config::Retention retention;
  retention.streams["metrics"] = {.max_age = 2 * config::kMinute};
  const ManualTimeSource time{SystemTime(std::chrono::milliseconds(now_ms))};
  auto m = Metrics::New(node::MetricsViewOf(*st_), retention, nullptr, {.time = &time});
  prom::Exposition e = m->Handler()("text/plain");
  ASSERT_EQ(e.status, 200) << e.body;
  prom::testing::CheckResult chk = testing::CheckNodeExposition(e.body);
  ASSERT_EQ(chk.exit_code, 0) << chk.output;
  auto& s = chk.series;

  EXPECT_EQ(s["nerra_stream_next_offset{stream=metrics}"], 7);  // five appended, one replicated
  EXPECT_EQ(s["nerra_stream_low_water_mark{stream=metrics}"], 1);
  EXPECT_GT(s["nerra_stream_live_bytes{stream=metrics}"], 0);
  EXPECT_EQ(s["nerra_stream_next_offset{stream=entities}"], 2);
  EXPECT_EQ(s[Cursor("nerra_cursor_position", "c/historian/metrics", "metrics")], 3);
  EXPECT_EQ(s[Cursor("nerra_cursor_lag_records", "c/historian/metrics", "metrics")], 4);
  EXPECT_DOUBLE_EQ(
      s[Cursor("nerra_cursor_last_advance_age_seconds", "c/historian/metrics", "metrics")], 3);
  // The cursor waits for offset 3, the third record, stamped 3 minutes before the scrape.
  EXPECT_DOUBLE_EQ(
      s[Cursor("nerra_cursor_next_record_age_seconds", "c/historian/metrics", "metrics")], 180);
  EXPECT_EQ(s[Cursor("nerra_cursor_position", "down:ab", "commands-parent")], 4);
  EXPECT_EQ(s[Cursor("nerra_cursor_lag_records", "down:ab", "commands-parent")], 0);
  EXPECT_DOUBLE_EQ(s["nerra_retention_pressure{stream=metrics}"], 2.5);  // 5 min under 2
  // Offsets 1 to 3 are past the age limit; the historian still needs 3 and holds them back.
  EXPECT_EQ(s["nerra_retention_blocked_by_cursor{stream=metrics}"], 1);
  EXPECT_EQ(s["nerra_child_hwm{child=01CHILD,stream=metrics}"], 12);
  EXPECT_EQ(s["nerra_child_hwm{child=01CHILD,stream=logs}"], 2);
  EXPECT_EQ(s["nerra_drains_active{}"], 1);

  // A second consumer behind the target is counted too; one at the target is not. The
  // OpenMetrics parser reads the same series.
  ASSERT_TRUE(st_->CursorSetIfAbsent("c/slow/metrics", "metrics", 2).ok());
  // Offset 4 is exactly 2 minutes old, which is not past the limit, so it is the target and a
  // cursor there blocks nothing. The cursors at 2 and 3 make the count 2.
  ASSERT_TRUE(st_->CursorSetIfAbsent("c/current/metrics", "metrics", 4).ok());
  chk = testing::CheckNodeExposition(m->Handler()("").body);
  ASSERT_EQ(chk.exit_code, 0) << chk.output;
  EXPECT_EQ(chk.series["nerra_retention_blocked_by_cursor{stream=metrics}"], 2);
  prom::testing::CheckResult om = testing::CheckNodeExposition(
      m->Handler()("application/openmetrics-text").body, prom::Format::kOpenMetrics);
  ASSERT_EQ(om.exit_code, 0) << om.output;
  EXPECT_EQ(om.series, chk.series);
}

TEST_F(StoreCollectorOnRecordStore, ABrokenPolicyScanCountsCursorsBelowTheTargetReachedSoFar) {
  const int64_t now_ms = 1'800'000'000'000;
  std::vector<store::Record> recs(6);
  for (store::Record& r : recs) {
    r.topic = "nerra/v1/_Metric/01NODE/line1/temp";
    r.payload = R"({"value":1})";
    r.ts = now_ms - 3'600'000;  // all past the age limit
  }
  ASSERT_TRUE(st_->Append("metrics", recs).ok());
  // Positions on both sides of 4, where the read will fail, and none on it: a cursor at 4 would
  // need that record for its next-record age and fail the whole gather.
  for (auto [name, pos] : {std::pair{"a", 2}, {"b", 3}, {"c", 5}}) {
    ASSERT_TRUE(st_->CursorSetIfAbsent(name, "metrics", pos).ok());
  }
  config::Retention retention;
  retention.streams["metrics"] = {.max_age = config::kMinute};
  const ManualTimeSource time{SystemTime(std::chrono::milliseconds(now_ms))};
  auto m = Metrics::New(node::MetricsViewOf(*st_), retention, nullptr, {.time = &time});
  // Gathers anew at each call, so the same metrics object shows the state before and after the
  // fault. A failed gather gives -1, which no count can equal.
  auto blocked = [&] {
    Result<std::vector<prom::Family>> f = m->registry().Gather();
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? prom::testing::Series(*f)["nerra_retention_blocked_by_cursor{stream=metrics}"]
                  : -1;
  };
  EXPECT_EQ(blocked(), 3);
  // The walk sheds records 1 to 3 and then fails on record 4, which no cursor waits for: the
  // target reached is 4, and the two cursors below it are blocked.
  const std::string broken = store::RecordKey("metrics", 4);
  faults_.read = [&](std::string_view key) -> Status {
    if (key == broken) return Error::New("disk read error");
    return OkStatus();
  };
  EXPECT_EQ(blocked(), 2);
  // The hook refers to the local `broken`, so it is taken out before that goes out of scope; the
  // store is closed later, in TearDown().
  faults_.read = nullptr;
}

}  // namespace
}  // namespace nerra::metrics
