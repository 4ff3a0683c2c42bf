// Both listeners served for real and driven by real clients: curl over HTTPS with a client
// certificate made by openssl, bearer tokens minted by PyJWT, and Python's http.client (and raw
// sockets) on the local listener.
#include <chrono>
#include <ctime>
#include <latch>
#include <map>
#include <thread>

#include "httpapi/fixture.h"
#include "identity/identity.h"
#include "net/runtime.h"
#include "net/testutil.h"
#include "testing/command.h"
#include "testing/files.h"
#include "tokenauth/testutil.h"

namespace nerra::httpapi::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Issuer and audience are checked against the tokens' `iss` and `aud` claims, so `claims` in
// Tokens() and the verifier built in SetUp must both take them from here.
constexpr const char* kIssuer = "https://idp.example";
constexpr const char* kAudience = "nerra";
// The trailing newline is part of the served body. Checks on curl replies compare it whole, while
// the table test strips it because its loop adds one to each expected body.
const std::string kUnauthorized = R"({"error":"no enrolled client key and no valid X-Nerra-Token"})"
                                  "\n";

// Finds the source tree that holds client.py. The environment variable wins over the path compiled
// in, and with neither set the current directory is used.
std::string SourceDir() {
  const char* src = std::getenv("NERRA_SOURCE_DIR");
#ifdef NERRA_TEST_SOURCE_DIR
  if (src == nullptr) src = NERRA_TEST_SOURCE_DIR;
#endif
  return src ? src : ".";
}

