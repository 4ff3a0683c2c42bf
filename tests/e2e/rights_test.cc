// No right is gained by writing records: one real nerrad with every listener, and each kind of
// caller (local services, machines over HTTPS and MQTT with their certificates, people with
// their tokens, a child node at the replication door) trying to gain a right by what it writes.
// Each refusal is checked as the caller sees it and in the audit stream; the administrator and
// the node still do the same things.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "e2e/repl_nodes.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kNode = "01JG35A5K7M9P2Q4R6S8T0V1W3";
const std::string kM1 = "01JG35A5K7M9P2Q4R6S8T0VM01";  // machine at line 1
const std::string kM2 = "01JG35A5K7M9P2Q4R6S8T0VM02";  // machine at line 2
const std::string kM3 = "01JG35A5K7M9P2Q4R6S8T0VM03";  // machine that may configure the node
const std::string kChild = "01JG35A5K7M9P2Q4R6S8T0VC01";
const std::string kFar = "9999999999999";  // an expiry far ahead

std::string T(const std::string& contract, const std::string& rest) {
  return "nerra/v1/" + contract + "/" + rest;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Who calls, and how: a curl prefix (headers or certificate) and the listener's base URL.
struct Caller {
  std::string name;
  std::string auth;
  std::string base;
};

class RightsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("nerra-e2e-rights");
    node_ = new Node(tmp_->path() / "node", kNode,
                     NodeYaml("repl: {addr: 127.0.0.1:0}\nmqtt: {addr: 127.0.0.1:0}\n"
                              // People hold personal access tokens; no key set is ever served.
                              "auth: {issuer: https://idp.test, audience: nerra, "
                              "jwks_url: 'http://127.0.0.1:9/jwks'}\n"));
    ASSERT_TRUE(node_->Start()) << node_->Log();
    for (const char* line : {"line1", "line2", "line3", "child", "new", "new2"}) {
      const Answer a =
          Call(Admin(), "/publish",
               Body(T("_SystemElement", kNode + "/site/" + line),
                    std::string(R"({"id":"el-)") + line + R"(","name":")" + line + R"("})"));
      ASSERT_EQ(a.status, 200) << a.body;
      if (std::string(line) == "line1") line1_version_ = Number(a.body, "offset");
      if (std::string(line) == "line2") line2_version_ = Number(a.body, "offset");
      if (std::string(line) == "line3") line3_version_ = Number(a.body, "offset");
    }
    Enroll("m1", kM1, "external", "el-line1", R"(["write:el-line1"])");
    Enroll("m2", kM2, "external", "el-line2", R"(["write:el-line2"])");
    Enroll("m3", kM3, "external", "el-line3", R"(["write:el-line3","cmd:#:configure"])");
    Enroll("child", kChild, "node", "el-child", "[]");
    // An unplaced local service, known from its first call on.
    ASSERT_EQ(Publish(Service("svc"), T("_Metric", kNode + "/site/svc/m"), R"({"v":1})").status,
              200);
    // People: a reader, a configurer of line 1 and a configurer of everything.
    Token("ro", R"(["read:#"])");
    Token("cfgone", R"(["read:el-line1","cmd:el-line1:configure"])");
    Token("cfgall", R"(["read:#","cmd:#:configure"])");
    Token("cfgtwo", R"(["read:#","cmd:el-line2:configure"])");
  }
  static void TearDownTestSuite() {
    delete node_;
    delete tmp_;
  }

  static std::string Dir() { return tmp_->path().string(); }
  static std::string Body(const std::string& topic, const std::string& payload) {
    return R"({"topic":")" + topic + R"(","payload":)" + payload + "}";
  }
  static uint64_t Number(const std::string& text, const std::string& key) {
    const size_t at = text.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size() + 3));
  }

  static Caller Admin() { return {"administrator", "-H 'X-Nerra-Token: t0k'", node_->Api()}; }
  static Caller Service(const std::string& name) {
    return {"local service " + name, "-H 'X-Nerra-Service: " + name + "'", node_->Local()};
  }
  static Caller Machine(const std::string& m) {
    return {"machine " + m, "--cert " + Dir() + "/" + m + ".crt --key " + Dir() + "/" + m + ".key",
            node_->Api()};
  }
  static Caller Person(const std::string& id) {
    return {"person " + id, "-H 'Authorization: Bearer " + TokenText(id) + "'", node_->Api()};
  }
  static Caller Child() {
    return {"child node", "--cert " + Dir() + "/child.crt --key " + Dir() + "/child.key",
            "https://" + node_->Addr("repl")};
  }
  // The ULID the node gave a local service when it first called.
  static std::string ServiceULID(const std::string& name) {
    const std::string list =
        test::RunCommand("curl -sS -k -H 'X-Nerra-Token: t0k' " + node_->Api() + "/enroll 2>&1")
            .output;
    const size_t at = list.find(R"("name":")" + name + "\"");
    const size_t ulid = at == std::string::npos ? at : list.rfind(R"("ulid":")", at);
    return ulid == std::string::npos ? "" : list.substr(ulid + 8, 26);
  }
  static std::string TokenText(const std::string& id) { return "nr_pat_" + id + "_s3cret"; }

  // POSTs `body` (from a file, so that any JSON passes the shell) to the caller's listener.
  static Answer Call(const Caller& c, const std::string& route, const std::string& body) {
    const fs::path file = tmp_->path() / "body.json";
    std::ofstream(file, std::ios::trunc) << body;
    test::CommandResult r =
        test::RunCommand("curl -sS -k " + c.auth + " --data-binary @" + file.string() +
                         " -w '\\n%{http_code}' " + c.base + route + " 2>&1");
    Answer a;
    const size_t nl = r.output.rfind('\n');
    if (nl == std::string::npos) return Answer{0, r.output};
    a.body = r.output.substr(0, nl);
    a.status = std::atoi(r.output.c_str() + nl + 1);
    return a;
  }
  static Answer Publish(const Caller& c, const std::string& topic, const std::string& payload) {
    return Call(c, "/publish", Body(topic, payload));
  }
  // A command's answer: the publish answer's "command" member, else the whole answer.
  static std::string Outcome(const Answer& a) {
    std::string body = a.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    const size_t at = body.find(R"("command":)");
    return at == std::string::npos ? body : body.substr(at + 10, body.size() - at - 11);
  }
  // A command that ran: its answer begins with `want` (state writes may follow).
  static void ExpectRan(const Answer& a, const std::string& want) {
    EXPECT_EQ(Outcome(a).substr(0, want.size()), want) << a.body;
  }
  // Records pushed at the replication door as the child: (topic, payload) from child offset
  // `first` on.
  static Answer Push(const std::string& stream,
                     const std::vector<std::pair<std::string, std::string>>& records,
                     uint64_t first) {
    std::string recs;
    for (const auto& [topic, payload] : records) {
      if (!recs.empty()) recs += ",";
      recs += R"({"o":)" + std::to_string(first++) + R"(,"t":")" + topic + R"(","p":")" +
              Base64Encode(payload) + R"(","ts":1})";
    }
    return Call(Child(), "/replicate",
                R"({"records":[)" + recs + R"(],"stream":")" + stream + R"("})");
  }
  static std::string Sh(const std::string& cmd) {
    test::CommandResult r = test::RunCommand("cd '" + Dir() + "' && " + cmd + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
    return r.output;
  }
  static void Enroll(const std::string& m, const std::string& ulid, const std::string& kind,
                     const std::string& element, const std::string& grants) {
    Sh("openssl genpkey -algorithm ed25519 -out " + m + ".key && openssl req -x509 -new -key " + m +
       ".key -subj /CN=" + m + " -days 1 -out " + m + ".crt");
    const std::string pub =
        Sh("openssl pkey -in " + m +
           ".key -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    const Answer a = Call(Admin(), "/enroll",
                          R"({"ulid":")" + ulid + R"(","kind":")" + kind + R"(","pubkey":")" + pub +
                              R"(","element":")" + element + R"(","grants":)" + grants + "}");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A personal access token for the person `id`, written by the administrator.
  static void Token(const std::string& id, const std::string& grants) {
    const Answer a = Publish(Admin(), T("_CmdConfigure", kNode + "/definition/upsert"),
                             Upsert("tok-" + id, "_PersonalAccessToken", PAT(id, grants)));
    ASSERT_NE(Outcome(a).find(R"("result_code":200)"), std::string::npos) << a.body;
  }
  static std::string PAT(const std::string& id, const std::string& grants) {
    std::string sha = Sh("printf %s '" + TokenText(id) + "' | sha256sum | cut -c1-64");
    sha.resize(64);
    return R"({"id":")" + id + R"(","hashed_secret":")" + sha + R"(","owner_sub":")" + id +
           R"(","scopes":["broker-http","api"],"grants":)" + grants + "}";
  }
  static std::string Upsert(const std::string& correlation, const std::string& contract,
                            const std::string& definition) {
    return R"({"correlation_id":")" + correlation + R"(","expires_at":)" + kFar +
           R"(,"definitions":[{"contract":")" + contract + R"(","definition":)" + definition +
           "}]}";
  }
  // The denied audit events holding the members of `match`.
  static size_t Audits(const std::string& match) {
    return node_->Records("audit", "nerra/v1/_AuditEvent/", match).size();
  }

  static test::TempDir* tmp_;
  static Node* node_;
  static uint64_t line1_version_;
  static uint64_t line2_version_;
  static uint64_t line3_version_;
};

