// Stream listeners against real peers: openssl s_client for TLS, /usr/bin/python3 raw sockets
// for WebSocket, Unix and TCP.
#include "net/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/runtime.h"
#include "net/testutil.h"
#include "net/tls.h"
#include "testing/temp_dir.h"

namespace nerra::net {
namespace {

using testing::Sh;

// What the echo handler saw of its connections.
struct Seen {
  // Guards the fields below: handlers fill them from the runtime while the test body waits and
  // reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnInfo> infos;
  // One entry per successful ReadSome, so the tests can check where reads were split as well as
  // what they carried.
  std::vector<std::string> reads;
  // Failed handshakes carry the prefix "handshake: ", which tells them from read errors. Failed
  // writes leave no entry.
  std::vector<std::string> errors;
  int ended = 0;

  // `n` is the total since the start, refused connections included, not a number of further ones.
  // Takes `mu` itself, so the caller must not hold it. After 60 seconds it returns without a word,
  // and the checks that follow have to notice what is missing.
  void WaitEnded(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return ended >= n; });
  }
};

// Echoes every read back as one write; ends at the first error.
StreamHandler Echo(Seen& seen) {
  // The coroutine reaches `seen` through the lambda's capture, so both `seen` and the stored
  // handler must outlive every connection it serves.
  return [&seen](std::shared_ptr<Stream> s) -> boost::asio::awaitable<void> {
    Status hs = co_await s->Handshake();
    {
      // The lock lives in its own block so that it is released before the next co_await; a
      // std::mutex must be unlocked by the thread that locked it, and a coroutine may resume on
      // another. The info is stored even after a failed handshake, so refused connections take an
      // index in `infos` too.
      std::lock_guard<std::mutex> l(seen.mu);
      seen.infos.push_back(s->info());
      if (!hs.ok()) seen.errors.push_back("handshake: " + hs.error().message());
    }
    if (hs.ok()) {
      // Larger than any message these tests echo, so a short read shows a boundary set by the
      // stream and not by the buffer.
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n.ok()) {
          std::lock_guard<std::mutex> l(seen.mu);
          seen.errors.push_back(n.error().message());
          break;
        }
        // Only the first *n bytes belong to this read; the rest of `buf` may still hold bytes of
        // an earlier one.
        std::string got(buf.begin(), buf.begin() + static_cast<long>(*n));
        {
          std::lock_guard<std::mutex> l(seen.mu);
          seen.reads.push_back(got);
        }
        // Answer the peer's key when asked, else echo.
        std::string out = got == "key?\n" ? s->info().peer_key_hex + "\n" : got;
        // The span points into `out`, which stays alive in the coroutine frame until the write is
        // complete.
        Status w = co_await s->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
        // A "key?" connection ends after its answer without another read, so it adds nothing to
        // `errors`.
        if (!w.ok() || got == "key?\n") break;
      }
    }
    std::lock_guard<std::mutex> l(seen.mu);
    // Counted last, after everything else about the connection is stored, so WaitEnded(n)
    // returning in time means that n connections are fully recorded.
    seen.ended++;
    seen.cv.notify_all();
  };
}

class StreamTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the directory is still there while `rt_` is torn down.
  test::TempDir tmp_{"nerra-net"};
  void SetUp() override {
    dir_ = tmp_.str();
    server_ = testing::MakeCert(dir_, "server");
    client_ = testing::MakeCert(dir_, "client");
  }
  std::string Port(const StreamListener& ln) {
    std::string a = ln.Address();
    return a.substr(a.rfind(':') + 1);
  }
  // A plain listener of each kind: TCP, and a Unix socket at `path`.
  struct PlainCase {
    ListenerConfig cfg;
    // Also the name that the tests expect from Protocol() and from the connection's `transport`.
    std::string connect;  // "tcp" or "unix"
  };
  static std::vector<PlainCase> PlainCases(const std::string& path) {
    return {{{.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0"}, "tcp"},
            {{.kind = ListenerConfig::Kind::kUnix, .address = path}, "unix"}};
  }
  // The Python statement that connects `s` to the listener of `c`.
  std::string PythonConnect(const PlainCase& c, const StreamListener& ln) {
    // TCP has to ask the listener, because the configured port is 0 and the real one is known only
    // after binding. The Python text uses single quotes only, so it can stand inside a
    // double-quoted shell argument.
    return c.connect == "tcp"
               ? "s = socket.create_connection(('127.0.0.1', " + Port(ln) + "), 20)"
               : "s = socket.socket(socket.AF_UNIX); s.connect('" + c.cfg.address + "')";
  }
  Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
  std::string dir_;
  testing::TestCert server_, client_;
};

TEST_F(StreamTest, TlsListenerRequiresAClientCertificateAndKnowsItsKey) {
  auto tls = NewServerTls(server_.pem, ClientCertMode::kRequire);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  auto ln = StreamListener::Listen(
      rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0", .tls = *tls});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  EXPECT_EQ((*ln)->Protocol(), "tls");
  Seen seen;
  (*ln)->Start(Echo(seen));
  std::string port = Port(**ln);

  // With a certificate: the handler sees its Ed25519 key.
  auto with = Sh("printf 'key?\\n' | timeout 30 openssl s_client -connect 127.0.0.1:" + port +
                 " -tls1_3 -quiet -cert " + client_.cert_file + " -key " + client_.key_file);
  EXPECT_NE(with.out.find(client_.pub_hex), std::string::npos) << with.out;
  // Waiting before the next client starts keeps `infos` in the order of the connections, which the
  // indexes below rely on.
  seen.WaitEnded(1);

  // Without one the handshake fails on the server side and no byte reaches the handler.
  Sh("printf 'key?\\n' | timeout 30 openssl s_client -connect 127.0.0.1:" + port +
     " -tls1_3 -quiet");
  // In TLS 1.3 a client can finish its side of the handshake before the server rejects the missing
  // certificate, so the result is judged by what the server recorded and not by the exit code of
  // s_client.
  seen.WaitEnded(2);

  // TLS 1.2 is refused.
  auto old = Sh("echo | timeout 30 openssl s_client -connect 127.0.0.1:" + port +
                " -tls1_2 -cert " + client_.cert_file + " -key " + client_.key_file);
  // A version mismatch stops the client within its own handshake, so here its exit code does tell.
  EXPECT_NE(old.code, 0) << old.out;
  seen.WaitEnded(3);

  std::lock_guard<std::mutex> l(seen.mu);
  ASSERT_EQ(seen.infos.size(), 3u);
  EXPECT_EQ(seen.infos[0].peer_key_hex, client_.pub_hex);
  EXPECT_TRUE(seen.infos[0].has_peer_cert);
  EXPECT_EQ(seen.infos[0].transport, "tls");
  // rfind with position 0 is a prefix test; the client's port after the colon differs from run to
  // run.
  EXPECT_EQ(seen.infos[0].remote_addr.rfind("127.0.0.1:", 0), 0u) << seen.infos[0].remote_addr;
  EXPECT_EQ(seen.infos[1].peer_key_hex, "");
  ASSERT_EQ(seen.reads.size(), 1u);  // only the first connection delivered bytes
  EXPECT_EQ(seen.reads[0], "key?\n");
  int handshake_failures = 0;
  for (const auto& e : seen.errors) handshake_failures += e.rfind("handshake:", 0) == 0;
  // The client without a certificate and the TLS 1.2 client.
  EXPECT_EQ(handshake_failures, 2);
  (*ln)->Close();
}

// Records that arrive together are read together: three TLS records sent in one write come out
// of one read (and go back as one), not one read per record.
TEST_F(StreamTest, TlsRecordsThatArriveTogetherAreReadTogether) {
  auto tls = NewServerTls(server_.pem, ClientCertMode::kNone);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  auto ln = StreamListener::Listen(
      rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0", .tls = *tls});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  Seen seen;
  (*ln)->Start(Echo(seen));
  // Python's ssl over memory buffers: the three records are encrypted first, then written at once.
  const std::string script =
      testing::WriteFile(dir_, "records.py",
                         "import socket, ssl, sys\n"
                         "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                         "ctx.check_hostname = False\nctx.verify_mode = ssl.CERT_NONE\n"
                         "sock = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                         "sock.settimeout(30)\n"
                         "inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
                         "tls = ctx.wrap_bio(inc, out)\n"
                         "while True:\n"
                         "    try:\n"
                         "        tls.do_handshake()\n"
                         "        break\n"
                         "    except ssl.SSLWantReadError:\n"
                         "        sock.sendall(out.read())\n"
                         "        inc.write(sock.recv(65536))\n"
                         "sock.sendall(out.read())\n"
                         "for part in (b'ab', b'cd', b'ef'):\n"
                         "    tls.write(part)\n"
                         "sock.sendall(out.read())\n"
                         "got = b''\n"
                         "while len(got) < 6:\n"
                         "    try:\n"
                         "        got += tls.read(64)\n"
                         "    except ssl.SSLWantReadError:\n"
                         "        inc.write(sock.recv(65536))\n"
                         "print('got=' + got.decode())\n");
  auto r = Sh("timeout 60 /usr/bin/python3 " + script + " " + Port(**ln));
  // The client collects bytes until it has six, so this would hold even if each record were echoed
  // alone. The check of the first read below is the one that proves they were read together.
  EXPECT_NE(r.out.find("got=abcdef"), std::string::npos) << r.out;
  (*ln)->Close();
  std::lock_guard<std::mutex> l(seen.mu);
  ASSERT_FALSE(seen.reads.empty());
  EXPECT_EQ(seen.reads[0], "abcdef");
}

TEST_F(StreamTest, OptionalClientCertificateIsReportedWhenSent) {
  auto tls = NewServerTls(server_.pem, ClientCertMode::kRequest);
  ASSERT_TRUE(tls.ok());
  auto ln = StreamListener::Listen(
      rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0", .tls = *tls});
  ASSERT_TRUE(ln.ok());
  Seen seen;
  (*ln)->Start(Echo(seen));
  std::string port = Port(**ln);
  auto none =
      Sh("printf 'key?\\n' | timeout 30 openssl s_client -connect 127.0.0.1:" + port + " -quiet");
  seen.WaitEnded(1);
  std::lock_guard<std::mutex> l(seen.mu);
  ASSERT_EQ(seen.infos.size(), 1u);
  // With kRequest a missing certificate does not fail the handshake: the connection is recorded
  // without one and its bytes still reach the handler.
  EXPECT_FALSE(seen.infos[0].has_peer_cert);
  ASSERT_EQ(seen.reads.size(), 1u);
}

// A WebSocket client on a bare socket, so that the test decides how frames are grouped and
// fragmented. The response header is read byte by byte so that no frame data is swallowed with it.
// Mode "noproto" leaves out the subprotocol header and then runs the same exchange as "echo"; mode
// "text" sends one text frame and waits for the connection to end.
const char* kWsClient = R"PY(
import base64, os, socket, struct, sys
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
key = base64.b64encode(os.urandom(16)).decode()
proto = "" if mode == "noproto" else "Sec-WebSocket-Protocol: mqttv3.1, mqtt\r\n"
s.sendall(("GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: http://elsewhere.example\r\n%s\r\n" % (key, proto)).encode())
resp = b""
while b"\r\n\r\n" not in resp:
    c = s.recv(1)
    if not c: break
    resp += c
text = resp.decode(errors="replace")
print("status=" + text.split("\r\n")[0])
print("proto=" + ",".join(l.split(":", 1)[1].strip() for l in text.split("\r\n")
                            if l.lower().startswith("sec-websocket-protocol:")))
def frame(op, data, fin=True):
    mask = os.urandom(4)
    n = len(data)
    hdr = bytes([(0x80 if fin else 0) | op])
    hdr += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n)
    return hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))
def recv_exact(n):
    out = b""
    while len(out) < n:
        c = s.recv(n - len(out))
        if not c: raise EOFError
        out += c
    return out
def read_frame():
    b0, b1 = recv_exact(2)
    n = b1 & 0x7f
    if n == 126: n = struct.unpack("!H", recv_exact(2))[0]
    return b0 & 0x0f, recv_exact(n)
if mode == "text":
    s.sendall(frame(1, b"hello"))
    try:
        while True:
            op, data = read_frame()
            if op == 8: break
    except (EOFError, ConnectionError, socket.timeout):
        pass
    print("ended")
    sys.exit(0)
# Two messages back to back, then one message in two fragments.
s.sendall(frame(2, b"ab") + frame(2, b"cd"))
got = [read_frame() for _ in range(2)]
s.sendall(frame(2, b"ef", fin=False) + frame(0, b"gh"))
rest = b""
while len(rest) < 4:
    op, d = read_frame()
    rest += d
got.append((op, rest))
print("got=" + ",".join("%d:%s" % (op, d.decode()) for op, d in got))
)PY";