// Tokens for "alice" (reads everything), one expired, one of another issuer, one for "root"
// (administrator).
const tokenauth::testing::Minted& Tokens() {
  // Minted once per process and then shared by the tests. Expiry is counted from the first call,
  // so the valid tokens last an hour from then.
  static const tokenauth::testing::Minted minted = [] {
    const int64_t now = std::time(nullptr);
    // Builds the claims as JSON text. `grants` is pasted in unquoted and must itself be a JSON
    // array. The doubled braces are fmt's escape for literal ones, and `iat` lies 10 s back so
    // that a token is never issued in the future.
    auto claims = [&](std::string sub, int64_t exp, std::string iss, std::string grants) {
      return fmt::format(R"({{"iss":"{}","aud":"{}","sub":"{}","exp":{},"iat":{},)"
                         R"("preferred_username":"{}@example.com","nerra_grants":{}}})",
                         iss, kAudience, sub, exp, now - 10, sub, grants);
    };
    // Each token departs from the good one in a single respect that matters: "expired" ended an
    // hour ago, "foreign" has a valid lifetime but another issuer. A rejection can therefore be
    // pinned to one reason. "root" also covers a second signature algorithm and key.
    return tokenauth::testing::Mint({
        {"alice", "RS256", "r1", "r1", claims("alice", now + 3600, kIssuer, R"(["read:#"])")},
        {"expired", "RS256", "r1", "r1", claims("alice", now - 3600, kIssuer, "[]")},
        {"foreign", "RS256", "r1", "r1", claims("alice", now + 3600, "https://other", "[]")},
        {"root", "ES256", "e1", "e1", claims("root", now + 3600, kIssuer, R"(["admin:#"])")},
    });
  }();
  return minted;
}

// A status of 0 means that no HTTP answer was read.
struct Reply {
  int status = 0;
  std::string body;
};

// curl's answer: the body, then the status on a line of its own.
Reply Curl(const std::string& args) {
  // `-k` accepts the node's own certificate, which no authority known to curl has signed. The
  // doubled backslash leaves `\n` for curl to expand, not the compiler. The time limit turns a
  // server that never answers into a failed check instead of a hung test.
  net::testing::CmdResult r =
      net::testing::Sh("curl -sS -k --max-time 30 -w '\\n%{http_code}' " + args);
  Reply out;
  // Searches from the end because the body may hold newlines of its own: `{"a":1}\n` arrives as
  // `{"a":1}\n\n200` and splits into the body with its newline kept and 200. When curl gets no
  // response it writes 000, which also becomes 0.
  size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {0, r.out};
  out.status = std::atoi(r.out.c_str() + nl + 1);
  out.body = r.out.substr(0, nl);
  return out;
}

// Single quotes keep the shell from acting on `&` and `?` in URLs and on the double quotes in
// JSON. The text must not contain a single quote itself, which would end the quoting.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class HttpTest : public ::testing::Test {
 protected:
  // Mints before the first test, so a failure to mint is reported once for the suite and not as a
  // string of puzzling 401s.
  static void SetUpTestSuite() { ASSERT_FALSE(Tokens().tokens.empty()); }

  // Builds the chain from the bottom up: certificates and enrolment, then the verifier, then the
  // two route tables, then the listeners. A failed ASSERT leaves SetUp at once, and gtest then
  // skips the test body, so tests may use the members without checking them.
  void SetUp() override {
    machine_ = net::testing::MakeCert(dir_.str(), "machine");
    stranger_ = net::testing::MakeCert(dir_.str(), "stranger");
    // Only the machine's key is enrolled, with a grant to read everything. The stranger gets an
    // equally well-formed certificate and no enrolment, so the two differ in nothing else that the
    // test relies on.
    node_.EnrollMachine(kMachine, machine_.pub_hex, R"(["read:#"])");
    auto id = identity::Generate(dir_.str() + "/node.key");
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto tls = TLSConfig(*id, kNode, "", "");
    ASSERT_TRUE(tls.ok()) << tls.error().message();

    // The record store and the fetch hook hand out the same two public keys, so the signatures can
    // be checked without any request to the example issuer.
    jwks_.SetJWKS(Tokens().Document({"r1", "e1"}));
    tokenauth::Options vo;
    vo.fetch = [](const std::string&) -> Result<std::string> {
      return Tokens().Document({"r1", "e1"});
    };
    vo.logger = log::Logger(log::NewDiscardHandler());
    auto v = tokenauth::Verifier::New(
        {.issuer = kIssuer, .audience = kAudience, .jwks_url = "https://idp.example/jwks"}, &jwks_,
        verifier_metrics_, TimeSource::Real(), std::move(vo));
    ASSERT_TRUE(v.ok()) << v.error().message();
    // The verifier is moved into its member before the port is made from it, because the port is
    // built on the object that stays.
    verifier_ = std::move(*v);
    verifier_port_ = node::ApiVerifierOf(*verifier_);

    // Both route tables are made from the same Deps and so share one node: what is done through
    // one listener is visible to the audits and metrics read from `node_`. The flag tells the
    // remote table (false) from the local one (true).
    Deps d = node_.MakeDeps();
    d.verifier = verifier_port_.get();
    remote_api_ = Api::New(d, false);
    local_api_ = Api::New(d, true);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; Address()
    // gives the port chosen. The header timeout is 1 s, short enough for the slow-header test to
    // wait for.
    auto r =
        Listener::Start(rt_, *remote_api_,
                        {.addr = "127.0.0.1:0", .tls = *tls, .header_timeout_ns = 1'000'000'000});
    ASSERT_TRUE(r.ok()) << r.error().message();
    remote_ = std::move(*r);
    auto l =
        Listener::Start(rt_, *local_api_,
                        {.addr = "127.0.0.1:0", .local = true, .header_timeout_ns = 1'000'000'000});
    ASSERT_TRUE(l.ok()) << l.error().message();
    local_ = std::move(*l);
  }

  std::string Https(const std::string& path) {
    return Quoted("https://" + remote_->Address() + path);
  }
  std::string Local(const std::string& path) {
    return Quoted("http://" + local_->Address() + path);
  }
  std::string MachineCert() {
    return "--cert " + machine_.cert_file + " --key " + machine_.key_file + " ";
  }
  // `at` throws for a name that was not minted, so a misspelt name fails the test instead of
  // sending an empty token. Like the other header helpers, the text ends in a space so that the
  // next argument can follow directly.
  static std::string BearerOf(const std::string& name) {
    return "-H 'Authorization: Bearer " + Tokens().tokens.at(name) + "' ";
  }
  static std::string AdminHeader() {
    return std::string("-H 'X-Nerra-Token: ") + kAdminToken + "' ";
  }

  // Runs client.py with these requests against the local listener.
  boost::json::array Python(boost::json::array requests) {
    const std::string in = net::testing::WriteFile(
        dir_.str(), "requests.json",
        boost::json::serialize(boost::json::object{
            {"port", std::stoi(local_->Address().substr(local_->Address().rfind(':') + 1))},
            {"requests", std::move(requests)}}));
    test::CommandResult r = test::RunCommand("/usr/bin/python3 " + SourceDir() +
                                             "/tests/httpapi/client.py < " + in + " 2>&1");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. On
    // failure the result may be an empty array, so callers must check its size before indexing.
    // Python's error output is merged in, so a traceback appears in the failure message.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto v = json::Parse(r.output);
    EXPECT_TRUE(v.ok()) << r.output;
    return v.ok() ? v->as_array() : boost::json::array();
  }
  // Runs a Python program given as text.
  test::CommandResult PythonProgram(const std::string& program) {
    // The file name is fixed, so a second call overwrites the first program. Two calls must not
    // run at the same time within one test.
    const std::string path = net::testing::WriteFile(dir_.str(), "prog.py", program);
    return test::RunCommand("/usr/bin/python3 " + path + " 2>&1");
  }

  // Members are destroyed in reverse order: the listeners go first, then the route tables they
  // serve, the verifier port, the verifier and its stores, and last the node, the runtime and the
  // directory. Moving a member up or down can leave one holding something already destroyed.
  test::TempDir dir_{"nerra-httpapi-http"};
  net::Runtime rt_{{.io_threads = 2, .blocking_threads = 16}};
  TestNode node_{{.secrets = true, .max_blob_bytes = 65536}};
  net::testing::TestCert machine_, stranger_;
  tokenauth::testing::FakeRecordStore jwks_;
  tokenauth::testing::FakeMetrics verifier_metrics_;  // outlives the verifier
  std::unique_ptr<tokenauth::Verifier> verifier_;
  std::unique_ptr<TokenVerifier> verifier_port_;
  std::unique_ptr<Api> remote_api_, local_api_;
  std::unique_ptr<Listener> remote_, local_;
};

TEST_F(HttpTest, HttpsCallersByCertificateTokenAndAdminToken) {
  const std::string topic = Topic("_Metric", "plant/line1/temp");
  const std::string publish = R"({"topic":")" + topic + R"(","payload":{"v":21.5}})";
  // Authenticated by the client certificate alone, with no header. The answer's offset is 1
  // because this is the first record in a fresh node's stream.
  Reply pub =
      Curl(MachineCert() + "-X POST --data-binary " + Quoted(publish) + " " + Https("/publish"));
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body, R"({"stream":"metrics","offset":1,"topic":")" + topic + "\"}\n");
  // The cursor name begins with the machine's own id. The record read back must name that same id
  // as its writer, which ties the certificate to the stored record.
  Reply fetch = Curl(MachineCert() +
                     Https("/fetch?stream=metrics&cursor=" + std::string(kMachine) + "/reader"));
  EXPECT_EQ(fetch.status, 200);
  auto records = json::Parse(fetch.body);
  ASSERT_TRUE(records.ok()) << fetch.body;
  EXPECT_EQ(records->at("records").at(0).at("payload"), (boost::json::object{{"v", 21.5}}));
  EXPECT_EQ(records->at("records").at(0).at("written_by"), kMachine);

  // A certificate that is not enrolled decides alone: the admin token does not help.
  Reply stranger = Curl("--cert " + stranger_.cert_file + " --key " + stranger_.key_file + " " +
                        AdminHeader() + Https("/debug/state"));
  EXPECT_EQ(stranger.status, 401);
  EXPECT_EQ(stranger.body, kUnauthorized);
  // Reads the newest audit entry, so this check must stay directly after the stranger's request: a
  // later request could add another.
  EXPECT_EQ(node_.Audits().back().at("reason_code"), "unknown_key");

  // Bearer tokens minted by PyJWT.
  Reply kv = Curl(BearerOf("alice") + Https("/kv?prefix=plant/"));
  EXPECT_EQ(kv.status, 200) << kv.body;
  EXPECT_EQ(json::Parse(kv.body)->at("entries").as_array().size(), 3u);  // 2 elements, 1 metric
  // Both refusals carry the same general body as a call without credentials. The caller does not
  // learn which check failed; the reason shows only in the metric labels below, where each is
  // counted once.
  for (const char* bad : {"expired", "foreign"}) {
    Reply r = Curl(BearerOf(bad) + Https("/kv"));
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, kUnauthorized);
  }
  EXPECT_EQ(node_.Metric("nerra_auth_rejections_total", {{"door", "http"}, {"reason", "expired"}}),
            1);
  EXPECT_EQ(node_.Metric("nerra_auth_rejections_total", {{"door", "http"}, {"reason", "issuer"}}),
            1);
  // 403 and not 401: alice is recognised, but reading everything does not cover the debug state.
  // Root's token on the same path succeeds, which shows that the grant decides.
  EXPECT_EQ(Curl(BearerOf("alice") + Https("/debug/state")).status, 403);
  EXPECT_EQ(Curl(BearerOf("root") + Https("/debug/state")).status, 200);

  // The administrator token.
  const std::string entry = R"({"ulid":")" + std::string(kOtherMachine) + R"(","pubkey":")" +
                            std::string(64, '9') + R"(","kind":"external","element":"el-line2"})";
  Reply enrolled =
      Curl(AdminHeader() + "-X POST --data-binary " + Quoted(entry) + " " + Https("/enroll"));
  EXPECT_EQ(enrolled.status, 200) << enrolled.body;
  // Must run while both machines are enrolled. A page of one then leaves more to list, so `next`
  // is set, here to the first machine's id. The DELETE that follows removes the entry again.
  Reply list = Curl(AdminHeader() + Https("/enroll?max=1"));
  EXPECT_EQ(json::Parse(list.body)->at("next"), kMachine);
  EXPECT_EQ(
      Curl(AdminHeader() + "-X DELETE " + Https("/enroll/" + std::string(kOtherMachine))).status,
      200);
  // The machine may not administer, whatever it holds.
  EXPECT_EQ(Curl(MachineCert() + Https("/enroll")).status, 403);
}

TEST_F(HttpTest, EveryLocalRouteThroughPythonsHttpClient) {
  const std::string topic = Topic("_Metric", "plant/line1/temp");
  const std::string sha = Sha256Hex("hello blob");
  // The ciphertext is 48 filler bytes, which make 64 characters of base64. Nothing in this test
  // opens it; the envelope only has to be well formed enough to be stored and read back.
  const std::string envelope =
      R"({"envelope":{"version":1,"algorithm":"nacl-box-seal-x25519-xsalsa20-poly1305",)"
      R"("key_id":"k1","ciphertext":")" +
      Base64Encode(std::string(48, 'c')) + R"("}})";
  // On the local listener a caller gives its name in this header and presents no other credential.
  const boost::json::object svc{{"X-Nerra-Service", "historian"}};
  struct Want {
    int status;
    std::string body;  // "" : not compared
  };
  // The steps run in order and build on each other: publish, fetch, ack; upload, HEAD, GET; a
  // secret is put, read, listed and then deleted. The checks after the loop refer to answers by
  // position, so inserting a step shifts them. The last steps cover refusals: no service name
  // gives 401, a known path with the wrong method 405, and `/debug/state` 404, since the local
  // table does not route it even for a named service.
  std::vector<std::pair<boost::json::object, Want>> steps = {
      {{{"method", "GET"}, {"path", "/healthz"}},
       {200, R"({"ok":true,"pubkey":")" + std::string(64, 'e') +
                 R"(","store":{"writable":true},"ulid":")" + kNode +
                 R"(","uplink":{"state":"none"}})"}},
      {{{"method", "GET"}, {"path", "/metrics"}}, {200, ""}},
      {{{"method", "POST"},
        {"path", "/publish"},
        {"headers", svc},
        {"body", R"({"topic":")" + topic + R"(","payload":{"v":1}})"}},
       {200, R"({"stream":"metrics","offset":1,"topic":")" + topic + R"("})"}},
      {{{"method", "GET"},
        {"path", "/fetch?stream=metrics&cursor=c/historian/r&max=5"},
        {"headers", svc}},
       {200, ""}},
      {{{"method", "POST"},
        {"path", "/ack"},
        {"headers", svc},
        {"body", R"({"cursor":"c/historian/r","stream":"metrics","offset":1})"}},
       {200, R"({"moved":true})"}},
      {{{"method", "GET"}, {"path", "/kv?prefix=plant/line1/temp"}, {"headers", svc}}, {200, ""}},
      {{{"method", "POST"}, {"path", "/blobs"}, {"headers", svc}, {"body", "hello blob"}},
       {201, R"({"sha256":")" + sha + R"(","size":10})"}},
      {{{"method", "HEAD"}, {"path", "/blobs/" + sha}, {"headers", svc}}, {200, ""}},
      {{{"method", "GET"}, {"path", "/blobs/" + sha}, {"headers", svc}}, {200, ""}},
      {{{"method", "PUT"}, {"path", "/secrets/db/password"}, {"headers", svc}, {"body", envelope}},
       {200, ""}},
      {{{"method", "GET"}, {"path", "/secrets/db/password"}, {"headers", svc}}, {200, ""}},
      {{{"method", "GET"}, {"path", "/secrets"}, {"headers", svc}}, {200, ""}},
      {{{"method", "DELETE"}, {"path", "/secrets/db/password"}, {"headers", svc}},
       {200, R"({"deleted":true})"}},
      {{{"method", "GET"}, {"path", "/self"}, {"headers", svc}}, {200, ""}},
      {{{"method", "POST"}, {"path", "/standalone/complete"}, {"headers", svc}},
       {403, R"({"error":"local standalone controller only"})"}},
      {{{"method", "GET"}, {"path", "/resources/none/file"}, {"headers", svc}},
       {404, R"({"error":"no such resource"})"}},
      {{{"method", "GET"}, {"path", "/kv"}},
       {401, kUnauthorized.substr(0, kUnauthorized.size() - 1)}},
      {{{"method", "DELETE"}, {"path", "/publish"}}, {405, "Method Not Allowed"}},
      {{{"method", "GET"}, {"path", "/nowhere"}}, {404, "404 page not found"}},
      {{{"method", "GET"}, {"path", "/debug/state"}, {"headers", svc}},
       {404, "404 page not found"}},
  };
  boost::json::array reqs;
  // Copied, not moved, because the loop below still prints each request in its trace.
  for (const auto& s : steps) reqs.push_back(s.first);
  boost::json::array got = Python(std::move(reqs));
  // Fatal on purpose: the code below indexes `got` by the positions in `steps`.
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& [req, want] = steps[i];
    SCOPED_TRACE(boost::json::serialize(req).substr(0, 160));
    const auto& answer = got[i].as_object();
    EXPECT_EQ(answer.at("status").as_int64(), want.status) << answer.at("body");
    // The newline is added here for JSON and plain-text answers alike, so the table can leave it
    // out.
    if (!want.body.empty()) EXPECT_EQ(answer.at("body"), (want.body + "\n").c_str());
  }
  // A few answers in detail.
  EXPECT_EQ(std::string(got[1].at("headers").at("content-type").as_string()).substr(0, 10),
            "text/plain");
  // HEAD must report the length that GET would send, 10 for "hello blob", and still carry no body.
  EXPECT_EQ(got[7].at("headers").at("content-length"), "10");
  EXPECT_EQ(got[7].at("body"), "");
  EXPECT_EQ(got[8].at("body"), "hello blob");
  EXPECT_EQ(got[8].at("headers").at("content-type"), "application/octet-stream");
  auto fetched = json::Parse(got[3].at("body").as_string());
  EXPECT_EQ(fetched->at("records").at(0).at("topic"), topic.c_str());
  // One record at offset 1 was returned, so reading goes on at 2.
  EXPECT_EQ(fetched->at("next"), 2);
  EXPECT_EQ(json::Parse(got[10].at("body").as_string())->at("revision"), 1);
  // A 405 has to name the methods that the path does accept.
  EXPECT_EQ(got[17].at("headers").at("allow"), "POST");
}

