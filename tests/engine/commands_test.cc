// Commands addressed to this node: the envelope, expiry at the boundary, acknowledgements, the
// executor list, the administration executor over the registry, and the retained replay.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine_fixture.h"
#include "engine/executors.h"
#include "node/store_adapters.h"
#include "registry/registry.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

// Each test pushes commands through the engine and then compares four views of the outcome: the
// returned result, the "commands" stream, the calls the executor saw, and the logs or metrics. The
// stream holds commands and their acknowledgements together, so an acknowledged command adds two
// records and an unacknowledged one adds a single record. Most of the counts below rest on that.
class CommandsTest : public EngineTest {
 protected:
  // A bundle whose `_CmdEdit` takes any payload, so the engine's own envelope reading decides.
  void LooseBundle() {
    const std::string path = dir_.str() + "/loose.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file.
    std::ofstream(path) << R"({"bundle_version":"1","source":{},"contracts":{
        "_CmdEdit":{"class":"cmd","schema":{}}}})";
    auto t = contracts::Load(path, "");
    ASSERT_TRUE(t.ok()) << t.error().message();
    engine_->SetContracts(*t);
  }
  // The target is this node and the verb is fixed as "apply", which the log checks rely on. Only
  // the payload varies between calls.
  Result<IngestResult> Edit(const std::string& payload) {
    return IngestAdmin(*engine_, T("_CmdEdit", kNode, "apply"), payload);
  }
  // The smallest envelope that can be executed: a correlation id and the expiry written as a bare
  // integer.
  std::string Exp(int64_t expires_at) const {
    return R"({"correlation_id":"c-1","expires_at":)" + std::to_string(expires_at) + "}";
  }
};

TEST_F(CommandsTest, ExpiryIsJudgedAgainstTheWallClockAtTheBoundary) {
  // The fixture's clock is read once, and both commands are placed relative to it. Equal to now is
  // already expired, while now + 1 still runs.
  const int64_t now = now_ms_.load();
  auto at = Edit(Exp(now));
  ASSERT_TRUE(at.ok()) << at.error().message();
  ASSERT_TRUE(at->command.has_value());
  EXPECT_EQ(*at->command, (CommandOutcome{"c-1", 498, "expired", {}}));
  EXPECT_TRUE(exec_.Calls().empty());
  // The acknowledgement is appended after its command, so the last record is the acknowledgement
  // even when the command was refused as expired.
  auto ack = Stream("commands").back();
  EXPECT_EQ(ack.payload, R"({"correlation_id":"c-1","result_code":498,"message":"expired"})");
  EXPECT_EQ(MetricValue(*metrics_, "nerra_node_cmds_total", "result", "expired"), 1);

  auto later = Edit(Exp(now + 1));
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(later->command.has_value());
  EXPECT_EQ(later->command->result_code, 200);
  // Exactly one call in total shows that the expired command never reached the executor and that
  // the live one ran once.
  EXPECT_EQ(exec_.Calls().size(), 1u);
}