test::TempDir* RightsTest::tmp_ = nullptr;
Node* RightsTest::node_ = nullptr;
uint64_t RightsTest::line1_version_ = 0;
uint64_t RightsTest::line2_version_ = 0;
uint64_t RightsTest::line3_version_ = 0;

// One attempt: who, what, the exact answer and the audit event it leaves (empty: none looked
// for).
struct Case {
  std::string what;
  Caller who;
  std::string route;
  std::string body;
  int status;
  std::string answer;  // the whole body, or for a command its "command" member
  std::string audit;   // members of the denied audit event it must leave
};

void RunCases(const std::vector<Case>& cases, const std::function<Answer(const Case&)>& call) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.name + ": " + c.what);
    const size_t before = c.audit.empty() ? 0 : RightsTest::Audits(c.audit);
    const Answer a = call(c);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(RightsTest::Outcome(a), c.answer);
    if (!c.audit.empty()) EXPECT_GT(RightsTest::Audits(c.audit), before) << c.audit;
  }
}

// ---- Grant-bearing definitions ----------------------------------------------------------------

TEST_F(RightsTest, DefinitionsGrantOnlyWhatTheirAuthorHolds) {
  const std::string upsert = T("_CmdConfigure", kNode + "/definition/upsert");
  const std::string group = R"({"id":"admins2","name":"admins2","grants":["cmd:#:admin"]})";
  const std::string elevating = PAT("forged", R"(["cmd:#:admin","read:#"])");
  const std::string admin_class =
      "grant \\\"cmd:#:admin\\\" is of the administrator class: only an administrator or the "
      "node may grant it";
  auto denied = [&](const std::string& id, const std::string& contract, const std::string& why) {
    return R"({"correlation_id":")" + id +
           R"(","result_code":403,"message":"definition/upsert: denied: admin state batch record 0 (nerra/v1/)" +
           contract + "/" + kNode + "/" + (contract == "_Group" ? "admins2" : "forged") +
           "): " + why + R"("})";
  };
  const std::string audit_group = R"({"reason_code":"write_denied","entity_type":"_Group"})";
  const std::string audit_pat =
      R"({"reason_code":"write_denied","entity_type":"_PersonalAccessToken"})";
  const std::vector<Case> cases = {
      {"a group granting cmd:#:admin", Service("svc"), "/publish",
       Body(upsert, Upsert("g1", "_Group", group)), 200, denied("g1", "_Group", admin_class),
       audit_group},
      {"a token of its choosing with cmd:#:admin", Service("svc"), "/publish",
       Body(upsert, Upsert("p1", "_PersonalAccessToken", elevating)), 200,
       denied("p1", "_PersonalAccessToken", admin_class), audit_pat},
      {"a token with a write grant it does not hold", Machine("m3"), "/publish",
       Body(upsert, Upsert("p2", "_PersonalAccessToken", PAT("forged", R"(["write:#"])"))), 200,
       denied("p2", "_PersonalAccessToken",
              "grant \\\"write:#\\\" is not held by its author: a definition grants only what its "
              "author holds"),
       audit_pat},
  };
  RunCases(cases, [](const Case& c) { return Call(c.who, c.route, c.body); });

  // Nothing was gained: the token the service chose is no token, so it enrols nothing.
  const std::string enrol = T("_CmdAdmin", kNode + "/enroll");
  const std::string entry = R"({"correlation_id":"e1","expires_at":)" + kFar +
                            R"(,"entry":{"ulid":"01JG35A5K7M9P2Q4R6S8T0VM08","kind":"external",)" +
                            R"("pubkey":")" + std::string(64, 'b') +
                            R"(","element":"el-new","grants":["write:#"]}})";
  EXPECT_EQ(Publish(Person("forged"), enrol, entry).status, 401);

  // What an author holds it may still grant; the administrator grants anything.
  const Answer held =
      Publish(Service("svc"), upsert,
              Upsert("p3", "_PersonalAccessToken", PAT("svcro", R"(["read:#","write:el-line2"])")));
  ExpectRan(held, R"({"correlation_id":"p3","result_code":200,"message":"upserted 1")");
  // A read-only person the service names as a member of the group it tried to write gains
  // nothing from it; once the administrator writes the group, the member revokes.
  ASSERT_EQ(Call(Admin(), "/enroll",
                 R"({"ulid":"01JG35A5K7M9P2Q4R6S8T0VM09","kind":"external","pubkey":")" +
                     std::string(64, 'd') + R"(","element":"el-new2"})")
                .status,
            200);
  const std::string revoke = T("_CmdAdmin", kNode + "/revoke");
  const std::string as_member =
      R"({"topic":")" + revoke + R"(","payload":{"correlation_id":"r0","expires_at":)" + kFar +
      R"(,"ulid":"01JG35A5K7M9P2Q4R6S8T0VM09"},"actor_id":"ro","actor_kind":"human",)" +
      R"("actor_groups":["admins2"],"fallback_reason":"no token at hand"})";
  const std::string by_ulid =
      R"({"correlation_id":"r0","expires_at":)" + kFar + R"(,"ulid":"01JG35A5K7M9P2Q4R6S8T0VM09"})";
  const Answer own = Publish(Person("ro"), revoke, by_ulid);
  EXPECT_EQ(own.status, 403) << own.body;
  EXPECT_EQ(Outcome(own),
            R"({"error":"human ro: no cmd grant covers )" + revoke + R"(","reason":"cmd_denied"})");
  const Answer member = Call(Service("svc"), "/publish", as_member);
  EXPECT_EQ(member.status, 403) << member.body;
  EXPECT_EQ(Outcome(member), R"({"error":"client )" + ServiceULID("svc") +
                                 ": no cmd grant covers " + revoke + R"(","reason":"cmd_denied"})");
  const Answer admin = Publish(Admin(), upsert, Upsert("g2", "_Group", group));
  ExpectRan(admin, R"({"correlation_id":"g2","result_code":200,"message":"upserted 1")");
  ExpectRan(
      Call(Service("svc"), "/publish", as_member),
      R"({"correlation_id":"r0","result_code":200,"message":"revoked 01JG35A5K7M9P2Q4R6S8T0VM09")");
  const Answer token = Publish(Admin(), upsert, Upsert("p4", "_PersonalAccessToken", elevating));
  ExpectRan(token, R"({"correlation_id":"p4","result_code":200,"message":"upserted 1")");
  // The administrator's token carries its grants: its holder enrols and revokes.
  const Answer enrolled = Publish(Person("forged"), enrol, entry);
  ExpectRan(enrolled, R"({"correlation_id":"e1","result_code":200,"message":"enrolled )" +
                          std::string("01JG35A5K7M9P2Q4R6S8T0VM08\""));
  const Answer revoked = Publish(Person("forged"), T("_CmdAdmin", kNode + "/revoke"),
                                 R"({"correlation_id":"r1","expires_at":)" + kFar +
                                     R"(,"ulid":"01JG35A5K7M9P2Q4R6S8T0VM08"})");
  ExpectRan(revoked, R"({"correlation_id":"r1","result_code":200,"message":"revoked )" +
                         std::string("01JG35A5K7M9P2Q4R6S8T0VM08\""));
}

