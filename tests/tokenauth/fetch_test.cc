// The key set from a real HTTPS server on loopback: the project's own server with a certificate
// of a test authority that the client trusts through SSL_CERT_FILE, as an operator with a private
// authority would configure it.
#include "tokenauth/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/metrics.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "net/testutil.h"
#include "node/store_adapters.h"
#include "store/store.h"
#include "testing/files.h"
#include "testing/metric_value.h"
#include "tokenauth/testutil.h"
#include "tokenauth/tokenauth.h"

namespace nerra::tokenauth {
namespace {

using namespace testing;  // NOLINT
using net::testing::Sh;

// A certificate authority, a server certificate it issued for localhost, and a self-signed one.
struct Pki {
  std::string ca_file;
  net::CertificatePem trusted;
  net::CertificatePem untrusted;
  net::CertificatePem other_name;  // issued by the authority for another host
};

// Everything is made in `dir` with the openssl command line. The authority comes first, because
// `issue` signs with its certificate and key.
Pki MakePki(const std::string& dir) {
  // The spaces at both ends are part of the command lines this is spliced into. With -nodes the
  // keys are written without a passphrase, so they can be loaded unattended.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 ";
  auto run = [](const std::string& cmd) {
    auto r = Sh(cmd);
    if (r.code != 0) ADD_FAILURE() << cmd << ": " << r.out;
  };
  // A certificate the authority issues for `names` (subjectAltName entries).
  auto issue = [&](const std::string& name, const std::string& names) {
    const std::string base = dir + "/" + name;
    run("openssl req" + ec + "-subj /CN=" + name + " -keyout " + base + ".key -out " + base +
        ".csr");
    // The names go in at signing time through -extfile: openssl x509 -req does not by itself carry
    // extensions over from the request, so this file is what puts subjectAltName in the
    // certificate.
    net::testing::WriteFile(dir, name + ".cnf", "subjectAltName=" + names + "\n");
    run("openssl x509 -req -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
        "/ca.key -CAcreateserial -days 2 -extfile " + base + ".cnf -out " + base + ".pem");
    return *net::LoadPemFiles(base + ".pem", base + ".key");
  };
  run("openssl req -x509" + ec + "-subj /CN=test-ca -keyout " + dir + "/ca.key -out " + dir +
      "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  // Names localhost correctly, so a handshake with it can only fail for want of a known issuer.
  run("openssl req -x509" + ec +
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + dir +
      "/self.key -out " + dir + "/self.pem");
  Pki p;
  p.ca_file = dir + "/ca.pem";
  p.trusted = issue("localhost", "DNS:localhost,IP:127.0.0.1");
  // The reverse of the self-signed case: the issuer is known and the host name is wrong.
  p.other_name = issue("other.example", "DNS:other.example");
  p.untrusted = *net::LoadPemFiles(dir + "/self.pem", dir + "/self.key");
  return p;
}

const Minted& Tokens() {
  static const Minted m = Mint({
      {"r1", "RS256", "r1", "r1",
       R"({"iss":"https://idp","aud":"nerra","sub":"alice","exp":)" + std::to_string(kNow + 3600) +
           "}"},
      {"r2", "RS256", "r2", "r2",
       R"({"iss":"https://idp","aud":"nerra","sub":"bob","exp":)" + std::to_string(kNow + 3600) +
           "}"},
      {"e1", "ES256", "e1", "e1",
       R"({"iss":"https://idp","aud":"nerra","sub":"carol","exp":)" + std::to_string(kNow + 3600) +
           "}"},
  });
  return m;
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("jwks-fetch");
    pki_ = new Pki(MakePki(dir_->str()));
    // Read when the client's trust store is loaded, i.e. when a client is made.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    ASSERT_FALSE(Tokens().tokens.empty());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    SetDoc(Tokens().Document({"r1"}));
    // Handlers run on the runtime's threads while the test changes the document from its own,
    // hence the lock. Only this route counts hits; a redirect that ends here counts once.
    router_.Handle("GET /jwks", [this](net::Request&, net::Response& res) {
      MutexLock l(mu_);
      ++hits_;
      res.headers.Set("Content-Type", "application/json");
      res.body = doc_;
    });
    // Redirects; locations are read when asked for, once the servers have their ports.
    const std::vector<std::tuple<std::string, int, std::function<std::string()>>> redirects = {
        {"/moved", 302, [] { return "jwks"; }},
        {"/moved-abs", 308, [this] { return base_ + "/moved"; }},
        {"/loop", 307, [] { return "/loop"; }},
        {"/to-plain", 301, [] { return "http://idp.example/jwks"; }},
        {"/to-loopback", 302, [this] { return plain_base_ + "/jwks"; }},
    };
    for (const auto& [path, status, location] : redirects) {
      router_.Handle("GET " + path, [status, location](net::Request&, net::Response& res) {
        res.status = status;
        res.headers.Set("Location", location());
      });
    }
    router_.Handle("GET /big", [](net::Request&, net::Response& res) {
      res.body = Tokens().Document({"r1"});
      // Goes in before the last character, inside the closing brace, so the full document would
      // still be valid JSON of just over 2 MiB and only the cut can spoil it.
      res.body.insert(res.body.size() - 1, ",\"pad\":\"" + std::string(2 << 20, 'p') + "\"");
    });
    router_.Handle("GET /slow", [this](net::Request& req, net::Response& res) {
      // Holds the answer far longer than the 0.3 s limit of the time-out test. TearDown stops the
      // signal, so the handler does not sit out the 5 seconds.
      release_.WaitFor(std::chrono::seconds(5));
      res.body = Tokens().Document({"r1"});
    });
    server_ = Serve(pki_->trusted, &base_);
    port_ = base_.substr(base_.rfind(':') + 1);
    base_ = "https://localhost:" + port_;
    plain_ = std::make_unique<net::Server>(rt_, router_.AsHandler());
    auto plain_addr = plain_->Listen("127.0.0.1:0");
    ASSERT_TRUE(plain_addr.ok());
    plain_base_ = "http://" + *plain_addr;
    plain_->Start();
    // 4 MiB lies above the size of /big, so the client's own limit stays out of the way and the
    // cut at kMaxDocumentBytes is what the test sees.
    auto client = net::HttpClient::New(rt_, {.max_response_bytes = 4 << 20});
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = std::move(*client);
  }
  // The signal is stopped first to let a waiting /slow handler finish. The servers are closed here
  // and not left to their destructors, because mu_ and doc_, which the handlers use, are declared
  // after them and so are destroyed first.
  void TearDown() override {
    release_.Stop();
    client_.reset();
    for (auto* s : {&server_, &other_, &plain_}) {
      if (*s) (*s)->Close();
    }
  }

  // Port 0 lets the system pick a free port, so `base` is filled from the address Listen returns.
  // The checks are EXPECTs because ASSERT needs a function that returns void.
  std::unique_ptr<net::Server> Serve(const net::CertificatePem& cert, std::string* base) {
    auto tls = net::NewServerTls(cert, net::ClientCertMode::kNone);
    EXPECT_TRUE(tls.ok());
    auto srv =
        std::make_unique<net::Server>(rt_, router_.AsHandler(), net::ServerOptions{.tls = *tls});
    auto addr = srv->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr.ok());
    *base = "https://" + *addr;
    srv->Start();
    return srv;
  }