TEST_F(CommandsTest, UnexecutableEnvelopes) {
  LooseBundle();
  const std::string unexecutable = "command: unexecutable payload — no ack possible";
  struct Case {
    const char* name;
    std::string payload;
    // True where reading the envelope itself fails and leaves an error to log. It is false where
    // the JSON reads well but the correlation id is absent or empty.
    bool has_err;
  };
  // Wherever the expiry can be read it lies far ahead, so expiry can't be the cause of a refusal.
  // The form of the number counts, not just its value: 1e15 is a whole number yet is refused.
  // 99999999999999999999 is about 1.0e20, above the signed 64-bit limit of about 9.2e18.
  const std::vector<Case> cases = {
      {"no correlation id", R"({"expires_at":99999999999999})", false},
      {"empty correlation id", R"({"correlation_id":"","expires_at":99999999999999})", false},
      {"exponent", R"({"correlation_id":"c","expires_at":1e15})", true},
      {"fraction", R"({"correlation_id":"c","expires_at":99999999999999.5})", true},
      {"digits in a string", R"({"correlation_id":"c","expires_at":"99999999999999"})", true},
      {"beyond 64 bits", R"({"correlation_id":"c","expires_at":99999999999999999999})", true},
      {"correlation id a number", R"({"correlation_id":7,"expires_at":99999999999999})", true},
      {"not an object", R"([1,2])", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Edit(c.payload);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->command.has_value());
    ++n;
    EXPECT_EQ(Stream("commands").size(), static_cast<size_t>(n));  // stored, never acknowledged
    auto lines = logs_->With(Level::kError, unexecutable);
    // Log lines pile up across cases, so the n-th case expects n of them and looks at the newest.
    ASSERT_EQ(lines.size(), static_cast<size_t>(n));
    EXPECT_EQ(test::LogCapture::Attr(lines.back(), "err").empty(), !c.has_err);
    EXPECT_EQ(test::LogCapture::Attr(lines.back(), "verb"), "apply");
  }
  EXPECT_TRUE(exec_.Calls().empty());
  EXPECT_EQ(MetricValue(*metrics_, "nerra_node_cmds_total", "result", "invalid"), n);

  // An absent expiry is 0: expired, not unexecutable.
  auto absent = Edit(R"({"correlation_id":"c"})");
  ASSERT_TRUE(absent.ok());
  ASSERT_TRUE(absent->command.has_value());
  // An expiry of 0 is below the clock, so this takes the ordinary expired path and, unlike the
  // cases above, gets an outcome with its correlation id.
  EXPECT_EQ(absent->command->result_code, 498);
}

TEST_F(CommandsTest, WhatIsNotRunHere) {
  // No executor handles `_CmdParam`: stored and published, neither run nor acknowledged.
  auto param = IngestAdmin(*engine_, T("_CmdParam", kNode, "setpoint"), Cmd());
  ASSERT_TRUE(param.ok());
  EXPECT_FALSE(param->command.has_value());
  // An administration command for another node is never run here.
  auto other = IngestAdmin(*engine_, T("_CmdAdmin", "01HOTHER", "enroll"), Cmd());
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->command.has_value());
  EXPECT_TRUE(exec_.Calls().empty());
  // Two commands and no acknowledgements. The two deliveries show that not running a command does
  // not stop it from being published.
  EXPECT_EQ(Stream("commands").size(), 2u);
  EXPECT_EQ(Deliveries().size(), 2u);

  // Without an executor nothing runs.
  engine_->SetExecutor(nullptr);
  EXPECT_FALSE(IngestAdmin(*engine_, T("_CmdAdmin", kNode, "enroll"), Cmd())->command.has_value());
}

