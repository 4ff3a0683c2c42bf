// The client road: its check matrix with exact reasons and messages, what it stores and for whom,
// the command grant with its exemption and attested persons, and local actor attribution.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/no_block.h"
#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

inline constexpr const char* kLocal = "01HL0CA1000000000000000000";   // "svc", at no element
inline constexpr const char* kPlaced = "01HL0CA1000000000000000001";  // "cell", at an element
inline constexpr const char* kBare = "01HBARE0000000000000000000";    // a machine, no grants
inline constexpr const char* kStranger = "01HSTRANGER000000000000000";

class ClientRoadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mounts_.Drain("plant/child");
    mounts_.Put(uns::Entry{.ulid = kMachine,
                           .kind = uns::EntryKind::kExternal,
                           .element = "E-line1",
                           .grants = {"write:#", "cmd:#:operate"}});
    mounts_.Put(uns::Entry{.ulid = kLocal, .kind = uns::EntryKind::kLocal, .name = "svc"});
    mounts_.Put(uns::Entry{
        .ulid = kPlaced, .kind = uns::EntryKind::kLocal, .name = "cell", .element = "E-cell"});
    mounts_.Put(uns::Entry{.ulid = kBare, .kind = uns::EntryKind::kExternal, .element = "E-x"});
  }
  static Attribution Acting(std::string id, std::string_view kind,
                            std::vector<std::string> groups = {}, std::string label = "") {
    Attribution a{"ignored", {.id = std::move(id), .label = std::move(label)}};
    a.actor.SetKind(kind);
    a.actor.groups = std::move(groups);
    return a;
  }
  // A valid audit event with this id.
  static std::string Audit(std::string_view id) {
    return R"({"event_id":")" + std::string(id) +
           R"(","source":"nerra","action":"authorize","outcome":"denied","actor_kind":"service",)"
           R"("occurred_at":1})";
  }
};