TEST_F(HttpTest, BadInputIsAnsweredAndNothingHangs) {
  const boost::json::object svc{{"X-Nerra-Service", "svc"}};
  // Describes a large body by its parts: a prefix, `count` times the letter x, and a suffix.
  // Bodies of over 8 MiB thus stay out of the request file.
  auto fill = [](std::string prefix, size_t count, std::string suffix) {
    return boost::json::object{
        {"prefix", prefix}, {"byte", "x"}, {"count", count}, {"suffix", suffix}};
  };
  const std::string topic = Topic("_Signal", "plant/line1/big");
  const std::string pub_head = R"({"topic":")" + topic + R"(","payload":")";
  // 2 * 4194304 + 4096 = 8392704, the figure in the expected message. The fill count below
  // subtracts the head and the two closing characters, so the whole body is exactly one byte more.
  const size_t publish_cap = 2 * 4194304 + 4096;
  struct Step {
    boost::json::object req;
    int status;
    std::string body;  // "" : not compared
  };
  // Sizes are exact. The ack frame takes 13 characters, so 16385 - 13 fills give 16 KiB plus one;
  // the secret frame takes 15, for 98305, or 96 KiB plus one. A chunked body declares no length,
  // so its excess can be found only while reading. An escaped slash does not split a path:
  // `..%2F..` arrives as one segment and fails as a digest. `/kv` refuses a `max` out of range,
  // while `/fetch` answers 200 even to -5 or a number too big for 64 bits.
  std::vector<Step> steps = {
      // One byte over each cap.
      {{{"method", "POST"},
        {"path", "/publish"},
        {"headers", svc},
        {"fill", fill(pub_head, publish_cap + 1 - pub_head.size() - 2, R"("})")}},
       413,
       R"({"error":"request body exceeds 8392704 bytes"})"},
      {{{"method", "POST"},
        {"path", "/ack"},
        {"headers", svc},
        {"fill", fill(R"({"cursor":")", 16385 - 13, R"("})")}},
       413,
       R"({"error":"ack request exceeds 16 KiB"})"},
      {{{"method", "PUT"},
        {"path", "/secrets/s"},
        {"headers", svc},
        {"fill", fill(R"({"envelope":")", 98305 - 15, R"("})")}},
       413,
       R"({"error":"secret envelope exceeds the request limit"})"},
      {{{"method", "POST"}, {"path", "/blobs"}, {"headers", svc}, {"fill", fill("", 65537, "")}},
       413,
       R"({"error":"blob exceeds 65536 bytes"})"},
      // The same uploads at the cap, and chunked.
      {{{"method", "POST"}, {"path", "/blobs"}, {"headers", svc}, {"fill", fill("", 65536, "")}},
       201,
       ""},
      {{{"method", "POST"},
        {"path", "/blobs"},
        {"headers", svc},
        {"fill", fill("", 65537, "")},
        {"chunked", true}},
       413,
       R"({"error":"blob exceeds 65536 bytes"})"},
      // Bodies that do not decode.
      {{{"method", "POST"}, {"path", "/publish"}, {"headers", svc}, {"body", ""}},
       400,
       R"({"error":"EOF"})"},
      {{{"method", "POST"}, {"path", "/publish"}, {"headers", svc}, {"body", R"({"topic":"a")"}},
       400,
       R"({"error":"unexpected EOF"})"},
      {{{"method", "POST"}, {"path", "/publish"}, {"headers", svc}, {"body", R"({"topic":]})"}},
       400,
       ""},
      {{{"method", "POST"}, {"path", "/ack"}, {"headers", svc}, {"body", "[]"}},
       400,
       R"({"error":"json: cannot unmarshal array into an object"})"},
      {{{"method", "POST"},
        {"path", "/publish"},
        {"headers", svc},
        {"body", R"({"topic":")" + topic + R"(","payload":{"id":"s"}})"},
        {"chunked", true}},
       200,
       ""},
      // Paths.
      {{{"method", "GET"}, {"path", "/blobs/../healthz"}, {"headers", svc}},
       400,
       R"({"error":"invalid path: segment is empty or reserved"})"},
      {{{"method", "GET"}, {"path", "/blobs/..%2F..%2Fetc%2Fpasswd"}, {"headers", svc}},
       400,
       R"({"error":"not a sha-256 hex digest"})"},
      {{{"method", "GET"}, {"path", "/secrets/..%2Fother"}, {"headers", svc}}, 400, ""},
      {{{"method", "GET"}, {"path", "/secrets/a%2F%2E%2E%2Fb"}, {"headers", svc}}, 400, ""},
      {{{"method", "GET"}, {"path", "/%2e%2e/healthz"}},
       400,
       R"({"error":"invalid path: segment is empty or reserved"})"},
      {{{"method", "GET"}, {"path", "/secrets/a/../b"}, {"headers", svc}},
       400,
       R"({"error":"invalid secret record: invalid secret name: segment is empty or reserved"})"},
      {{{"method", "GET"}, {"path", "/blobs/%zz"}, {"headers", svc}}, 400, "400 Bad Request"},
      // Ranges.
      {{{"method", "GET"}, {"path", "/kv?max=10001"}, {"headers", svc}},
       400,
       R"({"error":"max must be between 1 and 10000"})"},
      {{{"method", "GET"}, {"path", "/kv?max=-1"}, {"headers", svc}}, 400, ""},
      {{{"method", "GET"}, {"path", "/kv?after=%FF%FE"}, {"headers", svc}},
       400,
       R"({"error":"invalid page token"})"},
      {{{"method", "GET"}, {"path", "/secrets?after=zzz"}, {"headers", svc}},
       400,
       R"({"error":"invalid page token"})"},
      {{{"method", "GET"},
        {"path", "/fetch?stream=metrics&cursor=c/svc/r&max=-5"},
        {"headers", svc}},
       200,
       ""},
      {{{"method", "GET"},
        {"path", "/fetch?stream=metrics&cursor=c/svc/r&max=99999999999999999999"},
        {"headers", svc}},
       200,
       ""},
      {{{"method", "GET"}, {"path", "/healthz"}}, 200, ""},
  };
  boost::json::array reqs;
  for (const Step& s : steps) reqs.push_back(s.req);
  boost::json::array got = Python(std::move(reqs));
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    // Cut to 160 characters so that a failing step does not flood the log.
    SCOPED_TRACE(boost::json::serialize(steps[i].req).substr(0, 160));
    const auto& answer = got[i].as_object();
    EXPECT_EQ(answer.at("status").as_int64(), steps[i].status) << boost::json::serialize(answer);
    // The status is checked for each step, the body only where the table gives one and the client
    // reported one.
    if (!steps[i].body.empty() && answer.contains("body")) {
      EXPECT_EQ(answer.at("body"), (steps[i].body + "\n").c_str());
    }
  }
  // Position 11 is `/blobs/../healthz`: the path is refused outright, not redirected to its
  // cleaned form.
  EXPECT_FALSE(got[11].at("headers").as_object().contains("location"));
  // Two rejects: the 65537-byte upload with a declared length and the chunked one. The upload of
  // exactly 65536 bytes is accepted and not counted.
  EXPECT_EQ(node_.Metric("nerra_blob_rejects_total", {{"reason", "too_large"}}), 2);

  // The enrolment cap, over HTTPS.
  const std::string big = dir_.str() + "/enroll.json";
  // The frame takes 11 characters, so 262144 - 10 fills make 262145 bytes, one over 256 KiB. The
  // body is sent from a file because it would be too long for a command line.
  test::WriteFileText(big, R"({"ulid":")" + std::string(262144 - 10, 'u') + R"("})");
  ASSERT_EQ(std::filesystem::file_size(big), 262145u);
  Reply over = Curl(AdminHeader() + "-X POST --data-binary @" + big + " " + Https("/enroll"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"enrollment request exceeds 256 KiB"})"
                       "\n");

  // Headers past 64 KiB, and a body shorter than its declared length.
  test::CommandResult raw = PythonProgram(
      fmt::format(R"(
import socket
s = socket.create_connection(("127.0.0.1", {port}), timeout=10)
s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Flood: " + b"a" * 70000 + b"\r\n\r\n")
print(s.recv(100).split(b"\r\n")[0].decode())
s.close()
s = socket.create_connection(("127.0.0.1", {port}), timeout=10)
s.sendall(b"POST /publish HTTP/1.1\r\nHost: x\r\nX-Nerra-Service: svc\r\n"
          b"Content-Length: 100\r\n\r\n{{\"topic\":")
s.shutdown(socket.SHUT_WR)
print(s.recv(1000).split(b"\r\n")[0].decode())
s.close()
)",
                  fmt::arg("port", local_->Address().substr(local_->Address().rfind(':') + 1))));
  EXPECT_EQ(raw.exit_code, 0) << raw.output;
  // The first socket sends a header value of 70000 bytes, past 65536, and gets 431. The second
  // promises 100 bytes, sends the nine of `{"topic":` and closes only its sending side, so it can
  // still read the 400 that the early end brings.
  EXPECT_NE(raw.output.find("HTTP/1.1 431"), std::string::npos) << raw.output;
  EXPECT_NE(raw.output.find("HTTP/1.1 400"), std::string::npos) << raw.output;
  // Everything is still served.
  EXPECT_EQ(Curl(Local("/healthz")).status, 200);
}

