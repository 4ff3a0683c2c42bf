// The HTTP server against real peers: curl, openssl s_client and /usr/bin/python3 raw sockets.
#include "net/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/no_block.h"
#include "net/http.h"
#include "net/runtime.h"
#include "net/testutil.h"
#include "net/tls.h"
#include "testing/temp_dir.h"

namespace nerra::net {
namespace {

using testing::Sh;
using Clock = std::chrono::steady_clock;

// 8 MiB: more than a socket takes at once.
const std::string& BigText() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < (8u << 20); ++i) t += std::to_string(i) + "\n";
    return t;
  }();
  return text;
}

class HttpServerTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"nerra-net"};
  void SetUp() override {
    dir_ = tmp_.str();
    server_cert_ = testing::MakeCert(dir_, "server");
    client_cert_ = testing::MakeCert(dir_, "client");
    file_text_ = std::string(200000, 'x') + "end";
    file_path_ = testing::WriteFile(dir_, "blob", file_text_);

    router_.Handle("GET /who", [](Request& req, Response& res) {
      // The key hex comes from the certificate handed over with it.
      auto again = req.has_peer_cert ? PeerPubHex(req.peer_cert_der) : Result<std::string>("");
      if (!again.ok() || *again != req.peer_key_hex) {
        res.Text(500, "certificate and key disagree");
        return;
      }
      res.body = (req.has_peer_cert ? req.peer_key_hex : std::string("none")) + " " +
                 req.remote_addr + " " + (req.tls ? "tls" : "plain");
    });
    router_.Handle("POST /upload",
                   [this](Request& req, Response& res) {
                     Sha256 h;
                     size_t total = 0;
                     char buf[300];
                     for (;;) {
                       auto n = req.ReadBody(buf, sizeof buf);
                       if (!n.ok()) {
                         res.Text(Is(n.error(), ErrBodyTooLarge) ? 413 : 400, n.error().message());
                         uploads_failed_++;
                         return;
                       }
                       if (*n == 0) break;
                       h.Update(std::string_view(buf, *n));
                       total += *n;
                     }
                     res.body = std::to_string(total) + " " + h.FinishHex();
                   },
                   {.max_body = 1024});
    // No cap at all; the body is read in small pieces.
    router_.Handle("POST /uncapped",
                   [](Request& req, Response& res) {
                     Sha256 h;
                     size_t total = 0;
                     char buf[300];
                     for (;;) {
                       auto n = req.ReadBody(buf, sizeof buf);
                       if (!n.ok()) return res.Text(400, n.error().message());
                       if (*n == 0) break;
                       h.Update(std::string_view(buf, *n));
                       total += *n;
                     }
                     res.body = std::to_string(total) + " " + h.FinishHex();
                   },
                   {.max_body = std::numeric_limits<uint64_t>::max()});
    router_.Handle("GET /big", [](Request&, Response& res) { res.body = BigText(); });
    router_.Handle("GET /file", [this](Request&, Response& res) {
      res.headers.Set("Content-Type", "application/octet-stream");
      res.file = Response::File{OwnedFd(::open(file_path_.c_str(), O_RDONLY)), file_text_.size()};
    });
    // The file's bytes through a reader; "?short" ends the source 10 bytes early.
    router_.Handle("GET /streamed", [this](Request& req, Response& res) {
      auto pos = std::make_shared<size_t>(0);
      const size_t end = file_text_.size() - (req.HasQuery("short") ? 10 : 0);
      res.stream = Response::Stream{file_text_.size(), [this, pos, end](char* buf, size_t n) {
                                      size_t k = std::min(n, end - *pos);
                                      std::copy_n(file_text_.data() + *pos, k, buf);
                                      *pos += k;
                                      return Result<size_t>(k);
                                    }};
    });
    router_.Handle("GET /poll", [this](Request& req, Response& res) {
      auto start = Clock::now();
      bool gone = req.Done().WaitFor(std::chrono::seconds(30));
      poll_gone_ = gone;
      poll_secs_ = std::chrono::duration<double>(Clock::now() - start).count();
      poll_done_ = true;
      res.body = "late";
    });
    router_.Handle("POST /ignored", [this](Request&, Response& res) {
      handled_++;
      res.body = "root";
    });
    router_.Handle("GET /{any...}", [this](Request&, Response& res) {
      handled_++;
      res.body = "root";
    });

    auto tls = NewServerTls(server_cert_.pem, ClientCertMode::kRequest);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    tls_srv_ = std::make_unique<Server>(rt_, router_.AsHandler(), ServerOptions{.tls = *tls});
    plain_srv_ = std::make_unique<Server>(rt_, router_.AsHandler(), ServerOptions{});
    auto a = tls_srv_->Listen("127.0.0.1:0");
    ASSERT_TRUE(a.ok()) << a.error().message();
    auto b = plain_srv_->Listen("127.0.0.1:0");
    ASSERT_TRUE(b.ok()) << b.error().message();
    tls_addr_ = *a;
    plain_addr_ = *b;
    tls_srv_->Start();
    plain_srv_->Start();
  }
  void TearDown() override {
    if (tls_srv_) tls_srv_->Close();
    if (plain_srv_) plain_srv_->Close();
  }

  std::string Port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

  Runtime rt_{{.io_threads = 2, .blocking_threads = 8}};
  Router router_;
  std::string dir_, file_path_, file_text_;
  testing::TestCert server_cert_, client_cert_;
  std::unique_ptr<Server> tls_srv_, plain_srv_;
  std::string tls_addr_, plain_addr_;
  std::atomic<int> handled_{0};
  std::atomic<int> uploads_failed_{0};
  std::atomic<bool> poll_done_{false}, poll_gone_{false};
  std::atomic<double> poll_secs_{0};
};