TEST_F(ClientRoadTest, RefusalsInOrder) {
  const std::string m = kMachine;
  const std::string metric = T("_Metric", kNode, "plant/line1/t");
  const std::string long_topic = T("_Metric", kNode, std::string(65536, 'x'));
  const std::string op = T("_CmdOperate", kMachine, "plant/line1/valve");
  const std::string audit_ok = Audit("e1");
  // Each case names the publisher.
  struct Case {
    const char* who;
    RefusalCase c;
  };
  const std::vector<Case> cases = {
      {kMachine,
       {"too long", long_topic, R"({"v":1})", "grammar",
        "client " + m + ": topic of " + std::to_string(long_topic.size()) +
            " bytes exceeds the 65535-byte limit of a topic",
        true, false}},
      {kMachine,
       {"malformed", "nerra/v1/_Metric/x", "{}", "grammar",
        "uns grammar: need >=5 segments, got 4 in \"nerra/v1/_Metric/x\"", true, false}},
      {kLocal,
       {"registry record before its class", T("_EnrolledIdentity", kNode, "_nerra/identities/x"),
        R"({"ulid":"x"})", "registry_contract",
        std::string("client ") + kLocal +
            " may not publish _EnrolledIdentity — registry entries are enrollment-door only",
        true, false}},
      {kMachine,
       {"no class", T("_Whatever", kNode, "a"), "{}", "grammar",
        "client " + m + " may not publish _Whatever", true, false}},
      {kMachine,
       {"time sync", std::string("nerra/v1/_TimeSync/") + kNode, R"({"now_ms":1})", "time_sync",
        "client " + m + " may not publish _TimeSync: it is node-local and never replicated", true,
        false}},
      // Commands.
      {kMachine,
       {"draining mount", T("_CmdOperate", kMachine, "plant/child/x"), Cmd(), "draining",
        "client " + m + ": plant/child/x is draining, no new commands admitted", true, false}},
      {kStranger,
       {"command from a stranger", op, Cmd(), "cmd_denied",
        std::string("client ") + kStranger + ": no cmd grant covers " + op, true, true}},
      {kMachine,
       {"no grant of the class", T("_CmdMaintain", kMachine, "v"), Cmd(), "cmd_denied",
        "client " + m + ": no cmd grant covers " + T("_CmdMaintain", kMachine, "v"), true, true}},
      {kPlaced,
       {"a placed local service configures only with a grant", T("_CmdConfigure", kNode, "x"),
        Cmd(), "cmd_denied",
        std::string("client ") + kPlaced + ": no cmd grant covers " +
            T("_CmdConfigure", kNode, "x"),
        true, true}},
      {kLocal,
       {"the exemption is for this node only", T("_CmdConfigure", "01HOTHER", "x"), Cmd(),
        "cmd_denied",
        std::string("client ") + kLocal + ": no cmd grant covers " +
            T("_CmdConfigure", "01HOTHER", "x"),
        true, true}},
      {kMachine,
       {"command payload rule", op, R"({"correlation_id":"c"})", "validation", "", true, false}},
      // Audit events.
      {kMachine,
       {"audit from a machine", T("_AuditEvent", kNode, "_nerra/audit/e1"), audit_ok,
        "write_denied",
        "client " + m + " may not publish _AuditEvent — the audit door is local-only", true, true}},
      {kStranger,
       {"audit from a stranger", T("_AuditEvent", kNode, "_nerra/audit/e1"), audit_ok,
        "write_denied",
        std::string("client ") + kStranger +
            " may not publish _AuditEvent — the audit door is local-only",
        true, true}},
      {kLocal,
       {"audit for another node", T("_AuditEvent", "01HOTHER", "_nerra/audit/e1"), audit_ok,
        "node_id", std::string("level-4 \"01HOTHER\" is not this node (\"") + kNode + "\")", true,
        false}},
      {kLocal,
       {"audit payload rule", T("_AuditEvent", kNode, "_nerra/audit/e1"), R"({"event_id":"e1"})",
        "validation", "", true, false}},
      {kLocal,
       {"audit path", T("_AuditEvent", kNode, "_nerra/audit/e2"), audit_ok, "identity",
        "_AuditEvent path \"_nerra/audit/e2\" does not name event_id \"e1\"", true, false}},
      // State and every other class.
      {kMachine,
       {"another node's metric, grants everywhere", T("_Metric", "01HOTHER", "a"), R"({"v":1})",
        "node_id", std::string("level-4 \"01HOTHER\" is not this node (\"") + kNode + "\")", true,
        false}},
      {kMachine, {"metric payload rule", metric, R"({"v":"x"})", "validation", "", true, false}},
      {kMachine,
       {"a definition, grants everywhere", T("_Group", kNode, "g1"), R"({"id":"g1"})", "identity",
        "_Group is node-authored definition state", true, false}},
      {kMachine,
       {"the node record", T("_Node", kNode, std::string("_nerra/nodes/") + kNode),
        std::string(R"({"id":")") + kNode + "\"}", "identity",
        "_Node is node-authored entity state", true, false}},
      {kLocal,
       {"an external reference", T("_ExternalReference", kNode, "_nerra/external-references/r"),
        R"({"id":"r"})", "identity", "_ExternalReference is node-authored entity state", true,
        false}},
      {kLocal,
       {"an edit receipt", T("_EditOperation", kNode, "_nerra/edit/operations/op"),
        R"({"id":"op","digest":"d","message":"m","result":"ok","topics":["t"]})", "identity",
        "_EditOperation is node-authored entity state", true, false}},
      {kLocal,
       {"service details of another identity", T("_ServiceDetails", kNode, "svc/_service"),
        R"({"id":"01HSOMEONE"})", "identity",
        std::string("_ServiceDetails id \"01HSOMEONE\" must equal authenticated identity \"") +
            kLocal + "\"",
        true, false}},
      {kLocal,
       {"service details of another node", T("_ServiceDetails", kNode, "svc/_service"),
        std::string(R"({"id":")") + kLocal + R"(","nerra_node_id":"01HOTHER"})", "identity",
        std::string("_ServiceDetails nerra_node_id \"01HOTHER\" must equal local node \"") + kNode +
            "\"",
        true, false}},
      {kLocal,
       {"service details off the reserved leaf", T("_ServiceDetails", kNode, "svc/details"),
        std::string(R"({"id":")") + kLocal + "\"}", "identity",
        "_ServiceDetails path \"svc/details\" must end in reserved _service leaf", true, false}},
      {kLocal,
       {"service details tombstone off the leaf", T("_ServiceDetails", kNode, "svc/x"), "",
        "identity", "_ServiceDetails path \"svc/x\" must end in reserved _service leaf", true,
        false}},
      {kStranger,
       {"state from a stranger", metric, R"({"v":1})", "write_denied",
        std::string("client ") + kStranger + ": no write scope covers " + metric, true, true}},
      {kBare,
       {"state outside the write zones", metric, R"({"v":1})", "write_denied",
        std::string("client ") + kBare + ": no write scope covers " + metric, true, true}},
      {kPlaced,
       {"a local service's unresolvable placement", metric, R"({"v":1})", "write_denied",
        std::string("client ") + kPlaced + ": no write scope covers " + metric, true, true}},
  };
  for (const Case& c : cases) {
    Check({c.c},
          [&](const RefusalCase& r) { return IngestClient(*engine_, c.who, r.topic, r.payload); });
  }
  EXPECT_TRUE(exec_.Calls().empty());

  // A stranger's denial is attributed to the bare identity as a service; an enrolled one's to
  // the record's attribution.
  auto audits = Stream("audit");
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().attribution.actor.id, kPlaced);
  EXPECT_EQ(audits.back().attribution.actor.label, "cell");
  EXPECT_EQ(audits.back().attribution.actor.KindName(), "service");
  std::string stranger;
  for (const auto& a : audits) {
    if (a.attribution.actor.id == kStranger) stranger = a.payload;
  }
  EXPECT_NE(stranger.find(std::string(R"("actor_label":")") + kStranger + "\""), std::string::npos)
      << stranger;
  EXPECT_NE(stranger.find(R"("actor_kind":"service")"), std::string::npos) << stranger;
}

