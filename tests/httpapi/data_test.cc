// Publish, fetch, acknowledge, last-value pages, blobs and resource files, called directly.
#include "httpapi/fixture.h"

namespace nerra::httpapi::testing {
namespace {

// Error and publish answers end in a newline, so exact comparisons of a body go through this.
std::string Nl(std::string s) { return s + "\n"; }

// Base request for a client known by its certificate key alone, with no token or service header.
// Tests copy it before setting a target, so the constant stays as it is.
const Req kMachineReq{.peer_cert = true, .peer_key = kMachineKey};

// Works on a copy of kMachineReq, so one test's method, target and body cannot leak into the next
// request.
Req AsMachine(std::string method, std::string target, std::string body = "") {
  Req r = kMachineReq;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

// The payload goes in unquoted, so it must already be JSON text, and extra must bring its own
// leading comma. Topic t, payload 1 and extra ,"actor_id":"a" give
// {"topic":"t","payload":1,"actor_id":"a"}.
std::string PublishBody(std::string topic, std::string payload, std::string extra = "") {
  return R"({"topic":")" + topic + R"(","payload":)" + payload + extra + "}";
}

// ---- Publish ----------------------------------------------------------------------------------

class PublishTest : public ::testing::Test {
 protected:
  // Alice gets a user name besides her subject and bob does not, which gives the tests both
  // sources of a person's label. Both may operate commands but hold no write grant.
  void SetUp() override {
    node_.EnrollMachine();
    node_.verifier.Person("alice-token", "alice", {"cmd:#:operate"}, "alice@example.com");
    node_.verifier.Person("bob-token", "bob", {"cmd:#:operate"});
  }
  // Takes the headers by value and adds the administrator's token last, so a caller may pass a
  // service header as well and have both sent.
  Answer Admin(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back(AdminToken());
    return Call(
        *remote_,
        {.method = "POST", .target = "/publish", .body = std::move(body), .headers = headers});
  }
  // Reads one record at an offset. An empty read gives a default record, so a missing record shows
  // up as a failed comparison instead of an index past the end of the vector.
  store::StoredRecord At(std::string_view stream, uint64_t offset) {
    auto rs = node_.raw->ReadRecords(stream, offset, 1, nullptr).records;
    return rs.empty() ? store::StoredRecord{} : rs[0];
  }

  // The small record limit is what BodyAndPayloadLimits computes with: 2 * 1024 + 4096 = 6144
  // bytes of body. Changing it means changing that test's numbers. The node is declared before the
  // two Apis made from it, so it is destroyed after them.
  TestNode node_{{.max_record_bytes = 1024}};
  // The flag picks the listener: false is the HTTPS side that machines and the administrator use,
  // true the local side where a service names itself in a header.
  std::unique_ptr<Api> remote_ = node_.NewApi(false);
  std::unique_ptr<Api> local_ = node_.NewApi(true);
  const std::string metric_ = Topic("_Metric", "plant/line1/temp");
};

// Each row leaves out different members to show what fills them. The writer is the body's
// written_by, else the service header, else admin; a missing label takes the actor's id, so
// actor_id a under service bridge gives label a, not bridge.
TEST_F(PublishTest, TheAdministratorsAttributionComesFromTheBodyOrTheServiceHeader) {
  struct Case {
    std::string extra;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string written_by, actor_id, actor_label, actor_kind;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, "admin", "admin", "admin", "system"},
           {"", {Service("bridge")}, "bridge", "bridge", "bridge", "system"},
           {R"(,"written_by":"w","actor_id":"a")", {Service("bridge")}, "w", "a", "a", "system"},
           {R"(,"actor_label":"L","actor_kind":"human","actor_groups":["g"])",
            {},
            "admin",
            "admin",
            "L",
            "human"},
           // A kind of the caller's own is stored as given.
           {R"(,"actor_kind":"robot")", {}, "admin", "admin", "admin", "robot"},
       }) {
    SCOPED_TRACE(c.extra);
    Answer a = Admin(PublishBody(metric_, R"({"v":1})", c.extra), c.headers);
    ASSERT_EQ(a.status, 200) << a.body;
    // The offset is taken from the answer and not assumed, then used both for the expected text
    // and for reading the record back.
    const uint64_t off = a.Json().at("offset").to_number<uint64_t>();
    // Comparing the whole text, not the parsed object, also fixes the order of the members and the
    // closing newline.
    EXPECT_EQ(a.body, Nl(R"({"stream":"metrics","offset":)" + std::to_string(off) +
                         R"(,"topic":")" + metric_ + R"("})"));
    store::StoredRecord r = At("metrics", off);
    EXPECT_EQ(r.payload, R"({"v":1})");
    EXPECT_EQ(r.attribution.written_by, c.written_by);
    EXPECT_EQ(r.attribution.actor.id, c.actor_id);
    EXPECT_EQ(r.attribution.actor.label, c.actor_label);
    EXPECT_EQ(r.attribution.actor.KindName(), c.actor_kind);
    // Holds for the row that sends actor_groups ["g"] too: groups given on the administrator's
    // road are not kept in the record.
    EXPECT_TRUE(r.attribution.actor.groups.empty());
  }
}

// Tells the roads apart by what the recording double in node_.roads saw: a machine, or a service
// speaking for itself, goes by "client", and a service naming an actor goes by "local". The
// publishes of people are checked in the store and in the audit log instead.
TEST_F(PublishTest, PeopleMachinesAndLocalServicesTakeTheirOwnRoads) {
  // A person commands under their user name, else their subject; the body's attribution is
  // ignored.
  const std::string cmd = Topic("_CmdOperate", "plant/line1/pump", kMachine);
  const std::string cmd_payload = R"({"correlation_id":"c1","expires_at":99999999999999})";
  // The same body goes out under two tokens. Alice's label is her user name; bob has none, so his
  // is the subject. Both bodies claim actor mallory, which must not reach the record.
  for (const auto& [token, label] :
       {std::pair{"alice-token", "alice@example.com"}, std::pair{"bob-token", "bob"}}) {
    Answer a = Call(*remote_, {.method = "POST",
                               .target = "/publish",
                               .body = PublishBody(cmd, cmd_payload, R"(,"actor_id":"mallory")"),
                               .headers = {Bearer(token)}});
    ASSERT_EQ(a.status, 200) << a.body;
    store::StoredRecord r = At("commands", a.Json().at("offset").to_number<uint64_t>());
    EXPECT_EQ(r.attribution.actor.label, label);
    EXPECT_NE(r.attribution.actor.id, "mallory");
  }
  // A person writing state is denied by the engine: 403 with the reason, audited.
  Answer denied = Call(*remote_, {.method = "POST",
                                  .target = "/publish",
                                  .body = PublishBody(metric_, R"({"v":1})"),
                                  .headers = {Bearer("alice-token")}});
  EXPECT_EQ(denied.status, 403);
  // The reason is a code of its own beside the readable error text, and the audit event below
  // carries the same code.
  EXPECT_EQ(denied.Json().at("reason"), "human_write");
  // rfind with position 0 can match only at the very start, so a result of 0 means the body begins
  // with this text. The rest of the message is left open.
  EXPECT_EQ(denied.body.rfind(R"({"error":"human alice may not publish _Metric)", 0), 0u)
      << denied.body;
  EXPECT_EQ(node_.Audits().back().at("reason_code"), "human_write");

  // A machine takes the client road; attribution members are ignored, also on HTTPS.
  const std::string attributed = R"(,"actor_id":"op-7","actor_kind":"human")";
  ASSERT_EQ(
      Call(*remote_, AsMachine("POST", "/publish", PublishBody(metric_, R"({"v":2})", attributed)))
          .status,
      200);
  // A local service without actor_id takes the client road, with one the local-attributed road.
  ASSERT_EQ(Call(*local_, {.method = "POST",
                           .target = "/publish",
                           .body = PublishBody(metric_, R"({"v":3})"),
                           .headers = {Service("svc")}})
                .status,
            200);
  ASSERT_EQ(Call(*local_, {.method = "POST",
                           .target = "/publish",
                           .body = PublishBody(metric_, R"({"v":4})",
                                               R"(,"actor_id":"op-7","actor_label":"Op Seven",)"
                                               R"("actor_kind":"human","written_by":"forged")"),
                           .headers = {Service("svc")}})
                .status,
            200);
  auto calls = node_.roads->Calls();
  // Three calls: the machine's, the service's own and the service's for an actor. The requests
  // made with people's tokens earlier in this test are not among them.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].road, "client");
  EXPECT_EQ(calls[0].ulid, kMachine);
  EXPECT_EQ(calls[0].payload, R"({"v":2})");
  EXPECT_EQ(calls[1].road, "client");
  // The service was not enrolled by the test; its first request did that, so its ULID has to be
  // looked up by name.
  EXPECT_EQ(calls[1].ulid, node_.registry->ByName("svc")->ulid);
  EXPECT_EQ(calls[2].road, "local");
  // The first member is empty although the body said written_by forged: on this road a caller may
  // name the actor but not the writer.
  EXPECT_EQ(calls[2].who, (Attribution{"", {"op-7", "Op Seven", ActorKind::kHuman, {}}}));

  // Attested groups need a stated reason.
  Answer groups = Call(
      *local_, {.method = "POST",
                .target = "/publish",
                .body = PublishBody(metric_, "1", R"(,"actor_id":"op-7","actor_groups":["ops"])"),
                .headers = {Service("svc")}});
  EXPECT_EQ(groups.status, 400);
  EXPECT_EQ(groups.body, Nl(R"({"error":"actor_groups attests a person without their token: state )"
                            R"(fallback_reason, or forward their Bearer instead"})"));
  // Still three, so the request was refused before any road was called.
  EXPECT_EQ(node_.roads->Calls().size(), 3u);
  ASSERT_EQ(Call(*local_, {.method = "POST",
                           .target = "/publish",
                           .body = PublishBody(metric_, R"({"v":5})",
                                               R"(,"actor_id":"op-7","actor_groups":["ops","qa"],)"
                                               R"("fallback_reason":"batch job"})"),
                           .headers = {Service("svc")}})
                .status,
            200);
  // The groups arrive in the order the body gave them, and only now that a fallback_reason is
  // present.
  EXPECT_EQ(node_.roads->Calls().back().who.actor.groups, (std::vector<std::string>{"ops", "qa"}));
  auto warned = node_.logs->With(
      log::Level::kWarn,
      "publish: local service attests a person's groups instead of forwarding their token");
  ASSERT_EQ(warned.size(), 1u);
  // The log line carries the number of groups, here 2 for ops and qa, not their names.
  EXPECT_EQ(test::LogCapture::Attr(warned[0], "groups"), "2");
  EXPECT_EQ(test::LogCapture::Attr(warned[0], "fallback_reason"), "batch job");
}

// Through the engine's own client roads the record carries the identity the door authenticated,
// and the engine's refusals come back as they are.
TEST(PublishRoads, TheEnginesClientRoadsAttributeTheDoorsIdentity) {
  // With own_roads the requests run through the engine's real client roads in place of the
  // recording double, so the stored record can be checked.
  TestNode node({.own_roads = true});
  // The write grant covers every topic, so the refusals further down come from the topic and the
  // actor kind and not from missing rights.
  node.EnrollMachine(kMachine, kMachineKey, R"(["write:#"])");
  std::unique_ptr<Api> remote = node.NewApi(false);
  std::unique_ptr<Api> local = node.NewApi(true);
  const std::string metric = Topic("_Metric", "plant/line1/temp");

  Answer a = Call(*remote, AsMachine("POST", "/publish",
                                     PublishBody(metric, R"({"v":1})", R"(,"actor_id":"forged")")));
  ASSERT_EQ(a.status, 200) << a.body;
  auto rs =
      node.raw->ReadRecords("metrics", a.Json().at("offset").to_number<uint64_t>(), 1, nullptr);
  ASSERT_EQ(rs.records.size(), 1u);
  // Writer and actor are both the machine's ULID; the actor_id forged in the body has left no
  // trace.
  EXPECT_EQ(rs.records[0].attribution.written_by, kMachine);
  EXPECT_EQ(rs.records[0].attribution.actor.id, kMachine);
  EXPECT_EQ(rs.records[0].attribution.actor.KindName(), "service");

  // The grant is no help here: a topic outside the root is answered 422 because nothing would be
  // stored, not 403.
  Answer outside = Call(*remote, AsMachine("POST", "/publish", PublishBody("elsewhere/x", "1")));
  EXPECT_EQ(outside.status, 422);
  EXPECT_EQ(outside.body, Nl(R"({"error":"topic outside nerra/# is not persisted"})"));

  // A local service acting for an actor of a kind the engine does not know.
  Answer kind =
      Call(*local, {.method = "POST",
                    .target = "/publish",
                    .body = PublishBody(metric, "1", R"(,"actor_id":"op","actor_kind":"robot")"),
                    .headers = {Service("svc")}});
  // The same kind robot that the administrator's road stores as given is refused on a local
  // service's road.
  EXPECT_EQ(kind.status, 422) << kind.body;
}

// At namespace scope so that the hook, a lambda without captures, can reach it, and atomic because
// the requests under test may move between the I/O thread and the pool.
std::atomic<int> blocking_calls{0};

// Served first on the I/O thread, as the listeners serve it, a machine's or local service's
// metric goes into the store from there once nothing on its way needs more than memory: the
// service enrolled, the element index loaded and the path's binding read (by a publish before
// it, on the pool). Everything else goes on on the pool, with nothing done yet but the body's
// decoding: a service met for the first time, a refusal to audit, a person's token, a publish
// for an actor, a command, the administrator's. Each is answered as on the pool, and nothing on
// the I/O thread blocks.
TEST(PublishRoads, OnTheIoThreadAMetricIsStoredFromThereWhenNothingOnItsWayBlocks) {
  TestNode node({.own_roads = true});
  node.EnrollMachine(kMachine, kMachineKey, R"(["write:#"])");
  // A second known key whose machine holds no grants. It tells a denial (403) apart from a key
  // nobody enrolled (401).
  const std::string bare_key(64, 'b');
  node.EnrollMachine(kOtherMachine, bare_key, "[]", "el-line2");
  node.verifier.Person("alice-token", "alice", {"cmd:#:operate"});
  std::unique_ptr<Api> remote = node.NewApi(false);
  std::unique_ptr<Api> local = node.NewApi(true);
  const std::string metric = Topic("_Metric", "plant/line1/temp");
  // Reset and hooked only after enrolment and the creation of the Apis, so blocking work done
  // during the setup is not counted.
  blocking_calls = 0;
  SetBlockingHook([](const char*) { blocking_calls++; });
  // Builds a request with io_thread set, which makes Call start it the way a listener would.
  // Taking the key as an argument lets the granted, the bare and the unknown key share it.
  auto machine = [&](std::string_view key, std::string body) {
    return Req{.method = "POST",
               .target = "/publish",
               .body = std::move(body),
               .peer_cert = true,
               .peer_key = std::string(key),
               .io_thread = true};
  };
  // The default header makes svc the caller in every use below, which is what lets the first row
  // enrol it for the second.
  auto service = [&](std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {Service("svc")}) {
    return Req{.method = "POST",
               .target = "/publish",
               .body = std::move(body),
               .headers = std::move(headers),
               .io_thread = true};
  };
  // The order of the rows matters. The first publish enrols svc and has the path's binding read on
  // the pool; the second and the machine's publish on the same path can stay on the I/O thread
  // only because of it. on_pool is the expected place where the request finishes, so a row moved
  // to the front may change its value.
  struct Case {
    std::string name;
    Api* api;
    Req req;
    bool on_pool;
    int status;
  } cases[] = {
      {"a service met for the first time", local.get(), service(PublishBody(metric, R"({"v":1})")),
       true, 200},
      {"the same service again", local.get(), service(PublishBody(metric, R"({"v":2})")), false,
       200},
      {"a machine by its key", remote.get(),
       machine(kMachineKey, PublishBody(metric, R"({"v":3})")), false, 200},
      {"a machine without a grant", remote.get(),
       machine(bare_key, PublishBody(metric, R"({"v":4})")), true, 403},
      {"an unknown key", remote.get(),
       machine(std::string(64, 'f'), PublishBody(metric, R"({"v":5})")), true, 401},
      {"a person's token", remote.get(),
       Req{.method = "POST",
           .target = "/publish",
           .body = PublishBody(metric, R"({"v":6})"),
           .headers = {Bearer("alice-token")},
           .io_thread = true},
       true, 403},
      {"for an actor", local.get(),
       service(PublishBody(metric, R"({"v":7})", R"(,"actor_id":"op-7","actor_kind":"human")")),
       true, 200},
      {"a command", remote.get(),
       machine(kMachineKey, PublishBody(Topic("_CmdOperate", "plant/line1/pump", kMachine),
                                        R"({"correlation_id":"c1","expires_at":99999999999999})")),
       true, 403},
      {"the administrator", remote.get(),
       Req{.method = "POST",
           .target = "/publish",
           .body = PublishBody(metric, R"({"v":8})"),
           .headers = {AdminToken()},
           .io_thread = true},
       true, 200},
      {"a body that does not decode", local.get(), service("{"), false, 400},
      {"outside the root", remote.get(),
       machine(kMachineKey, PublishBody("elsewhere/x", R"({"v":9})")), false, 422},
      {"a refusal that is not audited", remote.get(),
       machine(kMachineKey,
               PublishBody(Topic("_Metric", "plant/line1/t", "01HOTHER"), R"({"v":10})")),
       false, 422},
  };
  // Taken before the loop so that only its events count. The four expected are the machine without
  // a grant, the unknown key, the person's metric and the machine's command. The 400 and the two
  // 422 answers add none, which is why those rows can finish on the I/O thread.
  const size_t audits = node.Audits().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(*c.api, c.req);
    // Checks where the request ended apart from how it was answered, since a wrong hand-over could
    // still give the right status.
    EXPECT_EQ(a.on_pool, c.on_pool);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  // The denials were audited, on the pool.
  EXPECT_EQ(node.Audits().size(), audits + 4);
  std::vector<std::string> stored;
  // Reads the stream from its first offset, so the list shows that the refused values 4, 5, 6, 9
  // and 10 were not stored and that the others kept the order of the requests.
  for (const auto& r : node.raw->ReadRecords("metrics", 1, 100, nullptr).records) {
    stored.push_back(r.payload + " " + r.attribution.written_by);
  }
  // Value 7 was published for actor op-7, yet its writer is still the service's ULID: acting for
  // someone changes the actor, not written_by.
  const std::string svc = node.registry->ByName("svc")->ulid;
  EXPECT_EQ(stored, (std::vector<std::string>{R"({"v":1} )" + svc, R"({"v":2} )" + svc,
                                              R"({"v":3} )" + std::string(kMachine),
                                              R"({"v":7} )" + svc, R"({"v":8} admin)"}));
  EXPECT_EQ(blocking_calls, 0);
  // The hook is set through a free function and not on the node, so it would outlive this test.
  // Nothing before this line may return early, which is why the checks above are EXPECT and not
  // ASSERT.
  SetBlockingHook(nullptr);
}

// Feeds prepared engine results to the recording road, so the mapping from result to status is
// tested without having to provoke each failure.
TEST_F(PublishTest, OutcomesMapToStatuses) {
  struct Case {
    std::string name;
    // The answer is moved into the road when its row runs, so the loop takes the rows by non-const
    // reference and each one can be used once.
    Result<engine::IngestResult> answer;
    int status;
    std::string body;
  };
  // A successful result with a topic but no stored record. The door must turn it into a 422
  // although the engine reported no error.
  engine::IngestResult outside;
  outside.topic = "plain/topic";
  std::vector<Case> cases;
  // The flag in RejectError decides: true is a denial, answered 403 with the code as "reason".
  cases.push_back({"denial",
                   Error::WithPayload(engine::RejectError{"write_denied", true},
                                      "client x may not write there"),
                   403, R"({"error":"client x may not write there","reason":"write_denied"})"});
  // With the flag false the same error type gives 422, and its code validation does not appear in
  // the body.
  cases.push_back({"refusal",
                   Error::WithPayload(engine::RejectError{"validation", false},
                                      "_Metric: field \"v\" must be a number"),
                   422, R"({"error":"_Metric: field \"v\" must be a number"})"});
  // An error without a RejectError payload counts as the node's own failure: 500 with the message
  // passed on.
  cases.push_back({"store failure", Error::New("stream \"metrics\": write: disk gone"), 500,
                   R"({"error":"stream \"metrics\": write: disk gone"})"});
  cases.push_back({"outside the namespace", outside, 422,
                   R"({"error":"topic outside nerra/# is not persisted"})"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the Call, since the road hands this result to the publish that follows.
    node_.roads->Answer(std::move(c.answer));
    Answer a = Call(*remote_, AsMachine("POST", "/publish", PublishBody(metric_, "1")));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, Nl(c.body));
  }
}

// Two limits apply one after the other: the cap on the whole request body at the door, then the
// record limit on the payload in the store. Both answer 413, so the error text is what tells them
// apart.
TEST_F(PublishTest, BodyAndPayloadLimits) {
  // The cap is twice the record limit plus 4096: 6144 bytes here.
  const std::string signal = Topic("_Signal", "plant/line1/temp");
  const std::string head = R"({"topic":")" + signal + R"(","payload":{"id":")";
  // The 3 is the length of the closing quote and two braces, so head, filler and ending add up to
  // exactly 6144 bytes.
  const std::string fits_cap = head + std::string(6144 - head.size() - 3, 'x') + R"("}})";
  ASSERT_EQ(fits_cap.size(), 6144u);
  // Within the cap but over the record limit: the store refuses it.
  Answer big = Admin(fits_cap);
  EXPECT_EQ(big.status, 413);
  // The text shows that the store refused the record; the door's own refusal would have named the
  // 6144 bytes.
  EXPECT_NE(big.body.find("record payload exceeds the configured limit"), std::string::npos)
      << big.body;
  // Read after the first refusal and compared as a difference, so the check holds whatever earlier
  // requests added to the counter.
  const double rejected = node_.Metric("nerra_record_rejects_total", {{"reason", "too_large"}});
  // Subtracting 2 in place of 3 leaves one more filler character: 6145 bytes, the smallest body
  // over the cap.
  Answer over = Admin(head + std::string(6144 - head.size() - 2, 'x') + R"("}})");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, Nl(R"({"error":"request body exceeds 6144 bytes"})"));
  EXPECT_EQ(node_.Metric("nerra_record_rejects_total", {{"reason", "too_large"}}), rejected + 1);
  // A payload of exactly the record limit is stored, one byte more is not.
  const std::string exact = R"({"id":")" + std::string(1024 - 9, 's') + R"("})";
  // Guards the arithmetic: {"id":" is 7 characters and "} is 2, so 1015 of filler make 1024. An
  // edit to the wrapper would fail here and not as a puzzling status.
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(Admin(PublishBody(signal, exact)).status, 200);
  // One more filler character, 1016 + 9 = 1025 bytes, while the body around it is still far below
  // the cap.
  const std::string one_more = R"({"id":")" + std::string(1024 - 8, 's') + R"("})";
  EXPECT_EQ(Admin(PublishBody(signal, one_more)).status, 413);
}