// ---- Ids held at one path ---------------------------------------------------------------------

TEST_F(RightsTest, AnIDHeldAtAnotherPathIsNotTaken) {
  const std::string sha(64, 'c');
  auto resource = [&](const std::string& element) {
    return R"({"id":"res-2","system_element_id":")" + element +
           R"(","filename":"m.pdf","content_type":"application/pdf","size_bytes":1,"sha256":")" +
           sha + R"("})";
  };
  ASSERT_EQ(
      Publish(Machine("m2"), T("_Resource", kNode + "/site/line2/manual"), resource("el-line2"))
          .status,
      200);
  ASSERT_EQ(Publish(Admin(), T("_SystemElement", kNode + "/site/spare"),
                    R"({"id":"el-spare","name":"spare"})")
                .status,
            200);
  const std::string held =
      R"( id \"el-line2\" is held at another path: an id moves only with its old position cleared in the same write","reason":"write_denied"})";
  const std::vector<Case> cases = {
      {"another element's id at its own line", Machine("m1"), "/publish",
       Body(T("_SystemElement", kNode + "/site/line1/dup"), R"({"id":"el-line2","name":"dup"})"),
       403, R"({"error":"client )" + kM1 + ": _SystemElement" + held,
       R"({"reason_code":"write_denied","actor_id":")" + kM1 +
           R"(","entity_type":"_SystemElement"})"},
      {"another element's id anywhere", Service("svc"), "/publish",
       Body(T("_SystemElement", kNode + "/site/other"), R"({"id":"el-spare","name":"other"})"), 403,
       R"({"error":"client )" + ServiceULID("svc") +
           R"(: _SystemElement id \"el-spare\" is held at another path: an id moves only with its old position cleared in the same write","reason":"write_denied"})",
       R"({"reason_code":"write_denied","entity_type":"_SystemElement","entity_id":"site/other"})"},
      {"another resource's id", Machine("m1"), "/publish",
       Body(T("_Resource", kNode + "/site/line1/manual"), resource("el-line1")), 403,
       R"({"error":"client )" + kM1 +
           R"(: _Resource id \"res-2\" is held at another path: an id moves only with its old position cleared in the same write","reason":"write_denied"})",
       R"({"reason_code":"write_denied","actor_id":")" + kM1 + R"(","entity_type":"_Resource"})"},
  };
  RunCases(cases, [](const Case& c) { return Call(c.who, c.route, c.body); });

  // The machine at line 2 still writes at its own element; the resource has one holder.
  EXPECT_EQ(Publish(Machine("m2"), T("_Metric", kNode + "/site/line2/m"), R"({"v":1})").status,
            200);
  EXPECT_EQ(Publish(Machine("m1"), T("_Metric", kNode + "/site/line1/dup/m"), R"({"v":1})").status,
            200);
  const Answer file = Call(Admin(), "/resources/res-2/file", "");
  EXPECT_NE(file.status, 409) << file.body;
  // The administrator moves an id.
  EXPECT_EQ(Publish(Admin(), T("_SystemElement", kNode + "/site/spare2"),
                    R"({"id":"el-spare","name":"spare2"})")
                .status,
            200);
  // An edit moves one, clearing the old position in the same batch.
  const uint64_t spare = Number(Publish(Admin(), T("_SystemElement", kNode + "/site/spare3"),
                                        R"({"id":"el-spare3","name":"spare3"})")
                                    .body,
                                "offset");
  const std::string move =
      R"({"correlation_id":"mv1","expires_at":)" + kFar +
      R"(,"operation_id":"mv-1","expected_versions":{"system-element:el-spare3":")" +
      std::to_string(spare) + R"(","system-element:el-line1":")" + std::to_string(line1_version_) +
      R"("},"intent":{"type":"placement","entity":{"kind":"system-element","id":"el-spare3"},)" +
      R"("target_parent_id":"el-line1"}})";
  ExpectRan(Publish(Person("cfgall"), T("_CmdEdit", kNode + "/apply"), move),
            R"({"correlation_id":"mv1","result_code":200,"message":"moved 1 entities")");
}