TEST_F(HttpServerTest, TlsOnePointThreeOnlyAndTheHandlerSeesTheClientKey) {
  std::string url = "https://" + tls_addr_ + "/who";
  auto with = Sh("curl -sS -k --tlsv1.3 --cert " + client_cert_.cert_file + " --key " +
                 client_cert_.key_file + " " + url);
  EXPECT_EQ(with.code, 0) << with.out;
  EXPECT_EQ(with.out.rfind(client_cert_.pub_hex + " 127.0.0.1:", 0), 0u) << with.out;
  EXPECT_NE(with.out.find(" tls"), std::string::npos);

  auto without = Sh("curl -sS -k --tlsv1.3 " + url);
  EXPECT_EQ(without.code, 0) << without.out;
  EXPECT_EQ(without.out.rfind("none 127.0.0.1:", 0), 0u) << without.out;

  auto old = Sh("curl -sS -k --tlsv1.2 --tls-max 1.2 " + url);
  EXPECT_NE(old.code, 0) << old.out;

  auto s13 = Sh("echo | timeout 30 openssl s_client -connect " + tls_addr_ + " -tls1_3 -brief");
  EXPECT_NE(s13.out.find("Protocol version: TLSv1.3"), std::string::npos) << s13.out;
  auto s12 = Sh("echo | timeout 30 openssl s_client -connect " + tls_addr_ + " -tls1_2 -brief");
  EXPECT_NE(s12.code, 0) << s12.out;
  EXPECT_EQ(s12.out.find("Protocol version: TLSv1.2"), std::string::npos) << s12.out;
}

TEST_F(HttpServerTest, HeaderAndBodyLimitsGiveTheirOwnAnswers) {
  std::string base = "http://" + plain_addr_;
  // Within the caps.
  std::string small = testing::WriteFile(dir_, "small", std::string(1024, 'a'));
  auto ok = Sh("curl -sS --data-binary @" + small + " " + base + "/upload");
  EXPECT_EQ(ok.out, "1024 " + Sha256Hex(std::string(1024, 'a'))) << ok.out;

  // A body over the route's cap: known up front, and chunked (discovered while reading).
  std::string big = testing::WriteFile(dir_, "big", std::string(1025, 'b'));
  for (std::string extra : {"", "-H 'Transfer-Encoding: chunked'", "-H 'Expect: 100-continue'"}) {
    SCOPED_TRACE(extra);
    auto r = Sh("curl -sS -o /dev/null -w '%{http_code}' " + extra + " --data-binary @" + big +
                " " + base + "/upload");
    EXPECT_EQ(r.out, "413");
  }
  auto cont =
      Sh("curl -sS -H 'Expect: 100-continue' --data-binary @" + small + " " + base + "/upload");
  EXPECT_EQ(cont.out, "1024 " + Sha256Hex(std::string(1024, 'a')));

  // A large body over the cap, refused by its Content-Length without being read: the answer
  // still reaches the client (no reset while it is still sending).
  std::string huge = testing::WriteFile(dir_, "huge", std::string(8 << 20, 'h'));
  auto refused = Sh("curl -sS -o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @" + huge +
                    " " + base + "/upload");
  EXPECT_EQ(refused.out, "413");

  // Without a cap a large body arrives whole, however small the handler's reads.
  auto uncapped = Sh("curl -sS -H 'Expect:' --data-binary @" + huge + " " + base + "/uncapped");
  EXPECT_EQ(uncapped.out, std::to_string(8 << 20) + " " + Sha256Hex(std::string(8 << 20, 'h')));

  // Headers: 65536 bytes in all; beyond that 431 and the handler never runs.
  int before = handled_;
  auto fits = Sh("curl -sS -o /dev/null -w '%{http_code}' -H 'X-Pad: " + std::string(60000, 'p') +
                 "' " + base + "/x");
  EXPECT_EQ(fits.out, "200");
  auto over = Sh("curl -sS -o /dev/null -w '%{http_code}' -H 'X-Pad: " + std::string(70000, 'p') +
                 "' " + base + "/x");
  EXPECT_EQ(over.out, "431");
  EXPECT_EQ(handled_, before + 1);
}

