// The persistence step: streams and delivery by class, last values, the metric replication
// flag, store failures, and the unbound-metric warning.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

// Sends records mostly through IngestAdmin, then compares what the store, the subscribers and the
// counters each saw of them. Stream and raw_->KVScan read back the log and the last values,
// Deliveries holds what was published, and failures are injected through store_. Some records are
// appended through raw_ directly, to put a state in the store past the engine's checks. The
// warning limit is tested twice: UnboundMetricLog alone with times given by hand, then through
// EngineProbe with the fixture's clock now_ms_.
class PersistTest : public EngineTest {};

TEST_F(PersistTest, StreamAndDeliveryFollowTheClass) {
  struct Case {
    std::string topic;
    std::string payload;
    const char* stream;
    bool retained;
  };
  // The commands are addressed to kMachine and not to kNode: a command for this node would run
  // within the call and append its acknowledgement behind it, and back() would then read the wrong
  // record.
  const std::vector<Case> cases = {
      {T("_Metric", kNode, "line1/temp"), R"({"v":21.5})", "metrics", true},
      {T("_Signal", kNode, "line1/temp"), R"({"id":"s1"})", "entities", true},
      {T("_Group", kNode, "g1"), R"({"id":"g1"})", "definitions", true},
      {T("_CmdOperate", kMachine, "line1/valve"), Cmd(), "commands", false},
      {T("_Ack", kNode, "enroll"), R"({"correlation_id":"c","result_code":200})", "commands",
       false},
      {T("_Annotation", kNode, "line1"),
       R"({"annotation_id":"a","annotation_type_id":"t","time_start":1})", "annotations", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    // Without clearing, the deliveries of earlier cases would add up and the count of one below
    // would fail from the second case on.
    ClearDeliveries();
    // The counter is read before the write because it runs on across cases: the command and the
    // acknowledgement both go to "commands", so the second of them moves it from 1 to 2.
    const double counted = MetricValue(*metrics_, "nerra_ingest_records_total", "stream", c.stream);
    auto r = IngestAdmin(*engine_, c.topic, c.payload);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->stream, c.stream);
    EXPECT_EQ(Stream(c.stream).back().topic, c.topic);
    EXPECT_EQ(MetricValue(*metrics_, "nerra_ingest_records_total", "stream", c.stream),
              counted + 1);
    auto d = Deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].topic, c.topic);
    EXPECT_EQ(d[0].payload, c.payload);
    EXPECT_EQ(d[0].retain, c.retained);
  }
  // Only metric, entity and definition records keep a last value.
  auto kv = raw_->KVScan("");
  ASSERT_TRUE(kv.ok());
  // Six records were stored, three of them retained. The metric and the signal share the path
  // line1/temp and still count as two, so a last value is not kept by path alone.
  EXPECT_EQ(kv->size(), 3u);
}

TEST_F(PersistTest, LogsAndAlarmsWithABundle) {
  const std::string path = dir_.str() + "/bundle.json";
  std::ofstream(path) << R"({"bundle_version":"1","source":{},"contracts":{
      "_Log":{"class":"log","schema":{"type":"object"}},
      "_AlarmStateChange":{"class":"alarm","schema":{"type":"object"}}}})";
  auto table = contracts::Load(path, "");
  ASSERT_TRUE(table.ok()) << table.error().message();
  // The running engine takes the new table at once, so the class given in the bundle, log or
  // alarm, picks the stream of the two records that follow.
  engine_->SetContracts(*table);
  ASSERT_EQ(IngestAdmin(*engine_, T("_Log", kNode, "nerra/INFO"), "{}")->stream, "logs");
  ASSERT_EQ(IngestAdmin(*engine_, T("_AlarmStateChange", kNode, "a"), "{}")->stream, "alarms");
  for (const Delivery& d : Deliveries()) EXPECT_FALSE(d.retain);
}

