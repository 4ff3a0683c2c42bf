// Audit events for denials: their exact keys, metadata rules, ids and the failure path.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/ulid.h"
#include "engine/engine_fixture.h"
#include "json/json.h"
#include "uns/payload.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

// Drives denials into the engine, either directly through RecordDenial or by an ingest the engine
// refuses, and compares what comes out: the record in the "audit" stream, its delivery, the metric
// counters and the captured ERROR lines. The tests of the failure path make the store refuse
// appends and then count cumulatively, so a denial added or moved shifts the expected numbers
// after it. Times are checked against the fixture's own clocks, which makes exact comparison
// possible.
class AuditTest : public EngineTest {
 protected:
  // The keys of the last audit payload, in their written order.
  std::vector<std::string> Keys(const std::string& payload) {
    auto v = json::Parse(payload);
    // EXPECT, because a fatal gtest assertion cannot be used in a function that returns a value.
    // The guard below then returns an empty list instead of dereferencing a failed parse.
    EXPECT_TRUE(v.ok() && v->is_object()) << payload;
    std::vector<std::string> keys;
    if (!v.ok() || !v->is_object()) return keys;
    for (const auto& kv : v->get_object()) keys.emplace_back(kv.key());
    return keys;
  }
  static constexpr const char* kFailure =
      "SECURITY AUDIT APPEND FAILED; protected operation remains denied";
};

TEST_F(AuditTest, MinimalDenialHasExactlyTheFixedKeys) {
  // A default denial still writes operation and reason_code, as empty strings, while actor id,
  // label, entity and metadata are left out altogether.
  ASSERT_TRUE(engine_->RecordDenial(AuditDenial{}).ok());
  auto recs = Stream("audit");
  ASSERT_EQ(recs.size(), 1u);
  const store::StoredRecord& r = recs[0];
  // The vectors are compared in order, so this pins the written order of the keys as well as their
  // set.
  EXPECT_EQ(Keys(r.payload),
            (std::vector<std::string>{"action", "actor_kind", "event_id", "occurred_at",
                                      "operation", "outcome", "reason_code", "source"}));
  auto v = json::Parse(r.payload);
  const auto& o = v->get_object();
  EXPECT_EQ(o.at("action"), "authorize");
  EXPECT_EQ(o.at("actor_kind"), "anonymous");
  EXPECT_EQ(o.at("operation"), "");
  EXPECT_EQ(o.at("outcome"), "denied");
  EXPECT_EQ(o.at("reason_code"), "");
  EXPECT_EQ(o.at("source"), "nerra");
  EXPECT_EQ(o.at("occurred_at").as_int64(), now_ms_.load());
  const std::string id(o.at("event_id").as_string());
  // The event id is also the last segment of the topic, so record and payload name the same event.
  EXPECT_EQ(r.topic, std::string("nerra/v1/_AuditEvent/") + kNode + "/_nerra/audit/" + id);
  auto ulid = Ulid::Parse(id);
  ASSERT_TRUE(ulid.ok());
  // A ULID carries its creation time in milliseconds, so the id must agree with occurred_at and
  // the record's ts.
  EXPECT_EQ(ulid->TimeMs(), static_cast<uint64_t>(now_ms_.load()));
  EXPECT_EQ(r.ts, now_ms_.load());
  EXPECT_EQ(r.attribution.written_by, kNode);
  EXPECT_EQ(r.attribution.actor.KindName(), "anonymous");
  EXPECT_TRUE(r.attribution.actor.groups.empty());
  // It passes the audit event's own payload and topic rules.
  EXPECT_TRUE(uns::Validate("_AuditEvent", r.payload).ok());
  EXPECT_TRUE(uns::ValidateAuditTopic(r.payload, *uns::Parse(r.topic)).ok());

  auto d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].topic, r.topic);
  EXPECT_FALSE(d[0].retain);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_ingest_records_total", "stream", "audit"), 1);
}

