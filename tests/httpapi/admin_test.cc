// The node's own routes (health, self-description, standalone completion, debug view), the
// enrolment routes and the secret routes, called directly.
#include "httpapi/fixture.h"

namespace nerra::httpapi::testing {
namespace {

// Puts back the newline that ends the JSON bodies compared here, so expected texts are written as
// bare JSON and still match the answer byte for byte, key order included.
std::string Nl(std::string s) { return s + "\n"; }

TEST(NodeRoutes, HealthTellsWhoTheNodeIsAndHowItsUplinkStands) {
  // Stops right after "uplink": while the outer object is still open. An expectation therefore
  // adds the uplink object and one more brace, which is why the tails below end in "}}".
  const std::string head = R"({"ok":true,"pubkey":")" + std::string(64, 'e') +
                           R"(","store":{"writable":true},"ulid":")" + kNode + R"(","uplink":)";
  TestNode root;
  // No credentials are sent: the health page answers 200 on the remote listener (NewApi(false))
  // and further down on the local one (NewApi(true)).
  Answer a = Call(*root.NewApi(false), {.target = "/healthz"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Nl(head + R"({"state":"none"}})"));
  TestNode child({.child = true});
  // The time is in nanoseconds: 1,800,000,000.5 seconds after the epoch. The answer prints whole
  // seconds, so the half second is dropped and "since" reads 08:00:00Z.
  child.uplink.status = {"unauthorized", 1'800'000'000'500'000'000};
  EXPECT_EQ(Call(*child.NewApi(true), {.target = "/healthz"}).body,
            Nl(head + R"({"since":"2027-01-15T08:00:00Z","state":"unauthorized"}})"));
}

TEST(NodeRoutes, SelfDescribesTheCallerAndItsPlacement) {
  TestNode node;
  // The person is given an empty list of grants, and /self still answers for her: describing the
  // caller needs authentication but no grant.
  node.verifier.Person("alice-token", "alice", {});
  // "placed" is enrolled beforehand with an element, whereas "fresh" is left unknown so that its
  // first request has to create the entry, without a placement.
  node.Enroll(R"({"ulid":"01J0P1ACED0000000000000000","kind":"local","name":"placed",)"
              R"("element":"el-line1"})");
  auto api = node.NewApi(true);
  const std::string limits = R"("limits":{"max_record_bytes":4194304,"max_blob_bytes":33554432}})";
  // Builds the whole expected body from the four values that differ between callers. The
  // standalone fields are fixed at 0, false and null because this node was not set up as
  // standalone, and the limits are the same for a person and a service.
  auto self = [&](std::string ulid, std::string name, std::string element, std::string mount) {
    return Nl(R"({"ulid":")" + ulid + R"(","name":")" + name + R"(","node":")" + kNode +
              R"(","standalone_since":0,"standalone_ready":false,)"
              R"("standalone_former_ancestors":null,"element":")" +
              element + R"(","mount":")" + mount + R"(",)" + limits);
  };
  Answer fresh = Call(*api, {.target = "/self", .headers = {Service("fresh")}});
  // The request has to come before this lookup: it is what enrols "fresh", and the ULID to expect
  // is generated then, so it can be learnt from the registry but not written down in advance.
  EXPECT_EQ(fresh.body, self(node.registry->ByName("fresh")->ulid, "fresh", "", ""));
  EXPECT_EQ(Call(*api, {.target = "/self", .headers = {Service("placed")}}).body,
            self("01J0P1ACED0000000000000000", "placed", "el-line1", "plant/line1"));
  // A person has no registry entry, so the subject "alice" stands in the ulid field, and name,
  // element and mount stay empty.
  EXPECT_EQ(Call(*api, {.target = "/self", .headers = {Bearer("alice-token")}}).body,
            self("alice", "", "", ""));

  // The element leaves the namespace: the placement can no longer be told.
  node.Admin(Topic("_SystemElement", "plant/line1"), "");
  // The entry still names el-line1, but the empty payload just published has removed that element.
  // The answer is a 409 and not an empty mount, which would look the same as a service that was
  // never placed.
  Answer gone = Call(*api, {.target = "/self", .headers = {Service("placed")}});
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, Nl(R"({"error":"the local service's bound element is not present in this )"
                          R"(node's namespace"})"));
  // Not standalone: completion is refused.
  Answer done = Call(
      *api, {.method = "POST", .target = "/standalone/complete", .headers = {Service("fresh")}});
  EXPECT_EQ(done.status, 403);
  EXPECT_EQ(done.body, Nl(R"({"error":"local standalone controller only"})"));
}