// A body that ends too early gives EOF if it holds nothing but blanks and unexpected EOF if a
// value had begun. A wrong type names the field, and a wrong array element names the element's
// type.
TEST_F(PublishTest, BodiesThatDoNotDecode) {
  struct Case {
    std::string body;
    std::string error;  // a prefix of the answer's error
  };
  // Offsets count from 0: in {"topic" "t"} the brace and the key take 0 to 7 and the blank 8, so
  // the quote found in place of a colon is at 9. The last row holds a byte that is not valid
  // UTF-8; it is an ordinary literal because a raw one would not turn \xff into that byte.
  for (const Case& c : std::vector<Case>{
           {"", "EOF"},
           {"   ", "EOF"},
           {R"({"topic":")", "unexpected EOF"},
           {R"({"topic":"a","payload":{"v":)", "unexpected EOF"},
           {R"({"topic":5})", R"(json: cannot unmarshal number into field "topic" of type string)"},
           {R"({"topic":"t","actor_groups":"ops"})",
            R"(json: cannot unmarshal string into field "actor_groups" of type []string)"},
           {R"({"topic":"t","actor_groups":[1]})",
            R"(json: cannot unmarshal number into field "actor_groups" of type string)"},
           {"[1,2]", "json: cannot unmarshal array into an object"},
           {R"({"topic" "t"})", "invalid JSON at offset 9"},
           {"{\"topic\":\"\xff\"}", "invalid JSON at offset"},
       }) {
    SCOPED_TRACE(c.body);
    Answer a = Admin(c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    const std::string err(a.Json().at("error").as_string());
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  // Only the first value is read.
  EXPECT_EQ(Admin(PublishBody(metric_, R"({"v":1})") + " trailing {").status, 200);
}

// Stored payloads are the caller's bytes, not a re-serialized value, so blanks and the trailing
// zero of 1.50 must survive.
TEST_F(PublishTest, PayloadsAreKeptAsWrittenAndCommandsAnswerTheirOutcome) {
  const std::string signal = Topic("_Signal", "plant/line1/temp");
  Answer spaced = Admin(PublishBody(signal, R"({ "id" : "s1", "n": 1.50 })"));
  ASSERT_EQ(spaced.status, 200);
  EXPECT_EQ(At("entities", spaced.Json().at("offset").to_number<uint64_t>()).payload,
            R"({ "id" : "s1", "n": 1.50 })");
  // JSON null is the four characters; an absent payload is empty and removes the last value.
  Answer null = Admin(R"({"topic":")" + signal + R"(","payload":null})");
  EXPECT_EQ(null.status, 422);  // null is no signal object, and it is no removal either
  // No payload member at all, unlike the null above. The request succeeds and appends a record
  // with an empty payload.
  Answer removed = Admin(R"({"topic":")" + signal + R"("})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(At("entities", removed.Json().at("offset").to_number<uint64_t>()).payload, "");
  // The signal s1 stored at this path at the start of the test was its last value; the removal
  // took it out, while its record stays in the stream.
  EXPECT_TRUE(node_.raw->KVScan("plant/line1/temp")->empty());

  // A command for this node runs in the call; a failing outcome is still a stored record.
  node_.exec.answer = {500, "boom", "error", {}};
  // The 500 set as the executor's answer is the command's result, not the HTTP status. The request
  // itself succeeded because the command was stored.
  Answer cmd = Admin(PublishBody(Topic("_CmdTest", "do/it"),
                                 R"({"correlation_id":"c-9","expires_at":99999999999999})"));
  ASSERT_EQ(cmd.status, 200) << cmd.body;
  // The outcome is an object of its own inside the answer, beside stream and offset. Only the
  // correlation id, the code and the message are in it.
  EXPECT_EQ(
      cmd.Json().at("command"),
      (boost::json::object{{"correlation_id", "c-9"}, {"result_code", 500}, {"message", "boom"}}));
  // Tested as a prefix because the offset that follows is not fixed here.
  EXPECT_EQ(cmd.body.rfind(R"({"stream":"commands","offset":)", 0), 0u) << cmd.body;
}

// ---- Fetch, acknowledge, last values -----------------------------------------------------------

class StreamTest : public ::testing::Test {
 protected:
  // The two grants do not overlap, so on one set of records the machine and alice must see
  // different parts.
  void SetUp() override {
    node_.EnrollMachine(kMachine, kMachineKey, R"(["read:el-line1"])");
    node_.verifier.Person("alice-token", "alice", {"read:el-line2"});
  }
  Answer Admin(std::string target) {
    return Call(*remote_, {.target = std::move(target), .headers = {AdminToken()}});
  }
  // `n` metric records at `path` as the administrator's road stores them, in one append.
  void Metrics(int n, std::string path = "plant/line1/temp") {
    std::vector<store::Record> recs(n);
    // Values count from 0 and offsets from 1, so on an empty stream the record at offset 1 holds v
    // 0. The time stamps rise by one, which keeps the records distinct.
    for (int i = 0; i < n; ++i) {
      recs[i].topic = Topic("_Metric", path);
      recs[i].payload = R"({"v":)" + std::to_string(i) + "}";
      recs[i].ts = 1'800'000'000'000 + i;
      recs[i].attribution.written_by = recs[i].attribution.actor.id =
          recs[i].attribution.actor.label = "admin";
      recs[i].attribution.actor.kind = ActorKind::kSystem;
      // The append goes straight to the store, past the engine, so the key of the last value has
      // to be filled in by hand.
      recs[i].kv_path = path;
      recs[i].kv_node = kNode;
    }
    // ASSERT needs a function returning void and leaves only this helper; after a failure the
    // calling test still runs on.
    ASSERT_TRUE(node_.raw->Append("metrics", recs).ok());
  }

  TestNode node_;
  std::unique_ptr<Api> remote_ = node_.NewApi(false);
  std::unique_ptr<Api> local_ = node_.NewApi(true);
};

// A cursor is owned when its name begins with the caller's own prefix: the ULID for a machine, c/
// and the name for a service, the subject for a person. The name cmd directly under that prefix is
// refused even to its owner, and the administrator may use any name.
TEST_F(StreamTest, CursorsBelongToTheirIdentity) {
  Metrics(1);
  const std::string m = kMachine;
  struct Case {
    Req req;
    std::string cursor;
    bool owned;
  };
  const Req machine = kMachineReq;
  const Req service{.headers = {Service("svc")}};
  const Req person{.headers = {Bearer("alice-token")}};
  const Req admin{.headers = {AdminToken()}};
  // Each caller is paired with the listener it would use. The rows cover a deeper name (/a/b), the
  // reserved cmd, another caller's cursor and a name borrowed from another kind of caller.
  std::vector<std::pair<Api*, Case>> cases = {
      {remote_.get(), {machine, m + "/reader", true}},
      {remote_.get(), {machine, m + "/a/b", true}},
      {remote_.get(), {machine, m + "/cmd", false}},
      {remote_.get(), {machine, "c/svc/reader", false}},
      {remote_.get(), {machine, std::string(kOtherMachine) + "/reader", false}},
      {local_.get(), {service, "c/svc/reader", true}},
      {local_.get(), {service, "c/svc/cmd", false}},
      {local_.get(), {service, "c/other/reader", false}},
      {local_.get(), {service, m + "/reader", false}},
      {local_.get(), {person, "alice/reader", true}},
      {local_.get(), {person, "alice/cmd", false}},
      {remote_.get(), {admin, m + "/cmd", true}},
      {remote_.get(), {admin, "anything", true}},
  };
  for (auto& [api, c] : cases) {
    SCOPED_TRACE(c.cursor);
    // Reading the tail does not start at the cursor, but its ownership must be checked all the
    // same.
    for (const char* extra : {"", "&tail=1"}) {
      Req r = c.req;
      r.target = "/fetch?stream=metrics&cursor=" + c.cursor + extra;
      Answer a = Call(*api, r);
      if (c.owned) {
        EXPECT_EQ(a.status, 200) << a.body;
        continue;
      }
      EXPECT_EQ(a.status, 403);
      // Works out the prefix the error should suggest. The listener is tested first because the
      // machine's request has no headers: && stops before headers[0] would read an empty vector.
      // The administrator does not get here, since both of its rows are owned.
      const std::string prefix = api == local_.get() && c.req.headers[0].first == "X-Nerra-Service"
                                     ? "c/svc/"
                                     : (api == local_.get() ? "alice/" : m + "/");
      EXPECT_EQ(a.body, Nl(R"({"error":"cursor not owned: this identity's cursors are named )" +
                           prefix + R"(..."})"));
      boost::json::object ev = node_.Audits().back();
      EXPECT_EQ(ev["operation"], "read");
      EXPECT_EQ(ev["reason_code"], "cursor_denied");
      // The whole metadata object is compared, so an added or missing member fails. The route is
      // the path without the query.
      EXPECT_EQ(
          ev["metadata"],
          (boost::json::object{
              {"cursor", c.cursor}, {"door", "http"}, {"route", "/fetch"}, {"stream", "metrics"}}));
    }
    // Reuses the caller's credentials for a delete. Deleting needs the same ownership as reading,
    // and its refusal is audited under an operation of its own.
    Req ack = c.req;
    ack.method = "POST";
    ack.target = "/ack";
    ack.body = R"({"cursor":")" + c.cursor + R"(","stream":"metrics","offset":1,"delete":true})";
    Answer a = Call(*api, ack);
    EXPECT_EQ(a.status, c.owned ? 200 : 403) << a.body;
    if (!c.owned) EXPECT_EQ(node_.Audits().back()["operation"], "cursor_delete");
  }
}

// Records 1 to 150 are enough to tell the default page size from the largest one.
TEST_F(StreamTest, PagesStartAtTheCursorOrTheTail) {
  Metrics(150);
  Answer one = Admin("/fetch?stream=metrics&cursor=x&max=1");
  ASSERT_EQ(one.status, 200);
  // The time stamp in the expected text is taken from the store, so the comparison does not depend
  // on how the helper chose it.
  const store::StoredRecord r = node_.raw->ReadRecords("metrics", 1, 1, nullptr).records[0];
  // next is one past the last offset looked at, here 2 after record 1, and can be used as the
  // start of the following page.
  EXPECT_EQ(one.body, Nl(R"({"records":[{"offset":1,"origin_offset":1,"topic":")" +
                         Topic("_Metric", "plant/line1/temp") + R"(","payload":{"v":0},"ts":)" +
                         std::to_string(r.ts) +
                         R"(,"written_by":"admin","actor_id":"admin","actor_label":"admin",)"
                         R"("actor_kind":"system"}],"next":2})"));
  // Reduces a page to the number of its records and its next offset, which together show where it
  // began as long as no record was left out.
  auto count = [&](std::string q) {
    Answer a = Admin("/fetch?stream=metrics&cursor=x" + q);
    EXPECT_EQ(a.status, 200) << a.body;
    return std::pair{a.Json().at("records").as_array().size(),
                     a.Json().at("next").to_number<uint64_t>()};
  };
  // The default page holds 100. A max of 0, above 1000 or not a number falls back to that without
  // an error, unlike /kv, which answers 400. The fallback is not a clamp: 1001 gives 100 records,
  // not 1000.
  EXPECT_EQ(count(""), (std::pair<size_t, uint64_t>{100, 101}));
  EXPECT_EQ(count("&max=1001"), (std::pair<size_t, uint64_t>{100, 101}));
  EXPECT_EQ(count("&max=0"), (std::pair<size_t, uint64_t>{100, 101}));
  EXPECT_EQ(count("&max=abc"), (std::pair<size_t, uint64_t>{100, 101}));
  EXPECT_EQ(count("&max=1000"), (std::pair<size_t, uint64_t>{150, 151}));
  // The tail: next offset 151, so the last ten start at 141, whatever the cursor says.
  ASSERT_EQ(Call(*remote_, {.method = "POST",
                            .target = "/ack",
                            .body = R"({"cursor":"x","stream":"metrics","offset":9})",
                            .headers = {AdminToken()}})
                .body,
            Nl(R"({"moved":true})"));
  // Acknowledging 9 moved the cursor to 10, so the default 100 records are 10 to 109 and next is
  // 110.
  EXPECT_EQ(count("").second, 110u);
  Answer tail = Admin("/fetch?stream=metrics&cursor=x&max=10&tail=yes");
  // 151 - 10 = 141. The cursor stands at 10 and is not consulted for the start.
  EXPECT_EQ(tail.Json().at("records").at(0).at("offset"), 141);
  EXPECT_EQ(tail.Json().at("next"), 151);
  // A short stream: next offset 6 with max 10 reads from 1 (two elements, the machine's
  // identity, two signals).
  node_.Admin(Topic("_Signal", "plant/line1/a"), R"({"id":"a"})");
  node_.Admin(Topic("_Signal", "plant/line1/b"), R"({"id":"b"})");
  ASSERT_EQ(node_.raw->NextOffset("entities"), 6u);
  // 6 - 10 would fall below the first offset, so the start is held at 1 and the page is shorter
  // than max.
  Answer short_tail = Admin("/fetch?stream=entities&cursor=x&max=10&tail=1");
  EXPECT_EQ(short_tail.Json().at("records").as_array().size(), 5u);
  EXPECT_EQ(short_tail.Json().at("records").at(0).at("offset"), 1);
  // An empty stream is no error: next is 1, the offset its first record will get.
  Answer empty = Admin("/fetch?stream=logs&cursor=x&max=10&tail=1");
  EXPECT_EQ(empty.body, Nl(R"({"records":[],"next":1})"));
  EXPECT_EQ(Admin("/fetch?stream=nope&cursor=x").body,
            Nl(R"({"error":"unknown stream \"nope\""})"));
  EXPECT_EQ(Admin("/fetch?cursor=x").body, Nl(R"({"error":"unknown stream \"\""})"));
}

// The stream holds seven records: 1 to 3 on line1, 4 and 5 on line2/flow, 6 and 7 on line2/tagged.
// Every page below ends at next 8, because a reader whose next stopped at the last visible record
// would go over the hidden ones again and again.
TEST_F(StreamTest, FiltersLeaveRecordsOutButNextMovesPastThem) {
  Metrics(3, "plant/line1/temp");
  Metrics(2, "plant/line2/flow");
  node_.Admin(Topic("_Metric", "plant/line2/tagged"), R"({"v":1,"signal_id":"sig-a"})");
  node_.Admin(Topic("_Metric", "plant/line2/tagged"), R"({"v":2,"signal_id":"sig-b"})");
  // The machine reads line1 only; the person line2 only.
  Answer m = Call(*remote_,
                  AsMachine("GET", "/fetch?stream=metrics&cursor=" + std::string(kMachine) + "/r"));
  EXPECT_EQ(m.Json().at("records").as_array().size(), 3u);
  EXPECT_EQ(m.Json().at("next"), 8);
  // The prefix is compared as text and not by whole path segments: plant/line2/t matches tagged
  // but not flow, hence two records.
  Answer p = Call(*local_, {.target = "/fetch?stream=metrics&cursor=alice/r&prefix=plant/line2/t",
                            .headers = {Bearer("alice-token")}});
  EXPECT_EQ(p.Json().at("records").as_array().size(), 2u);
  // The prefix selects line1, which alice may not read. She gets an empty page and no error, but
  // can still move on to 8.
  Answer none = Call(*local_, {.target = "/fetch?stream=metrics&cursor=alice/r&prefix=plant/line1",
                               .headers = {Bearer("alice-token")}});
  EXPECT_EQ(none.body, Nl(R"({"records":[],"next":8})"));
  // Signal filters.
  Answer sig = Admin("/fetch?stream=metrics&cursor=x&signal_id=sig-b&signal_id=sig-c");
  // Repeated signal_id parameters are alternatives: sig-b matches one record, and sig-c, which
  // matches none, does not empty the page.
  ASSERT_EQ(sig.Json().at("records").as_array().size(), 1u);
  EXPECT_EQ(sig.Json().at("records").at(0).at("payload").at("signal_id"), "sig-b");
  EXPECT_EQ(Admin("/fetch?stream=metrics&cursor=x&signal_id=").body,
            Nl(R"({"error":"signal_id must not be empty"})"));
  // The value is empty here too, yet the answer names the stream, so the stream is checked before
  // the value.
  EXPECT_EQ(Admin("/fetch?stream=entities&cursor=x&signal_id=").body,
            Nl(R"({"error":"signal_id is valid only for the metrics stream"})"));
  std::string many = "/fetch?stream=metrics&cursor=x";
  // Runs from 0 to 1000 inclusive, which makes 1001 different ids, one over the limit.
  for (int i = 0; i <= 1000; ++i) many += "&signal_id=s" + std::to_string(i);
  EXPECT_EQ(Admin(many).body,
            Nl(R"({"error":"at most 1000 unique signal_id filters are allowed"})"));
  // Checked before the cursor.
  EXPECT_EQ(Call(*remote_, AsMachine("GET", "/fetch?stream=metrics&cursor=bad&signal_id=")).status,
            400);
}

TEST_F(StreamTest, GapsRetiredCommandsAndUnreadablePayloads) {
  Metrics(10);
  // Removes the records below offset 6, so 1 to 5 are gone and 6 to 10 remain.
  ASSERT_TRUE(
      node_.raw
          ->Prune("metrics", 6, {}, [](const store::PruneSpan&) { return store::PruneOutcome{}; })
          .ok());
  Answer a = Admin("/fetch?stream=metrics&cursor=fresh&max=2");
  ASSERT_EQ(a.status, 200);
  // A fresh cursor starts at 1, where nothing is left. Both ends of the gap are inclusive, and the
  // page goes on with the first record still held.
  EXPECT_EQ(a.Json().at("gap").at("from_offset"), 1);
  EXPECT_EQ(a.Json().at("gap").at("to_offset"), 5);
  EXPECT_EQ(a.Json().at("records").at(0).at("offset"), 6);
  EXPECT_EQ(node_.Metric("nerra_gap_served_total", {{"stream", "metrics"}, {"surface", "fetch"}}),
            1);

  // Commands before the standalone cut-over are left out.
  const std::string cmd = R"({"correlation_id":"c","expires_at":99999999999999})";
  // These two take offsets 1 and 2 of the commands stream, the numbers the cut-over below refers
  // to.
  node_.Admin(Topic("_CmdOperate", "x", kMachine), cmd);
  node_.Admin(Topic("_CmdOperate", "y", kMachine), cmd);
  store::StandaloneState st;
  st.since = 1;
  // The bound is exclusive: commands with an offset below 2 are left out, so the first is hidden
  // and the second is served.
  st.commands_before = 2;
  ASSERT_TRUE(store::Documents(*node_.raw).StandalonePut(st).ok());
  Answer cmds = Admin("/fetch?stream=commands&cursor=x");
  ASSERT_EQ(cmds.Json().at("records").as_array().size(), 1u);
  EXPECT_EQ(cmds.Json().at("records").at(0).at("offset"), 2);

  // A stored payload that is not JSON arrives as base64.
  store::Record raw;
  // Appended straight to the store, so that a payload that is not JSON can get in at all.
  raw.topic = Topic("_Log", "nerra/INFO");
  raw.payload = "not json \x01";
  ASSERT_TRUE(node_.raw->Append("logs", {raw}).ok());
  Answer logs = Admin("/fetch?stream=logs&cursor=x");
  // Kept in a variable because rec refers into it; a reference into the temporary returned by
  // Json() would dangle on the next line.
  const boost::json::value page = logs.Json();
  const auto& rec = page.at("records").at(0);
  EXPECT_EQ(rec.at("payload"), Base64Encode("not json \x01").c_str());
  EXPECT_EQ(rec.at("payload_encoding"), "base64");
  // Searched in the raw text because the lookups above cannot show the order: the encoding stands
  // between the payload and the time stamp.
  EXPECT_NE(logs.body.find(R"(,"payload_encoding":"base64","ts":)"), std::string::npos);
}

// A cursor holds the next offset to read, so acknowledging 41 stores 42. Acknowledging 30
// afterwards would mean 31, which is behind, so nothing moves and the answer is still a success
// with moved false.
TEST_F(StreamTest, AcknowledgementsMoveForwardOnly) {
  const std::string cursor = std::string(kMachine) + "/reader";
  auto ack = [&](std::string body) {
    return Call(*remote_, AsMachine("POST", "/ack", std::move(body)));
  };
  const std::string base = R"({"cursor":")" + cursor + R"(","stream":"metrics",)";
  EXPECT_EQ(ack(base + R"("offset":41})").body, Nl(R"({"moved":true})"));
  EXPECT_EQ(node_.raw->CursorGet(cursor, "metrics").value(), 42u);
  EXPECT_EQ(ack(base + R"("offset":30})").body, Nl(R"({"moved":false})"));
  EXPECT_EQ(node_.raw->CursorGet(cursor, "metrics").value(), 42u);
  EXPECT_EQ(ack(base + R"("delete":true})").body, Nl(R"({"deleted":true})"));
  // A deleted cursor reads as 1, the same as one never set, so its reader starts again from the
  // beginning.
  EXPECT_EQ(node_.raw->CursorGet(cursor, "metrics").value(), 1u);
  // An offset must be a whole number that is not negative; -1 and 1.5 are refused and not rounded
  // or wrapped.
  EXPECT_EQ(ack(base + R"("offset":-1})").status, 400);
  EXPECT_EQ(ack(base + R"("offset":1.5})").status, 400);
  EXPECT_EQ(ack("").body, Nl(R"({"error":"EOF"})"));
  // The padding alone is 16384 bytes, so with the members around it the body is over 16 KiB.
  Answer big = ack(base + R"("offset":1,"pad":")" + std::string(16384, 'p') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, Nl(R"({"error":"ack request exceeds 16 KiB"})"));
}

TEST_F(StreamTest, LastValuePages) {
  node_.Admin(Topic("_Signal", "plant/line1/temp"), R"({"id":"s1"})");
  node_.Admin(Topic("_Metric", "plant/line1/temp"), R"({"v":1})");
  node_.Admin(Topic("_Metric", "plant/line2/flow"), R"({"v":2})");
  // A removal that is still held as a last value reads as null.
  store::Record kept;
  kept.topic = Topic("_Constant", "plant/line1/empty");
  kept.kv_path = "plant/line1/empty";
  kept.kv_node = kNode;
  // Appended directly with its payload left empty. A removal published through the engine would
  // have taken the entry out, as the publish tests show.
  ASSERT_TRUE(node_.raw->Append("entities", {kept}).ok());

  // Several contract parameters add up: the metric and the signal are both returned, while the
  // constant on line1 is left out because its contract is not named.
  Answer all =
      Call(*remote_, {.target = "/kv?prefix=plant/line1/&contract=_Metric&contract=_Signal",
                      .headers = {AdminToken()}});
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.Json().at("entries").as_array().size(), 2u);
  // Both entries share path and node, so the topic decides the order and the metric comes before
  // the signal.
  const store::KVEntry first = node_.raw->KVScan("plant/line1/temp")->at(0);
  EXPECT_EQ(all.body.rfind(R"({"entries":[{"path":"plant/line1/temp","node_id":")" +
                               std::string(kNode) + R"(","topic":")" + first.topic +
                               R"(","payload":)" + first.payload + R"(,"ts":)",
                           0),
            0u)
      << all.body;
  Answer empty =
      Call(*remote_, {.target = "/kv?prefix=plant/line1/empty", .headers = {AdminToken()}});
  EXPECT_EQ(empty.Json().at("entries").at(0).at("payload"), nullptr);

  // Paging in key order (path, node, topic); the machine reads line1 only.
  Answer p1 = Call(*remote_, AsMachine("GET", "/kv?prefix=plant/line1/&max=2"));
  ASSERT_EQ(p1.status, 200);
  EXPECT_EQ(p1.Json().at("entries").as_array().size(), 2u);
  // The token is opaque to the test: it is passed back unchanged as after. It is not empty because
  // a third entry on line1 is still to come.
  const std::string next(p1.Json().at("next").as_string());
  ASSERT_FALSE(next.empty());
  Answer p2 = Call(*remote_, AsMachine("GET", "/kv?prefix=plant/line1/&max=2&after=" + next));
  // In key order line1 holds empty, then temp with its metric, then temp with its signal. The
  // first page took two, so the signal opens the second.
  EXPECT_EQ(p2.Json().at("entries").at(0).at("topic"),
            Topic("_Signal", "plant/line1/temp").c_str());
  // An empty next means that nothing follows, so a client loops until it sees this.
  EXPECT_EQ(p2.Json().at("next"), "");
  // The prefix kept both pages to line1, which the machine may read, so no denial has been counted
  // yet. This is the base for the check below.
  EXPECT_EQ(node_.Metric("nerra_acl_denials_total", {{"action", "read"}}), 0);
  // A page of line2 only: every entry is left out, counted once.
  Answer hidden = Call(*remote_, AsMachine("GET", "/kv?prefix=plant/line2&max=5"));
  EXPECT_EQ(hidden.body, Nl(R"({"entries":[],"next":""})"));
  EXPECT_EQ(node_.Metric("nerra_acl_denials_total", {{"action", "read"}}), 1);

  // Just outside both bounds, a negative number and no number at all. Here a bad max is an error,
  // where /fetch falls back to its default.
  for (const char* bad : {"max=0", "max=10001", "max=-3", "max=x"}) {
    EXPECT_EQ(Call(*remote_, AsMachine("GET", std::string("/kv?") + bad)).body,
              Nl(R"({"error":"max must be between 1 and 10000"})"))
        << bad;
  }
  EXPECT_EQ(Call(*remote_, AsMachine("GET", "/kv?contract=_Nope")).body,
            Nl(R"({"error":"unknown contract: \"_Nope\""})"));
  // %21 is the percent-encoded exclamation mark, which is not a token the server hands out.
  EXPECT_EQ(Call(*remote_, AsMachine("GET", "/kv?after=%21")).body,
            Nl(R"({"error":"invalid page token"})"));
}