TEST_F(CommandsTest, AcknowledgementRecord) {
  // The executor's message and state writes reappear in the acknowledgement payload below. The
  // result word "ok" does not.
  exec_.answer = ExecResult{200, "e-17", "ok", {{"entities", 4, "nerra/v1/_SystemElement/n/a"}}};
  // The writer "svc" and the group "g1" are set here so that the checks below can show that
  // neither reaches the acknowledgement.
  Attribution who{"svc", {"op-7", "Operator Seven", ActorKind::kHuman, {"g1"}}};
  auto r = IngestAdminAttributed(*engine_, T("_CmdConfigure", kNode, "element/author"),
                                 Cmd(60000, "corr-9"), who);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->command.has_value());
  EXPECT_EQ(r->command->message, "e-17");
  auto recs = Stream("commands");
  ASSERT_EQ(recs.size(), 2u);
  const store::StoredRecord& ack = recs[1];
  // The acknowledgement keeps the command's node and verb path, with _Ack in place of the
  // command's contract.
  EXPECT_EQ(ack.topic, std::string("nerra/v1/_Ack/") + kNode + "/element/author");
  EXPECT_EQ(
      ack.payload,
      R"({"correlation_id":"corr-9","result_code":200,"message":"e-17","state_writes":[{"stream":"entities","offset":4,"topic":"nerra/v1/_SystemElement/n/a"}]})");
  // The node signs the acknowledgement as its writer, while the actor's id, label and kind carry
  // over from the command.
  EXPECT_EQ(ack.attribution.written_by, kNode);
  EXPECT_EQ(ack.attribution.actor.id, "op-7");
  EXPECT_EQ(ack.attribution.actor.label, "Operator Seven");
  EXPECT_EQ(ack.attribution.actor.KindName(), "human");
  EXPECT_TRUE(ack.attribution.actor.groups.empty());
  EXPECT_EQ(ack.ts, now_ms_.load());
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].topic, ack.topic);
  // An acknowledgement is published as an event and not kept as the topic's current value.
  EXPECT_FALSE(d[1].retain);
  auto executed = logs_->With(Level::kInfo, "command executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(executed[0], "correlation_id"), "corr-9");
  EXPECT_EQ(MetricValue(*metrics_, "nerra_security_changes_total", "kind", "configure"), 1);

  // A failed acknowledgement is logged; the outcome still comes back.
  exec_.during = [&](const uns::CommandContext&) { store_->FailAppends("commands"); };
  // The append failure is switched on while the executor runs, when the command is already stored.
  // Only the acknowledgement that follows can be lost.
  auto lost = IngestAdmin(*engine_, T("_CmdConfigure", kNode, "x"), Cmd());
  ASSERT_TRUE(lost.ok());
  EXPECT_TRUE(lost->command.has_value());
  EXPECT_EQ(logs_->With(Level::kError, "command: ack persist failed").size(), 1u);
  // Two records from the first command plus this command alone, since its acknowledgement was not
  // stored.
  EXPECT_EQ(Stream("commands").size(), 3u);
}

TEST(MultiExecTest, FirstHandlerWins) {
  // Both claim _CmdAdmin, so the order of the list decides: a answers with 201. Only b claims
  // _CmdEdit, so that one passes a by and returns 202.
  ScriptedExecutor a({"_CmdAdmin"}), b({"_CmdAdmin", "_CmdEdit"});
  a.answer = ExecResult{201, "a", "ok", {}};
  b.answer = ExecResult{202, "b", "ok", {}};
  MultiExec multi({&a, &b});
  EXPECT_TRUE(multi.Handles("_CmdEdit"));
  EXPECT_FALSE(multi.Handles("_CmdParam"));
  EXPECT_EQ(multi.Execute({}, "_CmdAdmin", "v", "{}").code, 201);
  EXPECT_EQ(multi.Execute({}, "_CmdEdit", "v", "{}").code, 202);
  // Execute can be called without asking Handles first. An unclaimed contract gives an error
  // result that names it.
  ExecResult none = multi.Execute({}, "_CmdParam", "v", "{}");
  EXPECT_EQ(none.code, 500);
  EXPECT_EQ(none.message, "no executor claims _CmdParam");
  EXPECT_EQ(none.result, "error");
  EXPECT_FALSE(MultiExec({}).Handles("_CmdAdmin"));
}