// ---- The replication door ---------------------------------------------------------------------

TEST_F(RightsTest, AChildPushesOnlyUnderItsOwnIdsAndTheRoot) {
  using Recs = std::vector<std::pair<std::string, std::string>>;
  struct PushCase {
    std::string what;
    std::string stream;
    Recs records;
    int status;
    std::string answer;
    std::string audit;  // the refusal's reason code, audited at least once
  };
  const std::string dash = " \xE2\x80\x94 ";
  const std::vector<PushCase> cases = {
      {"a signal under a machine's id",
       "entities",
       {{T("_Signal", kM1 + "/x"), R"({"id":"s1"})"}},
       400,
       "record " + T("_Signal", kM1 + "/x") + " names " + kM1 + ", an identity this node knows" +
           dash + "a child replicates only under its own id and those of its subtree\n",
       "node_id"},
      {"an acknowledgement under a machine's id",
       "commands",
       {{T("_Ack", kM1 + "/x"), R"({"correlation_id":"c-m1","result_code":0})"}},
       400,
       "record " + T("_Ack", kM1 + "/x") + " names " + kM1 + ", an identity this node knows" +
           dash + "a child replicates only under its own id and those of its subtree\n",
       "node_id"},
      {"a record under another child's id",
       "logs",
       {{T("_Log", kM3 + "/x"), "{}"}},
       400,
       "record " + T("_Log", kM3 + "/x") + " names " + kM3 + ", an identity this node knows" +
           dash + "a child replicates only under its own id and those of its subtree\n",
       "node_id"},
      {"a record under the parent's id",
       "logs",
       {{T("_Log", kNode + "/x"), "{}"}},
       400,
       "record " + T("_Log", kNode + "/x") + " names this node " + kNode + dash +
           "a child replicates only the records of its own subtree\n",
       "node_id"},
      {"a topic outside the root",
       "logs",
       {{"other/v1/_Log/" + kChild + "/x", "{}"}},
       400,
       "record other/v1/_Log/" + kChild + "/x lies outside the topic root nerra\n",
       "grammar"},
      {"an element id of the parent's",
       "entities",
       {{T("_SystemElement", kChild + "/cell"), R"({"id":"el-line2","name":"cell"})"}},
       400,
       "record " + T("_SystemElement", kChild + "/cell") +
           ": _SystemElement id \"el-line2\" is held at another path" + dash +
           "an id moves only with its old position cleared in the same batch\n",
       "identity"},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Push(c.stream, c.records, 1);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.answer);
    EXPECT_GE(Audits(R"({"reason_code":")" + c.audit + R"(","actor_id":")" + kChild + R"("})"), 1u);
  }
  // Its own records, its subtree's (an id this node does not know) and a move of its own
  // element that clears the old position in the same batch all land.
  EXPECT_EQ(
      Push("logs",
           {{T("_Log", kChild + "/x"), "{}"}, {T("_Log", "01JG35A5K7M9P2Q4R6S8T0VG01/x"), "{}"}}, 1)
          .status,
      200);
  EXPECT_EQ(Push("entities",
                 {{T("_SystemElement", kChild + "/cell"), R"({"id":"el-cell","name":"cell"})"}}, 1)
                .status,
            200);
  const Answer moved =
      Push("entities",
           {{T("_SystemElement", kChild + "/cell"), ""},
            {T("_SystemElement", kChild + "/cell2"), R"({"id":"el-cell","name":"cell2"})"}},
           2);
  EXPECT_EQ(moved.status, 200) << moved.body;
  // A move it does not clear is refused.
  const Answer copied = Push(
      "entities", {{T("_SystemElement", kChild + "/cell3"), R"({"id":"el-cell","name":"c3"})"}}, 4);
  EXPECT_EQ(copied.status, 400) << copied.body;
}