TEST_F(ClientRoadTest, OutsideTheRootIsNoRecord) {
  for (const std::string topic : {"other/v1/_Metric/x/y", "nerra", "nerra2/v1/_Metric/x/y"}) {
    auto r = IngestClient(*engine_, kMachine, topic, R"({"v":1})");
    ASSERT_TRUE(r.ok()) << topic;
    EXPECT_FALSE(r->persisted);
    EXPECT_TRUE(r->stream.empty());
  }
  // Even from a stranger: nothing is audited.
  EXPECT_TRUE(IngestClient(*engine_, kStranger, "a/b", "x").ok());
  EXPECT_EQ(raw_->NextOffset("audit"), 1u);
  EXPECT_TRUE(Deliveries().empty());
}

// The answer of an asynchronous ingest, from whichever thread gives it.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<IngestResult>> got;
  std::function<void(Result<IngestResult>)> Done() {
    return [this](Result<IngestResult> r) {
      std::lock_guard<std::mutex> l(mu);
      got.emplace(std::move(r));
      cv.notify_all();
    };
  }
  Result<IngestResult> Await() {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return got.has_value(); }));
    return got.has_value() ? std::move(*got) : Result<IngestResult>(Error::New("no answer"));
  }
};

// IngestClientAsync answers what IngestClient answers: a metric from its commit (stored,
// attributed, delivered, its binding checked), everything else before it returns, a failed append
// as the failure.
TEST_F(ClientRoadTest, AsyncIngestAnswersAsTheClientRoadDoes) {
  const std::string metric = T("_Metric", kNode, "plant/line1/t");
  Answer stored;
  IngestClientAsync(*engine_, kMachine, metric, R"({"v":1})", stored.Done());
  Result<IngestResult> r = stored.Await();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->persisted);
  EXPECT_EQ(r->stream, "metrics");
  EXPECT_EQ(r->offset, 1u);
  EXPECT_EQ(Stream("metrics").back().attribution.actor.id, kMachine);
  EXPECT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_metrics_unbound_total"), 1);

  // Answered before the call returns: a denial (audited), a topic outside the root, an entity.
  struct Inline {
    const char* who;
    std::string topic, payload;
    bool ok;
  } inline_cases[] = {
      {kBare, metric, R"({"v":1})", false},
      {kMachine, "other/v1/_Metric/x/y", R"({"v":1})", true},
      {kLocal, T("_ServiceDetails", kNode, "_service"), std::string(R"({"id":")") + kLocal + "\"}",
       true},
  };
  const size_t entities = Stream("entities").size();
  for (const Inline& c : inline_cases) {
    Answer a;
    IngestClientAsync(*engine_, c.who, c.topic, c.payload, a.Done());
    ASSERT_TRUE(a.got.has_value()) << c.topic;
    EXPECT_EQ(a.got->ok(), c.ok) << c.topic;
  }
  EXPECT_EQ(Stream("entities").size(), entities + 1);

  store_->FailAppends("metrics");
  Answer failed;
  IngestClientAsync(*engine_, kMachine, metric, R"({"v":2})", failed.Done());
  Result<IngestResult> f = failed.Await();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "disk gone");
  EXPECT_EQ(Stream("metrics").size(), 1u);
}

