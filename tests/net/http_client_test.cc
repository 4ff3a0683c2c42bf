// The HTTP clients: pinned-key HTTPS with the node's certificate, deadlines, size caps.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "net/stream.h"
#include "net/testutil.h"
#include "testing/temp_dir.h"

namespace nerra::net {
namespace {

// Runs HTTP clients against a TLS server in the same process. SetUp makes the certificates,
// registers the common routes and starts the server on a port the system picks; Pinned then builds
// a client that presents the child certificate and accepts one given server key. The tests follow
// requests through connection reuse, key refusal, deadlines, size caps, cancellation and streaming
// in both directions. Server and clients share one runtime, whose threads run the handlers while
// the test thread blocks in Do.
class HttpClientTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"nerra-net"};
  void SetUp() override {
    dir_ = tmp_.str();
    server_cert_ = testing::MakeCert(dir_, "parent");
    client_cert_ = testing::MakeCert(dir_, "nerra-child");
    other_cert_ = testing::MakeCert(dir_, "other");
    // The body joins the client's key with its address and port, so one answer shows both which
    // certificate was presented and which connection carried it.
    router_.Handle("GET /who", [](Request& req, Response& res) {
      res.body = req.peer_key_hex + " " + req.remote_addr;
    });
    router_.Handle("POST /echo", [](Request& req, Response& res) {
      auto b = req.ReadAll();
      res.body = b.ok() ? *b : b.error().message();
    });
    // Sleeps up to 5 s, far longer than the deadline and the cancellation tested against it, but
    // returns early once Done() fires.
    router_.Handle("GET /sleep", [](Request& req, Response& res) {
      req.Done().WaitFor(std::chrono::seconds(5));
      res.body = "slept";
    });
    // At 10000 bytes this is ten times the 1000-byte cap that the size test sets.
    router_.Handle("GET /big", [](Request&, Response& res) { res.body = std::string(10000, 'z'); });
    auto tls = NewServerTls(server_cert_.pem, ClientCertMode::kRequire);
    ASSERT_TRUE(tls.ok());
    srv_ = std::make_unique<Server>(rt_, router_.AsHandler(), ServerOptions{.tls = *tls});
    auto a = srv_->Listen("127.0.0.1:0");
    ASSERT_TRUE(a.ok());
    // The real port is known only after Listen, so the base URL is built from its result.
    base_ = "https://" + *a;
    srv_->Start();
  }

  // `extra` carries limits such as the timeout; its tls and peer_check are overwritten here. The
  // label "parent" given to PinKey turns up in the mismatch message.
  std::unique_ptr<HttpClient> Pinned(const std::string& pin, ClientOptions extra = {}) {
    auto tls = NewClientTls(client_cert_.pem);
    EXPECT_TRUE(tls.ok());
    extra.tls = *tls;
    extra.peer_check = PinKey(pin, "parent");
    auto c = HttpClient::New(rt_, std::move(extra));
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  // Declared before srv_, so the runtime and the router are destroyed after the server that uses
  // them.
  Runtime rt_{{.io_threads = 2, .blocking_threads = 8}};
  Router router_;
  std::string dir_, base_;
  testing::TestCert server_cert_, client_cert_, other_cert_;
  std::unique_ptr<Server> srv_;
};

TEST_F(HttpClientTest, PinnedClientPresentsItsCertificateAndReusesTheConnection) {
  auto c = Pinned(server_cert_.pub_hex);
  auto r1 = c->Do({.url = base_ + "/who"});
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  // Only the prefix is compared, since the client's port differs from run to run.
  ASSERT_EQ(r1->body.rfind(client_cert_.pub_hex + " 127.0.0.1:", 0), 0u) << r1->body;
  auto r2 = c->Do({.url = base_ + "/who"});
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->body, r1->body);  // same client port: the connection was kept

