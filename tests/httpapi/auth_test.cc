// Authentication, admission and the admin gate of both listeners, called directly.
#include <latch>
#include <thread>

#include "httpapi/fixture.h"

namespace nerra::httpapi::testing {
namespace {

// Both listeners give this one text for whatever refusal of authentication. The real reason goes
// to the audit event, the metric and the log, so tests have to look there to tell the cases apart.
const std::string kUnauthorized = R"({"error":"no enrolled client key and no valid X-Nerra-Token"})"
                                  "\n";

// Prepares one node with each kind of party: an enrolled machine, a child node, a person who may
// read, a person who is an administrator, and a token that has expired. Both listeners share the
// node, and with it the registry, the audit trail and the metrics.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.EnrollMachine();
    node_.Enroll(fmt::format(R"({{"ulid":"{}","pubkey":"{}","kind":"node","element":"el-line2"}})",
                             kChild, kChildKey));
    node_.verifier.Person("alice-token", "alice", {"read:#"}, "alice@example.com");
    node_.verifier.Person("root-token", "root", {"admin:#"}, "root@example.com");
    node_.verifier.Refuse("old-token", tokenauth::Reason::kExpired);
    remote_ = node_.NewApi(false);
    local_ = node_.NewApi(true);
  }

  // The last audit event, or an empty object.
  boost::json::object LastAudit() {
    // The event is returned as a copy, so callers can use operator[] on it. A missing key then
    // gives null and fails the comparison, where at() would throw.
    auto all = node_.Audits();
    return all.empty() ? boost::json::object() : all.back();
  }

  TestNode node_;
  std::unique_ptr<Api> remote_, local_;
};

TEST_F(AuthTest, RemoteAuthenticationTakesTheFirstMatchAndAuditsEveryRefusal) {
  // `reason` does double duty: it is the label of the metric and the reason_code of the audit
  // event, and when empty it marks a case that must succeed.
  struct Case {
    std::string name;
    Req req;
    int status;
    std::string reason;      // "" for a success
    std::string actor_id;    // of the audit event
    std::string actor_kind;  // of the audit event ("anonymous" without an entry)
  };
  // Two credentials that are good on their own. The certificate cases carry them to show that a
  // refused certificate is final and does not fall back to a header.
  const auto all_headers = std::vector{Bearer("alice-token"), AdminToken()};
  // A certificate without a peer_key stands for one that is not ed25519. The child node's key is
  // known, so that refusal is for its kind and the event can name the actor. "bearer" in lower
  // case is not taken as a bearer token at all, and so ends with the reason "token", like a
  // request with no credentials.
  std::vector<Case> cases = {
      {"unknown certificate beats a good token and the admin token",
       {.target = "/kv",
        .headers = all_headers,
        .peer_cert = true,
        .peer_key = std::string(64, 'f')},
       401,
       "unknown_key",
       "",
       "anonymous"},
      {"a certificate that is not ed25519",
       {.target = "/kv", .headers = all_headers, .peer_cert = true},
       401,
       "unknown_key",
       "",
       "anonymous"},
      {"a child node's certificate",
       {.target = "/kv", .peer_cert = true, .peer_key = kChildKey},
       401,
       "kind",
       kChild,
       "node"},
      {"an enrolled machine",
       {.target = "/kv", .peer_cert = true, .peer_key = kMachineKey},
       200,
       "",
       "",
       ""},
      {"a lower-case scheme word is no bearer token",
       {.target = "/kv", .headers = {H("Authorization", "bearer alice-token")}},
       401,
       "token",
       "",
       "anonymous"},
      {"an unknown bearer token",
       {.target = "/kv", .headers = {Bearer("nope")}},
       401,
       "bad_token",
       "",
       "anonymous"},
      {"an expired bearer token",
       {.target = "/kv", .headers = {Bearer("old-token")}},
       401,
       "expired",
       "",
       "anonymous"},
      {"a person", {.target = "/kv", .headers = {Bearer("alice-token")}}, 200, "", "", ""},
      {"an admin token one byte longer",
       {.target = "/kv", .headers = {H("X-Nerra-Token", std::string(kAdminToken) + "x")}},
       401,
       "token",
       "",
       "anonymous"},
      {"the admin token", {.target = "/kv", .headers = {AdminToken()}}, 200, "", "", ""},
      {"nothing at all", {.target = "/kv"}, 401, "token", "", "anonymous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t audits = node_.Audits().size();
    // The cases share one node and some share a reason ("token" comes up three times), so the
    // counter is compared with its value just before the call. For a success "-" merely fills the
    // label and the value is not used.
    const double rejected =
        node_.Metric("nerra_auth_rejections_total",
                     {{"door", "http"}, {"reason", c.reason.empty() ? "-" : c.reason}});
    Answer a = Call(*remote_, c.req);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.reason.empty()) {
      // A successful authentication leaves no audit event. The count would show one even if it
      // looked like an earlier event.
      EXPECT_EQ(node_.Audits().size(), audits);
      continue;
    }
    EXPECT_EQ(a.body, kUnauthorized);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(node_.Metric("nerra_auth_rejections_total", {{"door", "http"}, {"reason", c.reason}}),
              rejected + 1);
    // Exactly one event per refusal. This has to hold before LastAudit is read, or the checks
    // could pass on the event of the previous case.
    ASSERT_EQ(node_.Audits().size(), audits + 1);
    boost::json::object ev = LastAudit();
    EXPECT_EQ(ev["operation"], "authenticate");
    EXPECT_EQ(ev["reason_code"], c.reason.c_str());
    EXPECT_EQ(ev["actor_kind"], c.actor_kind.c_str());
    if (!c.actor_id.empty()) EXPECT_EQ(ev["actor_id"], c.actor_id.c_str());
    // Compared as a whole object, so an additional metadata field would fail here too.
    EXPECT_EQ(ev["metadata"],
              (boost::json::object{{"door", "http"}, {"method", "GET"}, {"route", "/kv"}}));
  }
}

