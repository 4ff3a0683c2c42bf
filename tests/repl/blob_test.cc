// Blobs between nodes over loopback HTTPS: the door's blob routes, pull-through across levels
// within the hop budget, and the uplink's blob pass.
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "net/http_server.h"
#include "repl/harness.h"

namespace nerra::repl {
namespace {

using testing::Eventually;
using testing::Gathered;

// Reads a fetched body to its end.
std::string Drain(BlobBody& b) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = b.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A node with a door and a link to its own parent: the middle of a tree.
struct Middle {
  Middle(net::Runtime& rt, const test::TempDir& dir, std::string name, std::string ulid,
         const std::string& up_url, const std::string& up_pub)
      : node(rt, dir, name, ulid) {
    node.Start();
    auto c = Client::New(rt, up_url, up_pub, node.id, 0, log::Logger(log::NewDiscardHandler()),
                         TimeSource::Real());
    client = std::move(*c);
    node.door->SetUpstream(client.get());
  }
  ~Middle() { node.door->Stop(); }
  testing::Parent node;
  std::unique_ptr<Client> client;
};

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<testing::Parent>(rt_, dir_, "root", "01ROOT0000000000000000000R",
                                              testing::FastTimings(), 1000);
    root_->Start();
    child_ = std::make_unique<testing::Child>(rt_, dir_, "child", "01CHILD0000000000000000000",
                                              root_->url(), root_->pub());
    root_->Enroll(child_->id, child_->ulid, "e-cell", "cell");
  }
  void TearDown() override {
    child_.reset();
    root_.reset();
  }
  int Transfers(testing::Parent& p) {
    int n = 0;
    for (const std::string& c : p.limiter->Calls()) n += c.starts_with("transfer ");
    return n;
  }

  test::TempDir dir_{"nerra-repl-blob"};
  net::Runtime rt_{{.io_threads = 2, .blocking_threads = 24}};
  std::unique_ptr<testing::Parent> root_;
  std::unique_ptr<testing::Child> child_;
};

TEST_F(BlobTest, PushesAreStoredOnlyWhenTheyFitAndMatchTheirDigest) {
  Client& c = *child_->client;
  auto put = [&](const std::string& digest, const std::string& bytes) {
    size_t off = 0;
    return c.BlobPut(
        digest,
        [&](char* buf, size_t n) -> Result<size_t> {
          size_t k = std::min(n, bytes.size() - off);
          std::memcpy(buf, bytes.data() + off, k);
          off += k;
          return k;
        },
        static_cast<int64_t>(bytes.size()));
  };
  const std::string exact(1000, 'e');
  ASSERT_TRUE(put(Sha256Hex(exact), exact).ok());
  EXPECT_TRUE(root_->blobs.Has(Sha256Hex(exact)).has_value());

  const std::string over(1001, 'o');
  Status big = put(Sha256Hex(over), over);
  ASSERT_FALSE(big.ok());
  const BlobPutError* pe = As<BlobPutError>(big.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->status, 413);
  EXPECT_EQ(pe->body, "blob exceeds 1000 bytes\n");
  EXPECT_EQ(big.error().message(),
            "blob put " + Sha256Hex(over).substr(0, 12) + ": 413: blob exceeds 1000 bytes\n");

  Status wrong = put(Sha256Hex("other bytes"), "these bytes");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(As<BlobPutError>(wrong.error())->status, 400);
  EXPECT_NE(As<BlobPutError>(wrong.error())->body.find("blob content does not match its digest"),
            std::string::npos);

  // An upper-case digest reaches the door only from a client that does not check it.
  auto raw = testing::RawClient(rt_, child_->id, root_->pub());
  std::string upper = Sha256Hex(exact);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto r = raw->Do({.method = "PUT", .url = root_->url() + "/blobs/" + upper, .body = exact});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "not a sha-256 hex digest\n");
  EXPECT_EQ(c.BlobPut(upper, nullptr, 0).error().message(), "not a sha-256 hex digest");

  auto m = Gathered(*root_->metrics);
  EXPECT_EQ(m["nerra_blob_rejects_total{too_large}"], 1);
  EXPECT_EQ(m["nerra_blob_rejects_total{digest_mismatch}"], 1);
  EXPECT_EQ(m["nerra_blob_rejects_total{bad_digest}"], 1);
  EXPECT_EQ(m["nerra_blob_transfers_total{receive,ok}"], 1);
  EXPECT_EQ(m["nerra_blob_transfers_total{receive,error}"], 3);

  // HEAD: present with its size, absent, malformed.
  EXPECT_TRUE(*c.BlobHas(Sha256Hex(exact)));
  EXPECT_FALSE(*c.BlobHas(Sha256Hex("nothing")));
  auto head = raw->Do({.method = "HEAD", .url = root_->url() + "/blobs/" + Sha256Hex(exact)});
  EXPECT_EQ(head->headers.Get("Content-Length"), "1000");
  auto bad = raw->Do({.method = "HEAD", .url = root_->url() + "/blobs/xyz"});
  EXPECT_EQ(bad->status, 404);
  auto get = raw->Do({.url = root_->url() + "/blobs/xyz"});
  EXPECT_EQ(get->status, 400);
  EXPECT_EQ(get->body, "not a sha-256 hex digest\n");
}