  ClientRequest post{.method = "POST", .url = base_ + "/echo", .body = std::string(100000, 'q')};
  post.headers.Set("Content-Type", "application/json");
  auto r3 = c->Do(post);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->body.size(), 100000u);
  auto missing = c->Do({.url = base_ + "/nothing-here"});
  // A 404 is still a successful Do: the status is in the response, and errors are kept for
  // requests that got no usable answer.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, PinnedClientRefusesAnotherKeyBeforeSendingAnything) {
  // A bare TLS server that records whether any request byte arrives.
  auto tls = NewServerTls(other_cert_.pem, ClientCertMode::kRequest);
  ASSERT_TRUE(tls.ok());
  auto ln = StreamListener::Listen(
      rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0", .tls = *tls});
  ASSERT_TRUE(ln.ok());
  // Guards the three results below, which the stream handler writes on a runtime thread.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  size_t bytes = 0;
  bool handshake_ok = false;
  (*ln)->Start([&](std::shared_ptr<Stream> s) -> boost::asio::awaitable<void> {
    Status hs = co_await s->Handshake();
    size_t got = 0;
    if (hs.ok()) {
      std::vector<uint8_t> buf(4096);
      // Reads until ReadSome fails, so the count is final only when the connection has ended.
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n.ok()) break;
        got += *n;
      }
    }
    // Taken after the last co_await, so the lock is never held across a suspension.
    std::lock_guard<std::mutex> l(mu);
    handshake_ok = hs.ok();
    bytes = got;
    done = true;
    cv.notify_all();
  });
  // The client pins the fixture server's key, while this listener presents other_cert_.
  auto c = Pinned(server_cert_.pub_hex);
  auto r = c->Do({.method = "POST",
                  .url = "https://" + (*ln)->Address() + "/replicate",
                  .body = "{\"stream\":\"metrics\",\"records\":[]}"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parent key mismatch: got " + other_cert_.pub_hex.substr(0, 8) +
                                     "… want " + server_cert_.pub_hex.substr(0, 8) + "…");
  // Do can return before the listener has seen the connection end, so the results are read only
  // after `done` is set.
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return done; }));
  // The handshake succeeded on the listener's side, so zero bytes means the client stopped between
  // the handshake and its request, not that it never got through.
  EXPECT_TRUE(handshake_ok);
  EXPECT_EQ(bytes, 0u);
  (*ln)->Close();
}

TEST_F(HttpClientTest, DeadlinesCapsAndCancellation) {
  // 300'000'000 ns is 0.3 s, against a handler that sleeps for 5 s.
  auto c = Pinned(server_cert_.pub_hex, {.timeout_ns = 300'000'000, .max_response_bytes = 1000});
  auto slow = c->Do({.url = base_ + "/sleep"});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(Is(slow.error(), ErrTimeout)) << slow.error().message();

  // The cap is checked with a deadline no loaded machine can hit first.
  auto big =
      Pinned(server_cert_.pub_hex, {.timeout_ns = 60'000'000'000, .max_response_bytes = 1000})
          ->Do({.url = base_ + "/big"});
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrResponseTooLarge)) << big.error().message();

  // A per-request deadline overrides the client's.
  auto longer = c->Do({.url = base_ + "/who", .timeout_ns = 20'000'000'000});
  EXPECT_TRUE(longer.ok());

  // Cancelling after 200 ms comes well before both the 20 s deadline and the 5 s sleep, so
  // ErrCancelled can come only from the signal.
  StopSignal cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.Stop();
  });
  auto cancelled =
      c->Do({.url = base_ + "/sleep", .timeout_ns = 20'000'000'000, .cancel = &cancel});
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a joinable
  // thread ends the process.
  stopper.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ErrCancelled)) << cancelled.error().message();

  // Streaming download: chunks reach on_body and the cap still holds.
  std::string got;
  auto streamed = Pinned(server_cert_.pub_hex)
                      ->Do({.url = base_ + "/big", .on_body = [&](std::string_view chunk) {
                              got.append(chunk);
                              return OkStatus();
                            }});
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(got, std::string(10000, 'z'));
  // Chunks handed to on_body are not collected in the response as well.
  EXPECT_TRUE(streamed->body.empty());
}