// ---- Blobs and resource files -----------------------------------------------------------------

class BlobTest : public ::testing::Test {
 protected:
  // Sets up three kinds of reader for files on line1: a machine enrolled on line2 with no grants,
  // alice with a read grant on line1, and bob with none.
  void SetUp() override {
    node_.EnrollMachine(kMachine, kMachineKey, R"([])", "el-line2");
    node_.verifier.Person("alice-token", "alice", {"read:el-line1"});
    node_.verifier.Person("bob-token", "bob", {});
  }
  // The default "-" means that no digest header is sent. An empty string sends the header with an
  // empty value, which is a different case for the server.
  Answer Upload(std::string body, std::string expected = "-") {
    Req r{
        .method = "POST", .target = "/blobs", .body = std::move(body), .headers = {Service("svc")}};
    if (expected != "-") r.headers.push_back(H("X-Nerra-Blob-SHA256", expected));
    return Call(*local_, r);
  }
  // Publishes a resource record that points at a blob by digest, whether or not the blob is held.
  // The size is fixed at 1 and the type at application/pdf; the downloads below succeed all the
  // same, so neither is compared with the file.
  std::string Resource(std::string id, std::string sha, std::string path = "plant/line1/manual") {
    const std::string payload = R"({"id":")" + id + R"(","system_element_id":"el-line1",)" +
                                R"("filename":"m.pdf","content_type":"application/pdf",)" +
                                R"("size_bytes":1,"sha256":")" + sha + R"("})";
    node_.Admin(Topic("_Resource", path), payload);
    return payload;
  }