TEST_F(HttpServerTest, SlowHeadersAreCutAfterTheHeaderTimeout) {
  // A client that starts its headers and drips more of them, never finishing.
  std::string loop =
      "import socket, sys, time\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), 60)\n"
      "s.sendall(b'GET /x HTTP/1.1\\r\\nHost: a\\r\\n')\n"
      "t = time.time()\n"
      "s.setblocking(False)\n"
      "cut = False\n"
      "while time.time() - t < 40 and not cut:\n"
      "    try:\n"
      "        s.sendall(b'X-Drip: 1\\r\\n')\n"
      "    except OSError:\n"
      "        cut = True; break\n"
      "    time.sleep(0.5)\n"
      "    try:\n"
      "        if s.recv(100) == b'': cut = True\n"
      "    except BlockingIOError:\n"
      "        pass\n"
      "    except OSError:\n"
      "        cut = True\n"
      "print('cut=%s after %.1f' % (cut, time.time() - t))\n";
  std::string script = testing::WriteFile(dir_, "loris.py", loop);
  int before = handled_;
  auto r = Sh("/usr/bin/python3 " + script + " " + Port(plain_addr_));
  ASSERT_NE(r.out.find("cut=True"), std::string::npos) << r.out;
  double secs = std::stod(r.out.substr(r.out.find("after ") + 6));
  EXPECT_GE(secs, 4.0) << r.out;  // not before the 5 s allowance (minus scheduling slack)
  EXPECT_EQ(handled_, before);
}

TEST_F(HttpServerTest, DownloadsCarryContentLengthAndHeadHasNoBody) {
  std::string url = "http://" + plain_addr_ + "/file";
  std::string out = dir_ + "/downloaded";
  auto get = Sh("curl -sS -D - -o " + out + " " + url);
  EXPECT_NE(get.out.find("Content-Length: " + std::to_string(file_text_.size())), std::string::npos)
      << get.out;
  auto same = Sh("cmp " + out + " " + file_path_);
  EXPECT_EQ(same.code, 0) << same.out;
  auto head = Sh("curl -sS -I " + url);
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(file_text_.size())),
            std::string::npos)
      << head.out;
  // Over TLS the same bytes arrive (the file is read on the blocking pool in chunks).
  auto tls = Sh("curl -sS -k https://" + tls_addr_ + "/file | sha256sum");
  EXPECT_EQ(tls.out.substr(0, 64), Sha256Hex(file_text_));

  // An answer held in memory larger than a socket's buffer: what does not fit at once follows as
  // the client reads.
  for (const std::string& url :
       {"http://" + plain_addr_ + "/big", "https://" + tls_addr_ + "/big"}) {
    auto big = Sh("curl -sS -k --limit-rate 8M " + url + " | sha256sum");
    EXPECT_EQ(big.out.substr(0, 64), Sha256Hex(BigText())) << url;
  }

  // A streamed body: the announced length, then the reader's bytes; a reader that ends early
  // cuts the answer, which the client sees as a transfer error.
  auto streamed = Sh("curl -sS -D " + dir_ + "/h http://" + plain_addr_ + "/streamed | sha256sum");
  EXPECT_EQ(streamed.out.substr(0, 64), Sha256Hex(file_text_));
  auto cut = Sh("curl -sS -o /dev/null http://" + plain_addr_ + "/streamed?short");
  EXPECT_NE(cut.code, 0) << cut.out;
}