TEST_F(HttpTest, ASlowLorisIsCutByTheHeaderDeadlineWhileOthersAreServed) {
  const std::string port = local_->Address().substr(local_->Address().rfind(':') + 1);
  // The client adds a header line about every 0.1 s and never sends the blank line that ends the
  // headers. The connection is never idle for long, so only a deadline on the headers as a whole
  // can cut it. Until the join below, use EXPECT only: returning early would destroy a running
  // thread and end the process.
  std::thread loris([&] {
    test::CommandResult r = PythonProgram(R"(
import socket, time
s = socket.create_connection(("127.0.0.1", )" +
                                          port + R"(), timeout=20)
start = time.monotonic()
s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
try:
    for i in range(100):
        s.sendall(b"X-Slow-%d: 1\r\n" % i)
        time.sleep(0.1)
        s.settimeout(0.01)
        try:
            if s.recv(1) == b"":
                break
        except socket.timeout:
            pass
        s.settimeout(20)
except OSError:
    pass
print("cut after %.1f s" % (time.monotonic() - start))
)");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The deadline is 1 s; the trickle would last 10 s.
    double secs = 99;
    std::sscanf(r.output.c_str(), "cut after %lf", &secs);
    // 5 s lies well between the 1 s deadline and the 10 s of the full trickle, which leaves room
    // for a slow machine.
    EXPECT_LT(secs, 5) << r.output;
  });
  // Ordinary requests go out while the slow client's thread runs, and each must still be answered.
  for (int i = 0; i < 5; ++i) {
    Reply r = Curl(Local("/healthz"));
    EXPECT_EQ(r.status, 200);
  }
  loris.join();
}

// A service's publishes over kept-alive connections, several at once, through the engine's own
// client road: after the first, a metric is checked and stored from the connection's I/O thread
// and answered from its commit, and a refusal is answered there at once; one connection sends
// chunked bodies, read on the pool. Every publish gets its own offset, and the store holds each
// at it.
TEST(HttpListener, PublishesOverKeptAliveConnectionsAreEachAnsweredWithTheirOwnRecord) {
  net::Runtime rt({.io_threads = 2, .blocking_threads = 8});
  TestNode node({.own_roads = true});
  auto api = node.NewApi(true);
  auto ln = Listener::Start(rt, *api, {.addr = "127.0.0.1:0", .local = true});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  const std::string port = (*ln)->Address().substr((*ln)->Address().rfind(':') + 1);
  const test::TempDir dir("nerra-httpapi-publish");
  // Four threads each keep one connection and send 25 publishes in turn, waiting for each answer,
  // then one refused publish. Thread 0 sends its bodies in two chunks split after ten bytes. The
  // compact JSON separators matter: the stored payload is later compared as text, so `{"v": 3}`
  // would not match `{"v":3}`.
  const std::string program = net::testing::WriteFile(dir.str(), "publish.py",
                                                      R"(
import http.client, json, threading
out = {}
def run(t):
    conn = http.client.HTTPConnection("127.0.0.1", )" + port +
                                                          R"(, timeout=30)
    got = []
    for i in range(25):
        body = json.dumps({"topic": "nerra/v1/_Metric/)" + std::string(kNode) +
                                                          R"(/plant/line1/p%d" % t,
                           "payload": {"v": i}}, separators=(",", ":")).encode()
        headers = {"X-Nerra-Service": "historian"}
        if t == 0:
            conn.request("POST", "/publish", body=iter([body[:10], body[10:]]), headers=headers,
                         encode_chunked=True)
        else:
            conn.request("POST", "/publish", body=body, headers=headers)
        resp = conn.getresponse()
        text = resp.read().decode()
        got.append([resp.status, json.loads(text).get("offset", 0) if resp.status == 200 else text])
    # A refusal answered at once, on the same connection.
    conn.request("POST", "/publish", headers={"X-Nerra-Service": "historian"},
                 body=json.dumps({"topic": "nerra/v1/_Metric/01HOTHER/plant/x", "payload": {"v": 1}}))
    resp = conn.getresponse()
    got.append([resp.status, resp.read().decode()])
    out[t] = got
# The service is enrolled by its first request (two first requests at once race to enrol it).
first = http.client.HTTPConnection("127.0.0.1", )" + port +
                                                          R"(, timeout=30)
first.request("GET", "/self", headers={"X-Nerra-Service": "historian"})
first.getresponse().read()
threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
for th in threads: th.start()
for th in threads: th.join()
print(json.dumps([out[t] for t in range(4)]))
)");
  test::CommandResult r = test::RunCommand("/usr/bin/python3 " + program + " 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto got = json::Parse(r.output);
  ASSERT_TRUE(got.ok()) << r.output;
  std::map<uint64_t, std::string> by_offset;  // offset -> "topic payload"
  for (size_t t = 0; t < 4; ++t) {
    const auto& answers = got->as_array().at(t).as_array();
    // 25 publishes and the closing refusal.
    ASSERT_EQ(answers.size(), 26u);
    // The refused topic carries another node's id in place of this node's. That it is answered
    // after 25 successes shows that the connection was still usable.
    EXPECT_EQ(answers[25].at(0), 422) << answers[25].at(1);
    for (size_t i = 0; i < 25; ++i) {
      ASSERT_EQ(answers[i].at(0), 200) << t << " " << i << ": " << answers[i].at(1);
      const uint64_t offset = answers[i].at(1).to_number<uint64_t>();
      // Ties the offset to what was sent: the answer at position i of thread t belongs to payload
      // i on topic p<t>, e.g. offset 7 to `.../p2 {"v":3}`. `emplace` refuses a key it already
      // has, so an offset given to two publishes is caught here.
      EXPECT_TRUE(by_offset
                      .emplace(offset, Topic("_Metric", "plant/line1/p" + std::to_string(t)) +
                                           R"( {"v":)" + std::to_string(i) + "}")
                      .second)
          << "offset " << offset << " answered twice";
    }
  }
  ASSERT_EQ(by_offset.size(), 100u);
  // Reads from offset 1 with a limit well above the 100 expected, so surplus records, such as a
  // refused publish that was stored after all, would show in the count.
  store::ReadResult stored = node.raw->ReadRecords("metrics", 1, 1000, nullptr);
  ASSERT_EQ(stored.records.size(), 100u);
  for (const store::StoredRecord& rec : stored.records) {
    // An offset that no client was told looks up an empty string and fails the comparison.
    // Together with the equal counts, this proves that answers and stored records match one to
    // one.
    EXPECT_EQ(by_offset[rec.offset], rec.topic + " " + rec.payload) << rec.offset;
  }
  (*ln)->Close();
}

TEST(HttpListener, LoopbackOnlyLocalListenerAndTheInflightGate) {
  net::Runtime rt({.io_threads = 1, .blocking_threads = 4});
  TestNode node;
  auto api = node.NewApi(true);
  auto wide = Listener::Start(rt, *api, {.addr = "0.0.0.0:0", .local = true});
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message(),
            "local api listen 0.0.0.0:0: not a loopback address — the local listener trusts the "
            "name a caller gives itself");
  // Atomic because the listener's threads use them while the test reads and sets them. They are
  // declared before the listener, so they outlive the callbacks that refer to them.
  std::atomic<bool> open{true};
  std::atomic<int> left{0};
  auto ln = Listener::Start(rt, *api,
                            {.addr = "127.0.0.1:0",
                             .local = true,
                             .enter = [&] { return open.load(); },
                             .leave = [&] { ++left; }});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  EXPECT_EQ(Curl(Quoted("http://" + (*ln)->Address() + "/healthz")).status, 200);
  // One admitted request, one matching `leave`.
  EXPECT_EQ(left.load(), 1);
  open = false;
  // With the gate shut the connection is still accepted and answered. The client gets a plain-text
  // 503 instead of a refused connection.
  Reply stopping = Curl(Quoted("http://" + (*ln)->Address() + "/healthz"));
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "node is stopping\n");
  (*ln)->Close();
}