TEST(NodeRoutes, StandaloneStateAndItsCompletion) {
  TestNode node({.standalone = true});
  node.verifier.Person("alice-token", "alice", {});
  auto api = node.NewApi(true);
  // Both requests come from the same service and are kept as constants, because they are sent
  // again after the journal has been written and the difference in the answers must come from the
  // journal alone.
  const Req self{.target = "/self", .headers = {Service("ctl")}};
  const Req complete{
      .method = "POST", .target = "/standalone/complete", .headers = {Service("ctl")}};
  // No journal yet.
  Answer none = Call(*api, self);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, Nl(R"({"error":"standalone journal unavailable"})"));
  // Without a journal the two routes fail with different texts: /self reports the journal as
  // unavailable, completion reports the retirement as incomplete.
  EXPECT_EQ(Call(*api, complete).body, Nl(R"({"error":"standalone retirement is incomplete"})"));

  store::StandaloneState st;
  st.since = 1'700'000'000;
  st.former_ancestors = {"01J0R00T000000000000000000", "01J0M1DD1E0000000000000000"};
  // Written straight into the node's store, past the API. The listener was built before this
  // write, so the 200 that follows also shows that the journal is read when a request comes in and
  // not once at construction.
  ASSERT_TRUE(store::Documents(*node.raw).StandalonePut(st).ok());
  Answer a = Call(*api, self);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Json().at("standalone_since"), 1'700'000'000);
  EXPECT_EQ(a.Json().at("standalone_ready"), false);
  // The extra parentheses around the array are needed: the preprocessor does not treat braces as
  // grouping, so the comma between the two ULIDs would otherwise split the macro's arguments.
  EXPECT_EQ(a.Json().at("standalone_former_ancestors"),
            (boost::json::array{"01J0R00T000000000000000000", "01J0M1DD1E0000000000000000"}));

  // A person forwarded by a local service is no controller.
  Answer person = Call(
      *api,
      {.method = "POST", .target = "/standalone/complete", .headers = {Bearer("alice-token")}});
  EXPECT_EQ(person.status, 403);
  // The refused attempt of the person must have left the state alone, since the controller's
  // completion still succeeds after it.
  Answer first = Call(*api, complete);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json().at("standalone_ready"), true);
  Answer second = Call(*api, complete);
  // Completion can be repeated: a controller that lost the first answer gets the same bytes again,
  // so the second call does not set a new time in standalone_since.
  EXPECT_EQ(second.body, first.body);
  // rfind with position 0 can match at the start of the string and nowhere else, so this is a
  // prefix test. The value of standalone_since is left open.
  EXPECT_EQ(first.body.rfind(R"({"standalone_ready":true,"standalone_since":)", 0), 0u)
      << first.body;
}

TEST(NodeRoutes, DebugStateListsEveryStream) {
  TestNode node;
  // Offsets start at 1, so next_offset is the number of records plus one: 1 for an empty stream,
  // and 3 for `entities` with its two records. A fixture that publishes more at start-up changes
  // this text.
  Answer a = Call(*node.NewApi(false), {.target = "/debug/state", .headers = {AdminToken()}});
  EXPECT_EQ(a.status, 200);
  // Two element records are on `entities`; every other stream is empty.
  EXPECT_EQ(a.body, Nl(std::string(R"({"streams":{"alarms":{"next_offset":1},)") +
                       R"("annotations":{"next_offset":1},"audit":{"next_offset":1},)" +
                       R"("commands":{"next_offset":1},"definitions":{"next_offset":1},)" +
                       R"("entities":{"next_offset":3},"logs":{"next_offset":1},)" +
                       R"("metrics":{"next_offset":1}},"ulid":")" + kNode + R"("})"));
}