  // The blob limit is set to 4096 so that a test can fill it exactly.
  TestNode node_{{.max_blob_bytes = 4096}};
  std::unique_ptr<Api> local_ = node_.NewApi(true);
  std::unique_ptr<Api> remote_ = node_.NewApi(false);
};

// Each refusal is checked by its own reason in the counter: too_large, bad_digest and
// digest_mismatch.
TEST_F(BlobTest, UploadsAreStoredByDigestWithinTheLimit) {
  // Exactly the limit, which is still accepted; one byte more is tried further down.
  const std::string full(4096, 'z');
  const std::string sha = Sha256Hex(full);
  Answer a = Upload(full);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, Nl(R"({"sha256":")" + sha + R"(","size":4096})"));
  EXPECT_EQ(Upload(full, "").status, 201);    // empty: no expectation
  EXPECT_EQ(Upload(full, sha).body, a.body);  // held already: the same answer
  Answer over = Upload(full + "z");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, Nl(R"({"error":"blob exceeds 4096 bytes"})"));
  EXPECT_EQ(node_.Metric("nerra_blob_rejects_total", {{"reason", "too_large"}}), 1);
  // The expected digest must be in lower case. The same digest in capitals is refused for its
  // form, so the content x, which would not match it either, is not what the answer complains
  // about.
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  Answer bad = Upload("x", upper);
  EXPECT_EQ(bad.body, Nl(R"({"error":"not a sha-256 hex digest"})"));
  EXPECT_EQ(node_.Metric("nerra_blob_rejects_total", {{"reason", "bad_digest"}}), 1);
  // A well-formed digest of other content: now the form passes and the comparison with the
  // uploaded bytes fails.
  Answer mismatch = Upload("other", sha);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_NE(mismatch.body.find("blob content does not match its digest"), std::string::npos);
  EXPECT_EQ(node_.Metric("nerra_blob_rejects_total", {{"reason", "digest_mismatch"}}), 1);
  EXPECT_EQ(node_.blobs->Files(), 1u);  // nothing left of the refused uploads

  // Downloads and probes.
  Answer get = Call(*local_, {.target = "/blobs/" + sha, .headers = {Service("svc")}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, full);
  EXPECT_EQ(get.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(get.headers.Get("Content-Length"), "4096");
  // HEAD reports the same length as GET, so a client can ask whether a blob is held without
  // fetching it.
  Answer head =
      Call(*local_, {.method = "HEAD", .target = "/blobs/" + sha, .headers = {Service("svc")}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "4096");
  EXPECT_EQ(Call(*local_, {.target = "/blobs/abc", .headers = {Service("svc")}}).body,
            Nl(R"({"error":"not a sha-256 hex digest"})"));
  // 64 hex digits pass the check of the form, so this gets as far as the lookup and is 404, unlike
  // abc above.
  EXPECT_EQ(Call(*local_, {.method = "HEAD",
                           .target = "/blobs/" + std::string(64, '0'),
                           .headers = {Service("svc")}})
                .status,
            404);
  EXPECT_EQ(
      Call(*local_, {.target = "/blobs/" + std::string(64, '0'), .headers = {Service("svc")}}).body,
      Nl(R"({"error":"no such blob"})"));
  // The HTTPS listener has no blob routes.
  EXPECT_EQ(Call(*remote_, AsMachine("GET", "/blobs/" + sha)).status, 404);
}

TEST_F(BlobTest, APersonReadsABlobOnlyThroughAResourceTheyMayRead) {
  // The text is copied into sha within this expression, while the temporary answer it points into
  // still exists.
  const std::string sha = Upload("manual").Json().at("sha256").as_string().c_str();
  // The blob and the path stay the same between the calls; only the token and the resources
  // published so far change the status.
  auto get = [&](std::string token) {
    return Call(*local_, {.target = "/blobs/" + sha, .headers = {Bearer(std::move(token))}}).status;
  };
  EXPECT_EQ(get("alice-token"), 403);  // no resource references it yet
  Resource("manual-1", sha);
  EXPECT_EQ(get("alice-token"), 200);
  EXPECT_EQ(get("bob-token"), 403);  // may not read plant/line1
  // Local services are unchanged.
  EXPECT_EQ(Call(*local_, {.target = "/blobs/" + sha, .headers = {Service("other")}}).status, 200);
}

// Takes one file route through its outcomes: served, denied, unknown, not yet here, unreadable and
// ambiguous. The resources are told apart by id, and the counter of reads is checked along the
// way.
TEST_F(BlobTest, ResourceFiles) {
  const std::string sha = Upload("the manual").Json().at("sha256").as_string().c_str();
  Resource("manual-1", sha);
  // The digest belongs to no uploaded blob, which stands for a record that arrived before its
  // file.
  Resource("pending-1", std::string(64, 'd'), "plant/line1/pending");
  store::Record broken;  // stored past the payload rule
  broken.topic = Topic("_Resource", "plant/line1/broken");
  broken.payload = R"({"id":"broken-1"})";
  broken.kv_path = "plant/line1/broken";
  broken.kv_node = kNode;
  ASSERT_TRUE(node_.raw->Append("entities", {broken}).ok());
  // Takes the request by value, so admin and kMachineReq can be reused with another id each time.
  auto get = [&](Req r, std::string id) {
    r.target = "/resources/" + id + "/file";
    return Call(*remote_, r);
  };
  const Req admin{.headers = {AdminToken()}};
  Answer ok = get(admin, "manual-1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "the manual");
  // The record says application/pdf, but the file is served as plain bytes whatever type its
  // publisher claimed.
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(node_.Metric("nerra_resource_reads_total", {{"result", "ok"}}), 1);
  EXPECT_EQ(
      Call(*local_, {.target = "/resources/manual-1/file", .headers = {Bearer("alice-token")}})
          .status,
      200);

  // The resource and its blob both exist, so the element's read right is the only thing that stops
  // this caller.
  Answer denied = get(kMachineReq, "manual-1");  // reads line2 only
  EXPECT_EQ(denied.body, Nl(R"({"error":"not granted on this element"})"));
  EXPECT_EQ(node_.Metric("nerra_resource_reads_total", {{"result", "denied"}}), 1);
  // The record has an id but lacks the other members of a resource, and is answered like an id
  // that does not exist. Both count as not_found, which makes the 2 below.
  EXPECT_EQ(get(admin, "broken-1").body, Nl(R"({"error":"no such resource"})"));
  EXPECT_EQ(get(admin, "nope").status, 404);
  EXPECT_EQ(node_.Metric("nerra_resource_reads_total", {{"result", "not_found"}}), 2);
  // 409 and not 404: the resource is known and only its file is missing. The digest in the answer
  // says which blob is awaited.
  Answer pending = get(admin, "pending-1");
  EXPECT_EQ(pending.status, 409);
  EXPECT_EQ(pending.body, Nl(R"({"detail":"the resource's file has not replicated to this node )"
                             R"(yet","error":"blob_pending","sha256":")" +
                             std::string(64, 'd') + R"("})"));
  // Makes the blob store fail on a blob it does hold. It is switched off again so that the last
  // case is not answered by this failure.
  node_.blobs->fail_get = true;
  EXPECT_EQ(get(admin, "manual-1").body, Nl(R"({"error":"blob read failed"})"));
  node_.blobs->fail_get = false;

  // One id held by two records is ambiguous.
  Resource("manual-1", sha, "plant/line1/copy");
  // Both records name the same blob, yet the request is refused: the id alone decides, not whether
  // the files would be equal.
  Answer twice = get(admin, "manual-1");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body,
            Nl(R"({"error":"resource id \"manual-1\" is held by more than one record"})"));
}

// A node built without blobs lacks the upload route and the resource file route alike, even on the
// local listener.
TEST(BlobRoutes, WithoutABlobStoreTheRoutesDoNotExist) {
  TestNode node({.blobs = false});
  auto local = node.NewApi(true);
  Answer a = Call(*local, {.target = "/resources/x/file", .headers = {Service("svc")}});
  EXPECT_EQ(a.status, 404);
  // This is the plain text for an unknown route, not the JSON error "no such resource", so the
  // route itself is absent.
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(
      Call(*local, {.method = "POST", .target = "/blobs", .headers = {Service("svc")}}).status,
      404);
}

}  // namespace
}  // namespace nerra::httpapi::testing