// Calls that may block made where nothing may (the road below, and the end it hands on).
std::atomic<int> blocking_calls{0};

// The road for a caller that must not block takes a metric whose checks hold in memory once a
// read has found whether a signal binds its path (the road that may block reads it, and loads the
// element index the checks need), and a refusal that is not audited; its end runs where it is
// handed. Anything else it leaves as it found it: nothing stored, audited or counted, for the
// road that may block to take.
TEST_F(ClientRoadTest, TheRoadThatMustNotBlockTakesOnlyWhatNeedsNothingMore) {
  blocking_calls = 0;
  SetBlockingHook([](const char*) { blocking_calls++; });
  std::vector<std::function<void()>> ends;  // handed on by the commit's thread
  std::mutex ends_mu;
  std::condition_variable ends_cv;
  auto finish_on = [&](std::function<void()> end) {
    std::lock_guard<std::mutex> l(ends_mu);
    ends.push_back(std::move(end));
    ends_cv.notify_all();
  };
  // The end of the one publish in flight, run as an I/O thread would run it.
  auto run_end = [&] {
    std::unique_lock<std::mutex> l(ends_mu);
    ASSERT_TRUE(ends_cv.wait_for(l, std::chrono::seconds(30), [&] { return !ends.empty(); }));
    std::function<void()> end = std::move(ends.front());
    ends.erase(ends.begin());
    l.unlock();
    NoBlockingScope here;
    end();
  };
  auto try_ingest = [&](const char* who, const std::string& topic, std::string_view payload,
                        Answer& a) {
    NoBlockingScope here;
    return TryIngestClientAsync(*engine_, who, topic, payload, a.Done(), finish_on);
  };
  auto unbound = [&] { return MetricValue(*metrics_, "nerra_metrics_unbound_total"); };
  const std::string metric = T("_Metric", kNode, "plant/line1/t");
  const std::string other_path = T("_Metric", kNode, "plant/line1/u");

  // Nothing read yet: the element index is not loaded, the binding not known.
  Answer early;
  EXPECT_FALSE(try_ingest(kMachine, metric, R"({"v":1})", early));
  Answer first;
  IngestClientAsync(*engine_, kMachine, metric, R"({"v":1})", first.Done());
  ASSERT_TRUE(first.Await().ok());
  EXPECT_EQ(unbound(), 1);

  Answer taken;
  ASSERT_TRUE(try_ingest(kMachine, metric, R"({"v":2})", taken));
  run_end();
  ASSERT_TRUE(taken.got.has_value());
  ASSERT_TRUE(taken.got->ok()) << taken.got->error().message();
  EXPECT_EQ((*taken.got)->offset, 2u);
  EXPECT_EQ(Stream("metrics").back().payload, R"({"v":2})");
  EXPECT_EQ(Stream("metrics").back().attribution.actor.id, kMachine);
  EXPECT_EQ(Deliveries().size(), 2u);
  EXPECT_EQ(unbound(), 2);

  // Left untouched: a denial (its audit is a write), anything but a metric, a path whose
  // binding no read has found.
  const size_t audits = Stream("audit").size();
  const double denied = Rejected("write_denied");
  struct Case {
    const char* who;
    std::string topic, payload;
  } untouched[] = {
      {kBare, metric, R"({"v":3})"},
      {kStranger, metric, R"({"v":3})"},
      {kLocal, T("_ServiceDetails", kNode, "_service"), std::string(R"({"id":")") + kLocal + "\"}"},
      {kMachine, T("_CmdOperate", kMachine, "plant/line1/valve"), Cmd()},
      {kMachine, other_path, R"({"v":3})"},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.topic);
    Answer a;
    EXPECT_FALSE(try_ingest(c.who, c.topic, c.payload, a));
    EXPECT_FALSE(a.got.has_value());
  }
  EXPECT_EQ(Stream("audit").size(), audits);
  EXPECT_EQ(Rejected("write_denied"), denied);
  EXPECT_EQ(Stream("metrics").size(), 2u);
  EXPECT_EQ(raw_->NextOffset("entities"), 1u);

  // Answered at once: a refusal that is not audited, a topic outside the root.
  Answer wrong_node;
  ASSERT_TRUE(try_ingest(kMachine, T("_Metric", "01HOTHER", "plant/line1/t"), "{}", wrong_node));
  ASSERT_TRUE(wrong_node.got.has_value());
  ASSERT_FALSE(wrong_node.got->ok());
  EXPECT_EQ(As<RejectError>(wrong_node.got->error())->reason, "node_id");
  Answer outside;
  ASSERT_TRUE(try_ingest(kMachine, "other/topic", "x", outside));
  ASSERT_TRUE(outside.got.has_value() && outside.got->ok());
  EXPECT_FALSE((*outside.got)->persisted);

  // A stored signal makes every known binding unknown again; once read, the metric it binds is
  // no longer counted.
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Signal", kNode, "plant/line1/t"), R"({"id":"s1"})").ok());
  Answer after_signal;
  EXPECT_FALSE(try_ingest(kMachine, metric, R"({"v":4})", after_signal));
  Answer reread;
  IngestClientAsync(*engine_, kMachine, metric, R"({"v":4})", reread.Done());
  ASSERT_TRUE(reread.Await().ok());
  Answer bound;
  ASSERT_TRUE(try_ingest(kMachine, metric, R"({"v":5})", bound));
  run_end();
  ASSERT_TRUE(bound.got.has_value() && bound.got->ok());
  EXPECT_EQ(unbound(), 2);

  // A failed append is answered through the end as well.
  store_->FailAppends("metrics");
  Answer failed;
  ASSERT_TRUE(try_ingest(kMachine, metric, R"({"v":6})", failed));
  run_end();
  ASSERT_TRUE(failed.got.has_value());
  EXPECT_EQ(failed.got->error().message(), "disk gone");
  EXPECT_EQ(blocking_calls, 0);
  SetBlockingHook(nullptr);
}