TEST_F(StreamTest, WebSocketCarriesBinaryMessagesAsAByteStream) {
  std::string script = testing::WriteFile(dir_, "ws.py", kWsClient);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    ListenerConfig cfg{.kind = ListenerConfig::Kind::kWebSocket, .address = "127.0.0.1:0"};
    if (tls) {
      auto t = NewServerTls(server_.pem, ClientCertMode::kNone);
      ASSERT_TRUE(t.ok());
      cfg.tls = *t;
    }
    auto ln = StreamListener::Listen(rt_, cfg);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    EXPECT_EQ((*ln)->Protocol(), tls ? "wss" : "ws");
    Seen seen;
    (*ln)->Start(Echo(seen));
    std::string port = Port(**ln);
    if (tls) {
      // Python's ssl module as the TLS layer under the same raw client.
      std::string wrapped = testing::WriteFile(
          dir_, "wss.py",
          "import socket, ssl\n"
          "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
          "ctx.check_hostname = False\nctx.verify_mode = ssl.CERT_NONE\n"
          "_orig = socket.create_connection\n"
          "socket.create_connection = lambda *a, **k: ctx.wrap_socket(_orig(*a, **k))\n"
          "exec(open('" +
              script + "').read())\n");
      // The wrapper runs ws.py in its own process, so ws.py sees the replaced create_connection
      // and the same command-line arguments.
      script = wrapped;
    }
    // In the expected output 2 is the opcode for binary. The client joins replies until it has
    // four bytes, so "efgh" says nothing about how the two fragments were read; the list of reads
    // below does.
    auto r = Sh("/usr/bin/python3 " + script + " " + port + " echo");
    // The request names a foreign Origin, so the 101 also shows that the listener accepts one.
    EXPECT_NE(r.out.find("status=HTTP/1.1 101"), std::string::npos) << r.out;
    // The client offers mqttv3.1 before mqtt; the newline in the pattern makes sure that mqtt
    // alone was chosen.
    EXPECT_NE(r.out.find("proto=mqtt\n"), std::string::npos) << r.out;
    // Each read ends with its message: "ab" and "cd" come back as two binary messages.
    EXPECT_NE(r.out.find("got=2:ab,2:cd,2:efgh"), std::string::npos) << r.out;
    auto np = Sh("/usr/bin/python3 " + script + " " + port + " noproto");
    EXPECT_NE(np.out.find("status=HTTP/1.1 101"), std::string::npos) << np.out;
    EXPECT_NE(np.out.find("proto=\n"), std::string::npos) << np.out;
    auto text = Sh("/usr/bin/python3 " + script + " " + port + " text");
    // The client prints this after a close frame, a lost connection or its own 20-second timeout,
    // so the error recorded by the handler is the stronger check.
    EXPECT_NE(text.out.find("ended"), std::string::npos) << text.out;
    seen.WaitEnded(3);
    std::lock_guard<std::mutex> l(seen.mu);
    std::vector<std::string> want = {"ab", "cd", "ef", "gh"};
    // The first client has all its replies before the second starts, so the first four reads are
    // its own. The min keeps the range valid when fewer arrived, and the comparison then fails
    // cleanly.
    std::vector<std::string> first(seen.reads.begin(),
                                   seen.reads.begin() + std::min<size_t>(4, seen.reads.size()));
    EXPECT_EQ(first, want);
    bool saw_not_binary = false;
    // The other two connections leave their own closing errors in the list, so it is searched, not
    // compared.
    for (const auto& e : seen.errors) saw_not_binary |= e == "message type not binary";
    EXPECT_TRUE(saw_not_binary);
    ASSERT_FALSE(seen.infos.empty());
    EXPECT_EQ(seen.infos[0].ws_subprotocol, "mqtt");
    EXPECT_EQ(seen.infos[0].transport, tls ? "wss" : "ws");
    (*ln)->Close();
    script = dir_ + "/ws.py";
  }
}

