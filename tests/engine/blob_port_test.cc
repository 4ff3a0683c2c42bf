// The blob port: presence with touch-on-claim, and pulls from the parent that keep nothing they
// cannot verify, checked against fakes of the blob store and the replication client's fetch.
#include "engine/blob_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/thread_annotations.h"
#include "testing/log_capture.h"

namespace nerra::engine {
namespace {

class StringBody final : public BlobBody {
 public:
  StringBody(std::string content, std::shared_ptr<int> closed)
      : content_(std::move(content)), closed_(std::move(closed)) {}
  ~StringBody() override { ++*closed_; }
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, content_.size() - at_);
    content_.copy(buf, k, at_);
    at_ += k;
    return k;
  }

 private:
  std::string content_;
  size_t at_ = 0;
  std::shared_ptr<int> closed_;
};

class FakeBlobStore final : public BlobStore {
 public:
  bool Has(std::string_view digest) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    return blobs_.count(std::string(digest)) > 0;
  }
  Status Touch(std::string_view digest) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    touched_.insert(std::string(digest));
    if (fail_touch_) return Error::New("utimes: read-only file system");
    return OkStatus();
  }
  // Reads the body in small pieces, as a store hashing a stream does.
  Status Put(BlobBody& body, std::string_view digest) override EXCLUDES(mu_) {
    std::string content;
    char buf[7];
    while (true) {
      NERRA_ASSIGN_OR_RETURN(size_t n, body.Read(buf, sizeof buf));
      if (n == 0) break;
      content.append(buf, n);
    }
    const std::string got = Sha256Hex(content);
    if (got != digest) {
      return Errorf("blobstore: computed {}, expected {}: blob content does not match its digest",
                    got, digest);
    }
    MutexLock l(mu_);
    blobs_[got] = content;
    return OkStatus();
  }

  void Add(const std::string& content) EXCLUDES(mu_) {
    MutexLock l(mu_);
    blobs_[Sha256Hex(content)] = content;
  }
  void FailTouch(bool fail) EXCLUDES(mu_) {
    MutexLock l(mu_);
    fail_touch_ = fail;
  }
  std::set<std::string> touched() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return touched_;
  }
  size_t size() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return blobs_.size();
  }

 private:
  Mutex mu_;
  std::map<std::string, std::string> blobs_ GUARDED_BY(mu_);
  std::set<std::string> touched_ GUARDED_BY(mu_);
  bool fail_touch_ GUARDED_BY(mu_) = false;
};

// Serves `served` under each digest; anything else fails.
class FakeFetcher final : public BlobFetcher {
 public:
  std::map<std::string, std::string> served;
  std::shared_ptr<int> closed = std::make_shared<int>(0);
  std::vector<std::pair<std::string, int>> calls;
  std::function<void()> during;  // runs inside BlobGet

  Result<FetchedBlob> BlobGet(std::string_view sha, int hops) override {
    calls.emplace_back(std::string(sha), hops);
    if (during) during();
    auto it = served.find(std::string(sha));
    if (it == served.end()) return Errorf("blob get {}: 404 Not Found", sha.substr(0, 12));
    return FetchedBlob{std::make_unique<StringBody>(it->second, closed),
                       static_cast<int64_t>(it->second.size())};
  }
};

class BlobPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::Default();
    log::SetDefault(log::Logger(logs_->handler()));
  }
  void TearDown() override { log::SetDefault(saved_); }

  std::shared_ptr<test::LogCapture> logs_ = std::make_shared<test::LogCapture>();
  log::Logger saved_ = log::Default();
  FakeBlobStore store_;
  FakeFetcher fetcher_;
  BlobPort port_{&store_};
};