// A listener that owns its route table closes only once the handlers running on it have ended,
// so the table goes with it safely.
TEST(HttpListener, CloseWaitsForTheHandlersStillRunning) {
  net::Runtime rt({.io_threads = 1, .blocking_threads = 4});
  TestNode node;
  // `inside` tells the test that the handler has been reached, and `release` holds it there. Both
  // count to one and cannot be reset, so the hook may run only once in this test.
  std::latch inside(1);
  std::latch release(1);
  node.hooked->before_register = [&] {
    inside.count_down();
    release.wait();
  };
  // Given Deps instead of an Api, the listener makes and owns its route table, which is the case
  // where closing too early would free the table under a running handler.
  auto ln = Listener::Start(rt, node.MakeDeps(), {.addr = "127.0.0.1:0", .local = true});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  const std::string url = Quoted("http://" + (*ln)->Address() + "/self");
  // The service's first request registers it, which triggers the hook and blocks the handler. The
  // reply is not checked, as the listener is closing meanwhile.
  std::thread caller([&] { Curl("-H 'X-Nerra-Service: svc' " + url); });
  // Without this wait the close could start before any handler was running and return at once, and
  // the check below would fail for the wrong reason.
  inside.wait();
  std::atomic<bool> closed{false};
  // Closes on its own thread because the call is expected to block. The main thread must leave
  // `ln` alone until this thread is joined.
  std::thread closer([&] {
    ln->reset();  // closes, then destroys the route table
    closed = true;
  });
  // Nothing can signal a Close that wrongly returns early but its return: give it the time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(closed.load());
  // Must come before the joins: the closer waits for the handler and the handler waits for this
  // latch, so joining first would deadlock.
  release.count_down();
  closer.join();
  caller.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace nerra::httpapi::testing