TEST_F(StreamTest, PlainTcpAndUnixSocketsEcho) {
  // Something already exists at the socket path, so the Unix case also requires Listen to take
  // over an occupied path.
  testing::WriteFile(dir_, "mqtt.sock", "left over from an earlier run");
  for (const PlainCase& c : PlainCases(dir_ + "/mqtt.sock")) {
    SCOPED_TRACE(c.connect);
    auto ln = StreamListener::Listen(rt_, c.cfg);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    EXPECT_EQ((*ln)->Protocol(), c.connect);
    Seen seen;
    (*ln)->Start(Echo(seen));
    auto r = Sh("/usr/bin/python3 -c \"import socket; " + PythonConnect(c, **ln) +
                "; s.sendall(b'ping'); print(s.recv(100).decode())\"");
    EXPECT_NE(r.out.find("ping"), std::string::npos) << r.out;
    seen.WaitEnded(1);
    std::lock_guard<std::mutex> l(seen.mu);
    ASSERT_EQ(seen.infos.size(), 1u);
    EXPECT_EQ(seen.infos[0].transport, c.connect);
    if (c.connect == "tcp") {
      EXPECT_EQ(seen.infos[0].remote_addr.rfind("127.0.0.1:", 0), 0u);
      // The client closes its socket when it exits, and the handler's next read reports that as
      // this error.
      EXPECT_EQ(seen.errors.back(), "stream closed");
    }
    (*ln)->Close();
  }
}