TEST_F(BlobTest, ABlobHeldThreeLevelsUpIsPulledThroughAndStoredAtEveryLevel) {
  // root <- mid1 <- mid2 <- leaf (the child, re-pointed at mid2).
  Middle mid1(rt_, dir_, "mid1", "01MID1000000000000000000000", root_->url(), root_->pub());
  root_->Enroll(mid1.node.id, "01MID1000000000000000000000", "e-mid1", "area");
  Middle mid2(rt_, dir_, "mid2", "01MID2000000000000000000000", mid1.node.url(), mid1.node.pub());
  mid1.node.Enroll(mid2.node.id, "01MID2000000000000000000000", "e-mid2", "line");
  testing::Child leaf(rt_, dir_, "leaf", "01LEAF000000000000000000000", mid2.node.url(),
                      mid2.node.pub());
  mid2.node.Enroll(leaf.id, "01LEAF000000000000000000000", "e-leaf", "cell");

  const std::string bytes(300000, 'b');
  const std::string d = root_->blobs.Add(bytes);
  auto got = leaf.client->BlobGet(d, 8);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->size(), 300000);
  EXPECT_EQ(Drain(**got), bytes);
  EXPECT_TRUE(mid2.node.blobs.Has(d).has_value());
  EXPECT_TRUE(mid1.node.blobs.Has(d).has_value());
  EXPECT_EQ(Gathered(*mid2.node.metrics)["nerra_blob_transfers_total{pull,ok}"], 1);

  // A budget of 2 at mid2 reaches mid1 with 1, which does not ask further: a blob only at the
  // root stays out of reach. A budget of 1 at mid2 asks nobody.
  const std::string d2 = root_->blobs.Add("only at the root");
  const int root_before = Transfers(*root_);
  const int mid1_before = Transfers(mid1.node);
  auto two = leaf.client->BlobGet(d2, 2);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "blob get " + d2.substr(0, 12) + ": 404 Not Found");
  EXPECT_EQ(Transfers(*root_), root_before);
  EXPECT_EQ(Transfers(mid1.node), mid1_before + 1);
  auto one = leaf.client->BlobGet(d2, 1);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(Transfers(mid1.node), mid1_before + 1);
  EXPECT_EQ(Gathered(*mid2.node.metrics)["nerra_blob_transfers_total{pull,error}"], 1);
}

// A parent of our own making: it answers blob fetches with whatever the test wants and records
// the hop budget it was sent.
class FakeUpstream {
 public:
  FakeUpstream(net::Runtime& rt, const test::TempDir& dir)
      : id_(testing::NewIdentity(dir, "fake-upstream")) {
    router_.Handle("GET /blobs/{sha}", [this](net::Request& req, net::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      hops_.emplace_back(req.headers.Get("X-Nerra-Blob-Hops"));
      if (serve_.empty()) {
        res.Text(404, "no such blob");
        return;
      }
      res.headers.Set("Content-Type", "application/octet-stream");
      res.body = serve_;
    });
    auto pair = id_.SelfSignedCert("up");
    auto tls = net::NewServerTls(net::CertificatePem{pair->cert_pem, pair->key_pem},
                                 net::ClientCertMode::kRequire);
    srv_ = std::make_unique<net::Server>(rt, router_.AsHandler(), net::ServerOptions{.tls = *tls});
    addr_ = *srv_->Listen("127.0.0.1:0");
    srv_->Start();
  }
  ~FakeUpstream() { srv_->Close(); }
  std::string url() const { return "https://" + addr_; }
  std::string pub() const { return id_.PublicHex(); }
  void Serve(std::string bytes) {
    std::lock_guard<std::mutex> l(mu_);
    serve_ = std::move(bytes);
  }
  std::vector<std::string> Hops() {
    std::lock_guard<std::mutex> l(mu_);
    return hops_;
  }

 private:
  identity::Identity id_;
  net::Router router_;
  std::unique_ptr<net::Server> srv_;
  std::string addr_;
  std::mutex mu_;
  std::string serve_;
  std::vector<std::string> hops_;
};