TEST_F(HttpServerTest, LongPollNoticesTheClientLeaving) {
  auto r = Sh("curl -sS --max-time 1 http://" + plain_addr_ + "/poll");
  EXPECT_NE(r.code, 0);  // curl gave up
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!poll_done_ && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(poll_done_);
  EXPECT_TRUE(poll_gone_);
  EXPECT_LT(poll_secs_, 29.0);
}

TEST_F(HttpServerTest, CloseEndsOpenConnectionsAndTheListener) {
  // A long poll in flight: Close makes its Done() fire and refuses new connections.
  std::thread client([&] { Sh("curl -sS --max-time 40 http://" + plain_addr_ + "/poll"); });
  auto deadline = Clock::now() + std::chrono::seconds(30);
  // Wait until the poll handler is running (the server counts it as an open connection).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  plain_srv_->Close();
  while (!poll_done_ && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.join();
  EXPECT_TRUE(poll_done_);
  EXPECT_TRUE(poll_gone_);
  auto after = Sh("curl -sS --max-time 5 http://" + plain_addr_ + "/x");
  EXPECT_NE(after.code, 0);
}

TEST_F(HttpServerTest, MalformedRequestsGetA400WithoutReachingHandlers) {
  struct Case {
    std::string raw;  // Python bytes literal body
    std::string status;
  } cases[] = {
      {"GARBAGE\\r\\n\\r\\n", "400"},
      {"GET / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: abc\\r\\n\\r\\n", "400"},
      {"GET / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 1\\r\\nContent-Length: 2\\r\\n\\r\\n",
       "400"},
      {"GET / HTTP/1.1\\r\\nBad Header\\r\\n\\r\\n", "400"},
      {"GET http://elsewhere/x HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", "400"},
      {"GET /x HTTP/9.9\\r\\nHost: x\\r\\n\\r\\n", "400"},
      {"GET /x HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", "200"},  // the well-formed control
  };
  int before = handled_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r =
        Sh("/usr/bin/python3 -c \"import socket\n"
           "s = socket.create_connection(('127.0.0.1', " +
           Port(plain_addr_) +
           "), 20); s.settimeout(20)\n"
           "s.sendall(b'" +
           c.raw +
           "')\n"
           "data = s.recv(4096)\n"
           "print(data.split(b' ')[1].decode() if data else 'none')\"");
    EXPECT_EQ(r.out, c.status + "\n");
  }
  EXPECT_EQ(handled_, before + 1);
}