class Observer final : public RecordObserver {
 public:
  void Observe(std::string_view contract, std::string_view topic, std::string_view) override {
    seen.push_back(std::string(contract) + " " + std::string(topic));
  }
  std::vector<std::string> seen;
};

TEST_F(ClientRoadTest, StoresAttributesObservesAndChecksTheBinding) {
  Observer observer;
  engine_->SetObserver(&observer);
  // The version segment is not examined.
  const std::string metric = "nerra/v2/_Metric/" + std::string(kNode) + "/plant/line1/t";
  auto r = IngestClient(*engine_, kMachine, metric, R"({"v":1})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->persisted);
  EXPECT_EQ(r->stream, "metrics");
  EXPECT_EQ(r->topic, metric);
  auto rec = Stream("metrics").back();
  EXPECT_EQ(rec.attribution.written_by, kMachine);
  EXPECT_EQ(rec.attribution.actor.id, kMachine);
  EXPECT_EQ(rec.attribution.actor.label, kMachine);  // unnamed: its ULID
  EXPECT_EQ(rec.attribution.actor.KindName(), "service");
  EXPECT_EQ(rec.ts, now_ms_.load());
  EXPECT_EQ(MetricValue(*metrics_, "nerra_metrics_unbound_total"), 1);

  const std::string details = T("_ServiceDetails", kNode, "_service");
  ASSERT_TRUE(
      IngestClient(*engine_, kLocal, details, std::string(R"({"id":")") + kLocal + "\"}").ok());
  EXPECT_EQ(Stream("entities").back().attribution.actor.label, "svc");
  // An audit event from a local service is stored, not observed.
  const std::string audit = T("_AuditEvent", kNode, "_nerra/audit/e1");
  ASSERT_TRUE(IngestClient(*engine_, kLocal, audit, Audit("e1")).ok());
  EXPECT_EQ(Stream("audit").back().topic, audit);
  EXPECT_EQ(observer.seen,
            (std::vector<std::string>{"_Metric " + metric, "_ServiceDetails " + details}));
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_TRUE(d[0].retain);
  EXPECT_TRUE(d[1].retain);
  EXPECT_FALSE(d[2].retain);

  // A record the store refuses is neither observed nor executed.
  store_->FailAppends("metrics");
  auto failed = IngestClient(*engine_, kMachine, metric, R"({"v":2})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(As<RejectError>(failed.error()), nullptr);
  EXPECT_FALSE(Is(failed.error(), ErrRefused));
  EXPECT_EQ(observer.seen.size(), 2u);
}

// A connection's publishes taken together: each answered as alone, in order; the records between
// commands share one append; a refusal in the middle touches neither neighbour.
TEST_F(ClientRoadTest, ABatchAnswersEachPublishAndSharesAppends) {
  Observer observer;
  engine_->SetObserver(&observer);
  const std::string a = T("_Metric", kNode, "plant/line1/a");
  const std::string b = T("_Metric", kNode, "plant/line1/b");
  const std::string elsewhere = T("_Metric", "01HOTHER", "plant/line1/a");
  const std::string op = T("_CmdOperate", kBare, "plant/valve");
  const std::string cmd = Cmd();
  const std::vector<IngestRecord> pubs = {
      {a, R"({"v":1})"}, {elsewhere, R"({"v":9})"}, {a, R"({"v":2})"}, {"other/topic", "x"},
      {op, cmd},         {b, R"({"v":3})"},
  };
  const int appends = store_->appends();
  std::vector<Result<IngestResult>> got = IngestClientBatch(*engine_, kMachine, pubs);
  ASSERT_EQ(got.size(), pubs.size());
  struct Want {
    const char* refusal;  // the reason, or null
    const char* stream;   // empty: no record
    uint64_t offset;
  };
  const std::vector<Want> want = {{nullptr, "metrics", 1},  {"node_id", "", 0},
                                  {nullptr, "metrics", 2},  {nullptr, "", 0},
                                  {nullptr, "commands", 1}, {nullptr, "metrics", 3}};
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].refusal != nullptr) {
      ASSERT_FALSE(got[i].ok()) << i;
      const RejectError* r = As<RejectError>(got[i].error());
      ASSERT_NE(r, nullptr) << i;
      EXPECT_EQ(r->reason, want[i].refusal) << i;
      continue;
    }
    ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message();
    EXPECT_EQ(got[i]->stream, want[i].stream) << i;
    EXPECT_EQ(got[i]->persisted, want[i].offset != 0) << i;
    EXPECT_EQ(got[i]->offset, want[i].offset) << i;
  }
  // The two metrics before the command in one append, the command alone, the last metric.
  EXPECT_EQ(store_->appends() - appends, 3);
  EXPECT_EQ(Rejected("node_id"), 1);
  // Every stored metric on a path no signal binds is counted, the path read once per batch.
  EXPECT_EQ(MetricValue(*metrics_, "nerra_metrics_unbound_total"), 3);
  std::vector<std::string> stored;
  for (const auto& r : Stream("metrics")) stored.push_back(r.topic + " " + r.payload);
  EXPECT_EQ(stored,
            (std::vector<std::string>{a + R"( {"v":1})", a + R"( {"v":2})", b + R"( {"v":3})"}));
  std::vector<std::string> delivered;
  for (const auto& d : Deliveries()) {
    if (d.retain) delivered.push_back(d.topic + " " + d.payload);
  }
  EXPECT_EQ(delivered, stored);
  EXPECT_EQ(observer.seen,
            (std::vector<std::string>{"_Metric " + a, "_Metric " + a, "_Metric " + b}));

  // A record the store refuses fails alone; the others of its append are stored.
  store_->FailAppends("entities");
  const std::string details = T("_ServiceDetails", kNode, "_service");
  got = IngestClientBatch(*engine_, kLocal,
                          {{b, R"({"v":4})"},
                           {details, std::string(R"({"id":")") + kLocal + "\"}"},
                           {b, R"({"v":5})"}});
  store_->FailAppends("");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[1].ok());
  ASSERT_TRUE(got[0].ok() && got[2].ok());
  EXPECT_EQ(got[0]->offset, 4u);
  EXPECT_EQ(got[2]->offset, 5u);
}

