// The roads of records with no publisher here: retention's refreshes, what the parent hands down
// and children's replicated batches.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

inline constexpr const char* kChild = "01HCH11D000000000000000000";

class TrustedRoadsTest : public EngineTest {
 protected:
  // A child's record at `child_offset` (a skip range from `skip_from` when it is not 0).
  static store::ReplRecord Rec(uint64_t child_offset, std::string topic = "",
                               std::string payload = R"({"v":1})", uint64_t skip_from = 0) {
    store::ReplRecord r;
    r.child_offset = child_offset;
    r.skip_from = skip_from;
    if (skip_from == 0) {
      r.topic = topic.empty()
                    ? T("_AlarmStateChange", kChild, "plant/a" + std::to_string(child_offset))
                    : std::move(topic);
      r.payload = std::move(payload);
    }
    r.ts = 1000 + static_cast<int64_t>(child_offset);
    r.attribution.written_by = kChild;
    r.attribution.actor.id = "op";
    return r;
  }
  // Lands records 1..n so that the child's mark on `stream` is n.
  void MarkAt(std::string_view stream, uint64_t n) {
    std::vector<store::ReplRecord> batch;
    for (uint64_t o = 1; o <= n; ++o) batch.push_back(Rec(o, T("_Log", kChild, "x"), "l"));
    auto r = engine_->IngestReplicated(kChild, stream, batch);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->hwm, n);
    ClearDeliveries();
    logs_->Clear();
  }
  std::vector<test::LogCapture::Line> Jumps() {
    return logs_->With(Level::kError,
                       "replication offset jump: this node never received the child offsets "
                       "between have and got, most likely pruned at the child before replication");
  }
  double GapApplied() {
    return MetricValue(*metrics_, "nerra_repl_gap_applied_total", "child", kChild);
  }
};

// ---- Refresh ------------------------------------------------------------------------------------

TEST_F(TrustedRoadsTest, RefreshFailuresArePlainUncountedErrors) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"other/v1/_Metric/n/a", R"({"v":1})"}, "refresh publish must be nerra/#"},
      {{"nerra/v1/_Metric/n", R"({"v":1})"},
       "uns grammar: need >=5 segments, got 4 in \"nerra/v1/_Metric/n\""},
      {{T("_Group", kNode, "g"), R"({"id":"g"})"},
       "refresh publish requires a KV-projecting contract, got _Group"},
      {{T("_AlarmStateChange", kNode, "g"), "{}"},
       "refresh publish requires a KV-projecting contract, got _AlarmStateChange"},
      {{T("_Signal", kNode, "a"), ""},
       "refresh publish must not be empty (a refresh cannot tombstone)"},
      {{T("_Signal", kNode, "a"), R"({"name":"x"})"},
       "_Signal: field \"id\" must be a non-empty string"},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(in.first);
    auto r = IngestRefresh(*engine_, in.first, in.second, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(As<RejectError>(r.error()), nullptr);
  }
  for (const char* reason : {"grammar", "validation"}) EXPECT_EQ(Rejected(reason), 0) << reason;
  EXPECT_EQ(raw_->NextOffset("entities"), 1u);
}