// Drives the enrolment routes of the remote listener with the admin token in every request, so the
// statuses checked come from the enrolment rules and not from authentication. The node is new for
// each test, and entries made in one test are unseen by the next.
class EnrollTest : public ::testing::Test {
 protected:
  Answer Post(std::string body) {
    return Call(*api_, {.method = "POST",
                        .target = "/enroll",
                        .body = std::move(body),
                        .headers = {AdminToken()}});
  }
  Answer Do(std::string method, std::string target) {
    return Call(
        *api_,
        {.method = std::move(method), .target = std::move(target), .headers = {AdminToken()}});
  }
  // Builds an entry of kind "external". An empty element is replaced by el-line1, so this helper
  // cannot produce an entry without an element.
  static std::string Machine(std::string ulid, std::string key, std::string element = "") {
    return R"({"ulid":")" + ulid + R"(","pubkey":")" + key + R"(","kind":"external","element":")" +
           (element.empty() ? "el-line1" : element) + R"("})";
  }

  TestNode node_;
  // Has to stay declared after node_: members are initialised in order of declaration and this one
  // is made from the node. Destruction runs the other way round, so the listener goes before the
  // node it uses.
  std::unique_ptr<Api> api_ = node_.NewApi(false);
};

TEST_F(EnrollTest, EnrolmentAnswers) {
  // Enrolment reads the first JSON value and ignores what follows it, so the trailing words do no
  // harm here. The secret routes are stricter and refuse such a body.
  Answer a = Post(Machine(kMachine, kMachineKey) + " and whatever follows");
  ASSERT_EQ(a.status, 200) << a.body;
  const uint64_t offset = a.Json().at("offset").to_number<uint64_t>();
  EXPECT_EQ(a.body,
            Nl(R"({"offset":)" + std::to_string(offset) + R"(,"ulid":")" + kMachine + R"("})"));
  // Reads the record back at the offset the answer gave, which ties that number to the place of
  // the identity record on `entities`.
  EXPECT_EQ(node_.raw->ReadRecords("entities", offset, 1, nullptr).records.at(0).topic,
            Topic("_EnrolledIdentity", "_nerra/identities/" + std::string(kMachine)));
  // The same entry again is no conflict.
  EXPECT_EQ(Post(Machine(kMachine, kMachineKey)).status, 200);

  // The error is compared by its beginning, because the rest of the text carries details that this
  // test does not fix.
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  };
  // Nothing but white space is "EOF", while a value that breaks off is "unexpected EOF". Offsets
  // count from 0, so the comma in "{,}" is at 1. The second machine gets a 409 because it brings a
  // key that the first has already enrolled. Text that is valid JSON but no acceptable entry gets
  // 422, including an array in place of an object.
  for (const Case& c : std::vector<Case>{
           {"", 400, "EOF"},
           {"  \n ", 400, "EOF"},
           {R"({"ulid":)", 400, "unexpected EOF"},
           {"{,}", 400, "invalid JSON at offset 1"},
           {Machine(kOtherMachine, kMachineKey, "el-line2"), 409,
            "enroll " + std::string(kOtherMachine)},
           {R"({"ulid":"01J0PERS0N0000000000000000","kind":"human"})", 422, "enroll: entry"},
           {R"({"ulid":"not-a-ulid","kind":"local","name":"x"})", 422, "enroll: entry"},
           {"[1,2]", 422, "enroll"},
       }) {
    SCOPED_TRACE(c.body);
    Answer r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(std::string(r.Json().at("error").as_string()).rfind(c.error_prefix, 0), 0u) << r.body;
  }
  // 256 KiB: one byte more is refused before the value ends.
  Answer big = Post(R"({"ulid":")" + std::string(262144, 'x') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, Nl(R"({"error":"enrollment request exceeds 256 KiB"})"));
}