TEST_F(BlobTest, PullThroughSpendsOneHopAndVerifiesWhatItRelays) {
  FakeUpstream up(rt_, dir_);
  auto uc = Client::New(rt_, up.url(), up.pub(), root_->id, 0,
                        log::Logger(log::NewDiscardHandler()), TimeSource::Real());
  root_->door->SetUpstream(uc->get());
  auto raw = testing::RawClient(rt_, child_->id, root_->pub());
  const std::string d = Sha256Hex("the real bytes");
  auto r = raw->Do({.url = root_->url() + "/blobs/" + d});  // no header: budget 8, asks with 7
  EXPECT_EQ(r->status, 404);
  net::ClientRequest one{.url = root_->url() + "/blobs/" + d};
  one.headers.Set("X-Nerra-Blob-Hops", "1");
  EXPECT_EQ(raw->Do(one)->status, 404);  // 1 - 1 is below 1: nobody is asked
  EXPECT_EQ(up.Hops(), std::vector<std::string>{"7"});

  // Bytes that do not match the digest are neither stored nor served.
  up.Serve("forged bytes");
  EXPECT_EQ(raw->Do({.url = root_->url() + "/blobs/" + d})->status, 404);
  EXPECT_FALSE(root_->blobs.Has(d).has_value());
  up.Serve("the real bytes");
  auto ok = raw->Do({.url = root_->url() + "/blobs/" + d});
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "the real bytes");
  EXPECT_EQ(ok->headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(root_->blobs.Has(d).has_value());
  auto m = Gathered(*root_->metrics);
  EXPECT_EQ(m["nerra_blob_transfers_total{pull,error}"], 2);
  EXPECT_EQ(m["nerra_blob_transfers_total{pull,ok}"], 1);
  root_->door->SetUpstream(nullptr);
}

TEST_F(BlobTest, TheBlobPassPushesEachBlobOnceAndRemembersRefusals) {
  const std::string small = child_->blobs.Add("small blob");
  const std::string big = child_->blobs.Add(std::string(5000, 'x'));  // over the root's limit
  const std::string later = child_->blobs.Add("pushed after a failure");
  root_->blobs.FailPuts(1);  // the first push that reaches the store fails with 500
  BlobPass pass;
  Client& c = *child_->client;
  // Pass 1 (list order is by digest): one of the pushes fails with 500 and ends the pass.
  SyncBlobs(c, &child_->blobs, *child_->metrics, pass, child_->stop);
  SyncBlobs(c, &child_->blobs, *child_->metrics, pass, child_->stop);
  SyncBlobs(c, &child_->blobs, *child_->metrics, pass, child_->stop);
  EXPECT_TRUE(root_->blobs.Has(small).has_value());
  EXPECT_TRUE(root_->blobs.Has(later).has_value());
  EXPECT_FALSE(root_->blobs.Has(big).has_value());
  EXPECT_TRUE(pass.rejected.contains(big));  // 413: not offered again until a restart
  EXPECT_EQ(pass.synced.size(), 2u);
  const int transfers = Transfers(*root_);
  EXPECT_EQ(SyncBlobs(c, &child_->blobs, *child_->metrics, pass, child_->stop), 0);
  EXPECT_EQ(Transfers(*root_), transfers);  // nothing asked: the pass remembers
  // A renewed blob is asked about again.
  child_->blobs.Touch(small);
  SyncBlobs(c, &child_->blobs, *child_->metrics, pass, child_->stop);
  EXPECT_EQ(Transfers(*root_), transfers + 1);
  auto m = Gathered(*child_->metrics);
  EXPECT_EQ(m["nerra_blob_transfers_total{push,ok}"], 2);
  EXPECT_EQ(m["nerra_blob_transfers_total{push,error}"], 2);
}

TEST_F(BlobTest, AnIdleUplinkDoesNotListTheBlobDirectoryEveryCycle) {
  child_->blobs.Add("one");
  child_->StartUplink();  // rests 10 ms per idle cycle, lists blobs at most every 200 ms
  ASSERT_TRUE(Eventually([&] { return root_->blobs.Count() == 1; }));
  const int lists = child_->blobs.Lists();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(child_->blobs.Lists() - lists, 7);  // about 100 idle cycles in that second
  // A cycle that moves records lists at once, so a blob that comes with its record goes up soon.
  const std::string d = child_->blobs.Add("two");
  child_->Append("entities", "nerra/v1/_Resource/01CHILD0000000000000000000/r", "{}");
  ASSERT_TRUE(Eventually([&] { return root_->blobs.Has(d).has_value(); }));
}

}  // namespace
}  // namespace nerra::repl
