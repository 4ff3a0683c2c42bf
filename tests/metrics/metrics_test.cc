/*
 * Drives a node's metrics object through its update methods and checks what comes out, both as
 * gathered series and as the rendered page. Gathered() turns one gather into a map from series key
 * to value, and most checks compare entries of such maps. One table pins the series that must
 * exist before their first use, another pairs each update call with the series it moves. The table
 * tests for updates build a fresh object per row, so no count carries over. The other tests cover
 * clock readings, the draining count taken from the registry and the shared null object.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "base/thread_annotations.h"
#include "clock/clock.h"
#include "metrics/testing.h"
#include "testing/log_capture.h"

namespace nerra::metrics {
namespace {

using prom::testing::SeriesKey;
using testing::FakeStoreView;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs one gather and flattens the families into keys of the form name{label=value}, with labels
// in name order, values unquoted and {} for a series without labels. A failed gather is recorded
// as a test failure and gives an empty map, so the caller carries on without touching a missing
// result.
std::map<std::string, double> Gathered(const Metrics& m) {
  Result<std::vector<prom::Family>> f = m.registry().Gather();
  EXPECT_TRUE(f.ok()) << f.error().message();
  return f.ok() ? prom::testing::Series(*f) : std::map<std::string, double>{};
}

// An absent series gives NaN, which equals nothing, so EXPECT_EQ fails even when the wanted value
// is 0. Indexing the map from Gathered() would add the key with 0 and let such a check pass.
double Value(const Metrics& m, const std::string& key) {
  auto all = Gathered(m);
  auto it = all.find(key);
  return it == all.end() ? std::nan("absent") : it->second;
}

// The brace ends the name, so a longer name that starts with the same letters is not counted.
size_t CountSeries(const std::map<std::string, double>& all, const std::string& name) {
  size_t n = 0;
  for (const auto& [k, v] : all) n += k.starts_with(name + "{");
  return n;
}

TEST(FreshNode, ExposesEveryPrecreatedSeriesAtZeroAndPassesTheParser) {
  auto view = std::make_shared<FakeStoreView>();
  // A root clock reads offset 0 and sync age 0. A child clock without a sample, or no clock, would
  // show an age of +Inf and break the check below that every value is 0.
  clock::Clock clk(true, TimeSource::Real());
  auto m = Metrics::New(view, {}, &clk, {.time = &TimeSource::Real()});
  prom::Exposition e = m->Handler()("");
  ASSERT_EQ(e.status, 200);
  EXPECT_EQ(e.content_type, "text/plain; version=0.0.4; charset=utf-8");

  prom::testing::CheckResult chk = testing::CheckNodeExposition(e.body);
  ASSERT_EQ(chk.exit_code, 0) << chk.output;
  std::map<std::string, double> all = Gathered(*m);
  EXPECT_EQ(chk.series, all);  // the independent parser reads exactly what was gathered

  // The same through the OpenMetrics parser when the scraper asks for that format.
  prom::Exposition om = m->Handler()("application/openmetrics-text;version=1.0.0,text/plain;q=0.5");
  ASSERT_EQ(om.status, 200);
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  chk = testing::CheckNodeExposition(om.body, prom::Format::kOpenMetrics);
  ASSERT_EQ(chk.exit_code, 0) << chk.output;
  EXPECT_EQ(chk.series, all);

  // Number of series per family before any update. Stream offsets and sizes come once per stream,
  // 8 in all, while pressure and blocked leave out definitions and come to 7. A family whose label
  // values are known only at run time, such as the child in drain_pending_commands, has nothing to
  // create in advance.
  const std::map<std::string, size_t> want = {
      {"nerra_ingest_records_total", 8},
      {"nerra_rejected_publishes_total", 10},
      {"nerra_uplink_last_success_timestamp_seconds", 7},
      {"nerra_uplink_push_failures_total", 7},
      {"nerra_uplink_refused_total", 7},
      {"nerra_downlink_last_success_timestamp_seconds", 1},
      {"nerra_downlink_fetch_failures_total", 1},
      {"nerra_downlink_cursor_beyond_head_total", 1},
      {"nerra_downlink_head_absent_total", 1},
      {"nerra_retained_reseed_records", 1},
      {"nerra_auth_rejections_total", 24},
      {"nerra_acl_denials_total", 2},
      {"nerra_session_kicks_total", 1},
      {"nerra_mqtt_publish_dropped_total", 1},
      {"nerra_human_sessions", 1},
      {"nerra_jwks_keys", 1},
      {"nerra_jwks_refresh_failures_total", 1},
      {"nerra_security_changes_total", 3},
      {"nerra_command_undelivered_total", 1},
      {"nerra_command_unroutable_total", 1},
      {"nerra_command_redelivered_total", 1},
      {"nerra_contracts_bundle_contracts", 1},
      {"nerra_retention_pruned_records_total", 7},
      {"nerra_retention_pruned_bytes_total", 7},
      {"nerra_retention_prune_runs_total", 7},
      {"nerra_retention_gap_records_total", 7},
      {"nerra_retention_state_refresh_records_total", 1},
      {"nerra_retention_state_refresh_skipped_total", 1},
      {"nerra_retention_state_refresh_failures_total", 1},
      {"nerra_gap_served_total", 16},
      {"nerra_gap_received_total", 8},
      {"nerra_replication_integrity_failures_total", 1},
      {"nerra_drains_active", 1},
      {"nerra_drains_completed_total", 4},
      {"nerra_definitions_applied_total", 1},
      {"nerra_definitions_rejected_total", 1},
      {"nerra_audit_write_failures_total", 1},
      {"nerra_blob_transfers_total", 6},
      {"nerra_blob_rejects_total", 3},
      {"nerra_record_rejects_total", 1},
      {"nerra_resource_reads_total", 5},
      {"nerra_blobs_swept_total", 1},
      {"nerra_metrics_unbound_total", 1},
      {"nerra_clock_offset_ms", 1},
      {"nerra_clock_sync_age_seconds", 1},
      {"nerra_http_connections", 1},
      {"nerra_stream_next_offset", 8},
      {"nerra_stream_low_water_mark", 8},
      {"nerra_stream_live_bytes", 8},
      {"nerra_retention_pressure", 7},
      {"nerra_retention_blocked_by_cursor", 7},
      // No series on a fresh node: node_cmds, node_prefix_info, contracts_bundle_info,
      // repl_gap_applied, drain_pending_commands, http_request_limited, the cursor gauges and
      // child_hwm.
  };
  // Comparing the sets of names finds a family that is exposed but not in the table, which the
  // loop over the table would pass by. Cutting at the brace folds the series of one family into
  // one name.
  std::set<std::string> names;
  for (const auto& [k, v] : all) names.insert(k.substr(0, k.find('{')));
  std::set<std::string> want_names;
  for (const auto& [n, c] : want) want_names.insert(n);
  EXPECT_EQ(names, want_names);
  for (const auto& [name, count] : want) EXPECT_EQ(CountSeries(all, name), count) << name;
  for (const auto& [k, v] : all) EXPECT_EQ(v, 0) << k;

  // The exposition itself names the pre-created label values.
  for (const char* series :
       {"nerra_auth_rejections_total{door=\"local\",reason=\"username_mismatch\"} 0\n",
        "nerra_gap_served_total{stream=\"definitions\",surface=\"downlink\"} 0\n",
        "nerra_blob_transfers_total{direction=\"receive\",result=\"error\"} 0\n",
        "nerra_rejected_publishes_total{reason=\"registry_contract\"} 0\n",
        "nerra_uplink_last_success_timestamp_seconds{stream=\"annotations\"} 0\n",
        "nerra_resource_reads_total{result=\"not_found\"} 0\n"}) {
    // On the page label values are quoted, unlike in the keys of Gathered(). The newline in the
    // wanted text ends the value, so 0 cannot match the start of 0.5.
    EXPECT_THAT(e.body, ::testing::HasSubstr(series));
  }
}

TEST(Updates, EachOperationMovesItsOwnSeries) {
  struct Case {
    const char* name;
    std::function<void(Metrics&)> op;
    // Labels stand in name order, whatever the order of the arguments: NodeCmd takes contract,
    // verb, result, but the key reads contract, result, verb.
    std::string key;
    // Wanted after one call on a new object. Success times go in as nanoseconds and come out as
    // seconds, so 1'700'000'000'500'000'000 is read back as 1700000000.5 and 2'000'000'000 as 2.
    double want;
    double again = -1;  // after a second call; -1: twice `want`
  } cases[] = {
      {"ingest", [](Metrics& m) { m.IngestRecord("entities"); },
       "nerra_ingest_records_total{stream=entities}", 1},
      {"ingest other stream", [](Metrics& m) { m.IngestRecord("elsewhere"); },
       "nerra_ingest_records_total{stream=elsewhere}", 1},
      {"reject", [](Metrics& m) { m.RejectPublish("draining"); },
       "nerra_rejected_publishes_total{reason=draining}", 1},
      {"reject later reason", [](Metrics& m) { m.RejectPublish("too_large"); },
       "nerra_rejected_publishes_total{reason=too_large}", 1},
      {"uplink pushed", [](Metrics& m) { m.UplinkPushed("logs", 1'700'000'000'500'000'000); },
       "nerra_uplink_last_success_timestamp_seconds{stream=logs}", 1700000000.5, 1700000000.5},
      {"uplink failed", [](Metrics& m) { m.UplinkPushFailed("audit"); },
       "nerra_uplink_push_failures_total{stream=audit}", 1},
      {"uplink refused", [](Metrics& m) { m.UplinkRefused("metrics"); },
       "nerra_uplink_refused_total{stream=metrics}", 1},
      {"downlink fetched", [](Metrics& m) { m.DownlinkFetched(2'000'000'000); },
       "nerra_downlink_last_success_timestamp_seconds{}", 2, 2},
      {"downlink failed", [](Metrics& m) { m.DownlinkFetchFailed(); },
       "nerra_downlink_fetch_failures_total{}", 1},
      {"beyond head", [](Metrics& m) { m.DownlinkCursorBeyondHead(); },
       "nerra_downlink_cursor_beyond_head_total{}", 1},
      {"head absent", [](Metrics& m) { m.DownlinkHeadAbsent(); },
       "nerra_downlink_head_absent_total{}", 1},
      {"reseed", [](Metrics& m) { m.SetReseedCount(42); }, "nerra_retained_reseed_records{}", 42,
       42},
      {"auth", [](Metrics& m) { m.AuthReject("repl", "kind"); },
       "nerra_auth_rejections_total{door=repl,reason=kind}", 1},
      {"auth new reason", [](Metrics& m) { m.AuthReject("mqtt", "bad_token"); },
       "nerra_auth_rejections_total{door=mqtt,reason=bad_token}", 1},
      {"acl", [](Metrics& m) { m.ACLDeny("sub"); }, "nerra_acl_denials_total{action=sub}", 1},
      {"kick", [](Metrics& m) { m.SessionKick(); }, "nerra_session_kicks_total{}", 1},
      {"dropped", [](Metrics& m) { m.PublishDropped(); }, "nerra_mqtt_publish_dropped_total{}", 1},
      {"human sessions", [](Metrics& m) { m.SetHumanSessions(3); }, "nerra_human_sessions{}", 3, 3},
      {"jwks keys", [](Metrics& m) { m.SetJWKSKeys(2); }, "nerra_jwks_keys{}", 2, 2},
      {"jwks failed", [](Metrics& m) { m.JWKSRefreshFailed(); },
       "nerra_jwks_refresh_failures_total{}", 1},
      {"node cmd", [](Metrics& m) { m.NodeCmd("_CmdEdit", "apply", "200"); },
       "nerra_node_cmds_total{contract=_CmdEdit,result=200,verb=apply}", 1},
      {"undelivered", [](Metrics& m) { m.CommandUndelivered(); },
       "nerra_command_undelivered_total{}", 1},
      {"unroutable", [](Metrics& m) { m.CommandUnroutable(); }, "nerra_command_unroutable_total{}",
       1},
      {"redelivered", [](Metrics& m) { m.CommandRedelivered(); },
       "nerra_command_redelivered_total{}", 1},
      {"pruned records", [](Metrics& m) { m.RetentionPruned("alarms", 3, 500); },
       "nerra_retention_pruned_records_total{stream=alarms}", 3},
      {"pruned bytes", [](Metrics& m) { m.RetentionPruned("alarms", 3, 500); },
       "nerra_retention_pruned_bytes_total{stream=alarms}", 500},
      {"prune run", [](Metrics& m) { m.RetentionPruneRun("logs"); },
       "nerra_retention_prune_runs_total{stream=logs}", 1},
      {"gap record", [](Metrics& m) { m.RetentionGapRecorded("commands"); },
       "nerra_retention_gap_records_total{stream=commands}", 1},
      {"refresh applied", [](Metrics& m) { m.StateRefreshApplied(); },
       "nerra_retention_state_refresh_records_total{}", 1},
      {"refresh skipped", [](Metrics& m) { m.StateRefreshSkipped(); },
       "nerra_retention_state_refresh_skipped_total{}", 1},
      {"refresh failed", [](Metrics& m) { m.StateRefreshFailed(); },
       "nerra_retention_state_refresh_failures_total{}", 1},
      {"gap served", [](Metrics& m) { m.GapServed("commands", "downlink"); },
       "nerra_gap_served_total{stream=commands,surface=downlink}", 1},
      {"gap served new surface", [](Metrics& m) { m.GapServed("metrics", "other"); },
       "nerra_gap_served_total{stream=metrics,surface=other}", 1},
      {"gap received", [](Metrics& m) { m.GapReceived("annotations"); },
       "nerra_gap_received_total{stream=annotations}", 1},
      {"gap applied", [](Metrics& m) { m.GapApplied("01CHILD", "metrics"); },
       "nerra_repl_gap_applied_total{child=01CHILD,stream=metrics}", 1},
      {"gap applied integrity", [](Metrics& m) { m.GapApplied("01CHILD", "metrics"); },
       "nerra_replication_integrity_failures_total{}", 1},
      {"drain started", [](Metrics& m) { m.DrainStarted(); }, "nerra_drains_active{}", 1},
      {"drain pending", [](Metrics& m) { m.DrainPending("X", 3); },
       "nerra_drain_pending_commands{child=X}", 3, 3},
      {"definition applied", [](Metrics& m) { m.DefinitionApplied(); },
       "nerra_definitions_applied_total{}", 1},
      {"definition rejected", [](Metrics& m) { m.DefinitionRejected(); },
       "nerra_definitions_rejected_total{}", 1},
      {"audit failure", [](Metrics& m) { m.AuditWriteFailure(); },
       "nerra_audit_write_failures_total{}", 1},
      {"blob transfer", [](Metrics& m) { m.BlobTransfer("pull", "error"); },
       "nerra_blob_transfers_total{direction=pull,result=error}", 1},
      {"blob rejected", [](Metrics& m) { m.BlobRejected("bad_digest"); },
       "nerra_blob_rejects_total{reason=bad_digest}", 1},
      {"record rejected", [](Metrics& m) { m.RecordRejected("too_large"); },
       "nerra_record_rejects_total{reason=too_large}", 1},
      {"limited", [](Metrics& m) { m.HTTPRequestLimited("http", "publish"); },
       "nerra_http_request_limited_total{class=publish,door=http}", 1},
      {"resource read", [](Metrics& m) { m.ResourceRead("pending"); },
       "nerra_resource_reads_total{result=pending}", 1},
      {"swept", [](Metrics& m) { m.BlobSwept(); }, "nerra_blobs_swept_total{}", 1},
      {"unbound", [](Metrics& m) { m.MetricUnbound(); }, "nerra_metrics_unbound_total{}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no store and no clock, nothing but the operation moves a value between the two gathers.
    // The sync age is +Inf both times, and infinity equals itself, so it does not count as a
    // change.
    auto m = Metrics::New(nullptr, {}, nullptr);
    std::map<std::string, double> before = Gathered(*m);
    c.op(*m);
    std::map<std::string, double> after = Gathered(*m);
    EXPECT_EQ(after[c.key], c.want);
    // Nothing else moved except what the operation is documented to move together.
    std::set<std::string> changed;
    for (const auto& [k, v] : after) {
      // The contains() test comes first because indexing `before` would add a missing key as 0. It
      // makes a series born in this call, such as nerra_drain_pending_commands{child=X}, count as
      // changed whatever its value.
      if (!before.contains(k) || before[k] != v) changed.insert(k);
    }
    EXPECT_TRUE(changed.contains(c.key));
    // Two is the largest group: RetentionPruned moves records and bytes together, and GapApplied
    // moves its own counter and the integrity failures. A third series would mean that an update
    // reaches a metric it has no part in.
    EXPECT_LE(changed.size(), 2u) << ::testing::PrintToString(changed);
    // And a second update lands on the same series.
    c.op(*m);
    // Counters add up and gauges are replaced. RetentionPruned with 500 bytes reads 1000 after the
    // second call, while SetReseedCount(42) still reads 42 and so gives its own `again`.
    EXPECT_EQ(Gathered(*m)[c.key], c.again < 0 ? 2 * c.want : c.again);
  }
}

// A security change needs the exact result ok, so OK and conflict add nothing. From _CmdAdmin the
// verbs enroll and revoke give their own kind and drain gives none; from _CmdConfigure both verbs
// tried here give the one kind configure. The command itself is counted in every row, also when it
// failed.
TEST(Updates, NodeCmdCountsSecurityChangesOnlyForSuccessfulAdminAndConfigureCommands) {
  struct Case {
    const char* contract;
    const char* verb;
    const char* result;
    const char* kind;  // nullptr: no security change
  } cases[] = {
      {"_CmdAdmin", "enroll", "ok", "enroll"},
      {"_CmdAdmin", "revoke", "ok", "revoke"},
      {"_CmdAdmin", "enroll", "conflict", nullptr},
      {"_CmdAdmin", "drain", "ok", nullptr},
      {"_CmdAdmin", "enroll", "OK", nullptr},
      {"_CmdConfigure", "entity/upsert", "ok", "configure"},
      {"_CmdConfigure", "element/author", "ok", "configure"},
      {"_CmdConfigure", "entity/upsert", "invalid", nullptr},
      {"_CmdEdit", "apply", "ok", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.contract) + " " + c.verb + " " + c.result);
    auto m = Metrics::New(nullptr, {}, nullptr);
    m->NodeCmd(c.contract, c.verb, c.result);
    auto all = Gathered(*m);
    EXPECT_EQ(all[SeriesKey("nerra_node_cmds_total",
                            {{"contract", c.contract}, {"verb", c.verb}, {"result", c.result}})],
              1);
    for (const char* kind : {"enroll", "revoke", "configure"}) {
      // The null test must come first, as a string_view may not be built from a null pointer. A
      // row with kind enroll wants 1 for enroll and 0 for revoke and configure.
      double want = c.kind != nullptr && std::string_view(c.kind) == kind ? 1 : 0;
      EXPECT_EQ(all[SeriesKey("nerra_security_changes_total", {{"kind", kind}})], want) << kind;
    }
    EXPECT_EQ(CountSeries(all, "nerra_security_changes_total"), 3u);
  }
}

// An info gauge carries its data in the labels and has the value 1, so a new setting makes a new
// series. The old one must go, or the page would claim two prefixes at once.
TEST(Updates, InfoGaugesKeepOnlyTheirLatestSeries) {
  auto m = Metrics::New(nullptr, {}, nullptr);
  m->SetNodePrefix("plant/line1");
  m->SetNodePrefix("");
  auto all = Gathered(*m);
  // Counted before the lookup below, since indexing the map adds the key it asks for. An empty
  // prefix still has its series, with an empty label value.
  EXPECT_EQ(CountSeries(all, "nerra_node_prefix_info"), 1u);
  EXPECT_EQ(all["nerra_node_prefix_info{prefix=}"], 1);

  m->SetBundleInfo("", "", "builtin", 0);
  m->SetBundleInfo("3", "ab12", "bundle", 7);
  all = Gathered(*m);
  EXPECT_EQ(CountSeries(all, "nerra_contracts_bundle_info"), 1u);
  EXPECT_EQ(all["nerra_contracts_bundle_info{digest=ab12,source=bundle,version=3}"], 1);
  EXPECT_EQ(all["nerra_contracts_bundle_contracts{}"], 7);
  prom::testing::CheckResult chk = testing::CheckNodeExposition(m->Handler()("").body);
  EXPECT_EQ(chk.exit_code, 0) << chk.output;
}

// DrainPending sets the count for a child, so X goes from 3 to 2 and not to 5. DrainCompleted does
// three things at once: it drops the child's pending series, lowers the active count and counts
// the outcome.
TEST(Updates, DrainCompletedRetiresTheChildsPendingSeries) {
  auto m = Metrics::New(nullptr, {}, nullptr);
  m->DrainStarted();
  m->DrainStarted();
  m->DrainPending("X", 3);
  m->DrainPending("Y", 1);
  m->DrainPending("X", 2);
  m->DrainCompleted("X", "delivered");
  auto all = Gathered(*m);
  // Uses contains() and not a lookup, because an absent series and one left at 0 would both read
  // as 0.
  EXPECT_FALSE(all.contains("nerra_drain_pending_commands{child=X}"));
  EXPECT_EQ(all["nerra_drain_pending_commands{child=Y}"], 1);
  EXPECT_EQ(all["nerra_drains_active{}"], 1);
  EXPECT_EQ(all["nerra_drains_completed_total{outcome=delivered}"], 1);
  m->DrainCompleted("Y", "forced");
  all = Gathered(*m);
  EXPECT_EQ(CountSeries(all, "nerra_drain_pending_commands"), 0u);
  EXPECT_EQ(all["nerra_drains_active{}"], 0);
}

TEST(DrainsActive, StartsAtTheStoredDrainingEntries) {
  auto view = std::make_shared<FakeStoreView>();
  // 01A and 01B are counted. 01C is active and 01D has no status. 01E does not parse, and 01F says
  // draining but has a number for its ulid, so both are passed over.
  view->registry = {
      {"01A", R"({"ulid":"01A","pubkey":"ab","kind":"node","status":"draining"})"},
      {"01B", R"({"ulid":"01B","pubkey":"cd","kind":"node","status":"draining"})"},
      {"01C", R"({"ulid":"01C","pubkey":"ef","kind":"node","status":"active"})"},
      {"01D", R"({"ulid":"01D","pubkey":"01","kind":"external"})"},
      {"01E", "not json"},
      {"01F", R"({"ulid":7,"status":"draining"})"},
  };
  auto m = Metrics::New(view, {}, nullptr, {.time = &TimeSource::Real()});
  EXPECT_EQ(Value(*m, "nerra_drains_active{}"), 2);

  // A failed scan is logged and what was read still counts.
  view->registry_fails = true;
  test::LogCapture capture;
  Options opts;
  opts.log_handler = capture.handler();
  opts.time = &TimeSource::Real();
  m = Metrics::New(view, {}, nullptr, opts);
  // Value() also checks that the gather succeeds, so a failed registry scan costs a warning and
  // not the scrape.
  EXPECT_EQ(Value(*m, "nerra_drains_active{}"), 2);
  auto recs = capture.Lines();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::kWarn);
  EXPECT_EQ(recs[0].message, "metrics: cannot count draining entries");
  EXPECT_EQ(recs[0].Attr("err"), "registry scan: io error");
}

TEST(ClockGauges, ReadTheClockAtScrapeTime) {
  int64_t now_ns = 1'000'000'000'000;
  // Captures now_ns by reference, so moving that one number moves time for both clocks. The clocks
  // are declared before the metrics object, which reads them at each gather, and so outlive it.
  auto now = [&] { return clock::Time{now_ns, now_ns, true}; };
  clock::Clock root(true, now);
  clock::Clock child(false, now);

  auto m = Metrics::New(nullptr, {}, &root);
  EXPECT_EQ(Value(*m, "nerra_clock_offset_ms{}"), 0);
  EXPECT_EQ(Value(*m, "nerra_clock_sync_age_seconds{}"), 0);

  m = Metrics::New(nullptr, {}, &child);
  EXPECT_EQ(Value(*m, "nerra_clock_offset_ms{}"), 0);
  // The child clock has no sample yet: the offset reads 0, and only the infinite age tells that
  // this 0 is not a measurement.
  EXPECT_EQ(Value(*m, "nerra_clock_sync_age_seconds{}"), kInf);
  EXPECT_THAT(m->Handler()("").body, ::testing::HasSubstr("nerra_clock_sync_age_seconds +Inf\n"));

  // The sample is given in milliseconds: 1'000'000'000'000 ns is 1'000'000 ms, and the 250 added
  // to it becomes the offset. A further 1'500'000'000 ns then makes the age 1.5 s and leaves the
  // offset at 250.
  child.ApplySample(now_ns / 1'000'000 + 250);
  now_ns += 1'500'000'000;
  EXPECT_EQ(Value(*m, "nerra_clock_offset_ms{}"), 250);
  EXPECT_DOUBLE_EQ(Value(*m, "nerra_clock_sync_age_seconds{}"), 1.5);

  m = Metrics::New(nullptr, {}, nullptr);
  EXPECT_EQ(Value(*m, "nerra_clock_offset_ms{}"), 0);
  EXPECT_EQ(Value(*m, "nerra_clock_sync_age_seconds{}"), kInf);
}

// The null object is one shared instance that takes updates like any other. Its counts must stay
// out of the registry of a node in the same process.
TEST(NullMetrics, TakesEveryUpdateAndShowsInNoNodesPage) {
  Metrics& null = NullMetrics();
  EXPECT_EQ(&null, &NullMetrics());
  auto node = Metrics::New(nullptr, {}, nullptr);
  const std::string before = node->Handler()("").body;
  testing::TouchEveryMetric(null);
  // The pages can be compared byte for byte because this node has no store and no clock, so no
  // value on its page changes with time.
  EXPECT_EQ(node->Handler()("").body, before);
}

}  // namespace
}  // namespace nerra::metrics