// Framing the server does not read as a proxy in front may (RFC 9112 sections 6.1 and 6.3) is
// refused before any body is read, on both kinds of listener, and the connection closes: what
// follows the headers, here a whole request, is never served. Chunked alone is served and
// keeps the connection.
TEST_F(HttpServerTest, TransferEncodingsNotReadAsChunkedAreRefusedAndClose) {
  const std::string script =
      std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/testing/one_connection.py";
  const std::string inner = "GET /inner HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n";
  struct Case {
    std::string headers;  // the outer request's framing fields, each ending in \r\n
    std::string answers;
  } cases[] = {
      {"Transfer-Encoding: chunked, identity\\r\\n", "400 closed"},
      {"Transfer-Encoding: identity\\r\\n", "400 closed"},
      {"Transfer-Encoding: xchunked\\r\\n", "400 closed"},
      {"Transfer-Encoding: gzip\\r\\n", "400 closed"},
      {"Transfer-Encoding: chunked, chunked\\r\\n", "400 closed"},
      {"Transfer-Encoding: gzip, chunked, chunked\\r\\n", "400 closed"},
      {"Transfer-Encoding: chunked;ext=1\\r\\n", "400 closed"},
      {"Transfer-Encoding: ,\\r\\n", "400 closed"},
      {"Transfer-Encoding: chunked\\r\\nTransfer-Encoding: identity\\r\\n", "400 closed"},
      {"Transfer-Encoding: identity\\r\\nContent-Length: 0\\r\\n", "400 closed"},
      {"Content-Length: 0\\r\\nTransfer-Encoding: identity\\r\\n", "400 closed"},
      {"Content-Length: 5\\r\\nTransfer-Encoding: chunked\\r\\n", "400 closed"},
      {"Transfer-Encoding: gzip, chunked\\r\\n", "501 closed"},
      {"Transfer-Encoding: xchunked, chunked\\r\\n", "501 closed"},
      {"Transfer-Encoding: identity, chunked\\r\\n", "501 closed"},
      {"Transfer-Encoding: gzip\\r\\nTransfer-Encoding: chunked\\r\\n", "501 closed"},
  };
  for (const bool tls : {false, true}) {
    const std::string port = Port(tls ? tls_addr_ : plain_addr_);
    auto run = [&](const std::string& raw) {
      return Sh("/usr/bin/python3 " + script + " " + port + (tls ? " tls '" : " plain '") + raw +
                "'")
          .out;
    };
    for (const auto& c : cases) {
      SCOPED_TRACE((tls ? "tls: " : "plain: ") + c.headers);
      const int before = handled_;
      EXPECT_EQ(run("POST /ignored HTTP/1.1\\r\\nHost: x\\r\\n" + c.headers + "\\r\\n" + inner),
                c.answers + "\n");
      EXPECT_EQ(handled_, before);
    }
    SCOPED_TRACE(tls ? "tls" : "plain");
    // HTTP/1.0 knows no transfer coding: the framing is faulty.
    const int before = handled_;
    EXPECT_EQ(
        run("POST /ignored HTTP/1.0\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n0\\r\\n\\r\\n" +
            inner),
        "400 closed\n");
    EXPECT_EQ(handled_, before);
    // The controls: a chunked body is read as one, and the request after it is served.
    EXPECT_EQ(run("POST /upload HTTP/1.1\\r\\nHost: x\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
                  "3\\r\\nabc\\r\\n0\\r\\n\\r\\nGET /inner HTTP/1.1\\r\\nHost: x\\r\\n"
                  "Connection: close\\r\\n\\r\\n"),
              "200 200 closed keep\n");
    EXPECT_EQ(handled_, before + 1);
  }
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string url = "http://" + plain_addr_ + "/who";
  auto r = Sh("curl -sS -w '%{num_connects}\\n' -o /dev/null " + url + " -o /dev/null " + url);
  // Two transfers; the second reuses the first connection.
  EXPECT_NE(r.out.find("1\n0\n"), std::string::npos) << r.out;

  // Small bodies, read or not by their handler, leave the connection usable.
  std::string upload = "http://" + plain_addr_ + "/upload";
  std::string ignore = "http://" + plain_addr_ + "/ignored";
  auto posts = Sh("curl -sS -w '%{num_connects}\n' --data-binary abc " + ignore + " " + upload +
                  " " + ignore + " " + upload);
  EXPECT_EQ(posts.out, "root1\n3 " + Sha256Hex("abc") + "0\nroot0\n3 " + Sha256Hex("abc") + "0\n")
      << posts.out;
}

TEST(HttpServerUnix, ServesOnAUnixSocketClosesIdleConnectionsAndTurnsThrowsInto500) {
  const test::TempDir tmp("nerra-net");
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  std::string dir = tmp.str();
  Router router;
  router.Handle("GET /ok", [](Request&, Response& res) { res.body = "ok"; });
  router.Handle("GET /boom", [](Request&, Response&) { throw std::runtime_error("handler bug"); });
  Server srv(rt, router.AsHandler(), {.idle_timeout_ns = 300'000'000});
  std::string path = dir + "/api.sock";
  auto bound = srv.ListenUnix(path);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  srv.Start();
  auto ok = Sh("curl -sS --unix-socket " + path + " http://x/ok");
  EXPECT_EQ(ok.out, "ok");
  auto boom =
      Sh("curl -sS -o /dev/null -w '%{http_code}' --unix-socket " + path + " http://x/boom");
  EXPECT_EQ(boom.out, "500");
  // A kept-alive connection left idle is closed by the server.
  auto idle =
      Sh("/usr/bin/python3 -c \"import socket, time\n"
         "s = socket.socket(socket.AF_UNIX); s.connect('" +
         path +
         "'); s.settimeout(30)\n"
         "s.sendall(b'GET /ok HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
         "t = time.time(); data = b''\n"
         "while True:\n"
         "    c = s.recv(4096)\n"
         "    if not c: break\n"
         "    data += c\n"
         "print('closed' if data.endswith(b'ok') else data)\"");
  EXPECT_NE(idle.out.find("closed"), std::string::npos) << idle.out;
  srv.Close();
}