TEST_F(HttpClientTest, StreamsABodyUpAndTheAnswerDownAfterItsHead) {
  // These routes are added to a server that is already running, but before this test sends its
  // first request.
  router_.Handle("PUT /sink", [](Request& req, Response& res) {
    auto b = req.ReadAll();
    res.body = b.ok() ? Sha256Hex(*b) : b.error().message();
  });
  router_.Handle("GET /stream", [](Request&, Response& res) {
    // The reader runs after the handler has returned, so its counter lives on the heap and is
    // shared with the lambda. It falls from 300000 to 0, after which the reader returns 0.
    auto left = std::make_shared<size_t>(300000);
    res.headers.Set("Content-Type", "application/octet-stream");
    res.file = Response::File{.size = *left, .read = [left](char* buf, size_t n) -> Result<size_t> {
                                size_t k = std::min(n, *left);
                                std::memset(buf, 'v', k);
                                *left -= k;
                                return k;
                              }};
  });
  auto c = Pinned(server_cert_.pub_hex);
  // Up: 200 000 bytes produced piece by piece, none of them held in one string.
  size_t sent = 0;
  ClientRequest put{.method = "PUT", .url = base_ + "/sink"};
  put.body_length = 200000;
  put.body_source = [&sent](char* buf, size_t n) -> Result<size_t> {
    // The source never signals its end. With room for 7000 each time, 28 calls give 196000 bytes
    // and the last must be offered just 4000, so `sent` equals body_length only if the client
    // never asks for more than is left.
    size_t k = std::min<size_t>(n, 7000);
    std::memset(buf, 'u', k);
    sent += k;
    return k;
  };
  auto r = c->Do(put);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, Sha256Hex(std::string(200000, 'u')));
  EXPECT_EQ(sent, 200000u);

  // A source that ends early abandons the request.
  ClientRequest shortput{.method = "PUT", .url = base_ + "/sink"};
  shortput.body_length = 10;
  // Returning 0 with 10 bytes still promised leaves a body that cannot be completed.
  shortput.body_source = [](char*, size_t) -> Result<size_t> { return size_t{0}; };
  EXPECT_FALSE(c->Do(shortput).ok());

  // Down: the head is seen before any body byte, and its refusal stops the transfer.
  std::vector<std::string> order;
  ClientRequest get{.url = base_ + "/stream"};
  get.on_head = [&order](int status, const Headers& h) -> Status {
    order.push_back(std::to_string(status) + " " + std::string(h.Get("Content-Length")));
    return OkStatus();
  };
  uint64_t got = 0;
  get.on_body = [&order, &got](std::string_view chunk) -> Status {
    // `got` is zero only before the first bytes, so "body" is recorded once however many chunks
    // follow, and `order` ends with two entries.
    if (got == 0) order.push_back("body");
    got += chunk.size();
    return OkStatus();
  };
  auto g = c->Do(get);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(got, 300000u);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "200 300000");
  EXPECT_EQ(order[1], "body");

  ClientRequest refused{.url = base_ + "/stream"};
  // The callback's own error comes back from Do with its message unchanged.
  refused.on_head = [](int, const Headers&) -> Status { return Error::New("not wanted"); };
  auto rf = c->Do(refused);
  ASSERT_FALSE(rf.ok());
  EXPECT_EQ(rf.error().message(), "not wanted");
}

TEST_F(HttpClientTest, VerifyingClientRefusesASelfSignedServer) {
  // With no pin and no TLS settings, the client falls back on its default certificate check, which
  // the self-signed server fails during the handshake.
  auto c = HttpClient::New(rt_, {.timeout_ns = 10'000'000'000});
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Do({.url = base_ + "/who"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("tls handshake"), std::string::npos) << r.error().message();
  // An unsupported scheme is reported as an error result of Do.
  auto bad = (*c)->Do({.url = "ftp://example/x"});
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace nerra::net