TEST_F(BlobPortTest, HasTouchesWhatItClaims) {
  const std::string content = "a resource file";
  const std::string sha = Sha256Hex(content);
  store_.Add(content);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, sha.substr(1), sha + "0", std::string()}) {
    EXPECT_FALSE(port_.Has(bad)) << bad;
  }
  EXPECT_TRUE(store_.touched().empty());
  EXPECT_FALSE(port_.Has(Sha256Hex("absent")));
  EXPECT_TRUE(store_.touched().empty());
  EXPECT_TRUE(port_.Has(sha));
  EXPECT_EQ(store_.touched(), std::set<std::string>{sha});
  // A failed touch is logged; the blob is still there.
  store_.FailTouch(true);
  EXPECT_TRUE(port_.Has(sha));
  auto warn = logs_->With(log::Level::kWarn, "blob touch-on-claim failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(warn[0], "sha"), sha);
  // Without a store nothing is held.
  BlobPort none(nullptr);
  EXPECT_FALSE(none.Has(sha));
}

TEST_F(BlobPortTest, PullFailures) {
  const std::string content = "served by the parent";
  const std::string sha = Sha256Hex(content);
  BlobPort none(nullptr);
  EXPECT_EQ(none.Pull(sha).error().message(), "this node has no blob store");
  // A root: no parent to ask, and nothing asked.
  EXPECT_EQ(port_.Pull(sha).error().message(), "this node has no parent to fetch from");
  port_.SetFetcher(&fetcher_);
  // A digest that is not one never leaves the node.
  for (const std::string& bad :
       {std::string("../../etc/passwd"), std::string("ABC"), std::string(64, 'A')}) {
    Status st = port_.Pull(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(Is(st.error(), ErrNotBlobDigest)) << bad;
  }
  EXPECT_TRUE(fetcher_.calls.empty());
  // The parent does not hold it.
  Status missing = port_.Pull(sha);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "fetch from parent: blob get " + sha.substr(0, 12) + ": 404 Not Found");
  // The parent serves other content under the digest: nothing is kept, the body is closed.
  fetcher_.served[sha] = "tampered";
  Status mismatch = port_.Pull(sha);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message().rfind("store the fetched blob: blobstore: computed ", 0), 0u)
      << mismatch.error().message();
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_EQ(*fetcher_.closed, 1);
}

TEST_F(BlobPortTest, PullStoresWhatItFetchedWithTheHopBudget) {
  const std::string content(100000, 'x');
  const std::string sha = Sha256Hex(content);
  fetcher_.served[sha] = content;
  port_.SetFetcher(&fetcher_);
  ASSERT_TRUE(port_.Pull(sha).ok());
  EXPECT_TRUE(port_.Has(sha));
  ASSERT_EQ(fetcher_.calls.size(), 1u);
  EXPECT_EQ(fetcher_.calls[0], std::make_pair(sha, 8));
  EXPECT_EQ(*fetcher_.closed, 1);
  // Pull does not ask first: a second pull fetches again.
  ASSERT_TRUE(port_.Pull(sha).ok());
  EXPECT_EQ(fetcher_.calls.size(), 2u);
}

TEST_F(BlobPortTest, NoLockIsHeldAcrossTheFetch) {
  const std::string content = "slow parent";
  const std::string sha = Sha256Hex(content);
  fetcher_.served[sha] = content;
  port_.SetFetcher(&fetcher_);
  // While the fetch runs, another thread replaces the fetcher and another pull starts: both
  // finish before the fetch returns.
  FakeFetcher other;
  other.served[sha] = content;
  bool concurrent = false;
  std::future<Status> side;  // outlives the fetch, so a held lock could not wedge the test
  fetcher_.during = [&] {
    side = std::async(std::launch::async, [&] {
      port_.SetFetcher(&other);
      return port_.Pull(sha);
    });
    concurrent = side.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  ASSERT_TRUE(port_.Pull(sha).ok());
  EXPECT_TRUE(concurrent);
  EXPECT_TRUE(side.get().ok());
  EXPECT_EQ(other.calls.size(), 1u);
}

}  // namespace
}  // namespace nerra::engine