TEST_F(TrustedRoadsTest, RefreshAppendsOnlyWhileTheValueStands) {
  const std::string topic = T("_Signal", kNode, "plant/t");
  const std::string value = R"({"id":"s1","name":"t"})";
  auto first = IngestAdmin(*engine_, topic, value);
  ASSERT_TRUE(first.ok());
  const uint64_t v1 = first->offset;
  ClearDeliveries();
  now_ms_ += 5000;

  auto r = IngestRefresh(*engine_, topic, value, v1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->stream, "entities");
  EXPECT_EQ((*r)->offset, v1 + 1);
  auto rec = Stream("entities").back();
  EXPECT_EQ(rec.attribution.written_by, "nerra-retention");
  EXPECT_EQ(rec.attribution.actor.id, "");
  EXPECT_EQ(rec.attribution.actor.KindName(), "");
  EXPECT_EQ(rec.origin_offset, v1);  // the value it repeats
  EXPECT_EQ(rec.ts, now_ms_.load());
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].retain);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_ingest_records_total", "stream", "entities"), 2);

  // The value moved on (the refresh itself moved it): nothing is stored, no error.
  auto stale = IngestRefresh(*engine_, topic, value, v1);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->has_value());
  // Removed: the same.
  ASSERT_TRUE(IngestAdmin(*engine_, topic, "").ok());
  auto removed = IngestRefresh(*engine_, topic, value, v1 + 1);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->has_value());
  EXPECT_EQ(raw_->NextOffset("entities"), v1 + 3);

  // A metric refresh lands on metrics; a store failure is returned.
  auto m = IngestAdmin(*engine_, T("_Metric", kNode, "m"), R"({"v":2})");
  ASSERT_TRUE(m.ok());
  store_->FailAppends("metrics");
  EXPECT_FALSE(IngestRefresh(*engine_, T("_Metric", kNode, "m"), R"({"v":2})", m->offset).ok());
  store_->FailAppends("");
  auto metric = IngestRefresh(*engine_, T("_Metric", kNode, "m"), R"({"v":2})", m->offset);
  ASSERT_TRUE(metric.ok());
  ASSERT_TRUE(metric->has_value());
  EXPECT_EQ((*metric)->stream, "metrics");
}

// ---- Handed down --------------------------------------------------------------------------------

TEST_F(TrustedRoadsTest, HandedDownRefusals) {
  mounts_.Drain("plant/child");
  const std::vector<RefusalCase> commands = {
      {"malformed", "nerra/v1/_CmdOperate", Cmd(), "grammar",
       "uns grammar: need >=5 segments, got 3 in \"nerra/v1/_CmdOperate\"", true, false},
      {"no class", T("_Whatever", kNode, "a"), Cmd(), "grammar",
       "downlink: _Whatever is not a contract this node stores", true, false},
      {"time sync", std::string("nerra/v1/_TimeSync/") + kNode, R"({"now_ms":1})", "grammar",
       "downlink: _TimeSync is not a contract this node stores", true, false},
      {"stream gap", T("_StreamGap", kNode, "metrics"), "{}", "grammar",
       "downlink: _StreamGap is not a contract this node stores", true, false},
      {"under a draining mount", T("_CmdOperate", kMachine, "plant/child/x"), Cmd(), "draining",
       "downlink: plant/child/x is draining, no new commands admitted", true, false},
  };
  Check(commands,
        [&](const RefusalCase& c) { return IngestDownlink(*engine_, c.topic, c.payload, 5); });
  const std::vector<RefusalCase> definitions = {
      {"malformed", "nerra/v1/_Group/x", "{}", "grammar",
       "uns grammar: need >=5 segments, got 4 in \"nerra/v1/_Group/x\"", true, false},
      {"data is not a definition", T("_Metric", kNode, "a"), R"({"v":1})", "grammar",
       "downlink definitions: _Metric is 1, not a definition", true, false},
      {"a command is not a definition", T("_CmdOperate", kNode, "a"), Cmd(), "grammar",
       "downlink definitions: _CmdOperate is 4, not a definition", true, false},
      {"payload rule", T("_Group", "01HPARENT", "g"), R"({"grants":[]})", "validation",
       "_Group: field \"id\" must be a non-empty string", true, false},
  };
  Check(definitions, [&](const RefusalCase& c) {
    return IngestDownlinkDefinition(*engine_, c.topic, c.payload, 5);
  });
}