TEST(HttpServerIo, BlockedHandlersDoNotHoldTheIoThread) {
  // One I/O thread: handlers that block must leave it free for other connections.
  Runtime rt({.io_threads = 1, .blocking_threads = 8});
  std::atomic<int> parked{0};
  StopSignal release;
  Router router;
  router.Handle("GET /park", [&](Request&, Response& res) {
    parked++;
    release.WaitFor(std::chrono::seconds(60));
    res.body = "released";
  });
  router.Handle("GET /fast", [](Request&, Response& res) { res.body = "fast"; });
  Server srv(rt, router.AsHandler(), {});
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  srv.Start();
  std::vector<std::thread> parkers;
  for (int i = 0; i < 4; ++i) {
    parkers.emplace_back([&] { Sh("curl -sS --max-time 90 http://" + *addr + "/park"); });
  }
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (parked < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(parked, 4);
  auto fast = Sh("curl -sS --max-time 30 http://" + *addr + "/fast");
  EXPECT_EQ(fast.out, "fast");
  release.Stop();
  for (auto& t : parkers) t.join();
  srv.Close();
}

// A request that answers later holds no thread between its steps: with one pool thread, a
// second request is served while the first waits, and wakes it. A held request that ends
// unanswered (client gone, server closed) drops what it holds.
TEST(HttpServerIo, LaterAnswersHoldNoThreadWhileTheyWait) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  std::atomic<bool> woken{false};
  std::atomic<int> steps{0}, released{0};
  Router router;
  Handler step = [&](Request&, Response& res) {
    steps++;
    if (woken) {
      res.body = "woken";
      return;
    }
    res.later = Response::Later{5'000'000, step};
  };
  router.Handle("GET /wait", [&](Request& req, Response& res) {
    step(req, res);
    HoldUntilAnswered(res, std::shared_ptr<void>(nullptr, [&](void*) { released++; }));
  });
  router.Handle("GET /wake", [&](Request&, Response& res) {
    woken = !woken;
    res.body = "wake";
  });
  Server srv(rt, router.AsHandler(), {});
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  srv.Start();
  auto await = [](const std::function<bool()>& cond) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!cond() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  };

  std::string waited;
  std::thread waiter([&] { waited = Sh("curl -sS --max-time 30 http://" + *addr + "/wait").out; });
  ASSERT_TRUE(await([&] { return steps >= 3; }));
  EXPECT_EQ(released, 0);  // held while waiting
  EXPECT_EQ(Sh("curl -sS --max-time 30 http://" + *addr + "/wake").out, "wake");
  waiter.join();
  EXPECT_EQ(waited, "woken");
  EXPECT_EQ(released, 1);
  EXPECT_EQ(Sh("curl -sS --max-time 30 http://" + *addr + "/wake").out, "wake");  // asleep again

  // Ended unanswered, by the client leaving and then by the server closing.
  for (bool by_client : {true, false}) {
    SCOPED_TRACE(by_client ? "client leaves" : "server closes");
    const int before = released;
    steps = 0;
    std::thread client([&] {
      Sh("curl -sS --max-time " + std::string(by_client ? "1" : "30") + " http://" + *addr +
         "/wait");
    });
    ASSERT_TRUE(await([&] { return steps >= 3; }));
    EXPECT_EQ(released, before);
    if (!by_client) srv.Close();
    client.join();
    EXPECT_TRUE(await([&] { return released == before + 1; }));
    const int settled = steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(steps, settled);  // no step after the end
  }
}

// A deferred request holds no thread until another thread answers it: with one pool thread,
// several deferred requests wait while a later request answers them all, in reverse order, from a
// thread of its own; each gets its own answer, and what it held is released only then. An answer
// given before the handler returned, and a responder dropped unanswered (500), end it as well.
TEST(HttpServerIo, DeferredAnswersHoldNoThreadAndComeFromAnyThread) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<Responder>>> pending;
  std::atomic<int> released{0};
  Router router;
  router.Handle("GET /defer", [&](Request& req, Response& res) {
    std::shared_ptr<Responder> r = Defer(res);
    HoldUntilAnswered(res, std::shared_ptr<void>(nullptr, [&](void*) { released++; }));
    std::lock_guard<std::mutex> l(mu);
    pending.emplace_back(req.Query("id"), std::move(r));
  });
  router.Handle("GET /answer", [&](Request&, Response& res) {
    std::vector<std::pair<std::string, std::shared_ptr<Responder>>> all;
    {
      std::lock_guard<std::mutex> l(mu);
      all.swap(pending);
    }
    std::thread([all = std::move(all)] {
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        Response answer;
        answer.body = "answer " + it->first;
        it->second->Answer(std::move(answer));
        it->second->Answer(Response());  // a second answer changes nothing
      }
    }).join();
    res.body = "answered";
  });
  router.Handle("GET /inline", [](Request&, Response& res) {
    Response answer;
    answer.body = "at once";
    Defer(res)->Answer(std::move(answer));
  });
  // The responder is dropped unanswered on purpose: the server must answer 500 itself.
  router.Handle("GET /dropped", [](Request&, Response& res) { (void)Defer(res); });
  Server srv(rt, router.AsHandler(), {});
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  srv.Start();

  constexpr int kWaiting = 4;
  std::vector<std::string> got(kWaiting);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiting; ++i) {
    waiters.emplace_back([&, i] {
      got[i] =
          Sh("curl -sS --max-time 30 'http://" + *addr + "/defer?id=" + std::to_string(i) + "'")
              .out;
    });
  }
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (pending.size() == kWaiting) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(released, 0);  // held while unanswered
  EXPECT_EQ(Sh("curl -sS --max-time 30 http://" + *addr + "/answer").out, "answered");
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(got[i], "answer " + std::to_string(i));
  EXPECT_EQ(released, kWaiting);

  EXPECT_EQ(Sh("curl -sS --max-time 30 http://" + *addr + "/inline").out, "at once");
  auto dropped =
      Sh("curl -sS --max-time 30 -o /dev/null -w '%{http_code}' http://" + *addr + "/dropped");
  EXPECT_EQ(dropped.out, "500");
  srv.Close();
}