TEST_F(AuditTest, FullDenialAndMetadata) {
  AuditDenial d;
  d.operation = "authenticate";
  d.reason_code = "unknown_key";
  d.actor.id = "a1";
  d.actor.label = "Alice";
  d.actor.kind = ActorKind::kHuman;
  d.entity_type = "_CmdOperate";
  d.entity_id = "line1/valve";
  d.metadata["route"] = "/publish";
  d.metadata["door"] = "http";
  // Null is a value here: the key is kept and written as null, not dropped.
  d.metadata["stream"] = nullptr;
  // A flat array of scalars is accepted, whatever their mix; arrays or objects inside one are
  // refused in the next test.
  d.metadata["cursor"] = boost::json::array{"a", 1, nullptr, true, 1.5};
  d.metadata["folded"] = 41;  // the refusals a door folded into this event
  ASSERT_TRUE(engine_->RecordDenial(d).ok());
  const store::StoredRecord r = Stream("audit").back();
  EXPECT_EQ(Keys(r.payload), (std::vector<std::string>{
                                 "action", "actor_id", "actor_kind", "actor_label", "entity_id",
                                 "entity_type", "event_id", "metadata", "occurred_at", "operation",
                                 "outcome", "reason_code", "source"}));
  // Matched as raw text: the keys were added as route, door, stream, cursor, folded and come out
  // sorted.
  EXPECT_NE(
      r.payload.find(
          R"("metadata":{"cursor":["a",1,null,true,1.5],"door":"http","folded":41,"route":"/publish","stream":null})"),
      std::string::npos)
      << r.payload;
  EXPECT_EQ(r.attribution.actor.id, "a1");
  EXPECT_EQ(r.attribution.actor.label, "Alice");
  EXPECT_EQ(r.attribution.actor.KindName(), "human");

  // An empty metadata map is left out.
  d.metadata.clear();
  ASSERT_TRUE(engine_->RecordDenial(d).ok());
  EXPECT_EQ(Stream("audit").back().payload.find("metadata"), std::string::npos);
}

TEST_F(AuditTest, UnsafeMetadataAndStoreFailuresStoreNothing) {
  struct Case {
    const char* key;
    boost::json::value value;
  };
  boost::json::array nested;
  // Added with emplace_back because braces around a single array could be read as a copy of it,
  // not as an array within an array.
  nested.emplace_back(boost::json::array{"inner"});
  // The first value is a plain string, so the key itself is what is refused. The others are shapes
  // deeper than a flat array; "door" with a string value passed in the test above.
  const std::vector<Case> cases = {
      {"password", "x"},
      {"door", boost::json::object{{"a", 1}}},
      {"filter", nested},
      {"topic", boost::json::array{boost::json::object{}}},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    AuditDenial d;
    d.operation = "publish";
    d.reason_code = "write_denied";
    d.metadata["route"] = "/publish";
    d.metadata[c.key] = c.value;
    Status st = engine_->RecordDenial(d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), std::string("unsafe audit metadata \"") + c.key + "\"");
    ++failures;
    // A denial refused for its metadata counts as an audit write failure too, just like a failed
    // append. After the loop failures is 4.
    EXPECT_EQ(MetricValue(*metrics_, "nerra_audit_write_failures_total"), failures);
  }
  store_->FailAppends("audit");
  AuditDenial plain;
  plain.operation = "publish";
  plain.reason_code = "cmd_denied";
  EXPECT_FALSE(engine_->RecordDenial(plain).ok());
  EXPECT_EQ(MetricValue(*metrics_, "nerra_audit_write_failures_total"), failures + 1);
  auto lines = logs_->With(Level::kError, kFailure);
  // Five lines: the four metadata failures share operation and reason code, yet each is logged,
  // their errors naming different keys.
  ASSERT_EQ(lines.size(), static_cast<size_t>(failures + 1));
  EXPECT_EQ(test::LogCapture::Attr(lines.back(), "reason_code"), "cmd_denied");
  EXPECT_EQ(test::LogCapture::Attr(lines.back(), "err"), "disk gone");
  // The same failure again, with every denial while it lasts: counted each time, logged once a
  // window; a denial of another kind is logged on its own.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(engine_->RecordDenial(plain).ok());
  // failures is still 4, so the counter stands at 8: four metadata cases, the first failed append
  // and three repeats.
  EXPECT_EQ(MetricValue(*metrics_, "nerra_audit_write_failures_total"), failures + 4);
  EXPECT_EQ(logs_->With(Level::kError, kFailure).size(), static_cast<size_t>(failures + 1));
  AuditDenial other = plain;
  other.reason_code = "write_denied";
  EXPECT_FALSE(engine_->RecordDenial(other).ok());
  lines = logs_->With(Level::kError, kFailure);
  ASSERT_EQ(lines.size(), static_cast<size_t>(failures + 2));
  EXPECT_EQ(test::LogCapture::Attr(lines.back(), "reason_code"), "write_denied");
  // Brings failures to 8 while the counter is already at 9, because of the denial just logged. The
  // ingest below adds one more, hence failures + 2, which is 10.
  failures += 4;
  EXPECT_TRUE(Stream("audit").empty());
  EXPECT_TRUE(Deliveries().empty());

  // The engine's own denial stands whatever the audit write answered.
  auto r = IngestHuman(*engine_, Person({}), T("_Metric", kNode, "a"), R"({"v":1})");
  ASSERT_FALSE(r.ok());
  // The caller gets the denial, not the store's error from the audit append.
  EXPECT_TRUE(Is(r.error(), ErrDenied));
  EXPECT_EQ(MetricValue(*metrics_, "nerra_audit_write_failures_total"), failures + 2);
}