TEST_F(TrustedRoadsTest, HandedDownRecordsKeepTheParentsStampAndRun) {
  const Attribution parent{"01HPARENT", {"alice", "Alice", ActorKind::kHuman, {}}};
  // A command for a machine here: stored with the parent's time stamp and attribution, and no
  // payload rule applies.
  const std::string op = T("_CmdOperate", kMachine, "plant/valve");
  auto r = IngestDownlinkAttributed(*engine_, op, "not json", 42, parent);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stream, "commands");
  auto rec = Stream("commands").back();
  EXPECT_EQ(rec.ts, 42);
  EXPECT_EQ(rec.attribution.written_by, "01HPARENT");
  EXPECT_EQ(rec.attribution.actor.label, "Alice");
  EXPECT_EQ(rec.payload, "not json");
  EXPECT_TRUE(exec_.Calls().empty());

  // A command for this node runs, the node acting (no groups attested), and is acknowledged;
  // the result carries no outcome.
  auto mine = IngestDownlinkAttributed(*engine_, T("_CmdConfigure", kNode, "signal/upsert"), Cmd(),
                                       43, parent);
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_FALSE(mine->command.has_value());
  ASSERT_EQ(exec_.Calls().size(), 1u);
  EXPECT_EQ(exec_.Calls()[0].acting, nullptr);
  auto ack = Stream("commands").back();
  EXPECT_EQ(ack.topic, T("_Ack", kNode, "signal/upsert"));
  EXPECT_EQ(ack.attribution.written_by, kNode);
  EXPECT_EQ(ack.attribution.actor.label, "Alice");
  EXPECT_EQ(ack.ts, now_ms_.load());  // the acknowledgement is this node's own record

  // A person attested with groups acts with the grants they resolve to here.
  ASSERT_TRUE(
      IngestAdmin(*engine_, T("_Group", kNode, "ops"), R"({"id":"ops","grants":["read:#"]})").ok());
  std::vector<uns::Entry> acting;
  exec_.during = [&](const uns::CommandContext& ctx) { acting.push_back(*ctx.entry); };
  ASSERT_TRUE(
      IngestDownlinkAttributed(*engine_, T("_CmdEdit", kNode, "apply"), Cmd(), 44,
                               Attribution{"01HPARENT", {"bob", "", ActorKind::kHuman, {"ops"}}})
          .ok());
  ASSERT_EQ(acting.size(), 1u);
  EXPECT_EQ(acting[0].ulid, "bob");
  EXPECT_EQ(acting[0].grants, std::vector<std::string>{"read:#"});

  // A definition: retained, with the parent's stamp; the element index sees handed-down records.
  ClearDeliveries();
  const std::string def = T("_Group", "01HPARENT", "eng");
  auto d = IngestDownlinkDefinitionAttributed(*engine_, def, R"({"id":"eng"})", 45, parent);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(Stream("definitions").back().ts, 45);
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_TRUE(Deliveries()[0].retain);
  ASSERT_TRUE(IngestDownlink(*engine_, T("_SystemElement", "01HPARENT", "site/area"),
                             R"({"id":"AREA"})", 46)
                  .ok());
  EXPECT_EQ(engine_->Elements().PathOf("AREA"), "site/area");

  // A store failure is an ordinary error, so the downlink offers the record again.
  store_->FailAppends("*");
  auto failed = IngestDownlink(*engine_, op, Cmd(), 47);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(As<RejectError>(failed.error()), nullptr);
}

TEST_F(TrustedRoadsTest, HandedDownRecordsMoveTheDownlinkCursorInTheirOwnWrite) {
  const Attribution parent{"01HPARENT", {"alice", "Alice", ActorKind::kHuman, {}}};
  const store::CursorMove cmd_at8{"down:pk", "commands-parent", 8};
  const std::string mine = T("_CmdConfigure", kNode, "signal/upsert");
  auto r = IngestDownlinkAttributed(*engine_, mine, Cmd(), 42, parent, &cmd_at8);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->persisted);
  EXPECT_EQ(raw_->CursorGet("down:pk", "commands-parent").value(), 8u);
  ASSERT_EQ(exec_.Calls().size(), 1u);
  const size_t stored = Stream("commands").size();  // the command and its acknowledgement

  // Offered again (a parent answering below the cursor, a second downlink): taken before, so
  // nothing is stored, run or delivered.
  ClearDeliveries();
  auto again = IngestDownlinkAttributed(*engine_, mine, Cmd(), 42, parent, &cmd_at8);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->persisted);
  EXPECT_EQ(Stream("commands").size(), stored);
  EXPECT_EQ(exec_.Calls().size(), 1u);
  EXPECT_TRUE(Deliveries().empty());

  // A definition likewise, on its own cursor.
  const store::CursorMove def_at3{"down-def:pk", "definitions-parent", 3};
  const std::string def = T("_Group", "01HPARENT", "eng");
  ASSERT_TRUE(
      IngestDownlinkDefinitionAttributed(*engine_, def, R"({"id":"eng"})", 45, parent, &def_at3)
          ->persisted);
  EXPECT_FALSE(
      IngestDownlinkDefinitionAttributed(*engine_, def, R"({"id":"eng"})", 45, parent, &def_at3)
          ->persisted);
  EXPECT_EQ(Stream("definitions").size(), 1u);
  EXPECT_EQ(raw_->CursorGet("down-def:pk", "definitions-parent").value(), 3u);

  // A failed write moves no cursor; a refusal stores nothing and moves nothing either.
  store_->FailAppends("*");
  const store::CursorMove cmd_at9{"down:pk", "commands-parent", 9};
  EXPECT_FALSE(IngestDownlinkAttributed(*engine_, mine, Cmd(), 46, parent, &cmd_at9).ok());
  store_->FailAppends("");
  EXPECT_EQ(raw_->CursorGet("down:pk", "commands-parent").value(), 8u);
  EXPECT_FALSE(IngestDownlinkAttributed(*engine_, "bad", Cmd(), 46, parent, &cmd_at9).ok());
  EXPECT_EQ(raw_->CursorGet("down:pk", "commands-parent").value(), 8u);
}

