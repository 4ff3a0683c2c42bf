// The node's TLS policy, door by door: what a handshake gets with no client certificate, an
// Ed25519 one, one issued by an unknown authority, one with another key type, and with TLS 1.2;
// and what the node's client context gets from servers of each kind. Real peers: openssl
// s_client and /usr/bin/python3's ssl module.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/runtime.h"
#include "net/stream.h"
#include "net/testutil.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::net {
namespace {

using testing::Sh;

// The 64 hex digits of the public key in a PEM key file.
std::string PubHexOf(const std::string& key_file) {
  auto k = Sh("openssl pkey -in " + key_file +
              " -pubout -outform DER | od -An -v -tx1 | tr -d ' \\n' | tail -c 64");
  EXPECT_EQ(k.code, 0) << k.out;
  return k.out;
}

// What a server's handler saw of each connection, one line each: "refused" when the handshake
// failed, else "key <hex>", "no certificate" or "error <PeerPubHex's error>".
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  std::string WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return lines.size() >= n; })) {
      return "(no connection seen)";
    }
    return lines[n - 1];
  }
};

StreamHandler Record(Outcomes& out) {
  return [&out](std::shared_ptr<Stream> s) -> boost::asio::awaitable<void> {
    Status hs = co_await s->Handshake();
    std::string line;
    if (!hs.ok()) {
      line = "refused";
    } else if (!s->info().peer_key_hex.empty()) {
      line = "key " + s->info().peer_key_hex;
    } else if (!s->info().peer_key_error.empty()) {
      line = "error " + s->info().peer_key_error;
    } else {
      line = s->info().has_peer_cert ? "certificate without key" : "no certificate";
    }
    if (hs.ok()) {
      static const uint8_t kBye[] = {'o', 'k', '\n'};
      (void)co_await s->Write(kBye);
    }
    std::lock_guard<std::mutex> l(out.mu);
    out.lines.push_back(line);
    out.cv.notify_all();
  };
}

class TlsPolicyTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"nerra-net-tls"};
  void SetUp() override {
    dir_ = tmp_.str();
    server_ = testing::MakeCert(dir_, "server");
    client_ = testing::MakeCert(dir_, "client");
    // An Ed25519 certificate issued by an authority nobody here knows (and not sent along).
    const std::string ca = dir_ + "/ca", leaf = dir_ + "/untrusted";
    auto r = Sh("(openssl req -x509 -newkey ed25519 -nodes -days 2 -subj /CN=unknown-ca -keyout " +
                ca + ".key -out " + ca + ".crt && openssl req -new -newkey ed25519 -nodes " +
                "-subj /CN=untrusted -keyout " + leaf + ".key -out " + leaf +
                ".csr && openssl x509 -req -in " + leaf + ".csr -CA " + ca + ".crt -CAkey " + ca +
                ".key -CAcreateserial -days 1 -out " + leaf + ".crt)");
    ASSERT_EQ(r.code, 0) << r.out;
    untrusted_.cert_file = leaf + ".crt";
    untrusted_.key_file = leaf + ".key";
    untrusted_.pem = {test::ReadFileText(untrusted_.cert_file),
                      test::ReadFileText(untrusted_.key_file)};
    untrusted_.pub_hex = PubHexOf(untrusted_.key_file);
    // A self-signed P-256 certificate: a key the node does not name peers by.
    const std::string ec = dir_ + "/p256";
    r =
        Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
           "-subj /CN=p256 -keyout " +
           ec + ".key -out " + ec + ".crt");
    ASSERT_EQ(r.code, 0) << r.out;
    p256_.cert_file = ec + ".crt";
    p256_.key_file = ec + ".key";
  }

  Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
  std::string dir_;
  testing::TestCert server_, client_, untrusted_, p256_;
};