TEST_F(EnrollTest, RevocationDrainAndPaging) {
  // Leaves two entries, an external machine and a child node. The drains and the pages below count
  // on exactly these two.
  ASSERT_EQ(Post(Machine(kMachine, kMachineKey)).status, 200);
  ASSERT_EQ(Post(R"({"ulid":")" + std::string(kChild) + R"(","pubkey":")" + kChildKey +
                 R"(","kind":"node","element":"el-line2"})")
                .status,
            200);
  // Being enrolled is not enough to be drained: an external machine conflicts with 409, and a ULID
  // without an entry is a 404.
  Answer external = Do("POST", "/enroll/" + std::string(kMachine) + "/drain");
  EXPECT_EQ(external.status, 409);
  EXPECT_EQ(Do("POST", "/enroll/01J0N0NE000000000000000000/drain").status, 404);
  Answer drain = Do("POST", "/enroll/" + std::string(kChild) + "/drain");
  ASSERT_EQ(drain.status, 200) << drain.body;
  // The offset is taken from the answer itself, so this fixes the shape and key order of the body
  // but not the number.
  EXPECT_EQ(drain.body, Nl(R"({"offset":)" + std::to_string(drain.Json().at("offset").as_int64()) +
                           R"(,"status":"draining","ulid":")" + kChild + R"("})"));
  // A second drain is refused while the first is under way. The child stays in that state until it
  // is revoked at the end of the test.
  EXPECT_EQ(Do("POST", "/enroll/" + std::string(kChild) + "/drain").status, 409);

  // Paging in ULID order.
  ASSERT_EQ(Post(Machine(kOtherMachine, std::string(64, 'b'), "el-line2")).status, 409);
  Answer p1 = Do("GET", "/enroll?max=1");
  ASSERT_EQ(p1.status, 200);
  EXPECT_EQ(p1.Json().at("entries").as_array().size(), 1u);
  // "next" is the last ULID of the page and goes back as "after", which excludes it: after the
  // child comes the machine, and after the machine nothing.
  EXPECT_EQ(p1.Json().at("next"), kChild);
  Answer p2 = Do("GET", "/enroll?max=1&after=" + std::string(kChild));
  EXPECT_EQ(p2.Json().at("entries").at(0).at("ulid"), kMachine);
  // The page is full with its one entry, yet "next" is empty because nothing follows. A client can
  // stop at the empty value without fetching another page.
  EXPECT_EQ(p2.Json().at("next"), "");
  EXPECT_EQ(p2.Json().at("entries").at(0).at("kind"), "external");
  EXPECT_EQ(Do("GET", "/enroll?after=" + std::string(kMachine)).body,
            Nl(R"({"entries":[],"next":""})"));
  // The values lie just outside the range at both ends, or are no whole number, and share one
  // message.
  for (const char* bad : {"0", "10001", "-1", "abc", "1.5"}) {
    Answer r = Do("GET", std::string("/enroll?max=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, Nl(R"({"error":"max must be between 1 and 10000"})"));
  }
  // An empty value counts as if max had not been given. The expected_revision of the secret routes
  // is read differently and refuses an empty value.
  EXPECT_EQ(Do("GET", "/enroll?max=").status, 200);

  // Revoking the draining child ends its drain as forced.
  Answer revoke = Do("DELETE", "/enroll/" + std::string(kChild));
  ASSERT_EQ(revoke.status, 200);
  EXPECT_EQ(revoke.Json().at("revoked"), true);
  // The child is still draining from the earlier step, and that makes the revocation count as a
  // forced end. The metric would not show this outcome if the drain had not been accepted first.
  EXPECT_EQ(node_.Metric("nerra_drains_completed_total", {{"outcome", "forced"}}), 1);
  // Revoking is not repeatable: the entry is gone, and the 404 names the ULID that was asked for.
  Answer again = Do("DELETE", "/enroll/" + std::string(kChild));
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.Json().at("error").as_string().find(kChild), std::string::npos) << again.body;
}

// ---- Secrets ----------------------------------------------------------------------------------

const std::string kCipher = Base64Encode(std::string(48, '\x07'));

// A valid envelope around filler ciphertext. `extra` is placed before the closing brace and so
// needs its own leading comma, as in ,"extra":true. The field order matters too, since the read
// test expects the envelope back as exactly this text.
std::string Envelope(std::string extra = "") {
  return R"({"version":1,"algorithm":"nacl-box-seal-x25519-xsalsa20-poly1305","key_id":"k1",)"
         R"("ciphertext":")" +
         kCipher + R"(")" + extra + "}";
}

// Offers the same node and secret store through both listeners. On the local one the owner is the
// name of the calling service and the path holds just the secret's name; on the remote one the
// administrator puts the owner first in the path.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override { node_.verifier.Person("alice-token", "alice", {}); }
  // The service name decides whose secrets are touched. Tests that leave it out act as
  // "vault-agent", which is therefore the owner expected in the answers.
  Answer Local(std::string method, std::string target, std::string body = "",
               std::string service = "vault-agent") {
    return Call(*local_, {.method = std::move(method),
                          .target = std::move(target),
                          .body = std::move(body),
                          .headers = {Service(std::move(service))}});
  }
  Answer Admin(std::string method, std::string target, std::string body = "") {
    return Call(*remote_, {.method = std::move(method),
                           .target = std::move(target),
                           .body = std::move(body),
                           .headers = {AdminToken()}});
  }

  // The inner braces are the node's options, the outer ones initialise the member. It stands
  // before the two listeners because both are made from it.
  TestNode node_{{.secrets = true}};
  std::unique_ptr<Api> local_ = node_.NewApi(true);
  std::unique_ptr<Api> remote_ = node_.NewApi(false);
};