  // The verifier works on the fixture's store, metrics, clock and log, which the test can set up
  // and read. Tests that start with persisted keys put the document in store_ before this call.
  std::unique_ptr<Verifier> Make(const std::string& path, int64_t timeout_ns = 10 * kSec) {
    Options o;
    o.runtime = &rt_;
    o.fetch_timeout_ns = timeout_ns;
    o.logger = log::Logger(log_);
    auto v = Verifier::New({.issuer = "https://idp", .audience = "nerra", .jwks_url = base_ + path},
                           &store_, metrics_, clock_, std::move(o));
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? std::move(*v) : nullptr;
  }
  void SetDoc(std::string doc) {
    MutexLock l(mu_);
    doc_ = std::move(doc);
  }
  int hits() {
    MutexLock l(mu_);
    return hits_;
  }
  std::string Warned(std::string_view message) { return log_->Attr(message, "err"); }

  static inline test::TempDir* dir_ = nullptr;
  static inline Pki* pki_ = nullptr;

  // Declared ahead of the servers and the client that run on it, so that it is destroyed after
  // them.
  net::Runtime rt_{{.io_threads = 2, .blocking_threads = 4}};
  net::Router router_;
  std::unique_ptr<net::Server> server_, other_, plain_;
  std::unique_ptr<net::HttpClient> client_;
  std::string base_, port_, plain_base_;
  StopSignal release_;
  FakeClock clock_;
  FakeRecordStore store_;
  FakeMetrics metrics_;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  Mutex mu_;
  std::string doc_ GUARDED_BY(mu_);
  int hits_ GUARDED_BY(mu_) = 0;
};

TEST_F(FetchTest, FetchesAndFollowsRedirects) {
  const std::string want = Tokens().Document({"r1"});
  // "/moved" answers with a relative location, "/moved-abs" takes two hops (308, then 302), and
  // "/to-loopback" goes from https to http, which is accepted because the target is 127.0.0.1.
  for (const char* path : {"/jwks", "/moved", "/moved-abs", "/to-loopback"}) {
    auto got = FetchJWKS(*client_, base_ + path);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
  auto loop = FetchJWKS(*client_, base_ + "/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(),
            "jwks fetch: stopped after 10 redirects from " + base_ + "/loop");
  auto plain = FetchJWKS(*client_, base_ + "/to-plain");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "jwks fetch: redirect to \"http://idp.example/jwks\" refused — the key set is fetched "
            "over https only");
  EXPECT_FALSE(FetchJWKS(*client_, "http://idp.example/jwks").ok());
  EXPECT_FALSE(FetchJWKS(*client_, "ftp://localhost/jwks").ok());
}

TEST(AllowedKeySetURLTest, HttpsOrLoopback) {
  for (const char* ok : {"https://idp.example/jwks", "HTTPS://idp/x", "http://127.0.0.1:8080/j",
                         "http://localhost/j", "http://[::1]:9/j", "http://127.9.9.9/j"}) {
    EXPECT_TRUE(AllowedKeySetURL(ok)) << ok;
  }
  for (const char* bad : {"http://idp.example/jwks", "http://10.0.0.1/j", "file:///etc/jwks",
                          "https:///jwks", "jwks", "", "http://localhost.evil.example/j"}) {
    EXPECT_FALSE(AllowedKeySetURL(bad)) << bad;
  }
}

TEST_F(FetchTest, RefreshOverHTTPSPersistsTheDocument) {
  SetDoc(Tokens().Document({"r1", "e1"}));
  auto v = Make("/moved");
  v->Refresh();
  EXPECT_EQ(v->KeyCount(), 2u);
  // The document is stored exactly as served, not rebuilt from the parsed keys.
  EXPECT_EQ(*store_.JWKSGet().value(), Tokens().Document({"r1", "e1"}));
  EXPECT_EQ(metrics_.keys.load(), 2);
  EXPECT_TRUE(v->Verify(Tokens().tokens.at("e1")).ok());
}

TEST_F(FetchTest, NotFoundKeepsTheCachedKeys) {
  const std::string persisted = Tokens().Document({"r1"});
  store_.SetJWKS(persisted);
  auto v = Make("/missing");
  v->Refresh();
  EXPECT_EQ(metrics_.failures.load(), 1);
  EXPECT_EQ(Warned("jwks refresh failed — keeping cached keys"),
            "jwks fetch: HTTP 404 from " + base_ + "/missing");
  EXPECT_EQ(*store_.JWKSGet().value(), persisted);
  // Seeding with SetJWKS does not count as a put, so 0 means the refresh wrote nothing.
  EXPECT_EQ(store_.puts(), 0);
  EXPECT_TRUE(v->Verify(Tokens().tokens.at("r1")).ok());
}

TEST_F(FetchTest, TwoMebibyteDocumentIsCutAndRefused) {
  auto body = FetchJWKS(*client_, base_ + "/big");
  ASSERT_TRUE(body.ok()) << body.error().message();
  // Reaching the limit is no error for the fetch; the cut text fails only later, when it is parsed
  // as JSON.
  EXPECT_EQ(body->size(), kMaxDocumentBytes);

  store_.SetJWKS(Tokens().Document({"e1"}));
  auto v = Make("/big");
  v->Refresh();
  EXPECT_EQ(metrics_.failures.load(), 1);
  EXPECT_TRUE(Warned("jwks refresh returned an unusable document — keeping cached keys")
                  .starts_with("jwks: not valid JSON: "));
  EXPECT_EQ(store_.puts(), 0);
  EXPECT_TRUE(v->Verify(Tokens().tokens.at("e1")).ok());
}

TEST_F(FetchTest, SlowServerHitsTheTimeOut) {
  store_.SetJWKS(Tokens().Document({"r1"}));
  auto v = Make("/slow", 300'000'000);  // the 10-second limit, shortened for the test
  const auto start = std::chrono::steady_clock::now();
  v->Refresh();
  // 4 seconds is below the 5 the handler waits, so a refresh that merely waited for the answer
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(metrics_.failures.load(), 1);
  EXPECT_EQ(Warned("jwks refresh failed — keeping cached keys"), "http: request deadline exceeded");
  EXPECT_TRUE(v->Verify(Tokens().tokens.at("r1")).ok());
}

TEST_F(FetchTest, ServerOutsideTheTrustStoreOrOfAnotherNameIsRefused) {
  for (const net::CertificatePem* cert : {&pki_->untrusted, &pki_->other_name}) {
    std::string other_base;
    other_ = Serve(*cert, &other_base);
    // The self-signed certificate names only localhost; by address it would fail on the name and
    // not show that the issuer is checked.
    other_base = "https://localhost:" + other_base.substr(other_base.rfind(':') + 1);
    auto got = FetchJWKS(*client_, other_base + "/jwks");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("tls handshake"), std::string::npos)
        << got.error().message();
    other_->Close();
  }
  // The trusted server by the address its certificate also names.
  auto by_ip = FetchJWKS(*client_, "https://127.0.0.1:" + port_ + "/jwks");
  EXPECT_TRUE(by_ip.ok()) << by_ip.error().message();
}