// What a deferred request holds (a limiter's place, the node's count of requests inside) is let
// go before its answer reaches the server, whichever of the two comes first: once answered, the
// request's owners may be gone.
TEST(HttpServerIo, ADeferredRequestReleasesWhatItHoldsBeforeItsAnswerIsDelivered) {
  for (bool answered_first : {false, true}) {
    SCOPED_TRACE(answered_first ? "answered before the server attached" : "attached first");
    Response res;
    std::unique_ptr<Responder> responder = Defer(res);
    int released = 0;
    HoldUntilAnswered(res, std::shared_ptr<void>(nullptr, [&](void*) { released++; }));
    int released_at_delivery = -1;
    auto sink = [&](Response) { released_at_delivery = released; };
    if (answered_first) responder->Answer(Response());
    res.deferred->Attach(sink);
    if (!answered_first) responder->Answer(Response());
    EXPECT_EQ(released_at_delivery, 1);
  }
}

// What a handler on an I/O thread did that may block, reported by the hook.
std::atomic<int> blocked_calls{0};

// A server that calls its handler on the I/O thread first serves the routes marked for it
// there, and on the blocking pool every other route and whatever a marked one hands on: with the
// pool's only thread parked, the marked routes are still served, their deferred answers end on
// the connection's thread, and a body that did not come with the headers is read on the pool,
// never waited for on the I/O thread. A wait there is a fault the hook sees.
TEST(HttpServerIo, MarkedRoutesRunOnTheIoThreadAndHandOnWhatMayBlock) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  auto where = [&rt] {
    return std::string(rt.io().get_executor().running_in_this_thread() ? "io" : "pool");
  };
  std::atomic<int> parked{0};
  StopSignal release;
  std::mutex mu;
  std::vector<std::thread> answerers;
  Router router;
  router.Handle("GET /park", [&](Request&, Response& res) {
    parked++;
    release.WaitFor(std::chrono::seconds(60));
    res.body = "released";
  });
  router.Handle("GET /where", [&](Request&, Response& res) { res.body = where(); });
  const RouteOptions here{.io_thread = true};
  router.Handle(
      "GET /here",
      [&](Request& req, Response& res) {
        res.body = where() + (req.on_io_thread() ? " on_io_thread" : "");
      },
      here);
  router.Handle(
      "POST /size",
      [&](Request& req, Response& res) {
        if (!req.BodyInMemory()) {
          return OnBlockingPool(req, res, [&](Request& q, Response& s) {
            auto body = q.ReadAll();
            s.body =
                (body.ok() ? std::to_string(body->size()) : body.error().message()) + " " + where();
          });
        }
        auto body = req.ReadAll();
        res.body = std::to_string(body.ok() ? body->size() : 0) + " " + where();
      },
      here);
  router.Handle(
      "POST /careless",
      [](Request& req, Response& res) {
        auto body = req.ReadAll();
        res.body = body.ok() ? "read" : body.error().message();
      },
      here);
  router.Handle(
      "GET /deferred",
      [&](Request& req, Response& res) {
        auto post = req.Poster();
        std::shared_ptr<Responder> responder = Defer(res);
        std::lock_guard<std::mutex> l(mu);
        answerers.emplace_back([post, responder, &where] {
          post([responder, &where] {
            Response answer;
            answer.body = "answered on " + where();
            responder->Answer(std::move(answer));
          });
        });
      },
      here);
  router.Handle(
      "GET /at-once",
      [&](Request&, Response& res) {
        Response answer;
        answer.body = "answered before the handler returned";
        Defer(res)->Answer(std::move(answer));
      },
      here);
  router.Handle(
      "GET /waits",
      [](Request&, Response& res) {
        StopSignal never;
        never.WaitFor(std::chrono::milliseconds(1));
        res.body = "waited";
      },
      here);
  router.Handle(
      "GET /throws", [](Request&, Response&) { throw std::runtime_error("handler bug"); }, here);
  blocked_calls = 0;
  SetBlockingHook([](const char*) { blocked_calls++; });
  Server srv(rt, router.AsHandler(), {.io_thread_first = true});
  Server plain(rt, router.AsHandler(), {});
  auto addr = srv.Listen("127.0.0.1:0");
  auto plain_addr = plain.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.ok() && plain_addr.ok());
  srv.Start();
  plain.Start();
  const std::string base = "curl -sS --max-time 30 http://" + *addr;

  std::thread parker([&] { Sh(base + "/park"); });
  for (auto deadline = Clock::now() + std::chrono::seconds(30);
       parked < 1 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(parked, 1);
  // The pool's only thread is parked: what runs here is served all the same.
  struct Case {
    std::string args;
    std::string answer;
  } while_parked[] = {
      {"/here", "io on_io_thread"},
      {"/deferred", "answered on io"},
      {"/at-once", "answered before the handler returned"},
      {" --data-binary abc /size", "3 io"},
      {" -o /dev/null -w '%{http_code}' /throws", "500"},
      {" -H 'Transfer-Encoding: chunked' --data-binary abc /careless",
       "http: read body: not on the blocking pool"},
  };
  for (const Case& c : while_parked) {
    SCOPED_TRACE(c.args);
    const size_t slash = c.args.rfind(' ');
    const std::string cmd = slash == std::string::npos
                                ? base + c.args
                                : "curl -sS --max-time 30" + c.args.substr(0, slash) + " http://" +
                                      *addr + c.args.substr(slash + 1);
    EXPECT_EQ(Sh(cmd).out, c.answer);
  }
  EXPECT_EQ(blocked_calls, 0);
  EXPECT_EQ(Sh(base + "/waits").out, "waited");
  EXPECT_EQ(blocked_calls, 1);
  release.Stop();
  parker.join();
  // What is handed on runs on the pool.
  EXPECT_EQ(Sh("curl -sS --max-time 30 -H 'Transfer-Encoding: chunked' --data-binary abc http://" +
               *addr + "/size")
                .out,
            "3 pool");
  EXPECT_EQ(Sh(base + "/where").out, "pool");
  // A server that does not call its handler on the I/O thread runs every route on the pool.
  EXPECT_EQ(Sh("curl -sS --max-time 30 http://" + *plain_addr + "/here").out, "pool");
  EXPECT_EQ(Sh("curl -sS --max-time 30 http://" + *plain_addr + "/waits").out, "waited");
  EXPECT_EQ(blocked_calls, 1);
  SetBlockingHook(nullptr);
  for (std::thread& t : answerers) t.join();
  srv.Close();
  plain.Close();
}

TEST(HttpServerTls, SilentTlsClientIsCutAfterTheHeaderTimeout) {
  const test::TempDir tmp("nerra-net");
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  std::string dir = tmp.str();
  auto cert = testing::MakeCert(dir, "server");
  auto tls = NewServerTls(cert.pem, ClientCertMode::kRequest);
  ASSERT_TRUE(tls.ok());
  Router router;
  Server srv(rt, router.AsHandler(), {.tls = *tls});
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  srv.Start();
  // Connects and never starts the handshake.
  auto r =
      Sh("/usr/bin/python3 -c \"import socket, time\n"
         "s = socket.create_connection(('127.0.0.1', " +
         addr->substr(addr->rfind(':') + 1) +
         "), 60); s.settimeout(60); t = time.time()\n"
         "try:\n    s.recv(10)\nexcept OSError:\n    pass\n"
         "print('cut after %.1f' % (time.time() - t))\"");
  ASSERT_NE(r.out.find("cut after"), std::string::npos) << r.out;
  double secs = std::stod(r.out.substr(r.out.find("after ") + 6));
  EXPECT_GE(secs, 4.0);
  EXPECT_LT(secs, 59.0);
  srv.Close();
}

}  // namespace
}  // namespace nerra::net