// Uses a plain node, as the SecretTest fixture turns the store on. The credentials are good on
// both listeners, so the 404 comes from the absent routes and not from a refused caller.
TEST(SecretRoutes, WithoutASecretStoreTheRoutesDoNotExist) {
  TestNode node;
  auto local = node.NewApi(true);
  auto remote = node.NewApi(false);
  for (const std::string& method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(
        Call(*local, {.method = method, .target = "/secrets/db", .headers = {Service("s")}}).status,
        404)
        << method;
    EXPECT_EQ(
        Call(*remote, {.method = method, .target = "/secrets/o/db", .headers = {AdminToken()}})
            .status,
        404)
        << method;
  }
  EXPECT_EQ(Call(*local, {.target = "/secrets", .headers = {Service("s")}}).status, 404);
}

TEST_F(SecretTest, RevisionsFollowTheExpectation) {
  // Expecting revision 0 means that the secret must not exist yet. The first write creates
  // revision 1, and the same body sent again conflicts because the secret is now at 1.
  const std::string body = R"({"envelope":)" + Envelope() + R"(,"expected_revision":0})";
  Answer first = Local("PUT", "/secrets/db/password", body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, Nl(R"({"secret":{"algorithm":"nacl-box-seal-x25519-xsalsa20-poly1305",)"
                           R"("expired":false,"key_id":"k1","name":"db/password",)"
                           R"("owner":"vault-agent","revision":1,)"
                           R"("updated_at":"2027-01-15T08:00:00Z"}})"));
  Answer again = Local("PUT", "/secrets/db/password", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Nl(R"({"error":"secret revision conflict"})"));
  // Without expected_revision the write is unconditional and takes the secret from revision 1 to
  // 2. White space after the object is accepted, unlike other trailing text.
  Answer plain = Local("PUT", "/secrets/db/password", R"({"envelope":)" + Envelope() + "}  \n");
  EXPECT_EQ(plain.Json().at("secret").at("revision"), 2);
  auto logged = node_.logs->With(log::Level::kInfo, "local secret stored");
  // Three writes were sent but two records are expected: the one refused for its revision is not
  // logged as stored. Index 1 is then the write that made revision 2.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(test::LogCapture::Attr(logged[1], "revision"), "2");
  EXPECT_EQ(test::LogCapture::Attr(logged[1], "key_id"), "k1");

  // The owner's own read gets the envelope; another service sees nothing of it.
  Answer read = Local("GET", "/secrets/db/password");
  ASSERT_EQ(read.status, 200);
  // Here the envelope is included and the keys are not in alphabetical order, whereas the answer
  // to a write gives the metadata alone, sorted by key.
  EXPECT_EQ(read.body, Nl(R"({"owner":"vault-agent","name":"db/password","envelope":)" +
                          Envelope() + R"(,"revision":2,"updated_at":"2027-01-15T08:00:00Z"})"));
  EXPECT_EQ(Local("GET", "/secrets/db/password", "", "other").status, 404);

  // Deletes.
  for (const char* q :
       {"?expected_revision=1&expected_revision=2", "?expected_revision=", "?expected_revision=+1",
        "?expected_revision=-1", "?expected_revision=18446744073709551616"}) {
    // One value must be given, in plain digits, and it must fit 64 bits: 18446744073709551616 is
    // 2^64, one more than the largest. A bad value is refused outright and not taken as no
    // expectation, which would delete the secret whatever its revision.
    Answer r = Local("DELETE", std::string("/secrets/db/password") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, Nl(R"({"error":"expected_revision must be one unsigned integer"})"));
  }
  // The secret is at revision 2, so expecting 1 conflicts and must leave it in place for the next
  // delete, which expects 2 and succeeds.
  EXPECT_EQ(Local("DELETE", "/secrets/db/password?expected_revision=1").status, 409);
  EXPECT_EQ(Local("DELETE", "/secrets/db/password?expected_revision=2").body,
            Nl(R"({"deleted":true})"));
  EXPECT_EQ(Local("DELETE", "/secrets/db/password").body, Nl(R"({"error":"secret not found"})"));
  // A write expecting a revision of a secret that does not exist.
  EXPECT_EQ(
      Local("PUT", "/secrets/x", R"({"envelope":)" + Envelope() + R"(,"expected_revision":3})")
          .status,
      409);
}