TEST_F(PersistTest, EmptyPayloadRemovesTheLastValueAndStaysLogged) {
  const std::string topic = T("_Signal", kNode, "line1/temp");
  ASSERT_TRUE(IngestAdmin(*engine_, topic, R"({"id":"s1"})").ok());
  // The scan argument is the start of a path: "line1" finds the value kept at line1/temp.
  ASSERT_EQ(raw_->KVScan("line1")->size(), 1u);
  auto r = IngestAdmin(*engine_, topic, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The first record had offset 1; offset 2 shows that the removal is a record of its own in the
  // log.
  EXPECT_EQ(r->offset, 2u);
  EXPECT_TRUE(raw_->KVScan("line1")->empty());
  EXPECT_EQ(Stream("entities").size(), 2u);
  EXPECT_EQ(Deliveries().back().payload, "");
  // The retain flag has to stay set: in MQTT an empty retained message is what clears the value a
  // broker holds for the topic.
  EXPECT_TRUE(Deliveries().back().retain);
}

TEST_F(PersistTest, MetricReplicationFollowsItsSignal) {
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Signal", kNode, "line1/temp"),
                          R"({"id":"s1","replication_policy":"source_local_only"})")
                  .ok());
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Metric", kNode, "line1/temp"), R"({"v":1})").ok());
  // The metric is tied to its signal by node and path, line1/temp in both, and takes the flag from
  // the signal's policy. Delivery on this node is not affected by it.
  EXPECT_TRUE(Stream("metrics").back().source_local_only);
  EXPECT_TRUE(Deliveries().back().retain);

  // A signal with a policy word the store does not know fails the metric's append as a whole.
  store::Record sig;
  sig.topic = T("_Signal", kNode, "line2/temp");
  sig.payload = R"({"id":"s2","replication_policy":"sometimes"})";
  sig.ts = 1;
  sig.kv_path = "line2/temp";
  sig.kv_node = kNode;
  // Appended past the engine, so that the policy word is already in the store when the metric
  // arrives. kv_path and kv_node file it where the metric's append looks for its signal.
  ASSERT_TRUE(raw_->Append("entities", {sig}).ok());
  ClearDeliveries();
  auto r = IngestAdmin(*engine_, T("_Metric", kNode, "line2/temp"), R"({"v":1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid signal replication_policy \"sometimes\"");
  EXPECT_TRUE(Deliveries().empty());
  // The one record is the line1 metric from above; the refused one left nothing in the stream and
  // was not delivered.
  EXPECT_EQ(Stream("metrics").size(), 1u);
}

TEST_F(PersistTest, StoreRefusalsPassThroughUncounted) {
  // The metric's payload alone is 18 bytes, two over this limit.
  raw_->SetMaxRecordBytes(16);
  const std::string topic = T("_Metric", kNode, "line1/temp");
  auto big = IngestAdmin(*engine_, topic, R"({"v":123456789012})");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), store::ErrRecordTooLarge));
  // The store's error reaches the caller as it is: neither a RejectError nor ErrRefused, so a
  // caller can tell a store failure from a refusal by a road.
  EXPECT_EQ(As<RejectError>(big.error()), nullptr);
  EXPECT_FALSE(Is(big.error(), ErrRefused));
  // The store's own counter moves, while the count of road refusals on the next line stays at
  // zero.
  EXPECT_EQ(MetricValue(*metrics_, "nerra_record_rejects_total", "reason", "too_large"), 1);
  EXPECT_EQ(Rejected("too_large"), 0);
  EXPECT_TRUE(Deliveries().empty());

  // Any other store failure comes back unchanged, and nothing follows it.
  raw_->SetMaxRecordBytes(0);
  // The size limit was lifted first: the element's payload has 26 bytes and would otherwise fail
  // with the size error instead of the injected one.
  store_->FailAppends("*");
  const std::string element = R"({"id":"e1","name":"line1"})";
  EXPECT_FALSE(engine_->PathOf("e1").has_value());  // loads the index
  auto failed = IngestAdmin(*engine_, T("_SystemElement", kNode, "line1"), element);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk gone");
  EXPECT_FALSE(Is(failed.error(), ErrRefused));
  // The index was loaded before the failed write, so this asks whether the engine updated it ahead
  // of the append. It must follow a successful append, or it would name an element the store does
  // not hold.
  EXPECT_FALSE(engine_->PathOf("e1").has_value());
  EXPECT_EQ(MetricValue(*metrics_, "nerra_record_rejects_total", "reason", "too_large"), 1);
  store_->FailAppends("");

  // Stored, the element index sees it at once.
  ASSERT_TRUE(IngestAdmin(*engine_, T("_SystemElement", kNode, "line1"), element).ok());
  EXPECT_EQ(engine_->PathOf("e1"), "line1");
}