TEST(AuthNoTokens, WithoutAnAdminTokenOrAVerifierOnlyCertificatesAuthenticate) {
  // The configured admin token is empty. An empty X-Nerra-Token equals it as text and must still
  // be refused, or a node without a token would let such a caller in.
  TestNode node({.verifier = false, .api_token = ""});
  node.EnrollMachine();
  auto remote = node.NewApi(false);
  auto local = node.NewApi(true);
  EXPECT_EQ(Call(*remote, {.target = "/kv", .headers = {H("X-Nerra-Token", "")}}).status, 401);
  EXPECT_EQ(Call(*remote, {.target = "/kv", .headers = {AdminToken()}}).status, 401);
  // Both attempts count: the empty header and the token this node was not configured with.
  EXPECT_EQ(node.Metric("nerra_auth_rejections_total", {{"door", "http"}, {"reason", "token"}}), 2);
  // With no verifier a bearer token is refused as "bad_token" on both listeners, and the counters
  // are kept apart by the door label: one for "http", one for "local".
  EXPECT_EQ(Call(*remote, {.target = "/kv", .headers = {Bearer("x")}}).status, 401);
  EXPECT_EQ(Call(*local, {.target = "/kv", .headers = {Bearer("x")}}).status, 401);
  EXPECT_EQ(node.Metric("nerra_auth_rejections_total", {{"door", "http"}, {"reason", "bad_token"}}),
            1);
  EXPECT_EQ(
      node.Metric("nerra_auth_rejections_total", {{"door", "local"}, {"reason", "bad_token"}}), 1);
  EXPECT_EQ(Call(*remote, {.target = "/kv", .peer_cert = true, .peer_key = kMachineKey}).status,
            200);
}

TEST_F(AuthTest, LocalAuthenticationByTokenOrByName) {
  // A forwarded bearer token is verified for the scope "api".
  EXPECT_EQ(Call(*local_, {.target = "/self", .headers = {Bearer("alice-token")}}).status, 200);
  EXPECT_EQ(node_.verifier.Scopes().back(), "api");
  // The same token on the remote listener is verified for another scope, so which scope applies
  // depends on the listener and not on the token.
  Call(*remote_, {.target = "/kv", .headers = {Bearer("alice-token")}});
  EXPECT_EQ(node_.verifier.Scopes().back(), "broker-http");

  // Another scheme is ignored: the service name decides, and a new name enrols a local service.
  Answer a = Call(*local_, {.target = "/self",
                            .headers = {H("Authorization", "Basic eDp5"), Service("historian")}});
  ASSERT_EQ(a.status, 200) << a.body;
  registry::EntryPtr e = node_.registry->ByName("historian");
  // Must stop the test when it fails, since the entry is dereferenced in the lines that follow.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, uns::EntryKind::kLocal);
  EXPECT_EQ(a.Json().at("ulid"), e->ulid.c_str());
  // The same name again is the same service.
  EXPECT_EQ(Call(*local_, {.target = "/self", .headers = {Service("historian")}}).Json().at("ulid"),
            e->ulid.c_str());

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reason;
    std::string actor_kind;
  };
  // A missing and an empty name are the same refusal. A ULID in the name header does find the
  // entry it belongs to, but neither a machine nor a child node may come in by name; the event
  // then says "service" for the machine and "node" for the child. "a/b" matches no entry and
  // cannot be registered as one.
  for (const Case& c : std::vector<Case>{
           {"no name", {}, "no_name", "anonymous"},
           {"an empty name", {Service("")}, "no_name", "anonymous"},
           {"a machine's ULID as the name", {Service(kMachine)}, "kind", "service"},
           {"a child node's ULID as the name", {Service(kChild)}, "kind", "node"},
           {"a name the registry refuses", {Service("a/b")}, "register", "anonymous"},
       }) {
    SCOPED_TRACE(c.name);
    Answer r = Call(*local_, {.target = "/self", .headers = c.headers});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);
    boost::json::object ev = LastAudit();
    EXPECT_EQ(ev["reason_code"], c.reason.c_str());
    EXPECT_EQ(ev["actor_kind"], c.actor_kind.c_str());
    EXPECT_EQ(ev["metadata"].at("door"), "local");
  }
  // The missing and the empty name, one each; the other three cases count under their own reasons.
  EXPECT_EQ(node_.Metric("nerra_auth_rejections_total", {{"door", "local"}, {"reason", "no_name"}}),
            2);
}