TEST_F(SecretTest, WriteBodiesAreStrict) {
  // An empty `error` means that the status is checked but not the text.
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Unknown fields are refused both beside the envelope and inside it. What follows a complete
  // object has its own message, so "}{}" and "} x" differ from a malformed envelope. The 413 case
  // also has an unknown field, "pad", but its 98304 bytes run into the size limit before the
  // object is complete, and the limit decides.
  for (const Case& c : std::vector<Case>{
           {"", 400, "invalid secret envelope"},
           {"{", 400, "invalid secret envelope"},
           {R"({"envelope":)" + Envelope() + R"(,"note":1})", 400, "invalid secret envelope"},
           {R"({"envelope":)" + Envelope(R"(,"extra":true)") + "}", 400, "invalid secret envelope"},
           {R"({"envelope":)" + Envelope() + R"(,"expected_revision":-1})", 400,
            "invalid secret envelope"},
           {R"({"envelope":)" + Envelope() + R"(,"expected_revision":"1"})", 400,
            "invalid secret envelope"},
           {R"({"envelope":)" + Envelope() + R"(,"expires_at":"tomorrow"})", 400,
            "invalid secret envelope"},
           {R"({"envelope":)" + Envelope() + "}{}", 400, "request must contain one JSON object"},
           {R"({"envelope":)" + Envelope() + "} x", 400, "request must contain one JSON object"},
           // The first object ends within the cap, the body runs on past it.
           {R"({"envelope":)" + Envelope() + "}" + std::string(100000, ' '), 400,
            "request must contain one JSON object"},
           {R"({"envelope":)" + Envelope() + R"(,"pad":")" + std::string(98304, 'p') + R"("})", 413,
            "secret envelope exceeds the request limit"},
           {R"({"envelope":{"version":2,"algorithm":"x","key_id":"k","ciphertext":"AA=="}})", 400,
            ""},
       }) {
    // Some bodies are about 100,000 bytes long, so the trace shows no more than their first 120.
    SCOPED_TRACE(c.body.substr(0, 120));
    Answer r = Local("PUT", "/secrets/s", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) EXPECT_EQ(r.body, Nl(R"({"error":")" + c.error + R"("})"));
  }
  // Had any of the refused bodies been stored, its row would show in this listing.
  EXPECT_EQ(Local("GET", "/secrets").body, Nl(R"({"next":"","secrets":[]})"));
}

TEST_F(SecretTest, ExpiryIsShownNotActedOn) {
  // 1,800,000,000 is 2027-01-15T08:00:00Z. The three secrets then expire years before the clock,
  // exactly at it, and half a second after it.
  node_.time.now_s = 1'800'000'000;
  Local("PUT", "/secrets/past",
        R"({"envelope":)" + Envelope() + R"(,"expires_at":"2020-01-01T00:00:00Z"})");
  Local("PUT", "/secrets/now",
        R"({"envelope":)" + Envelope() + R"(,"expires_at":"2027-01-15T08:00:00Z"})");
  Local("PUT", "/secrets/later",
        R"({"envelope":)" + Envelope() + R"(,"expires_at":"2027-01-15T08:00:00.5Z"})");
  Answer past = Local("GET", "/secrets/past");
  EXPECT_EQ(past.status, 410);
  EXPECT_EQ(past.Json().at("error"), "secret expired");
  EXPECT_EQ(past.Json().at("secret").at("expired"), true);
  EXPECT_EQ(past.Json().at("secret").at("expires_at"), "2020-01-01T00:00:00Z");
  // The 410 still carries the row, so the owner can see what expired and when, but the envelope is
  // withheld.
  EXPECT_EQ(past.Json().at("secret").as_object().count("envelope"), 0u);
  // The boundary counts as expired: a secret can be read while the clock is before expires_at and
  // no longer once it is equal. The fraction counts as well, since ".5Z" keeps "later" readable at
  // this second.
  EXPECT_EQ(Local("GET", "/secrets/now").status, 410);
  EXPECT_EQ(Local("GET", "/secrets/later").status, 200);
  // The administrator reads the row, expired or not.
  Answer admin = Admin("GET", "/secrets/vault-agent/past");
  EXPECT_EQ(admin.status, 200);
  EXPECT_EQ(admin.Json().at("secret").at("expired"), true);
}