TEST_F(ClientRoadTest, CommandGrantsAndTheConfigureExemption) {
  // A machine's command for another machine, within its grant: stored, not run here.
  auto op = IngestClient(*engine_, kMachine, T("_CmdOperate", kBare, "plant/valve"), Cmd());
  ASSERT_TRUE(op.ok()) << op.error().message();
  EXPECT_EQ(op->stream, "commands");
  EXPECT_FALSE(op->command.has_value());

  // A local service at no element configures its own node without a grant; the outcome returns.
  auto cfg = IngestClient(*engine_, kLocal, T("_CmdConfigure", kNode, "signal/upsert"), Cmd());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_TRUE(cfg->command.has_value());
  EXPECT_EQ(cfg->command->result_code, 200);
  ASSERT_EQ(exec_.Calls().size(), 1u);
  EXPECT_EQ(exec_.Calls()[0].acting->ulid, kLocal);
  EXPECT_EQ(exec_.Calls()[0].verb, "signal/upsert");

  // A command whose append fails is neither run nor acknowledged.
  store_->FailAppends("commands");
  EXPECT_FALSE(IngestClient(*engine_, kLocal, T("_CmdConfigure", kNode, "x"), Cmd()).ok());
  store_->FailAppends("");
  EXPECT_EQ(exec_.Calls().size(), 1u);
}