TEST_F(PersistTest, WithoutMQTTNothingIsPublished) {
  Options opts;
  opts.log_handler = logs_->handler();
  // Built over the same store_, so Stream shows what this engine appended; the null pointer stands
  // where an engine with MQTT gets its publisher.
  auto quiet = Engine::New(store_.get(), cfg_, &mounts_, nullptr, *metrics_, time_, &clock_, opts);
  ASSERT_TRUE(IngestAdmin(*quiet, T("_Metric", kNode, "a"), R"({"v":1})").ok());
  ASSERT_TRUE(IngestAdmin(*quiet, T("_CmdOperate", kMachine, "a"), Cmd()).ok());
  EXPECT_EQ(Stream("metrics").size(), 1u);
  EXPECT_EQ(Stream("commands").size(), 1u);
  EXPECT_TRUE(Deliveries().empty());
}

TEST(UnboundMetricLogTest, OneWarningPerPathEveryFiveMinutes) {
  UnboundMetricLog lim;
  EXPECT_TRUE(lim.ShouldLog("a", 1000));
  // One millisecond short of the window. The next call, at exactly 300,000 ms, logs and starts a
  // new window at 301,000, which is why 301,001 is held back again.
  EXPECT_FALSE(lim.ShouldLog("a", 1000 + 299'999));
  EXPECT_TRUE(lim.ShouldLog("a", 1000 + 300'000));
  EXPECT_FALSE(lim.ShouldLog("a", 1000 + 300'001));
  // Starts at 1 because "a" already holds a place: with kMaxPaths - 1 more names the table is
  // exactly full.
  for (size_t i = 1; i < UnboundMetricLog::kMaxPaths; ++i) {
    EXPECT_TRUE(lim.ShouldLog("p" + std::to_string(i), 1));
  }
  // Full: the paths it does not hold share one limit; the remembered ones keep theirs.
  EXPECT_TRUE(lim.ShouldLog("new", 2));
  EXPECT_FALSE(lim.ShouldLog("new", 3));
  // "newer" has not been logged before, yet it is held back: "new" took the shared limit at 2.
  EXPECT_FALSE(lim.ShouldLog("newer", 4));
  EXPECT_FALSE(lim.ShouldLog("p1", 5));
  // The shared limit opens again at 2 + 300,000, counted from "new"; p1 opens at 1 + 300,000,
  // counted from its own warning.
  EXPECT_TRUE(lim.ShouldLog("newest", 2 + 300'000));
  EXPECT_TRUE(lim.ShouldLog("p1", 1 + 300'000));
}

TEST_F(PersistTest, UnboundMetricIsCountedAndWarnedAboutSparingly) {
  const std::string warning =
      "_Metric accepted on a path with no _Signal — it will not appear as a signal until "
      "something binds it";
  const std::string metric = T("_Metric", kNode, "line1/temp");
  auto p = uns::Parse(metric);
  ASSERT_TRUE(p.ok());
  EngineProbe::CheckMetricBinding(*engine_, *p);
  // Counting and warning are separate: the second check raises the counter to 2 but falls into the
  // window of the first warning.
  EngineProbe::CheckMetricBinding(*engine_, *p);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_metrics_unbound_total"), 2);
  EXPECT_EQ(logs_->With(Level::kWarn, warning).size(), 1u);
  now_ms_ += 300'000;
  EngineProbe::CheckMetricBinding(*engine_, *p);
  EXPECT_EQ(logs_->With(Level::kWarn, warning).size(), 2u);

  // A signal under another node id does not bind it; one under its own does.
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Signal", "01HOTHER", "line1/temp"), R"({"id":"s0"})").ok());
  EngineProbe::CheckMetricBinding(*engine_, *p);
  // The third check came after the clock moved, the fourth after the other node's signal; both
  // still counted the metric as unbound.
  EXPECT_EQ(MetricValue(*metrics_, "nerra_metrics_unbound_total"), 4);
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Signal", kNode, "line1/temp"), R"({"id":"s1"})").ok());
  EngineProbe::CheckMetricBinding(*engine_, *p);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_metrics_unbound_total"), 4);
  // Only `_Metric` is examined.
  const std::string signal = T("_Signal", kNode, "nowhere");
  auto sig = uns::Parse(signal);
  // No signal is stored at this path either, so a check that looked at the path alone would count
  // it.
  EngineProbe::CheckMetricBinding(*engine_, *sig);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_metrics_unbound_total"), 4);
}

}  // namespace
}  // namespace nerra::engine::testing