// Runs the administration executor over a real registry manager that keeps its records in the
// fixture's store, so answers come from actual enrolments and revocations. Most tests call the
// executor directly, and the last one goes through the engine.
class AdminExecutorTest : public EngineTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because the lines below use its store and its log capture.
    EngineTest::SetUp();
    reg_store_ = node::RegistryStoreOf(*raw_);
    registry::Options opts;
    opts.log_handler = logs_->handler();
    auto reg = registry::Manager::New(reg_store_.get(), kNode, TimeSource::Real(), opts);
    ASSERT_TRUE(reg.ok());
    reg_ = std::move(*reg);
    ns_.paths["el-a"] = "plant/a";
    reg_->SetNamespace(&ns_);
    port_ = node::EngineAdminOf(*reg_);
    admin_ = std::make_unique<AdminExecutor>(port_.get());
  }
  // This bypasses the engine, so payloads here need no correlation id or expiry.
  ExecResult Run(std::string_view verb, const std::string& payload) {
    return admin_->Execute({}, "_CmdAdmin", verb, payload);
  }
  // The public key is one character repeated 64 times. Passing the same character for two ulids
  // therefore makes their keys collide, and a different one keeps them apart.
  static std::string Entry(const char* ulid, char key) {
    return std::string(R"({"entry":{"ulid":")") + ulid + R"(","pubkey":")" + std::string(64, key) +
           R"(","kind":"external","element":"el-a"}})";
  }

  struct Paths final : uns::Namespace {
    std::map<std::string, std::string> paths;
    std::optional<std::string> PathOf(std::string_view id) const override {
      auto it = paths.find(std::string(id));
      if (it == paths.end()) return std::nullopt;
      return it->second;
    }
  } ns_;
  // The order of these four matters: each is built on the one before it, and members are destroyed
  // in reverse, so a user goes before what it points to.
  std::unique_ptr<registry::RecordStore> reg_store_;
  std::unique_ptr<registry::Manager> reg_;
  std::unique_ptr<AdminExec> port_;
  std::unique_ptr<AdminExecutor> admin_;
};

TEST_F(AdminExecutorTest, VerbsAndAnswers) {
  struct Case {
    const char* name;
    const char* verb;
    std::string payload;
    int code;
    // Empty means that the text is not compared, only the code and the result.
    std::string message;
    const char* result;
  };
  const std::string m1 = "01HA0000000000000000000000", m2 = "01HB0000000000000000000000";
  // The cases share one registry and must run in this order. The conflict needs m1 to hold key 'a'
  // already, and "already revoked" needs the revocation just before it.
  const std::vector<Case> cases = {
      {"enroll", "enroll", Entry(m1.c_str(), 'a'), 200, "enrolled " + m1, "ok"},
      {"key held by another", "enroll", Entry(m2.c_str(), 'a'), 409,
       "enroll " + m2 + ": pubkey already enrolled for " + m1 + ": enrollment conflict",
       "conflict"},
      {"missing entry", "enroll", R"({"ulid":"x"})", 422, "enroll: missing entry", "invalid"},
      {"invalid entry", "enroll", R"({"entry":{"ulid":"nope","kind":"local","name":"s"}})", 422, "",
       "invalid"},
      {"unreadable", "enroll", R"({"ulid":5})", 422, "", "invalid"},
      {"not JSON", "revoke", "{", 422, "", "invalid"},
      {"revoke", "revoke", R"({"ulid":")" + m1 + "\"}", 200, "revoked " + m1, "ok"},
      {"revoke again", "revoke", R"({"ulid":")" + m1 + "\"}", 200, "already revoked", "ok"},
      {"missing ulid", "revoke", "{}", 422, "revoke: missing ulid", "invalid"},
      {"verb case", "Enroll", Entry(m1.c_str(), 'a'), 422, "unknown admin verb \"Enroll\"",
       "invalid"},
      {"other verb", "drain", "{}", 422, "unknown admin verb \"drain\"", "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResult r = Run(c.verb, c.payload);
    EXPECT_EQ(r.code, c.code) << r.message;
    if (!c.message.empty()) EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.result, c.result);
    if (std::string(c.name) == "unreadable") {
      EXPECT_EQ(r.message.rfind("admin: unreadable payload: ", 0), 0u) << r.message;
    }
  }
  // Store failures are internal failures, never a refused request.
  faults_.commit = [] { return Status(Error::New("disk gone")); };
  // Key 'b' is unused and the entry is valid, so the failing commit is the only reason left for an
  // error.
  ExecResult enroll = Run("enroll", Entry(m2.c_str(), 'b'));
  EXPECT_EQ(enroll.code, 500);
  EXPECT_EQ(enroll.message, "disk gone");
  EXPECT_EQ(enroll.result, "error");
  faults_.commit = nullptr;
  // The same entry succeeds once commits work, so the failed attempt left nothing behind that
  // conflicts. It also gives the next revocation a live entry to act on.
  ASSERT_EQ(Run("enroll", Entry(m2.c_str(), 'b')).code, 200);
  faults_.commit = [] { return Status(Error::New("disk gone")); };
  EXPECT_EQ(Run("revoke", R"({"ulid":")" + m2 + "\"}").code, 500);
  faults_.commit = nullptr;

  EXPECT_EQ(AdminExecutor(nullptr).Execute({}, "_CmdAdmin", "enroll", "{}").message,
            "no admin executor wired");
  EXPECT_TRUE(admin_->Handles("_CmdAdmin"));
  EXPECT_FALSE(admin_->Handles("_CmdAdminX"));
}