// ---- Acknowledgements -------------------------------------------------------------------------

TEST_F(RightsTest, AnAckAnswersOnlyACommandAddressedToItsSender) {
  ASSERT_EQ(Publish(Admin(), T("_CmdOperate", kM1 + "/site/line1/valve"),
                    R"({"correlation_id":"c-m1","expires_at":)" + kFar + "}")
                .status,
            200);
  ASSERT_EQ(Publish(Admin(), T("_CmdOperate", kNode + "/site/line2/pump"),
                    R"({"correlation_id":"c-line2","expires_at":)" + kFar + "}")
                .status,
            200);
  auto ack = [](const std::string& correlation) {
    return R"({"correlation_id":")" + correlation + R"(","result_code":0})";
  };
  auto refused = [](const std::string& who) {
    return R"({"error":"client )" + who +
           R"(: the _Ack names no stored command addressed to it","reason":"write_denied"})";
  };
  const std::string audit = R"({"reason_code":"write_denied","entity_type":"_Ack"})";
  const std::vector<Case> cases = {
      {"a forged ack at its line", Machine("m1"), "/publish",
       Body(T("_Ack", kNode + "/site/line1/x"), ack("forged")), 403, refused(kM1), audit},
      {"a forged ack of the node's", Service("svc"), "/publish",
       Body(T("_Ack", kNode + "/apply"), ack("forged")), 403, refused(ServiceULID("svc")), audit},
      {"an ack of another machine's command", Machine("m2"), "/publish",
       Body(T("_Ack", kNode + "/site/line2/valve"), ack("c-m1")), 403, refused(kM2), audit},
      {"an ack of a command outside its zone", Machine("m1"), "/publish",
       Body(T("_Ack", kNode + "/site/line1/pump"), ack("c-line2")), 403, refused(kM1), audit},
  };
  RunCases(cases, [](const Case& c) { return Call(c.who, c.route, c.body); });

  // Over MQTT the machine is refused the same way, and acknowledges its own command.
  const std::string script =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/mqtt5_publish.py";
  const std::string port = node_->Addr("mqtt").substr(node_->Addr("mqtt").rfind(':') + 1);
  auto mqtt = [&](const std::string& correlation) {
    return Sh("/usr/bin/python3 " + script + " " + port + " m1.crt m1.key " + kM1 + " m1 " +
              T("_Ack", kNode + "/site/line1/valve") + " '" + ack(correlation) + "'");
  };
  EXPECT_EQ(mqtt("forged"), "CONNACK 0\nPUBACK 135\n");
  EXPECT_EQ(mqtt("c-m1"), "CONNACK 0\nPUBACK 0\n");
  // Each machine acknowledges what was addressed to it, by its id or in its zone.
  EXPECT_EQ(Publish(Machine("m1"), T("_Ack", kNode + "/site/line1/valve"), ack("c-m1")).status,
            200);
  EXPECT_EQ(Publish(Machine("m2"), T("_Ack", kNode + "/site/line2/pump"), ack("c-line2")).status,
            200);
}