// Rotation: a token naming a key id not held refreshes at once, then at most every 5 minutes;
// a key the issuer drops stops verifying after the next successful refresh.
TEST_F(FetchTest, RotationRefreshesOnDemandThrottled) {
  store_.SetJWKS(Tokens().Document({"r1"}));
  auto v = Make("/jwks");
  SetDoc(Tokens().Document({"r1", "r2"}));
  // The seeded set holds only r1, so this token triggers the first fetch. The count of 1 also
  // shows that making the verifier fetched nothing.
  EXPECT_TRUE(v->Verify(Tokens().tokens.at("r2")).ok());
  EXPECT_EQ(hits(), 1);

  SetDoc(Tokens().Document({"r2", "e1"}));
  clock_.Advance(60 * kSec);
  // One minute after that fetch, e1 is already published, but the throttle holds back a refresh
  // and the key stays unknown.
  EXPECT_EQ(ReasonCode(v->Verify(Tokens().tokens.at("e1")).error()), "bad_token");
  EXPECT_EQ(hits(), 1);
  EXPECT_TRUE(v->Verify(Tokens().tokens.at("r1")).ok());  // still held

  clock_.Advance(4 * 60 * kSec);  // 5 minutes after the first
  EXPECT_TRUE(v->Verify(Tokens().tokens.at("e1")).ok());
  EXPECT_EQ(hits(), 2);
  // The second fetch replaced the set with r2 and e1. Its throttle window has just begun, so the
  // missing r1 starts no third fetch.
  EXPECT_EQ(ReasonCode(v->Verify(Tokens().tokens.at("r1")).error()), "bad_token");
  EXPECT_EQ(hits(), 2);
  EXPECT_EQ(*store_.JWKSGet().value(), Tokens().Document({"r2", "e1"}));
}