// A refusal is logged once per kind and party in the suppression window, then with the number of
// those it held back; a caller not authenticated is the host it calls from.
TEST_F(AuthTest, RefusalsAreLoggedOncePerKindAndSourceThenCounted) {
  // Asks the log again at each use, so the size and the indexes below follow the records in the
  // order they were written.
  auto refused = [&] { return node_.logs->With(log::Level::kWarn, "request refused"); };
  const Req wrong{
      .target = "/kv", .headers = {H("X-Nerra-Token", "wrong")}, .remote = "10.0.0.1:5"};
  // Three refusals give one record. The two held back are what the last line of this test counts.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(*remote_, wrong).status, 401);
  ASSERT_EQ(refused().size(), 1u);
  EXPECT_EQ(refused()[0].Attr("status"), "401");
  EXPECT_EQ(refused()[0].Attr("reason"), "token");
  // The port is left off: the party is the host, so a client that opens a new connection from
  // another port is still the same one.
  EXPECT_EQ(refused()[0].Attr("remote"), "10.0.0.1");
  EXPECT_EQ(refused()[0].Attr("path"), "/kv");
  EXPECT_EQ(refused()[0].Attr("door"), "http");

  // Another host, another kind (an expired token, with its cause): a line each, once.
  Req elsewhere = wrong;
  elsewhere.remote = "10.0.0.2:5";
  EXPECT_EQ(Call(*remote_, elsewhere).status, 401);
  // Same host as the first refusals but another kind, so it is not held back by them. Of its two
  // calls the first is logged, which makes three records together with the other host's.
  const Req expired{.target = "/kv", .headers = {Bearer("old-token")}, .remote = "10.0.0.1:6"};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call(*remote_, expired).status, 401);
  ASSERT_EQ(refused().size(), 3u);
  EXPECT_EQ(refused()[1].Attr("remote"), "10.0.0.2");
  EXPECT_EQ(refused()[2].Attr("reason"), "expired");
  EXPECT_TRUE(refused()[2].Attr("err").has_value());
  // The cause of a refused token is carried in the "err" attribute of the one refusal record, with
  // no second record beside it.
  EXPECT_TRUE(node_.logs->With("bearer token refused").empty());

  // A window later the next one passes with the count of those held back.
  node_.time.now_s += 61;
  EXPECT_EQ(Call(*remote_, wrong).status, 401);
  ASSERT_EQ(refused().size(), 4u);
  // Two, and not more: the count belongs to this kind and host. The repeat of the expired token
  // from the same host is not added in.
  EXPECT_EQ(refused()[3].Attr("repeats_suppressed"), "2");
}

TEST_F(AuthTest, LocalListenerRefusesPeersOffTheLoopback) {
  // The health page needs no credentials, so the 403 can come from nothing but the peer address.
  // IPv6 and private addresses are refused like the others.
  for (const char* peer : {"10.0.0.7:5000", "[2001:db8::1]:5000", "192.168.1.2:80"}) {
    Answer a = Call(*local_, {.target = "/healthz", .remote = peer});
    EXPECT_EQ(a.status, 403) << peer;
    EXPECT_EQ(a.body, R"({"error":"the local API serves loopback peers only"})"
                      "\n");
  }
  for (const char* peer :
       {"127.0.0.1:5000", "127.8.9.10:1", "[::1]:5000", "[::ffff:127.0.0.1]:9"}) {
    EXPECT_EQ(Call(*local_, {.target = "/healthz", .remote = peer}).status, 200) << peer;
  }
  // The HTTPS listener serves any peer.
  EXPECT_EQ(Call(*remote_, {.target = "/healthz", .remote = "10.0.0.7:5000"}).status, 200);
}