// ---- Edits ------------------------------------------------------------------------------------

TEST_F(RightsTest, AnEditTellsNothingOfWhatThePersonMayNotTouch) {
  int n = 0;
  auto remove = [&](const std::string& id, uint64_t version) {
    const std::string op = "del-" + std::to_string(++n);
    return Body(T("_CmdEdit", kNode + "/apply"),
                R"({"correlation_id":")" + op + R"(","expires_at":)" + kFar +
                    R"(,"operation_id":")" + op + R"(","expected_versions":{"system-element:)" +
                    id + R"(":")" + std::to_string(version) +
                    R"("},"intent":{"type":"delete","entity":{"kind":"system-element","id":")" +
                    id + R"("}}})");
  };
  auto answer = [&](const std::string& text) {
    return R"({"correlation_id":"del-)" + std::to_string(n + 1) +
           R"(","result_code":409,"message":")" + text + R"("})";
  };
  // The answer for an element that does not exist is the answer for one out of reach.
  std::vector<Case> cases;
  auto add = [&](const std::string& what, const Caller& who, const std::string& id,
                 uint64_t version, const std::string& text) {
    cases.push_back({what, who, "/publish", "", 200, answer(text), ""});
    cases.back().body = remove(id, version);
  };
  add("an element that does not exist", Person("cfgone"), "el-nope", 1,
      "stale_version: system-element:el-nope no longer exists");
  add("an element out of reach, a stale version", Person("cfgone"), "el-line3", 1,
      "stale_version: system-element:el-line3 no longer exists");
  add("an element out of reach with a machine bound", Person("cfgone"), "el-line2", line2_version_,
      "stale_version: system-element:el-line2 no longer exists");
  // Whoever may touch them is told.
  add("an element in reach, a stale version", Person("cfgall"), "el-line3", 1,
      "stale_version: system-element:el-line3 expected 1 got " + std::to_string(line3_version_));
  RunCases(cases, [](const Case& c) { return Call(c.who, c.route, c.body); });
  const Answer impact = Call(Person("cfgall"), "/publish", remove("el-line2", line2_version_));
  EXPECT_NE(Outcome(impact).find("delete_impact"), std::string::npos) << impact.body;
}