// The node's own store behind the port: the document persisted by one verifier is adopted by the
// next, which serves tokens while the issuer cannot be reached.
TEST_F(FetchTest, PersistedInTheRecordStoreAcrossRestarts) {
  test::TempDir data("jwks-store");
  {
    auto st = store::Store::Open(data.str(), {.time = &TimeSource::Real()});
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto port = node::VerifierStoreOf(**st);
    EXPECT_FALSE(port->StandaloneGet()->has_value());
    auto v =
        Verifier::New({.issuer = "https://idp", .audience = "nerra", .jwks_url = base_ + "/jwks"},
                      port.get(), metrics_, clock_, {.runtime = &rt_});
    ASSERT_TRUE(v.ok());
    (*v)->Refresh();
    EXPECT_EQ(port->JWKSGet().value(), Tokens().Document({"r1"}));
  }
  // Nothing listens on the port from here on, so the keys of the second verifier can only come
  // from the store.
  server_->Close();
  auto st = store::Store::Open(data.str(), {.time = &TimeSource::Real()});
  ASSERT_TRUE(st.ok());
  auto port = node::VerifierStoreOf(**st);
  auto node_metrics = metrics::Metrics::New(nullptr, {}, nullptr);
  auto verifier_metrics = node::VerifierMetricsOf(*node_metrics);
  auto v =
      Verifier::New({.issuer = "https://idp", .audience = "nerra", .jwks_url = base_ + "/jwks"},
                    port.get(), *verifier_metrics, clock_, {.runtime = &rt_});
  ASSERT_TRUE(v.ok());
  (*v)->Refresh();  // connection refused: the persisted keys stay
  EXPECT_EQ((*v)->KeyCount(), 1u);
  EXPECT_EQ(test::MetricValue(*node_metrics, "nerra_jwks_refresh_failures_total"), 1);
  // This verifier fetched nothing, so the 1 shows that adopted keys are counted too.
  EXPECT_EQ(test::MetricValue(*node_metrics, "nerra_jwks_keys"), 1);
  EXPECT_TRUE((*v)->Verify(Tokens().tokens.at("r1")).ok());
}

}  // namespace
}  // namespace nerra::tokenauth