TEST_F(ClientRoadTest, AttestedPersonsCommandWithTheirGroupsGrants) {
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Group", kNode, "ops"),
                          R"({"id":"ops","grants":["cmd:#:configure"]})")
                  .ok());
  const std::string configure = T("_CmdConfigure", kNode, "signal/upsert");
  // The person's group grant admits the command; the person acts, named by the attribution.
  std::vector<uns::Entry> acting;
  exec_.during = [&](const uns::CommandContext& ctx) { acting.push_back(*ctx.entry); };
  auto r = IngestLocalAttributed(*engine_, kLocal, configure, Cmd(),
                                 Acting("alice-sub", "human", {"ops"}, "Alice"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->command.has_value());
  ASSERT_EQ(acting.size(), 1u);
  EXPECT_EQ(acting[0].ulid, "alice-sub");
  EXPECT_EQ(acting[0].kind, uns::EntryKind::kHuman);
  EXPECT_EQ(acting[0].username, "Alice");
  EXPECT_EQ(acting[0].grants, std::vector<std::string>{"cmd:#:configure"});
  EXPECT_EQ(acting[0].groups, std::vector<std::string>{"ops"});
  auto rec = Stream("commands")[0];
  EXPECT_EQ(rec.attribution.written_by, kLocal);
  EXPECT_EQ(rec.attribution.actor.id, "alice-sub");
  EXPECT_EQ(rec.attribution.actor.label, "Alice");
  EXPECT_EQ(rec.attribution.actor.KindName(), "human");
  EXPECT_EQ(rec.attribution.actor.groups, std::vector<std::string>{"ops"});

  // Groups that do not resolve leave the person without grants: denied even though the service
  // itself could configure. One WARN per unresolved group.
  Check({{"unresolved groups", configure, Cmd(), "cmd_denied",
          std::string("client ") + kLocal + ": no cmd grant covers " + configure, true, true}},
        [&](const RefusalCase& c) {
          return IngestLocalAttributed(*engine_, kLocal, c.topic, c.payload,
                                       Acting("bob", "human", {"nope", "gone"}));
        });
  EXPECT_EQ(
      logs_->With(Level::kWarn, "attested actor: group unresolved for the acting human").size(),
      2u);
  EXPECT_NE(LastAuditPayload().find(R"("actor_id":"bob")"), std::string::npos);

  // A person attested without groups is no person: the service's own exemption holds. Its state
  // records are written under the service's own grants (everywhere), attributed to the person.
  auto plain = IngestLocalAttributed(*engine_, kLocal, configure, Cmd(), Acting("carol", "human"));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_EQ(acting.size(), 2u);
  EXPECT_EQ(acting[1].ulid, kLocal);
  auto state = IngestLocalAttributed(*engine_, kLocal, T("_Metric", kNode, "a"), R"({"v":1})",
                                     Acting("dave", "system"));
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(Stream("metrics").back().attribution.actor.label, "dave");
  EXPECT_EQ(Stream("metrics").back().attribution.written_by, kLocal);
}