TEST_F(TlsPolicyTest, EachServerDoorAsksForWhatItNeedsAndSpeaksOnlyTls13) {
  const std::string k = "key " + client_.pub_hex;
  const std::string ku = "key " + untrusted_.pub_hex;
  const std::string ep = "error peer key is not ed25519";
  struct Offer {
    std::string name;
    std::string args;  // openssl s_client's
  };
  const std::vector<Offer> offers = {
      {"no certificate", "-tls1_3"},
      {"ed25519 certificate", "-tls1_3 -cert " + client_.cert_file + " -key " + client_.key_file},
      {"untrusted certificate",
       "-tls1_3 -cert " + untrusted_.cert_file + " -key " + untrusted_.key_file},
      {"p-256 certificate", "-tls1_3 -cert " + p256_.cert_file + " -key " + p256_.key_file},
      {"tls 1.2", "-tls1_2 -cert " + client_.cert_file + " -key " + client_.key_file},
      // The session of the Ed25519 offer, resumed: a server that asks for a certificate needs
      // its session id context for that.
      {"resumed session", "-tls1_3 -sess_in " + dir_ + "/session -cert " + client_.cert_file +
                              " -key " + client_.key_file},
  };
  struct Door {
    std::string name;
    ClientCertMode mode;
    std::vector<std::string> want;  // one per offer, in order
  };
  const std::vector<Door> doors = {
      // Not asked for: a client never sends one.
      {"people's MQTT listeners",
       ClientCertMode::kNone,
       {"no certificate", "no certificate", "no certificate", "no certificate", "refused",
        "no certificate"}},
      // Asked for, optional, any chain: the authenticator judges the key.
      {"HTTPS API", ClientCertMode::kRequest, {"no certificate", k, ku, ep, "refused", k}},
      // Required, any chain: the hook or the replication server judges the key.
      {"machines' MQTT listener and replication server",
       ClientCertMode::kRequire,
       {"refused", k, ku, ep, "refused", k}},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.name);
    auto tls = NewServerTls(server_.pem, door.mode);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    auto ln = StreamListener::Listen(
        rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0", .tls = *tls});
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    Outcomes seen;
    (*ln)->Start(Record(seen));
    const std::string addr = (*ln)->Address();
    for (size_t i = 0; i < offers.size(); ++i) {
      SCOPED_TRACE(offers[i].name);
      const bool first = i == 1, resumed = i + 1 == offers.size();
      auto r = Sh("printf 'hello\\n' | timeout 30 openssl s_client -ign_eof -connect " + addr +
                  " " + (first ? "-sess_out " + dir_ + "/session " : "") + offers[i].args);
      EXPECT_EQ(seen.WaitFor(i + 1), door.want[i]) << r.out;
      if (resumed) EXPECT_NE(r.out.find("Reused, TLSv1.3"), std::string::npos) << r.out;
      // The client hears the server's answer only where the server took the handshake.
      EXPECT_EQ(r.out.find("ok\n") != std::string::npos, door.want[i] != "refused") << r.out;
    }
    (*ln)->Close();
  }
}

// A TLS server restricted to one version, run by /usr/bin/python3 for one connection; its first
// output line is its port.
class PythonServer {
 public:
  PythonServer(const testing::TestCert& cert, const std::string& version) {
    const std::string cmd =
        "timeout 60 /usr/bin/python3 -c '\n"
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion." +
        version +
        "\n"
        "ctx.load_cert_chain(\"" +
        cert.cert_file + "\", \"" + cert.key_file +
        "\")\n"
        "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen(1)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "s.settimeout(50)\n"
        "c, _ = s.accept()\n"
        "try:\n"
        "    t = ctx.wrap_socket(c, server_side=True); t.recv(1)\n"
        "except Exception as e:\n"
        "    print(\"server:\", e, flush=True)\n"
        "' 2>&1";
    pipe_ = popen(cmd.c_str(), "r");
    char line[64] = {};
    if (pipe_ != nullptr && fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
  }
  ~PythonServer() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  int port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

TEST_F(TlsPolicyTest, TheNodesClientSpeaksOnlyTls13AndLeavesTheServerToItsPeerCheck) {
  auto tls = NewClientTls(client_.pem);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  std::mutex mu;
  std::vector<std::string> checked;  // what the peer check was given
  auto client = HttpClient::New(rt_, {.timeout_ns = 30'000'000'000,
                                      .tls = *tls,
                                      .peer_check = [&](const Result<std::string>& key) -> Status {
                                        std::lock_guard<std::mutex> l(mu);
                                        checked.push_back(key.ok() ? *key : key.error().message());
                                        return Error::New("refused by the check");
                                      }});
  ASSERT_TRUE(client.ok()) << client.error().message();

  // A TLS 1.3 server whose certificate no authority vouches for: the handshake is taken, the
  // client presents its certificate, and the check alone refuses.
  auto server_tls = NewServerTls(untrusted_.pem, ClientCertMode::kRequire);
  ASSERT_TRUE(server_tls.ok()) << server_tls.error().message();
  auto ln = StreamListener::Listen(
      rt_, {.kind = ListenerConfig::Kind::kTcp, .address = "127.0.0.1:0", .tls = *server_tls});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  Outcomes seen;
  (*ln)->Start(Record(seen));
  auto r = (*client)->Do({.url = "https://" + (*ln)->Address() + "/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refused by the check");
  EXPECT_EQ(seen.WaitFor(1), "key " + client_.pub_hex);
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0], untrusted_.pub_hex);
  }
  (*ln)->Close();

  // A server that speaks TLS 1.2 at most: no handshake, and the check is never asked.
  PythonServer old(server_, "TLSv1_2");
  ASSERT_NE(old.port(), 0);
  r = (*client)->Do({.url = "https://127.0.0.1:" + std::to_string(old.port()) + "/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("tls handshake"), std::string::npos) << r.error().message();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(checked.size(), 1u);
}

}  // namespace
}  // namespace nerra::net