// Plain sockets read and write on the spot what the socket takes at once, and wait for the rest:
// a peer that sends late is still read, and a write far larger than the socket buffers, to a peer
// that reads late, arrives whole and in order.
TEST_F(StreamTest, PlainSocketsWaitForALatePeerAndWriteMoreThanTheSocketTakes) {
  constexpr size_t kBig = 8u << 20;
  for (const PlainCase& c : PlainCases(dir_ + "/big.sock")) {
    SCOPED_TRACE(c.connect);
    auto ln = StreamListener::Listen(rt_, c.cfg);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    // The handler holds these by reference, so each round has to wait for `done` before they go
    // out of scope.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string read, error;
    // Reads one chunk (the peer sends it late), then answers with kBig bytes: i % 251.
    (*ln)->Start([&](std::shared_ptr<Stream> s) -> boost::asio::awaitable<void> {
      std::vector<uint8_t> buf(64);
      auto n = co_await s->ReadSome(buf);
      // A failed read is stored as text, so the comparison with "late" shows the reason.
      std::string got = n.ok() ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n))
                               : "error: " + n.error().message();
      std::vector<uint8_t> big(kBig);
      // 251 does not divide the usual block sizes, so a lost or repeated block shifts the pattern:
      // dropping 4096 bytes moves it by 4096 % 251 = 80. The peer builds the same pattern from
      // 33421 copies of 0 to 250, cut to 8388608 bytes.
      for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
      Status w = co_await s->Write(big);
      // Locked only after the last co_await, so the mutex is never held while the coroutine is
      // suspended.
      std::lock_guard<std::mutex> l(mu);
      read = got;
      if (!w.ok()) error = w.error().message();
      done = true;
      cv.notify_all();
    });
    // Sends late, then reads late: the server's first read and its write both find nothing
    // ready and have to wait.
    const std::string prog =
        "import socket, time\n" + PythonConnect(c, **ln) + "\nbig = " + std::to_string(kBig) + R"(
time.sleep(0.3)
s.sendall(b'late')
time.sleep(0.5)
data = b''
while len(data) < big:
    chunk = s.recv(1 << 20)
    if not chunk: break
    data += chunk
print(len(data), data == (bytes(range(251)) * (big // 251 + 1))[:big])
)";
    testing::WriteFile(dir_, "peer.py", prog);
    auto r = Sh("timeout 60 /usr/bin/python3 " + dir_ + "/peer.py");
    EXPECT_EQ(r.out, std::to_string(kBig) + " True\n") << r.out;
    std::unique_lock<std::mutex> l(mu);
    // The peer may have all its bytes and exit before the handler has stored its results.
    cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });
    EXPECT_EQ(read, "late");
    EXPECT_EQ(error, "");
    // `l` would otherwise keep `mu` locked through Close, until the end of the loop body.
    l.unlock();
    (*ln)->Close();
  }
}

TEST_F(StreamTest, ClosedListenerHandsNothingOverAndReportsItsBoundPort) {
  auto ln =
      StreamListener::Listen(rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0"});
  ASSERT_TRUE(ln.ok());
  EXPECT_NE(Port(**ln), "0");
  Seen seen;
  (*ln)->Start(Echo(seen));
  (*ln)->Close();
  (*ln)->Close();
  // Close has run twice by now, so a repeated call must do no harm, and Address must still give
  // the old port.
  auto r = Sh("/usr/bin/python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
              Port(**ln) + "), 5)\"");
  EXPECT_NE(r.code, 0);  // refused
  std::lock_guard<std::mutex> l(seen.mu);
  // The echo handler records each connection it is given, even a failed one, so an empty list
  // means it never ran.
  EXPECT_TRUE(seen.infos.empty());
  auto bad =
      StreamListener::Listen(rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "nonsense"});
  // An address that cannot be used comes back as an error result from Listen.
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace nerra::net