TEST_F(SecretTest, ListingsPageAndOwnersAreTheStoresToJudge) {
  for (const char* n : {"a", "b", "c/d"}) {
    ASSERT_EQ(
        Local("PUT", std::string("/secrets/") + n, R"({"envelope":)" + Envelope() + "}").status,
        200);
  }
  Answer p1 = Local("GET", "/secrets?max=2");
  ASSERT_EQ(p1.status, 200);
  EXPECT_EQ(p1.Json().at("secrets").as_array().size(), 2u);
  // The token is handed back just as it came and goes into the query without escaping. Nothing
  // here relies on what it contains.
  const std::string next(p1.Json().at("next").as_string());
  ASSERT_FALSE(next.empty());
  Answer p2 = Local("GET", "/secrets?max=2&after=" + next);
  EXPECT_EQ(p2.Json().at("secrets").at(0).at("name"), "c/d");
  EXPECT_EQ(p2.Json().at("next"), "");
  EXPECT_EQ(Local("GET", "/secrets?max=0").status, 400);
  // "%21%21" decodes to "!!", which is no page token. The answer is an error and not a listing
  // from the beginning.
  EXPECT_EQ(Local("GET", "/secrets?after=%21%21").body, Nl(R"({"error":"invalid page token"})"));
  // The administrator lists and provisions any owner, and sees rows only.
  EXPECT_EQ(Admin("GET", "/secrets/vault-agent?max=10").Json().at("secrets").as_array().size(), 3u);
  // The first segment after /secrets/ is the owner and the rest is the name. The owner "other-svc"
  // was not enrolled before, so provisioning does not depend on an entry.
  Answer put = Admin("PUT", "/secrets/other-svc/token", R"({"envelope":)" + Envelope() + "}");
  EXPECT_EQ(put.Json().at("secret").at("owner"), "other-svc");
  EXPECT_EQ(node_.logs->With(log::Level::kInfo, "secret provisioned").size(), 1u);
  EXPECT_EQ(Admin("DELETE", "/secrets/other-svc/token").body, Nl(R"({"deleted":true})"));

  // A person on the local listener has no name to own secrets by; a service name outside the
  // store's alphabet is refused too.
  auto person = [&](std::string method, std::string target, std::string body = "") {
    return Call(*local_, {.method = std::move(method),
                          .target = std::move(target),
                          .body = std::move(body),
                          .headers = {Bearer("alice-token")}});
  };
  const std::string empty_owner =
      Nl(R"({"error":"invalid secret record: invalid owner: segment is empty or reserved"})");
  EXPECT_EQ(person("GET", "/secrets").body, empty_owner);
  EXPECT_EQ(person("GET", "/secrets/a").body, empty_owner);
  EXPECT_EQ(person("DELETE", "/secrets/a").body, empty_owner);
  // Compare this with the next write: the body is parsed before the owner is judged, so a broken
  // body hides the owner error and a good one brings it out.
  EXPECT_EQ(person("PUT", "/secrets/a", "{").body, Nl(R"({"error":"invalid secret envelope"})"));
  EXPECT_EQ(person("PUT", "/secrets/a", R"({"envelope":)" + Envelope() + "}").body, empty_owner);
  // "svc:1" passes authentication, or the status would be 401. It is the secret store that refuses
  // the name as an owner, with 400.
  Answer odd = Local("GET", "/secrets", "", "svc:1");
  EXPECT_EQ(odd.status, 400);
  EXPECT_NE(odd.body.find("invalid secret record"), std::string::npos) << odd.body;
  // Names the store refuses.
  EXPECT_EQ(Local("GET", "/secrets/a%2F..%2Fb").status, 400);
  EXPECT_EQ(Local("PUT", "/secrets/", R"({"envelope":)" + Envelope() + "}").status, 400);

  // Administrator routes refuse a machine, whatever it holds.
  node_.EnrollMachine(kMachine, kMachineKey, R"(["read:#","write:#"])");
  Answer machine = Call(
      *remote_, {.target = "/secrets/vault-agent", .peer_cert = true, .peer_key = kMachineKey});
  EXPECT_EQ(machine.status, 403);
  EXPECT_EQ(node_.Audits().back().at("reason_code"), "admin_denied");
}

}  // namespace
}  // namespace nerra::httpapi::testing