TEST_F(TrustedRoadsTest, HandedDownCommandsFollowThisNodesBundle) {
  const std::string path = dir_.str() + "/bundle.json";
  std::ofstream(path) << R"({"bundle_version":"1","source":{},"contracts":{
      "_CmdOperate":{"class":"cmd","schema":{}}}})";
  auto t = contracts::Load(path, "");
  ASSERT_TRUE(t.ok()) << t.error().message();
  engine_->SetContracts(*t);
  Check({{"unknown to this node's bundle", T("_CmdMaintain", kMachine, "v"), Cmd(), "grammar",
          "downlink: _CmdMaintain is not a contract this node stores", true, false}},
        [&](const RefusalCase& c) { return IngestDownlink(*engine_, c.topic, c.payload, 1); });
  EXPECT_TRUE(IngestDownlink(*engine_, T("_CmdOperate", kMachine, "v"), Cmd(), 1).ok());
}

// ---- Replicated ---------------------------------------------------------------------------------

TEST_F(TrustedRoadsTest, ReplicatedBatchesLandAboveTheMark) {
  // A first batch: stored with the child's stamp and attribution, payloads byte for byte, and
  // mirrored (retained for state); an unparseable topic is stored but not mirrored.
  const std::string element = T("_SystemElement", kChild, "site/cell");
  std::vector<store::ReplRecord> batch = {
      Rec(1, T("_AlarmStateChange", kChild, "site/a"), std::string("\x00\xff raw", 6)),
      Rec(2, element, R"({"id":"CELL"})"),
      Rec(3, "not/a/namespace", "x"),
  };
  batch[1].kv_path = "site/cell";
  batch[1].kv_node = kChild;
  auto r = engine_->IngestReplicated(kChild, "alarms", batch);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stored, 3);
  EXPECT_EQ(r->hwm, 3u);
  auto recs = Stream("alarms");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].payload, std::string("\x00\xff raw", 6));
  EXPECT_EQ(recs[0].ts, 1001);
  EXPECT_EQ(recs[0].attribution.written_by, kChild);
  EXPECT_EQ(recs[0].origin_offset, 1u);
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].payload, std::string("\x00\xff raw", 6));
  EXPECT_FALSE(d[0].retain);
  EXPECT_TRUE(d[1].retain);
  EXPECT_EQ(engine_->Elements().PathOf("CELL"), "site/cell");
  EXPECT_EQ(
      logs_
          ->With(Level::kWarn, "replicated record not mirrored to the local bus: unparseable topic")
          .size(),
      1u);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_ingest_records_total", "stream", "alarms"), 3);
  EXPECT_TRUE(exec_.Calls().empty());

  // Everything at or below the mark: nothing written, the mark unchanged.
  ClearDeliveries();
  auto again = engine_->IngestReplicated(kChild, "alarms", batch);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->stored, 0);
  EXPECT_EQ(again->hwm, 3u);
  EXPECT_EQ(raw_->NextOffset("alarms"), 4u);
  EXPECT_TRUE(Deliveries().empty());

  // A store refusal stores nothing of the batch and answers the error.
  auto bad = engine_->IngestReplicated(kChild, "alarms", {Rec(4), Rec(8, "", "", 5)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid metric skip range");
  EXPECT_EQ(raw_->NextOffset("alarms"), 4u);
  EXPECT_EQ(raw_->HWMGet(kChild, "alarms").value(), 3u);
  EXPECT_FALSE(engine_->IngestReplicated(kChild, "nowhere", {Rec(4)}).ok());
}

TEST_F(TrustedRoadsTest, OffsetJumpsAndDroppedTimeSync) {
  MarkAt("alarms", 4);
  // A jump from 4 to 7 is reported once; the same batch on commands is not.
  auto r = engine_->IngestReplicated(kChild, "alarms", {Rec(7), Rec(8)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stored, 2);
  ASSERT_EQ(Jumps().size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(Jumps()[0], "have"), "4");
  EXPECT_EQ(test::LogCapture::Attr(Jumps()[0], "got"), "7");
  EXPECT_EQ(GapApplied(), 1);
  MarkAt("commands", 4);
  ASSERT_TRUE(engine_->IngestReplicated(kChild, "commands", {Rec(7, T("_Ack", kChild, "a"))}).ok());
  EXPECT_TRUE(Jumps().empty());

  // One batch, two jumps.
  ASSERT_TRUE(engine_->IngestReplicated(kChild, "alarms", {Rec(10), Rec(11), Rec(20)}).ok());
  EXPECT_EQ(Jumps().size(), 2u);
  EXPECT_EQ(GapApplied(), 3);
  logs_->Clear();

  // A skip range 5..8 after mark 4, then 9: the mark is 9, one record, no jump.
  MarkAt("metrics", 4);
  auto skip = engine_->IngestReplicated(
      kChild, "metrics", {Rec(8, "", "", 5), Rec(9, T("_Metric", kChild, "m"), R"({"v":1})")});
  ASSERT_TRUE(skip.ok()) << skip.error().message();
  EXPECT_EQ(skip->stored, 1);
  EXPECT_EQ(skip->hwm, 9u);
  EXPECT_TRUE(Jumps().empty());

  // A _TimeSync between 5 and 7 is dropped and counted: 5 and 7 stored, the mark 7, no jump.
  MarkAt("logs", 4);
  const uint64_t head = raw_->NextOffset("logs");
  auto ts = engine_->IngestReplicated(
      kChild, "logs",
      {Rec(5, T("_Log", kChild, "a"), "five"),
       Rec(6, std::string("nerra/v1/_TimeSync/") + kChild, R"({"now_ms":1})"),
       Rec(7, T("_Log", kChild, "b"), "seven")});
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  EXPECT_EQ(ts->stored, 2);
  EXPECT_EQ(ts->hwm, 7u);
  EXPECT_EQ(raw_->NextOffset("logs"), head + 2);
  EXPECT_TRUE(Jumps().empty());
  EXPECT_EQ(Rejected("time_sync"), 1);
  EXPECT_EQ(
      logs_
          ->With(
              Level::kWarn,
              "rejected _TimeSync record from replication: it is node-local and never replicated")
          .size(),
      1u);
  // A batch of nothing but a _TimeSync stores nothing and keeps the mark.
  auto only = engine_->IngestReplicated(
      kChild, "logs", {Rec(8, std::string("nerra/v1/_TimeSync/") + kChild, R"({"now_ms":1})")});
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->stored, 0);
  EXPECT_EQ(only->hwm, 7u);
  // Offsets the batch dropped explain a jump only when they fill it: 8, 10 and 11 are missing.
  ASSERT_TRUE(engine_
                  ->IngestReplicated(
                      kChild, "logs",
                      {Rec(9, std::string("nerra/v1/_TimeSync/") + kChild, R"({"now_ms":1})"),
                       Rec(12, T("_Log", kChild, "c"), "twelve")})
                  .ok());
  EXPECT_EQ(Jumps().size(), 1u);
}

}  // namespace
}  // namespace nerra::engine::testing