TEST_F(AdminExecutorTest, EnrolThroughTheEngineCountsASecurityChange) {
  MultiExec multi({admin_.get()});
  engine_->SetExecutor(&multi);
  // One payload serves two readers: the engine takes the correlation id and expiry, and the
  // executor takes the entry.
  const std::string payload = R"({"correlation_id":"c","expires_at":)" +
                              std::to_string(now_ms_.load() + 1000) +
                              R"(,"entry":{"ulid":"01HA0000000000000000000000","pubkey":")" +
                              std::string(64, 'a') + R"(","kind":"external","element":"el-a"}})";
  auto r = IngestAdmin(*engine_, T("_CmdAdmin", kNode, "enroll"), payload);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->command.has_value());
  EXPECT_EQ(r->command->result_code, 200);
  EXPECT_NE(reg_->Get("01HA0000000000000000000000"), nullptr);
  EXPECT_EQ(Stream("commands").back().topic, std::string("nerra/v1/_Ack/") + kNode + "/enroll");
  // For _CmdAdmin the change is counted under the verb, whereas the _CmdConfigure command with
  // verb "element/author" counted as "configure".
  EXPECT_EQ(MetricValue(*metrics_, "nerra_security_changes_total", "kind", "enroll"), 1);
}

class Recorder final : public RecordObserver {
 public:
  void Observe(std::string_view contract, std::string_view topic,
               std::string_view payload) override {
    // The arguments are views, so they are copied into an owned string to stay valid after the
    // call.
    seen.push_back(std::string(contract) + " " + std::string(topic) + " " + std::string(payload));
  }
  std::vector<std::string> seen;
};

TEST_F(CommandsTest, ReplayRetainedShowsEveryValueOnce) {
  Recorder rec;
  engine_->ReplayRetained();  // no observer: nothing
  // Values are stored before the observer is attached, so whatever it sees comes from the replay
  // alone.
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Signal", kNode, "b"), R"({"id":"b"})").ok());
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Metric", kNode, "a"), R"({"v":1})").ok());
  ASSERT_TRUE(IngestAdmin(*engine_, T("_CmdOperate", kMachine, "a"), Cmd()).ok());
  engine_->SetObserver(&rec);
  engine_->ReplayRetained();
  // _Metric comes first although _Signal was stored first, so the order is not that of arrival.
  // The _CmdOperate command is absent because commands are not retained values.
  EXPECT_EQ(rec.seen,
            (std::vector<std::string>{"_Metric " + T("_Metric", kNode, "a") + R"( {"v":1})",
                                      "_Signal " + T("_Signal", kNode, "b") + R"( {"id":"b"})"}));
  store_->FailKVScans(true);
  engine_->ReplayRetained();
  // Still the two entries from the earlier replay: a failed scan shows the observer nothing and
  // leaves one warning.
  EXPECT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(logs_->With(Level::kWarn, "retained replay skipped: KV scan failed").size(), 1u);
}

}  // namespace
}  // namespace nerra::engine::testing