// The window of the failure's ERROR runs on the engine's time source, not the system's.
TEST_F(AuditTest, FailureLinesFollowTheEnginesTime) {
  store_->FailAppends("audit");
  AuditDenial d;
  d.operation = "publish";
  d.reason_code = "cmd_denied";
  auto logged = [&] { return logs_->With(Level::kError, kFailure); };
  EXPECT_FALSE(engine_->RecordDenial(d).ok());
  ASSERT_EQ(logged().size(), 1u);
  // One nanosecond short of the window that the first failure opened, so the three repeats stay
  // unlogged.
  time_.Advance(log::SuppressionWindow::kDefaultWindow - std::chrono::nanoseconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(engine_->RecordDenial(d).ok());
  EXPECT_EQ(logged().size(), 1u);
  // Now exactly one window has passed, which already counts as over: the next failure is logged
  // and reports the three held back.
  time_.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(engine_->RecordDenial(d).ok());
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_EQ(test::LogCapture::Attr(logged().back(), "repeats_suppressed"), "3");
  // One, three and one: suppression affects the log lines, not the counter.
  EXPECT_EQ(MetricValue(*metrics_, "nerra_audit_write_failures_total"), 5);
}

TEST_F(AuditTest, EngineDenialsCarryTheTopic) {
  std::vector<std::string> ids;
  // The source receives the time in milliseconds, and its answer is used as it is, though "EV"
  // plus digits is no ULID. The lambda holds ids by reference, so ids must outlive the denials
  // recorded through it.
  engine_->SetAuditIDSource([&](int64_t ms) {
    ids.push_back("EV" + std::to_string(ms));
    return ids.back();
  });
  ASSERT_FALSE(
      IngestHuman(*engine_, Person({}), T("_CmdOperate", kMachine, "line1/v"), Cmd()).ok());
  const store::StoredRecord r = Stream("audit").back();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(r.topic, std::string("nerra/v1/_AuditEvent/") + kNode + "/_nerra/audit/" + ids[0]);
  // The refused topic is split: its class becomes entity_type and the path after the node segment
  // becomes entity_id.
  EXPECT_NE(r.payload.find(R"("entity_id":"line1/v","entity_type":"_CmdOperate")"),
            std::string::npos);
  // The closing brace matters: contract is the sole metadata key of this denial.
  EXPECT_NE(r.payload.find(R"("metadata":{"contract":"_CmdOperate"})"), std::string::npos);
  EXPECT_NE(
      r.payload.find(R"("operation":"execute","outcome":"denied","reason_code":"cmd_denied")"),
      std::string::npos)
      << r.payload;
}

}  // namespace
}  // namespace nerra::engine::testing