// What a person may read is told as it is: a version named in an edit is compared by its value
// when the person may read the entity, whatever they may configure; one they may not read is
// still answered as one that does not exist.
TEST_F(RightsTest, AnEditComparesTheVersionsOfWhatThePersonMayRead) {
  int n = 0;
  std::string op;
  // Creates a signal under `parent`, naming these versions.
  auto create = [&](const std::string& parent,
                    const std::vector<std::pair<std::string, uint64_t>>& versions) {
    op = "named-" + std::to_string(++n);
    std::string named;
    for (const auto& [id, version] : versions) {
      named += std::string(named.empty() ? "" : ",") + R"("system-element:)" + id + R"(":")" +
               std::to_string(version) + "\"";
    }
    return Body(T("_CmdEdit", kNode + "/apply"),
                R"({"correlation_id":")" + op + R"(","expires_at":)" + kFar +
                    R"(,"operation_id":")" + op + R"(","expected_versions":{)" + named +
                    R"(},"intent":{"type":"create","entity":{"kind":"signal","id":"sig-)" + op +
                    R"("},"parent_id":")" + parent + R"(","attributes":{"name":")" + op +
                    R"("}}})");
  };
  auto refused = [&](const std::string& text) {
    return R"({"correlation_id":")" + op + R"(","result_code":409,"message":")" + text + R"("})";
  };
  const uint64_t gone = line1_version_ + 100000;  // no such version
  // Configures line 2 only, reads everything.
  Answer a = Call(Person("cfgtwo"), "/publish",
                  create("el-line2", {{"el-line1", gone}, {"el-line2", line2_version_}}));
  EXPECT_EQ(Outcome(a), refused("stale_version: system-element:el-line1 expected " +
                                std::to_string(gone) + " got " + std::to_string(line1_version_)));
  a = Call(Person("cfgtwo"), "/publish",
           create("el-line2", {{"el-line1", line1_version_}, {"el-line2", line2_version_}}));
  ExpectRan(a, R"({"correlation_id":")" + op + R"(","result_code":200,)");
  EXPECT_EQ(node_->Records("entities", T("_Signal", kNode + "/site/line2/")).size(), 1u);
  // Configures and reads line 1 only: line 2 is out of reach, current or not.
  for (const uint64_t version : {line2_version_, gone}) {
    a = Call(Person("cfgone"), "/publish",
             create("el-line1", {{"el-line1", line1_version_}, {"el-line2", version}}));
    EXPECT_EQ(Outcome(a), refused("stale_version: system-element:el-line2 no longer exists"));
  }
}

}  // namespace
}  // namespace nerra::e2e
