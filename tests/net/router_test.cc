/*
 * Tests request routing, the body cap, the hand-over from an I/O thread to the blocking pool,
 * query decoding and the gate that counts requests. Requests are built in memory and passed with a
 * Response to a router or handler, and the checks read what was left in that Response. The pool is
 * played by the test itself: it takes the handler left in `res.blocking` and calls it on its own
 * thread, with the request's I/O flag switched off first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http.h"

namespace nerra::net {
namespace {

// Each route answers its own name and the path values it saw.
Router MakeRouter() {
  Router r;
  // Builds a handler that owns a copy of its name, so the handler stays valid after `named`
  // returns.
  auto named = [](std::string name) {
    return [name](Request& req, Response& res) {
      res.body = name;
      // This order, not the one in the URL, sets the order in the expected bodies:
      // /secrets/svc/db/password gives "name=db/password owner=svc" although the owner comes first
      // in the path.
      for (const char* k : {"id", "sha", "name", "owner", "rest"}) {
        // A value bound to nothing is left out just like a name the route lacks, so /secrets/svc/
        // answers "owner-secret owner=svc" with no "name=".
        if (!req.PathValue(k).empty())
          res.body += std::string(" ") + k + "=" + std::string(req.PathValue(k));
      }
    };
  };
  r.Handle("GET /healthz", named("healthz"));
  r.Handle("GET /resources/{id}/file", named("resource"));
  r.Handle("GET /blobs/{sha}", named("blob-get"));
  r.Handle("HEAD /blobs/{sha}", named("blob-head"));
  r.Handle("GET /secrets/{name...}", named("secret"));
  // Overlaps the route above on two or more segments. A single segment, even one holding an
  // encoded slash such as a%2Fb, can only match the route above.
  r.Handle("GET /secrets/{owner}/{name...}", named("owner-secret"));
  r.Handle("GET /enroll", named("enroll-list"));
  r.Handle("POST /enroll/{id}/drain", named("drain"));
  r.Handle("DELETE /enroll/{id}", named("revoke"));
  r.Handle("GET /enroll/fixed", named("enroll-fixed"));
  return r;
}

// The table pins which failure wins. An unknown path is 404, a known path under another method
// 405, and an empty or dot segment 400 unless a trailing wildcard takes it. So /secrets/%2e%2e/b
// falls to the one-wildcard route with name=../b, because ".." cannot be an owner.
TEST(Router, MatchesMethodAndPattern) {
  Router r = MakeRouter();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // for 200
  } cases[] = {
      {"GET", "/healthz", 200, "healthz"},
      {"GET", "/healthz?x=1", 200, "healthz"},
      {"GET", "/resources/r1/file", 200, "resource id=r1"},
      {"GET", "/resources//file", 400, ""},
      {"GET", "/blobs/abc", 200, "blob-get sha=abc"},
      {"HEAD", "/blobs/abc", 200, "blob-head sha=abc"},
      {"HEAD", "/healthz", 200, "healthz"},  // GET routes answer HEAD
      {"GET", "/secrets/a", 200, "secret name=a"},
      // Two segments: the route with the named owner segment is more specific.
      {"GET", "/secrets/svc/db/password", 200, "owner-secret name=db/password owner=svc"},
      {"GET", "/secrets/a%2Fb", 200, "secret name=a/b"},
      {"GET", "/secrets/svc/", 200, "owner-secret owner=svc"},
      {"GET", "/enroll/fixed", 200, "enroll-fixed"},
      {"POST", "/enroll/01J/drain", 200, "drain id=01J"},
      {"DELETE", "/enroll/01J", 200, "revoke id=01J"},
      {"GET", "/enroll/01J", 405, ""},
      {"POST", "/healthz", 405, ""},
      {"GET", "/nope", 404, ""},
      {"GET", "/healthz/", 404, ""},
      {"GET", "/a/../healthz", 400, ""},
      // Segments that name no position reach only a "{x...}", unchanged, for its handler.
      {"GET", "/secrets/a/../b", 200, "owner-secret name=../b owner=a"},
      {"GET", "/secrets/svc/a/./b", 200, "owner-secret name=a/./b owner=svc"},
      {"GET", "/secrets/svc/a//b", 200, "owner-secret name=a//b owner=svc"},
      {"GET", "/secrets/..", 200, "secret name=.."},
      {"GET", "/secrets/%2e%2e/b", 200, "secret name=../b"},
      {"GET", "/blobs/..", 400, ""},
      {"GET", "/blobs/%2E", 400, ""},
      {"DELETE", "/enroll/.", 400, ""},
      {"GET", "/resources/../file", 400, ""},
      {"GET", "//healthz", 400, ""},
      {"GET", "//", 400, ""},
      {"GET", "/enroll//", 400, ""},
      {"GET", "/secrets/a//", 200, "owner-secret name=/ owner=a"},
      {"GET", "/healthz/.", 400, ""},
      {"GET", "/secrets/%zz", 400, ""},
  };
  for (const auto& c : cases) {
    Request req = Request::ForTest(c.method, c.target);
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " -> " << res.body;
    // Error rows leave the body empty in the table because it is not compared for them.
    if (c.status == 200) EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, NoMatchAnswersAreTextAndAllowListsMethods) {
  Router r = MakeRouter();
  Request req = Request::ForTest("PUT", "/enroll/01J");
  Response res;
  r.Serve(req, res);
  EXPECT_EQ(res.status, 405);
  // Only patterns that match this very path count: GET /enroll/fixed and POST /enroll/{id}/drain
  // do not match /enroll/01J, so neither method is listed.
  EXPECT_EQ(res.headers.Get("Allow"), "DELETE");
  Request nf = Request::ForTest("GET", "/x");
  Response res2;
  r.Serve(nf, res2);
  EXPECT_EQ(res2.body, "404 page not found\n");
  // Never cleaned into another path: a client that followed would reach another name.
  Request dirty = Request::ForTest("GET", "/a/./../healthz?q=1");
  Response res3;
  r.Serve(dirty, res3);
  EXPECT_EQ(res3.status, 400);
  EXPECT_FALSE(res3.headers.Has("Location"));
  EXPECT_EQ(res3.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res3.body, "{\"error\":\"invalid path: segment is empty or reserved\"}\n");
}

TEST(Router, RouteCapsTheBodyWithItsOwnError) {
  Router r;
  // The cap is inclusive: with max_body 4, "abcd" is read whole and "abcde" makes ReadAll fail,
  // which the handler turns into 413.
  r.Handle("POST /small",
           [](Request& req, Response& res) {
             auto body = req.ReadAll();
             if (!body.ok()) {
               res.status = Is(body.error(), ErrBodyTooLarge) ? 413 : 400;
               return;
             }
             res.body = *body;
           },
           {.max_body = 4});
  for (auto [body, status] :
       std::vector<std::pair<std::string, int>>{{"abcd", 200}, {"abcde", 413}}) {
    Request req = Request::ForTest("POST", "/small", body);
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, status) << body;
  }
}

// On an I/O thread a router runs only the routes marked for it; every other one goes on on the
// blocking pool with nothing done yet, counted by the gate until it ends there, and a marked
// route's own hand-over keeps what the request holds as well.
TEST(Router, OnAnIoThreadOnlyMarkedRoutesRunAndTheRestGoesOnOnThePool) {
  // Handlers append here in the order they run. It needs no lock, since the test calls both halves
  // of a request from its own thread.
  std::vector<std::string> ran;
  Router r;
  r.Handle("GET /pool", [&](Request& req, Response& res) {
    ran.push_back(req.on_io_thread() ? "pool route here" : "pool route on the pool");
    res.body = "pool";
  });
  r.Handle("GET /here",
           [&](Request& req, Response& res) {
             ran.push_back(req.on_io_thread() ? "here" : "here on the pool");
             if (req.HasQuery("block")) {
               // The rest runs after this handler has returned and with a fresh Response, so it
               // works on the q and s it is given. It captures only `ran`, which the test keeps
               // alive.
               return OnBlockingPool(req, res, [&](Request& q, Response& s) {
                 ran.push_back(q.on_io_thread() ? "rest here" : "rest on the pool");
                 s.body = "blocked";
               });
             }
             res.body = "here";
           },
           {.io_thread = true});
  WaitGroup wg;
  InflightGate gate(wg);
  // The gate wraps the whole router, so its count covers a request that the router hands on as
  // well as one it answers at once.
  Handler h = Admit(gate, r.AsHandler());
  struct Case {
    std::string target;
    std::vector<std::string> here;  // what ran on the I/O thread
    bool handed_on;
    std::vector<std::string> pool;  // what ran on the pool
    std::string body;
  } cases[] = {
      {"/here", {"here"}, false, {}, "here"},
      {"/here?block", {"here"}, true, {"rest on the pool"}, "blocked"},
      {"/pool", {}, true, {"pool route on the pool"}, "pool"},
      {"/nowhere", {}, false, {}, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ran.clear();
    Request req = Request::ForTest("GET", c.target);
    req.set_on_io_thread(true);
    Response res;
    h(req, res);
    // Handlers read the thread from this flag, so it must be off before the rest is called below
    // as if on the pool.
    req.set_on_io_thread(false);
    EXPECT_EQ(ran, c.here);
    ASSERT_EQ(static_cast<bool>(res.blocking), c.handed_on);
    if (res.blocking) {
      EXPECT_TRUE(res.body.empty());
      EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));  // still counted
      // Move the handler out before `res` is replaced, or the assignment would destroy it.
      Handler rest = std::move(res.blocking);
      res = Response();
      // Cleared so each half is compared alone: /here?block records "here" first, then only "rest
      // on the pool".
      ran.clear();
      rest(req, res);
      // Drops the handler and all it holds before the wait below, which must find nothing still
      // counted.
      rest = nullptr;
      EXPECT_EQ(ran, c.pool);
    }
    EXPECT_EQ(res.body, c.body);
    EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(1)));
  }
  // Off the I/O thread every route runs where it is called.
  ran.clear();
  // The flag is left unset here, and that is all "on the pool" records: the handler runs inside
  // this call.
  Request req = Request::ForTest("GET", "/pool");
  Response res;
  h(req, res);
  EXPECT_FALSE(res.blocking);
  EXPECT_EQ(ran, (std::vector<std::string>{"pool route on the pool"}));
}

TEST(Request, QueryDecoding) {
  Request req = Request::ForTest("GET", "/kv?max=10&after=a%2Fb+c&empty=&flag");
  EXPECT_EQ(req.Query("max"), "10");
  // Both escapes are decoded: %2F becomes a slash and the plus a space.
  EXPECT_EQ(req.Query("after"), "a/b c");
  EXPECT_TRUE(req.HasQuery("empty"));
  EXPECT_EQ(req.Query("empty"), "");
  EXPECT_TRUE(req.HasQuery("flag"));
  EXPECT_FALSE(req.HasQuery("missing"));

  Request rep = Request::ForTest("GET", "/fetch?id=a&x=1&id=b%20c&id=&id=%zz");
  // Values keep their order and an empty one counts, while the malformed %zz is dropped without
  // losing the others.
  EXPECT_EQ(rep.QueryAll("id"), (std::vector<std::string>{"a", "b c", ""}));
  EXPECT_TRUE(rep.QueryAll("missing").empty());
}

TEST(InflightGate, RefusesOnceStoppingAndCountsAdmittedRequests) {
  WaitGroup wg;
  InflightGate gate(wg);
  bool ran = false;
  Handler h = Admit(gate, [&](Request&, Response& res) {
    ran = true;
    // Inside the handler the request is counted: a wait must not finish.
    EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
    res.body = "ok";
  });
  Request req = Request::ForTest("GET", "/");
  Response res;
  h(req, res);
  EXPECT_TRUE(ran);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(1)));

  gate.Stop();
  // Reset, as the first request set it; otherwise the check that the refused request never reached
  // the handler would fail.
  ran = false;
  Response refused;
  h(req, refused);
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "node is stopping\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace nerra::net