TEST_F(ClientRoadTest, LocalActorAttributionRefusals) {
  const std::string metric = T("_Metric", kNode, "a");
  struct Case {
    const char* who;
    Attribution actor;
    RefusalCase c;
  };
  const std::vector<Case> cases = {
      {kMachine,
       Acting("p", "human"),
       {"from a machine", metric, R"({"v":1})", "write_denied",
        std::string("identity ") + kMachine + " may not supply local actor attribution", true,
        true}},
      {kStranger,
       Acting("p", "human"),
       {"from a stranger, even outside the root", "x/y", "", "write_denied",
        std::string("identity ") + kStranger + " may not supply local actor attribution", true,
        true}},
      {kLocal,
       Acting("p", "Human"),
       {"an actor kind in another case", metric, R"({"v":1})", "identity",
        "local actor attribution requires actor_id and a valid actor_kind", true, false}},
      {kLocal,
       Acting("", "human"),
       {"no actor id", metric, R"({"v":1})", "identity",
        "local actor attribution requires actor_id and a valid actor_kind", true, false}},
  };
  for (const Case& c : cases) {
    Check({c.c}, [&](const RefusalCase& r) {
      return IngestLocalAttributed(*engine_, c.who, r.topic, r.payload, c.actor);
    });
  }
  // The denials carry no topic.
  for (const auto& a : Stream("audit")) {
    EXPECT_EQ(a.payload.find("entity_type"), std::string::npos) << a.payload;
  }
  EXPECT_EQ(Stream("audit")[0].attribution.actor.label, kMachine);
  EXPECT_EQ(Stream("audit")[1].attribution.actor.KindName(),
            "anonymous");  // not enrolled: no attribution at all
}

TEST_F(ClientRoadTest, ABundleCommandWithoutTheCmdPrefixIsAlwaysDenied) {
  const std::string path = dir_.str() + "/bundle.json";
  std::ofstream(path) << R"({"bundle_version":"1","source":{},"contracts":{
      "_Metric":{"class":"data","schema":{}},
      "_Valve":{"class":"cmd","schema":{}}}})";
  auto t = contracts::Load(path, "");
  ASSERT_TRUE(t.ok()) << t.error().message();
  engine_->SetContracts(*t);
  const std::string topic = T("_Valve", kBare, "v");
  Check({{"cmd class, no _Cmd name", topic, Cmd(), "cmd_denied",
          std::string("client ") + kMachine + ": no cmd grant covers " + topic, true, true}},
        [&](const RefusalCase& c) { return IngestClient(*engine_, kMachine, c.topic, c.payload); });
}

}  // namespace
}  // namespace nerra::engine::testing