TEST_F(AuthTest, AdminGateLetsTheTokenAndAdministratorsThroughOnly) {
  // The token passes without a log record.
  EXPECT_EQ(Call(*remote_, {.target = "/debug/state", .headers = {AdminToken()}}).status, 200);
  EXPECT_TRUE(node_.logs->With(log::Level::kInfo, "admin action by human").empty());

  // A person holding "admin:#" passes and is logged.
  EXPECT_EQ(Call(*remote_, {.target = "/debug/state", .headers = {Bearer("root-token")}}).status,
            200);
  // Exactly one record: the call with the token, made just before, left none. What a named person
  // does as administrator can be traced to the person.
  auto logged = node_.logs->With(log::Level::kInfo, "admin action by human");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(logged[0], "sub"), "root");
  EXPECT_EQ(test::LogCapture::Attr(logged[0], "username"), "root@example.com");
  EXPECT_EQ(test::LogCapture::Attr(logged[0], "path"), "/debug/state");
  EXPECT_EQ(test::LogCapture::Attr(logged[0], "method"), "GET");

  // Anyone else is refused and audited, but not counted as a failed authentication.
  const double before =
      node_.Metric("nerra_auth_rejections_total", {{"door", "http"}, {"reason", "kind"}});
  // Both callers are authenticated, one by token and one by certificate, and lack the admin grant.
  // That gives 403 where a failed authentication gives 401.
  for (const Req& r : {Req{.target = "/debug/state", .headers = {Bearer("alice-token")}},
                       Req{.target = "/enroll", .peer_cert = true, .peer_key = kMachineKey}}) {
    Answer a = Call(*remote_, r);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "{\"error\":\"admin only (token or admin:# grant)\"}\n");
    boost::json::object ev = LastAudit();
    EXPECT_EQ(ev["reason_code"], "admin_denied");
    EXPECT_EQ(ev["operation"], "authenticate");
    EXPECT_EQ(ev["metadata"].at("door"), "http");
  }
  // The last request of the loop was the machine's, so its ULID is the actor. Changing the order
  // of the two requests changes this value.
  EXPECT_EQ(LastAudit()["actor_id"], kMachine);
  EXPECT_EQ(node_.Metric("nerra_auth_rejections_total", {{"door", "http"}, {"reason", "kind"}}),
            before);
}

TEST_F(AuthTest, RefusedAdmissionsAnswer429WithRetryAfter) {
  // The limiter's clock stands still unless moved.
  ManualTimeSource time;
  // Just the remote listener is rebuilt on the manual clock. The local one keeps the clock it was
  // made with.
  Deps d = node_.MakeDeps();
  d.time = &time;
  remote_ = Api::New(d, false);
  // The health page: a burst of 40 from one source, then refusals; another source is unaffected.
  int ok = 0;
  Answer refused;
  for (int i = 0; i < 100; ++i) {
    Answer a = Call(*remote_, {.target = "/healthz", .remote = "203.0.113.5:1000"});
    if (a.status != 200) {
      refused = a;
      break;
    }
    ++ok;
  }
  EXPECT_EQ(ok, 40);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"request limit exceeded"})"
                          "\n");
  // 34 characters of JSON and the newline.
  EXPECT_EQ(refused.body.size(), 35u);
  // At 20 per second the next request is due in 50 ms. The header holds whole seconds, so this is
  // rounded up to 1 and not down to 0, which would invite an immediate retry.
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  // One, because the loop stopped at its first refusal.
  EXPECT_EQ(
      node_.Metric("nerra_http_request_limited_total", {{"door", "http"}, {"class", "health"}}), 1);
  EXPECT_EQ(Call(*remote_, {.target = "/healthz", .remote = "203.0.113.6:1000"}).status, 200);
  // 20 per second: after 1 ms the wait is rounded up to a whole second; after 50 ms one more.
  time.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Call(*remote_, {.target = "/healthz", .remote = "203.0.113.5:1000"})
                .headers.Get("Retry-After"),
            "1");
  // 1 ms and 49 ms make the 50 ms that one request takes to refill at 20 per second. The attempt
  // refused in between has not used any of it up.
  time.Advance(std::chrono::milliseconds(49));
  EXPECT_EQ(Call(*remote_, {.target = "/healthz", .remote = "203.0.113.5:1000"}).status, 200);
  // Each listener has its own limiter.
  EXPECT_EQ(Call(*local_, {.target = "/healthz"}).status, 200);
}

