/*
 * Runs the pruner against a real store in a temporary directory and checks the low-water marks,
 * records, log lines and metrics it leaves. Tests fill streams with Append and Cursor, build a
 * pruner with Make and drive it through RunOnce or Run. The pruner reaches that store through a
 * FaultyStore, which can fail or watch its calls, and re-publishes through a FakeEngine over the
 * same store, so a refresh shows up as ordinary records. Offsets start at 1, and a low-water mark
 * or cursor names the first record still kept or wanted: a prune up to 40 removes 1..39.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/testing.h"
#include "retention/fakes.h"
#include "retention/retention.h"
#include "store/scripted_faults.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/manual_ticker.h"
#include "testing/temp_dir.h"

namespace nerra::retention {
namespace {

using test::ManualTicker;
using ::testing::ElementsAre;
using testing::FakeEngine;
using testing::FaultyStore;
using ::testing::IsEmpty;

const std::string kNode = "01HNODE0000000000000000000";
const std::string kOther = "01HOTHER000000000000000000";
// Unix milliseconds, like the record time stamps; kDay and kOld share that unit.
constexpr int64_t kNow = 1'750'000'000'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kOld = kNow - 400 * kDay;  // older than every default age
// Nanoseconds, the unit of the config's durations, unlike kDay. Mixing the two would make a
// staleness window wrong by a factor of a million.
constexpr int64_t kHourNs = 3'600'000'000'000;

// Builds <prefix><contract>/<node>/<path>, the shape FakeEngine parses again to recover the
// contract, node and path of a refreshed value.
std::string Topic(std::string_view contract, std::string_view node, std::string_view path) {
  return std::string(uns::Prefix()) + std::string(contract) + "/" + std::string(node) + "/" +
         std::string(path);
}

class PrunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is handed pointers to its clock and fault hooks, so both must outlive it.
    auto s = store::Store::Open(tmp_.str(), {.time = &store_time_, .faults = &store_faults_});
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(s).value();
    engine_ = std::make_unique<FakeEngine>(*store_);
  }

  // A pruner over the store with its own metrics, log capture, clock and ticker.
  std::unique_ptr<Pruner> Make(config::Retention cfg = {}) {
    // The pruner takes ownership of the FaultyStore, and faulty_ is a plain pointer into it. A
    // test that sets failures or watches must therefore keep the returned pruner in a variable;
    // after Make()->RunOnce() the pointer dangles.
    auto fs = std::make_unique<FaultyStore>(*store_);
    faulty_ = fs.get();
    // Each call replaces the metrics, so counters start afresh and Metric reads those of the
    // latest pruner. The fixture owns them, which keeps them readable after a temporary pruner is
    // gone.
    metrics_ = metrics::Metrics::New(nullptr, cfg, nullptr);
    Options o;
    o.log_handler = log_.handler();
    o.ticker = ticker_.Factory();
    return std::make_unique<Pruner>(std::move(fs), *engine_, cfg, *metrics_, kNode, time_, o);
  }

  double Metric(const std::string& key) {
    auto f = metrics_->registry().Gather();
    EXPECT_TRUE(f.ok());
    auto all = prom::testing::Series(*f);
    auto it = all.find(key);
    // An absent series gives -1, so an expectation of 0 also proves that the series is exported.
    return it == all.end() ? -1 : it->second;
  }

  // Appends records of `contract` at paths p<first>.. with time stamps from `ts` on (one
  // millisecond apart); entity and metric records set their last values.
  store::AppendResult Append(std::string_view stream, std::string_view contract, int first, int n,
                             int64_t ts, std::string_view node = {}) {
    std::vector<store::Record> recs;
    for (int i = first; i < first + n; ++i) {
      store::Record r;
      const std::string path = "p" + std::to_string(i);
      r.topic = Topic(contract, node.empty() ? kNode : node, path);
      r.payload = "{\"v\":" + std::to_string(i) + "}";
      // Time stamps follow the position in the batch, not the path number: 100 records from kOld
      // end at kOld + 99, which the gap marker's last_ts relies on.
      r.ts = ts + (i - first);
      // Without these two fields a record sets no last value, and an entity refresh would find
      // nothing to re-publish for it.
      if (stream == "entities" || stream == "metrics") {
        r.kv_path = path;
        r.kv_node = node.empty() ? kNode : std::string(node);
      }
      recs.push_back(std::move(r));
    }
    // One batch takes consecutive offsets. In an empty stream the first record lands at offset 1
    // whatever `first` is, so paths p0..p59 sit at offsets 1..60, each one above its path number.
    auto res = store_->Append(stream, recs);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : store::AppendResult{};
  }

  // A cursor at `pos` whose last advance was at `advanced_ms`.
  void Cursor(const std::string& name, std::string_view stream, uint64_t pos, int64_t advanced_ms) {
    // The store stamps a cursor from its own clock, so the clock is moved to the wanted time for
    // this one call and then put back to kNow. Later appends and cursors are thus stamped in the
    // present again.
    store_time_.SetSystemNow(SystemTime(std::chrono::milliseconds(advanced_ms)));
    ASSERT_TRUE(store_->CursorSetIfAbsent(name, stream, pos).ok());
    store_time_.SetSystemNow(SystemTime(std::chrono::milliseconds(kNow)));
  }

  store::StoredRecord At(std::string_view stream, uint64_t offset) {
    auto r = store_->ReadRecords(stream, offset, 1, nullptr);
    EXPECT_EQ(r.records.size(), 1u);
    // A missing record yields an empty one after the failed expectation, so the caller's
    // comparisons fail too instead of reading past an empty vector.
    return r.records.empty() ? store::StoredRecord{} : r.records[0];
  }

  // Gives one stream a staleness window in nanoseconds and leaves the other streams at their
  // defaults.
  static config::Retention Stale(std::string_view stream, int64_t window_ns) {
    config::Retention cfg;
    cfg.streams[std::string(stream)].ignore_cursors_after = window_ns;
    return cfg;
  }

  // Declaration order matters from here on: members are destroyed in reverse, so the engine goes
  // before the store it refers to, and the store before its fault hooks, its clock and its
  // directory.
  test::TempDir tmp_{"nerra-retention"};
  // The pruner's time and the store's, apart so that a cursor can be stamped in the past.
  ManualTimeSource time_{SystemTime(std::chrono::milliseconds(kNow))};
  ManualTimeSource store_time_{SystemTime(std::chrono::milliseconds(kNow))};
  store::testing::ScriptedFaults store_faults_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<FakeEngine> engine_;
  FaultyStore* faulty_ = nullptr;
  std::unique_ptr<metrics::Metrics> metrics_;
  test::LogCapture log_;
  ManualTicker ticker_;
};

// By age the policy would prune to 101, but the cursor still wants record 40. The prune stops
// there and removes 1..39, which gives the 39 records in the log and the metric.
TEST_F(PrunerTest, ALiveCursorClampsThePrune) {
  Append("metrics", "_Metric", 1, 100, kOld);
  Cursor("c/svc/metrics", "metrics", 40, kNow - kDay);
  const uint64_t bytes_before = store_->StreamBytes("metrics");
  Make()->RunOnce();

  EXPECT_EQ(store_->LWM("metrics"), 40u);
  EXPECT_EQ(store_->NextOffset("metrics"), 101u);  // no gap marker
  auto clamp = log_.With(
      "retention policy cursor-clamped: policy wants to prune further but a live cursor forbids "
      "it");
  ASSERT_EQ(clamp.size(), 1u);
  EXPECT_EQ(clamp[0].level, log::Level::kWarn);
  EXPECT_THAT(clamp[0].Keys(), ElementsAre("node", "comp", "stream", "cursor", "clamp", "lwm"));
  EXPECT_EQ(clamp[0].Attr("node"), kNode);
  EXPECT_EQ(clamp[0].Attr("comp"), "retention");
  EXPECT_EQ(clamp[0].Attr("cursor"), "c/svc/metrics");
  EXPECT_EQ(clamp[0].Attr("clamp"), "40");
  // The warning carries the mark from before the prune (1), whereas the "pruned" line below
  // reports the new one (40).
  EXPECT_EQ(clamp[0].Attr("lwm"), "1");
  auto pruned = log_.With("pruned");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_THAT(pruned[0].Keys(),
              ElementsAre("node", "comp", "stream", "records", "lwm", "overridden_cursors"));
  EXPECT_EQ(pruned[0].Attr("records"), "39");
  EXPECT_EQ(pruned[0].Attr("lwm"), "40");
  EXPECT_EQ(pruned[0].Attr("overridden_cursors"), "0");
  EXPECT_EQ(Metric("nerra_retention_prune_runs_total{stream=metrics}"), 1);
  EXPECT_EQ(Metric("nerra_retention_pruned_records_total{stream=metrics}"), 39);
  EXPECT_EQ(Metric("nerra_retention_pruned_bytes_total{stream=metrics}"),
            static_cast<double>(bytes_before - store_->StreamBytes("metrics")));
  EXPECT_EQ(Metric("nerra_retention_gap_records_total{stream=metrics}"), 0);
}

// The cursor has stood still for 10 days against a window of 24 hours, so it no longer holds the
// prune back. Records 1..100 go, and the marker is appended at 101, exactly the new low-water
// mark, so it is the first thing a returning consumer reads.
TEST_F(PrunerTest, AStaleCursorIsPassedWithAGapMarker) {
  Append("metrics", "_Metric", 1, 100, kOld);
  Cursor("c/svc/metrics", "metrics", 40, kNow - 10 * kDay);
  Make(Stale("metrics", 24 * kHourNs))->RunOnce();

  EXPECT_EQ(store_->LWM("metrics"), 101u);
  EXPECT_EQ(store_->NextOffset("metrics"), 102u);
  const store::StoredRecord gap = At("metrics", 101);
  EXPECT_EQ(gap.topic, Topic("_StreamGap", kNode, "metrics"));
  EXPECT_EQ(gap.payload,
            "{\"stream\":\"metrics\",\"from_offset\":1,\"to_offset\":100,\"first_ts\":" +
                std::to_string(kOld) + ",\"last_ts\":" + std::to_string(kOld + 99) +
                ",\"overridden_cursors\":[\"c/svc/metrics\"]}");
  EXPECT_EQ(gap.ts, kNow);
  EXPECT_EQ(gap.origin_offset, 101u);
  EXPECT_EQ(gap.attribution.written_by, "");
  EXPECT_FALSE(store_->RefreshPending("metrics").has_value());  // refreshes are for entities

  auto override_lines = log_.With(
      "retention staleness override: pruned past a stale cursor; the consumer will see a gap");
  ASSERT_EQ(override_lines.size(), 1u);
  EXPECT_EQ(override_lines[0].level, log::Level::kError);
  EXPECT_THAT(override_lines[0].Keys(),
              ElementsAre("node", "comp", "stream", "cursor", "position", "stale_for", "window"));
  EXPECT_EQ(override_lines[0].Attr("position"), "40");
  EXPECT_EQ(override_lines[0].Attr("stale_for"), "240h0m0s");
  EXPECT_EQ(override_lines[0].Attr("window"), "24h0m0s");
  auto pruned = log_.With("pruned");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].Attr("records"), "100");
  EXPECT_EQ(pruned[0].Attr("lwm"), "101");
  EXPECT_EQ(pruned[0].Attr("overridden_cursors"), "1");
  EXPECT_EQ(Metric("nerra_retention_gap_records_total{stream=metrics}"), 1);
  EXPECT_EQ(Metric("nerra_retention_pruned_records_total{stream=metrics}"), 100);
}

// Only the stale cursors below the new low-water mark are overridden: not one standing exactly
// at it, nor one above where the store stopped the prune at a cursor that appeared meanwhile.
TEST_F(PrunerTest, OnlyCursorsBelowTheNewLowWaterMarkAreOverridden) {
  Append("audit", "_AuditEvent", 1, 50, kOld);
  Append("audit", "_AuditEvent", 51, 50, kNow);
  // The age policy prunes to 51 because records 51..100 are recent. This cursor is stale, but the
  // record it wants next is 51, which stays, so it loses nothing and no gap is reported.
  Cursor("c/at-mark", "audit", 51, kNow - 10 * kDay);
  auto pruner = Make(Stale("audit", kHourNs));
  pruner->RunOnce();
  EXPECT_EQ(store_->LWM("audit"), 51u);
  EXPECT_EQ(store_->NextOffset("audit"), 101u);
  EXPECT_THAT(log_.With("retention staleness override: pruned past a stale cursor; the consumer "
                        "will see a gap"),
              IsEmpty());
  EXPECT_EQ(Metric("nerra_retention_gap_records_total{stream=audit}"), 0);

  Append("logs", "_Log", 1, 100, kOld);
  Cursor("c/stale-low", "logs", 10, kNow - 10 * kDay);
  Cursor("c/stale-high", "logs", 30, kNow - 10 * kDay);
  // The hook adds a cursor at 20 once the store's prune is under way, after the pruner has settled
  // which stale cursors to ignore. The newcomer is not among them, so the store stops at 20
  // instead of 101. The cursor at 10 then loses 10..19, while the one at 30 loses nothing and must
  // be left out of the marker.
  store_faults_.scan = [&](std::string_view op) {
    if (op == "prune") (void)store_->CursorSetIfAbsent("c/late", "logs", 20);
  };
  log_.Clear();
  pruner = Make(Stale("logs", kHourNs));
  pruner->RunOnce();
  store_faults_.scan = nullptr;
  EXPECT_EQ(store_->LWM("logs"), 20u);
  const store::StoredRecord gap = At("logs", 101);
  // The marker has to follow what was really pruned, not what was planned: it ends at 19, whose
  // time stamp is kOld + 18.
  EXPECT_EQ(gap.payload, "{\"stream\":\"logs\",\"from_offset\":1,\"to_offset\":19,\"first_ts\":" +
                             std::to_string(kOld) + ",\"last_ts\":" + std::to_string(kOld + 18) +
                             ",\"overridden_cursors\":[\"c/stale-low\"]}");
  auto lines = log_.With(
      "retention staleness override: pruned past a stale cursor; the consumer will see a gap");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Attr("cursor"), "c/stale-low");
}

// Entities: records 1..60 are old, a stale cursor waits at 30. The prune passes it and the
// retained entity state set by offsets 30..60 is re-published at once, except a value that
// changed meanwhile; values of other classes and values outside the range are left alone.
TEST_F(PrunerTest, PassingAStaleEntityCursorRepublishesTheRetainedState) {
  Append("entities", "_Signal", 0, 60, kOld);                  // p0..p59 at offsets 1..60
  // This recent record stops the age prune at 61. It also moves the last value of p10 from offset
  // 11 to 61, outside the refresh range.
  Append("entities", "_Signal", 10, 1, kNow);                  // p10 again, at 61
  // Both classes share the last-value table, and the metrics at p29..p39 have offsets 30..40,
  // inside the numeric range of the refresh. An offset check alone would pick them up, so the
  // refresh has to look at the class as well.
  Append("metrics", "_Metric", 0, 40, kNow);                   // last values at offsets 1..40
  Cursor("c/old/entities", "entities", 30, kNow - 10 * kDay);  // wants offset 30 (p29)
  const std::string raced = Topic("_Signal", kNode, "p40");
  // Runs inside the engine, between the pruner's snapshot and the append. The snapshot holds p40
  // at offset 41; the newer record makes the conditional append decline, which counts as a skip
  // and not as a failure.
  engine_->before_append = [&](std::string_view topic) {
    if (topic != raced) return;
    Append("entities", "_Signal", 40, 1, kNow);  // a newer value lands first
  };
  Make(Stale("entities", kHourNs))->RunOnce();

  EXPECT_EQ(store_->LWM("entities"), 61u);
  // The marker follows the recent p10 record at 61, so it sits above the new low-water mark.
  EXPECT_EQ(At("entities", 62).topic, Topic("_StreamGap", kNode, "entities"));
  EXPECT_FALSE(store_->RefreshPending("entities").has_value());  // done and cleared

  // p29..p59 were asked for (the metric values in range were not), p10 was not.
  std::vector<std::string> want;  // in the last-value table's order
  for (int i = 29; i < 60; ++i) want.push_back(Topic("_Signal", kNode, "p" + std::to_string(i)));
  std::sort(want.begin(), want.end());
  // The engine notes a call before it decides on it, so the raced topic is in this list although
  // its value was not appended.
  EXPECT_EQ(engine_->calls(), want);
  auto kv = store_->KVScan("p29");
  ASSERT_TRUE(kv.ok());
  ASSERT_EQ(kv->size(), 2u);  // the metric and the signal at p29
  for (const store::KVEntry& e : *kv) {
    if (e.topic != Topic("_Signal", kNode, "p29")) continue;
    // The last value now points at the re-published record, so reading at its offset shows what
    // the refresh wrote.
    const store::StoredRecord r = At("entities", e.offset);
    EXPECT_EQ(r.attribution.written_by, "nerra-retention");
    EXPECT_EQ(r.payload, "{\"v\":29}");
    EXPECT_EQ(r.origin_offset, 30u);  // keeps the value's origin
  }

  auto skipped =
      log_.With("entities state refresh skipped: path retired or superseded since the snapshot");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::kWarn);
  EXPECT_EQ(skipped[0].Attr("topic"), raced);
  EXPECT_EQ(skipped[0].Attr("snapshot_offset"), "41");
  auto summary = log_.With("entities state refresh");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0].Keys(),
              ElementsAre("node", "comp", "paths", "skipped", "failed", "offset_range_from",
                          "offset_range_to", "topics", "topics_truncated"));
  // Of the 31 topics asked for, p29..p59, one was skipped, which leaves 30.
  EXPECT_EQ(summary[0].Attr("paths"), "30");
  EXPECT_EQ(summary[0].Attr("skipped"), "1");
  EXPECT_EQ(summary[0].Attr("failed"), "0");
  EXPECT_EQ(summary[0].Attr("offset_range_from"), "30");
  // The logged end is inclusive, while the store's RefreshRange ends one past the last offset: the
  // same range would be {30, 61} there.
  EXPECT_EQ(summary[0].Attr("offset_range_to"), "60");
  EXPECT_EQ(summary[0].Attr("topics_truncated"), "false");
  std::string topics;
  for (const std::string& t : want) {
    if (t == raced) continue;
    topics += (topics.empty() ? "" : " ") + t;
  }
  EXPECT_EQ(summary[0].Attr("topics"), topics);
  // Read the counters before the second Make below, which installs new metrics.
  EXPECT_EQ(Metric("nerra_retention_state_refresh_records_total{}"), 30);
  EXPECT_EQ(Metric("nerra_retention_state_refresh_skipped_total{}"), 1);

  // The re-published values lie outside the range now: a repeated refresh picks nothing.
  engine_->before_append = nullptr;
  Make(Stale("entities", kHourNs))->RunOnce();
  EXPECT_EQ(engine_->calls().size(), want.size());
}

// One refresh obligation is followed through four cycles of the same pruner: an append fails, the
// scan fails, clearing fails, and at last it completes. What is left to do is found from the last
// values still inside the range, so topics already re-published drop out by themselves.
TEST_F(PrunerTest, AFailedRefreshStaysPendingAndRetriesOnlyWhatIsLeft) {
  Append("entities", "_Signal", 0, 60, kOld);
  Append("entities", "_Signal", 60, 1, kNow);
  Cursor("c/old/entities", "entities", 1, kNow - 10 * kDay);
  const std::string failing = Topic("_Signal", kNode, "p45");
  engine_->FailTopic(failing, true);
  auto pruner = Make(Stale("entities", kHourNs));
  pruner->RunOnce();

  // The cursor at 1 and the new mark 61 span the range: offsets 1..60, the end being exclusive.
  // One failed topic keeps the whole range pending.
  EXPECT_EQ(store_->RefreshPending("entities"), (store::RefreshRange{1, 61}));
  auto errs =
      log_.With("entities state refresh append failed (range stays pending, retried next cycle)");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].level, log::Level::kError);
  EXPECT_EQ(errs[0].Attr("topic"), failing);
  EXPECT_EQ(errs[0].Attr("err"), "store: io error");
  auto summary = log_.With("entities state refresh");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].Attr("paths"), "59");
  EXPECT_EQ(summary[0].Attr("failed"), "1");
  EXPECT_EQ(summary[0].Attr("topics_truncated"), "true");
  const std::string named = summary[0].Attr("topics").value_or("");
  // 59 topics were published, but the line names at most 32, joined by 31 spaces.
  EXPECT_EQ(std::count(named.begin(), named.end(), ' '), 31);  // 32 topics named
  EXPECT_EQ(Metric("nerra_retention_state_refresh_failures_total{}"), 1);

  // The scan fails: nothing is published, the range stays.
  faulty_->failing = {"KVScan"};
  engine_->FailTopic(failing, false);
  log_.Clear();
  pruner->RunOnce();
  EXPECT_EQ(
      log_.With("entities state refresh KV scan failed (range stays pending, retried next cycle)")
          .size(),
      1u);
  // Still the 60 calls of the first cycle: without a scan the engine is not asked at all.
  EXPECT_EQ(engine_->calls().size(), 60u);
  EXPECT_TRUE(store_->RefreshPending("entities").has_value());

  // The clear fails after a complete refresh: it stays pending and the re-run is harmless.
  faulty_->failing = {"ClearRefreshPending"};
  log_.Clear();
  pruner->RunOnce();
  // The other 59 values now have offsets above the range. Only p45 still has its last value at 46,
  // inside it, so one call is added.
  EXPECT_EQ(engine_->calls().size(), 61u);
  EXPECT_EQ(engine_->calls().back(), failing);  // only what was left
  auto clear = log_.With(
      "clearing completed refresh obligation failed (will re-run, refresh is idempotent)");
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(clear[0].Attr("err"), "write: io error");
  EXPECT_TRUE(store_->RefreshPending("entities").has_value());

  faulty_->failing.clear();
  log_.Clear();
  pruner->RunOnce();
  // With p45 re-published no last value lies in the range any more, so this cycle makes no call
  // and just clears the obligation.
  EXPECT_EQ(engine_->calls().size(), 61u);
  EXPECT_FALSE(store_->RefreshPending("entities").has_value());
  EXPECT_THAT(log_.With("entities state refresh"), IsEmpty());  // nothing to say
}

TEST_F(PrunerTest, OnlyEntityContractsAsTheEngineClassesThemAreRepublished) {
  Append("entities", "_Signal", 0, 10, kOld);
  Append("entities", "_Constant", 10, 10, kOld);
  Append("entities", "_Signal", 20, 1, kNow);
  // Both contracts lie in the pruned range, _Signal at 1..10 and _Constant at 11..20. This
  // override makes the engine class _Constant as data, and the pruner has to go by the engine's
  // answer.
  engine_->SetClass("_Constant", uns::ClassData);  // as a bundle might class it
  Cursor("c/old/entities", "entities", 1, kNow - 10 * kDay);
  Make(Stale("entities", kHourNs))->RunOnce();
  // The fake notes a topic before it checks the contract, so ten calls mean that the pruner itself
  // left the _Constant topics out; they were not merely refused.
  EXPECT_EQ(engine_->calls().size(), 10u);
  for (const std::string& t : engine_->calls()) EXPECT_THAT(t, ::testing::HasSubstr("/_Signal/"));
}

TEST_F(PrunerTest, PoliciesByAgeSizeAndKeepForever) {
  // commands: keep_forever, no size limit: never pruned, its cursors get no first sighting.
  Append("commands", "_CmdX", 1, 10, kOld);
  // audit: recent records over a size limit: the oldest go until the rest fits.
  Append("audit", "_AuditEvent", 1, 10, kNow);
  std::vector<uint64_t> sizes;
  ASSERT_TRUE(store_
                  ->ScanRecords("audit", 1, 11,
                                [&](uint64_t, int64_t, uint64_t size) {
                                  sizes.push_back(size);
                                  return true;
                                })
                  .ok());
  const uint64_t audit_bytes = store_->StreamBytes("audit");
  // The limit lies half a record below the size left after shedding two records, so the third must
  // go as well. Shedding it brings the stream under the limit, and the mark ends at 4.
  const uint64_t audit_limit = audit_bytes - sizes[0] - sizes[1] - sizes[2] / 2;
  // alarms: keep_forever with a size limit: the limit still applies.
  Append("alarms", "_AlarmStateChange", 1, 10, kOld);
  // annotations: recent records, default age: nothing to do.
  Append("annotations", "_Annotation", 1, 10, kNow - kDay);

  config::Retention cfg;
  cfg.streams["commands"].keep_forever = true;
  cfg.streams["audit"].max_bytes = audit_limit;
  cfg.streams["alarms"].keep_forever = true;
  // No record fits into one byte, so all ten go and the mark reaches 11, in spite of keep_forever.
  cfg.streams["alarms"].max_bytes = 1;
  auto pruner = Make(cfg);
  // Cursors without a time stamp, which the pruner marks as first seen now. The one on commands
  // must stay unmarked, because a stream kept forever with no size limit is not asked for its
  // cursors; the one on metrics is marked although that stream is empty.
  faulty_->unstamped = {{"c/ghost", "commands", 1}, {"c/ghost", "metrics", 1}};
  std::vector<std::string> policy_streams;
  faulty_->on_call = [&](std::string_view op, std::string_view stream) {
    if (op == "ProtectedCursors") policy_streams.emplace_back(stream);
  };
  pruner->RunOnce();

  EXPECT_EQ(store_->LWM("commands"), 1u);
  EXPECT_EQ(store_->LWM("audit"), 4u);  // three records shed: the rest fits
  EXPECT_EQ(store_->StreamBytes("audit"), audit_bytes - sizes[0] - sizes[1] - sizes[2]);
  EXPECT_EQ(store_->LWM("alarms"), 11u);
  EXPECT_EQ(store_->LWM("annotations"), 1u);
  EXPECT_THAT(policy_streams, ElementsAre("metrics", "entities", "audit", "alarms", "annotations",
                                          "logs"));  // not commands
  ASSERT_EQ(faulty_->marked_seen.size(), 1u);
  EXPECT_EQ(faulty_->marked_seen[0].first, "c/ghost@metrics");
  EXPECT_EQ(faulty_->marked_seen[0].second, kNow);
}

// Offsets 1..5 hold g1, g1, g2, g1 and an empty g2 payload, the tombstone. Compaction drops 1, 2
// and 3 as superseded and 5 as a tombstone, leaving g1's latest at 4. The time stamps are past
// every default age, so an age prune would have taken that one too.
TEST_F(PrunerTest, DefinitionsAreCompactedNeverPruned) {
  const std::string g1 = Topic("_Group", kNode, "g1");
  const std::string g2 = Topic("_Group", kNode, "g2");
  std::vector<store::Record> recs;
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {g1, "{\"a\":1}"}, {g1, "{\"a\":2}"}, {g2, "{}"}, {g1, "{\"a\":3}"}, {g2, ""}}) {
    store::Record r;
    r.topic = topic;
    r.payload = payload;
    r.ts = kOld;
    recs.push_back(r);
  }
  ASSERT_TRUE(store_->Append("definitions", recs).ok());
  const uint64_t before = store_->StreamBytes("definitions");
  Make()->RunOnce();
  // Compaction removes records from the middle of the stream and leaves the low-water mark where
  // it was, even though offsets 1..3 are gone.
  EXPECT_EQ(store_->LWM("definitions"), 1u);
  auto left = store_->ReadRecords("definitions", 1, 100, nullptr);
  ASSERT_EQ(left.records.size(), 1u);
  EXPECT_EQ(left.records[0].offset, 4u);
  auto lines = log_.With("definitions compacted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].Keys(),
              ElementsAre("node", "comp", "stream", "superseded", "tombstones", "bytes"));
  EXPECT_EQ(lines[0].Attr("stream"), "definitions");
  EXPECT_EQ(lines[0].Attr("superseded"), "3");
  EXPECT_EQ(lines[0].Attr("tombstones"), "1");
  EXPECT_EQ(lines[0].Attr("bytes"), std::to_string(before - store_->StreamBytes("definitions")));
  log_.Clear();
  Make()->RunOnce();
  EXPECT_THAT(log_.With("definitions compacted"), IsEmpty());  // nothing more to remove
}

TEST_F(PrunerTest, ForeignNodePrivateStateIsEvicted) {
  // The three records differ in one respect at a time: a private contract by another node, the
  // same contract by this node, and a shared contract by another node. The first alone may be
  // evicted, from the last values and from the stream.
  Append("entities", "_EditOperation", 1, 1, kNow, kOther);
  Append("entities", "_EditOperation", 2, 1, kNow);
  Append("entities", "_Signal", 3, 1, kNow, kOther);
  auto pruner = Make();
  pruner->RunOnce();
  auto kv = store_->KVScan("");
  ASSERT_TRUE(kv.ok());
  std::vector<std::string> topics;
  for (const auto& e : *kv) topics.push_back(e.topic);
  EXPECT_THAT(topics,
              ElementsAre(Topic("_EditOperation", kNode, "p2"), Topic("_Signal", kOther, "p3")));
  auto recs = store_->ReadRecords("entities", 1, 10, nullptr);
  ASSERT_EQ(recs.records.size(), 2u);
  EXPECT_EQ(recs.records[0].offset, 2u);
  auto lines = log_.With("evicted node-private state authored by other nodes");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Attr("kv_entries"), "1");
  EXPECT_EQ(lines[0].Attr("records"), "1");
  EXPECT_NE(lines[0].Attr("bytes"), "0");

  // An unfinished sweep resumes where it stopped; a failed one starts over.
  faulty_->evict_answer = store::EvictStats{0, 0, 77, false};
  pruner->RunOnce();
  faulty_->evict_answer.reset();
  faulty_->failing = {"EvictRecords"};
  log_.Clear();
  pruner->RunOnce();
  faulty_->failing.clear();
  pruner->RunOnce();
  // The four cycles in order: a complete sweep from 0, another from 0 that is answered as
  // unfinished at 77, a resumed one from 77 that fails, and a restart from 0. The failing call is
  // listed because the fake notes `from` before it fails.
  EXPECT_THAT(faulty_->evict_from, ElementsAre(0u, 0u, 77u, 0u));
  auto errs =
      log_.With("evicting foreign node-private records failed — the sweep restarts next cycle");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Attr("stream"), "entities");
}

// A failing step is logged and the cycle goes on with the next one.
TEST_F(PrunerTest, AFailingStepIsLoggedAndTheCycleGoesOn) {
  struct Case {
    std::string op;
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  // The order matters, since the cases share one store. The first two leave the old records in
  // place, which the "Prune" case needs to have something to prune; from "Compact" on they are
  // really removed. Ten old records put up_to at 11.
  const std::vector<Case> cases = {
      {"PolicyPruneTarget",
       "retention policy scan failed",
       {{"stream", "metrics"}, {"err", "iterator: io error"}}},
      {"Prune",
       "prune failed",
       {{"stream", "metrics"}, {"up_to", "11"}, {"err", "concurrent prune on stream \"metrics\""}}},
      {"Compact",
       "compacting the definitions stream failed — it keeps growing until this clears",
       {{"stream", "definitions"},
        {"err", "concurrent write on stream \"definitions\" during compaction"}}},
      {"EvictKV",
       "evicting foreign node-private KV entries failed — they stay in every /kv listing until "
       "this clears",
       {{"err", "store: kv eviction: io error"}}},
  };
  Append("metrics", "_Metric", 1, 10, kOld);
  Append("logs", "_Log", 1, 10, kOld);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    log_.Clear();
    auto pruner = Make();
    faulty_->failing = {c.op};
    std::vector<std::string> ops;
    // The watch runs before the failure check, so the failing operation is listed too.
    faulty_->on_call = [&](std::string_view op, std::string_view stream) {
      ops.push_back(std::string(op) + ":" + std::string(stream));
    };
    pruner->RunOnce();
    auto lines = log_.With(c.message);  // the first of them, for a per-stream step
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, log::Level::kError);
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(lines[0].Attr(k), v) << k;
    // Every later step still ran.
    EXPECT_THAT(ops, ::testing::IsSupersetOf({"PolicyPruneTarget:logs", "Compact:definitions",
                                              "EvictKV:", "EvictRecords:entities"}));
  }
}

TEST_F(PrunerTest, RunIsOffAtIntervalZeroAndTicksEveryIntervalOtherwise) {
  // A pending refresh from an earlier prune.
  Append("entities", "_Signal", 0, 2, kNow);
  // Prunes through the store directly, with an outcome that asks for a refresh of offsets 1 and 2.
  // No pruner is involved, so the obligation stays pending, as if a process had ended between the
  // prune and the refresh.
  ASSERT_TRUE(store_
                  ->Prune("entities", 2, {},
                          [](const store::PruneSpan&) {
                            store::PruneOutcome o;
                            o.refresh = store::RefreshRange{1, 3};
                            return o;
                          })
                  .ok());
  Append("metrics", "_Metric", 1, 10, kOld);
  StopSignal stop;

  config::Retention off;
  // An explicit zero switches the pruner off, unlike an absent interval. Run returns without
  // creating a ticker, and neither the pending refresh nor the old metrics are touched.
  off.interval = 0;
  Make(off)->Run(stop);
  EXPECT_THAT(ticker_.intervals, IsEmpty());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "retention pruner disabled (interval 0)");
  EXPECT_EQ(lines[0].level, log::Level::kInfo);
  EXPECT_THAT(lines[0].Keys(), ElementsAre("node", "comp"));
  EXPECT_TRUE(store_->RefreshPending("entities").has_value());
  EXPECT_EQ(store_->LWM("metrics"), 1u);

  // Absent: every 5 minutes; the pending refresh runs at start, the first cycle one tick later.
  ticker_.ticks = 2;
  std::vector<uint64_t> lwm_at_wait;
  // Two ticks mean three waits, the last of which ends the run. The metrics mark reads 1 at the
  // first wait, as no cycle has run yet, then 11 after each of the two cycles.
  ticker_.on_wait = [&](int) {
    EXPECT_FALSE(store_->RefreshPending("entities").has_value());
    lwm_at_wait.push_back(store_->LWM("metrics"));
  };
  auto pruner = Make();
  int cycles = 0;
  // Compact is called once per cycle, which makes it a cycle counter.
  faulty_->on_call = [&](std::string_view op, std::string_view) { cycles += op == "Compact"; };
  pruner->Run(stop);
  EXPECT_THAT(ticker_.intervals, ElementsAre(std::chrono::minutes(5)));
  EXPECT_THAT(lwm_at_wait, ElementsAre(1u, 11u, 11u));
  EXPECT_EQ(cycles, 2);

  config::Retention every;
  every.interval = 90 * 1'000'000'000LL;
  ticker_.intervals.clear();
  // With no ticks no cycle runs; this part checks just how the interval, 90 seconds in
  // nanoseconds, reaches the ticker.
  ticker_.ticks = 0;
  Make(every)->Run(stop);
  EXPECT_THAT(ticker_.intervals, ElementsAre(std::chrono::seconds(90)));
}

// The stop ends a cycle between its steps: the streams after it, compaction and eviction wait
// for the next run, and a refresh cut short stays pending.
TEST_F(PrunerTest, TheStopEndsACycleInProgress) {
  Append("metrics", "_Metric", 1, 10, kOld);
  Append("logs", "_Log", 1, 10, kOld);
  StopSignal stop;
  auto pruner = Make();
  std::vector<std::string> ops;
  faulty_->on_call = [&](std::string_view op, std::string_view stream) {
    ops.push_back(std::string(op) + ":" + std::string(stream));
    // Metrics come before entities in a cycle and logs after them, so stopping here leaves metrics
    // pruned and logs untouched. Three ticks are on offer, yet the single policy scan of metrics
    // shows that no further cycle begins.
    if (op == "PolicyPruneTarget" && stream == "entities") stop.Stop();
  };
  ticker_.ticks = 3;
  pruner->Run(stop);
  EXPECT_EQ(store_->LWM("metrics"), 11u);
  EXPECT_EQ(store_->LWM("logs"), 1u);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "PolicyPruneTarget:metrics"), 1);
  EXPECT_THAT(ops, ::testing::Not(::testing::Contains("Compact:definitions")));
  EXPECT_THAT(ops, ::testing::Not(::testing::Contains("EvictKV:")));

  Append("entities", "_Signal", 0, 20, kOld);
  Append("entities", "_Signal", 20, 1, kNow);
  Cursor("c/old/entities", "entities", 1, kNow - 10 * kDay);
  StopSignal stop2;
  pruner = Make(Stale("entities", kHourNs));
  int published = 0;
  engine_->before_append = [&](std::string_view) {
    // The stop is raised inside the fifth append, which still completes. The pruner notices it
    // before the sixth topic, leaving 15 of the 20 values in the range.
    if (++published == 5) stop2.Stop();
  };
  pruner->RunOnce(&stop2);
  EXPECT_EQ(engine_->calls().size(), 5u);
  EXPECT_TRUE(store_->RefreshPending("entities").has_value());
  engine_->before_append = nullptr;
  pruner->RunOnce();
  // The five values already re-published have left the range, so the second run asks for the other
  // 15 and the total is 20, not 25.
  EXPECT_EQ(engine_->calls().size(), 20u);  // the rest, after the restart
  EXPECT_FALSE(store_->RefreshPending("entities").has_value());
}

// A policy walk that reached its record cap: the cycle prunes what the walk reached and says so;
// the next cycle goes on from there.
TEST_F(PrunerTest, AWalkCutShortByTheScanCapPrunesWhatItReached) {
  Append("audit", "_AuditEvent", 1, 100, kOld);
  auto pruner = Make();
  // The fake gives this answer for audit in place of a real walk, so the cap can be tested with
  // 100 records instead of more than 100000.
  faulty_->policy_answer = store::PolicyTarget{.target = 61, .capped = true};
  pruner->RunOnce();
  EXPECT_EQ(store_->LWM("audit"), 61u);
  auto capped = log_.With(
      "retention policy scan hit the per-cycle record cap: pruning this cycle's floor now, "
      "continuing next cycle");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].level, log::Level::kInfo);
  EXPECT_THAT(capped[0].Keys(), ElementsAre("node", "comp", "stream", "scan_cap", "lwm", "target"));
  EXPECT_EQ(capped[0].Attr("scan_cap"), "100000");
  EXPECT_EQ(capped[0].Attr("lwm"), "1");
  EXPECT_EQ(capped[0].Attr("target"), "61");
  // With the real policy back, the second cycle starts from the mark at 61 and prunes the
  // remaining old records 61..100.
  faulty_->policy_answer.reset();
  pruner->RunOnce();
  EXPECT_EQ(store_->LWM("audit"), 101u);
}

}  // namespace
}  // namespace nerra::retention
