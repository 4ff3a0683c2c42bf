// Listening addresses: one reading for the configuration's checks and the listeners, what
// "localhost" binds, admission before a WebSocket upgrade, and waiting for bytes without a buffer.
#include "net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_server.h"
#include "net/runtime.h"
#include "net/stream.h"

namespace nerra::net {
namespace {

// Checks address parsing on its own, then real listeners on loopback ports that the system picks.
// The parsing test runs a table of accepted forms and a list of refused ones. The listener tests
// share a fixture that owns the runtime, and connect with blocking sockets from the test thread.
// Accept hooks and stream handlers run on the runtime's threads, so they report through atomics
// that the test polls with a bounded wait.
TEST(Address, Parse) {
  struct Case {
    const char* text;
    Address::Host kind;
    const char* host;
    uint16_t port;
    bool loopback;
  };
  const Case ok[] = {
      {"127.0.0.1:0", Address::Host::kLiteral, "127.0.0.1", 0, true},
      {"127.9.8.7:8081", Address::Host::kLiteral, "127.9.8.7", 8081, true},
      {"[::1]:1883", Address::Host::kLiteral, "::1", 1883, true},
      {"[::ffff:127.0.0.1]:1", Address::Host::kLiteral, "::ffff:127.0.0.1", 1, true},
      {"localhost:80", Address::Host::kLocalhost, "localhost", 80, true},
      {"LocalHost:80", Address::Host::kLocalhost, "LocalHost", 80, true},
      {":8443", Address::Host::kAny, "", 8443, false},
      {"0.0.0.0:1", Address::Host::kLiteral, "0.0.0.0", 1, false},
      {"[::]:1", Address::Host::kLiteral, "::", 1, false},
      {"128.0.0.1:65535", Address::Host::kLiteral, "128.0.0.1", 65535, false},
      {"example.com:80", Address::Host::kName, "example.com", 80, false},
      {"localhost.evil:1", Address::Host::kName, "localhost.evil", 1, false},
  };
  for (const Case& c : ok) {
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->kind, c.kind) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->IsLoopback(), c.loopback) << c.text;
  }
  // The refused forms cover a missing or empty port, one above 65535, a sign or hex prefix, a
  // second colon outside brackets, and brackets that are unclosed, empty or hold a name.
  for (const char* bad :
       {"localhost", "127.0.0.1", "[::1]", "127.0.0.1:99999", "127.0.0.1:80:80", "127.0.0.1:0x10",
        "127.0.0.1:", "[::1:80", "[]:80", "[name]:80", "127.0.0.1:+80", "127.0.0.1:123456"}) {
    EXPECT_FALSE(ParseAddress(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseAddress("x").error().message(), "address x: missing port");
  // Parsing strips the brackets, so ToString has to put them back for an IPv6 host.
  EXPECT_EQ(ParseAddress("[::1]:7")->ToString(), "[::1]:7");
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_FALSE(IsLoopbackHost("localhost.evil"));
}

// Connects to a bound "host:port" over IPv4; -1 on failure.
int Dial(const std::string& bound) {
  int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// True when the peer closes `fd` within five seconds.
bool ClosedByPeer(int fd) {
  // The timeout makes read return -1 on a silent peer, so the answer is false. A received byte or
  // a reset gives false too, because only an orderly end of stream reads as 0. The descriptor
  // stays open for the caller.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return read(fd, &c, 1) == 0;
}

class ListenTest : public ::testing::Test {
 protected:
  // As a fixture member it outlives the listeners and servers that the test bodies declare as
  // locals.
  Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
};

TEST_F(ListenTest, LocalhostBindsTheIPv4LoopbackEverywhere) {
  auto ln =
      StreamListener::Listen(rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "LOCALHOST:0"});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  // rfind with start position 0 tests for a prefix, which leaves the system's choice of port open.
  EXPECT_EQ((*ln)->Address().rfind("127.0.0.1:", 0), 0u) << (*ln)->Address();
  Server http(rt_, [](Request&, Response&) {});
  auto bound = http.Listen("localhost:0");
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_EQ(bound->rfind("127.0.0.1:", 0), 0u) << *bound;
  // The listener reports a missing port in the same words as ParseAddress.
  EXPECT_EQ(StreamListener::Listen(rt_, {.address = "localhost"}).error().message(),
            "address localhost: missing port");
}

TEST_F(ListenTest, AdmissionRunsBeforeTheUpgradeAndHearsOfAbandonedOnes) {
  // The hooks capture these by reference, so they are declared before the listener and destroyed
  // after it.
  std::atomic<int> admitted{0}, abandoned{0}, handled{0};
  std::atomic<bool> refuse{false};
  ListenerConfig cfg{.kind = ListenerConfig::Kind::kWebSocket, .address = "127.0.0.1:0"};
  // One second falls well inside the five seconds that ClosedByPeer waits.
  cfg.ws_upgrade_timeout_s = 1;
  cfg.on_accept = [&] {
    // A refusal returns before counting, which is why the total is still 1 at the end.
    if (refuse) return false;
    ++admitted;
    return true;
  };
  cfg.on_abandon = [&] { ++abandoned; };
  auto ln = StreamListener::Listen(rt_, cfg);
  ASSERT_TRUE(ln.ok());
  (*ln)->Start([&](std::shared_ptr<Stream>) -> boost::asio::awaitable<void> {
    ++handled;
    co_return;
  });
  // A peer that never sends its upgrade request is counted at once and abandoned at its
  // deadline.
  int silent = Dial((*ln)->Address());
  ASSERT_GE(silent, 0);
  for (int i = 0; i < 500 && admitted.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_TRUE(ClosedByPeer(silent));
  close(silent);
  // The peer may see the close before on_abandon has run, so the count is polled for up to 500 ×
  // 10 ms.
  for (int i = 0; i < 500 && abandoned.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(abandoned.load(), 1);
  EXPECT_EQ(handled.load(), 0);
  // A refused connection is closed before any byte is read.
  refuse = true;
  int turned_away = Dial((*ln)->Address());
  ASSERT_GE(turned_away, 0);
  EXPECT_TRUE(ClosedByPeer(turned_away));
  close(turned_away);
  EXPECT_EQ(admitted.load(), 1);
}

TEST_F(ListenTest, WaitReadableWaitsForBytesWithoutTakingThem) {
  // 0 means the handler has not started, 1 that it is about to wait, 2 or -1 how the wait ended,
  // and 3 that the read is over. `got` is a plain string: it is written before stage becomes 3 and
  // read after the polling for 3.
  std::atomic<int> stage{0};
  std::string got;
  auto ln =
      StreamListener::Listen(rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0"});
  ASSERT_TRUE(ln.ok());
  (*ln)->Start([&](std::shared_ptr<Stream> s) -> boost::asio::awaitable<void> {
    stage = 1;
    Status w = co_await s->WaitReadable();
    stage = w.ok() ? 2 : -1;
    std::vector<uint8_t> buf(16);
    // The buffer exists only once the wait is over, and "hi" arriving whole shows that the wait
    // consumed nothing.
    auto n = co_await s->ReadSome(buf);
    if (n.ok()) got.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
    stage = 3;
  });
  int fd = Dial((*ln)->Address());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 500 && stage.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives a wait that returns too early time to move the stage past 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);  // nothing sent yet: still waiting
  ASSERT_EQ(write(fd, "hi", 2), 2);
  for (int i = 0; i < 500 && stage.load() != 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stage.load(), 3);
  EXPECT_EQ(got, "hi");
  close(fd);
}

}  // namespace
}  // namespace nerra::net