TEST_F(AuthTest, TheAuthPlaceIsHeldForTheWholeRequest) {
  // 64 requests from one host are held inside authentication; the 65th is refused in "auth"
  // before any authentication work.
  std::latch inside(64);
  // Opened once by the test thread, it lets all the held requests go together.
  std::latch release(1);
  // Atomic because the hook runs on 64 request threads at once.
  std::atomic<int> registrations{0};
  // Runs inside authentication, before a new service is registered. It reports its arrival before
  // it blocks; the other way round, the test thread would wait for arrivals that cannot come.
  node_.hooked->before_register = [&] {
    ++registrations;
    inside.count_down();
    release.wait();
  };
  std::vector<std::thread> held;
  // The threads count unexpected answers here, and the test thread judges the sum once they have
  // been joined.
  std::atomic<int> odd{0};
  for (int i = 0; i < 64; ++i) {
    // `i` is captured by value, since the loop goes on changing it while the thread runs. Each
    // thread uses its own service name, so each has to register and reaches the hook, and its own
    // port on the same host, so all count as one source.
    held.emplace_back([&, i] {
      Answer a = Call(*local_, {.target = "/self",
                                .headers = {Service("svc" + std::to_string(i))},
                                .remote = "127.0.0.1:" + std::to_string(20000 + i)});
      // Released together, they meet the class's own cap of 32 per source.
      if (a.status != 200 && a.status != 429) ++odd;
    });
  }
  // Without this wait the next request could arrive while a place is still free, and would then
  // block in the hook itself.
  inside.wait();
  Answer a =
      Call(*local_, {.target = "/self", .headers = {Service("late")}, .remote = "127.0.0.1:30000"});
  EXPECT_EQ(a.status, 429);
  // Still 64: the late request was turned away before it reached registration.
  EXPECT_EQ(registrations.load(), 64);
  EXPECT_EQ(
      node_.Metric("nerra_http_request_limited_total", {{"door", "local"}, {"class", "auth"}}), 1);
  release.count_down();
  for (auto& t : held) t.join();
  EXPECT_EQ(odd.load(), 0);
  // The hook must go before the next call. That call registers "late" and would otherwise count
  // down a latch already at zero, which is undefined behaviour.
  node_.hooked->before_register = nullptr;
  // The name refused before is now accepted, so the places were given back when the held requests
  // ended, and the refusal left nothing behind.
  EXPECT_EQ(Call(*local_, {.target = "/self", .headers = {Service("late")}}).status, 200);
}

TEST(AuthMetrics, TheMetricsPageAdmitsFourScrapesAtOnceFromAnywhere) {
  TestNode node;
  std::latch inside(4);
  std::latch release(1);
  httpapi::Deps d = node.MakeDeps();
  // Replaces the metrics page by one that blocks, so that four scrapes are certain to be in
  // progress at the same time.
  d.metrics_page = [&](std::string_view accept) {
    inside.count_down();
    release.wait();
    return prom::Exposition{200, "text/plain; version=0.0.4", "nerra_up 1\n"};
  };
  auto api = Api::New(d, false);
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.emplace_back([&, i] {
      // The scrapes come from four different hosts and carry no credentials. The page asks for
      // none, and its limit is on the number at once and not on the source.
      Answer a =
          Call(*api, {.target = "/metrics", .remote = "198.51.100." + std::to_string(i) + ":1"});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "nerra_up 1\n");
    });
  }
  inside.wait();
  // A fifth host is refused too, so the limit is shared by all sources. The refusal has to come
  // before the page is called, because the callback blocks until the release that follows.
  Answer fifth = Call(*api, {.target = "/metrics", .remote = "198.51.100.77:1"});
  EXPECT_EQ(fifth.status, 429);
  release.count_down();
  for (auto& t : scrapers) t.join();
  // The real exposition, with the pre-created series.
  auto real = Api::New(node.MakeDeps(), false);
  // A new listener with the node's own exposition. The blocking page belonged to the other one.
  Answer page = Call(*real, {.target = "/metrics"});
  EXPECT_EQ(page.status, 200);
  // The series is there with the value 0 although this node has refused nobody, so a scraper sees
  // it before the first refusal and can notice the step from 0 to 1.
  EXPECT_NE(page.body.find("nerra_auth_rejections_total{door=\"http\",reason=\"token\"} 0"),
            std::string::npos);
}

}  // namespace
}  // namespace nerra::httpapi::testing
