// The real nerrad under HTTP publish load from several local services, stopped by SIGTERM or
// killed by SIGKILL: every record answered 200 is stored at the offset it was given, the stream's
// offsets stay consecutive, none is used twice, a stopping node answers only 200 or 503
// "node is stopping", and a stopped node answered every record it stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "json/json.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "store/store.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUlid = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
constexpr int kPublishers = 4;
constexpr int kMaxEach = 3000;  // bounds the load when the node never goes away

struct Acked {
  std::string topic;
  std::string payload;
};

class HttpLoadTest : public ::testing::Test {
 protected:
  HttpLoadTest() {
    std::ofstream(config_) << "ulid: " << kUlid << "\n"
                           << "data_dir: " << data_.string() << "\n"
                           << "key_file: " << (dir_ / "node.key").string() << "\n"
                           << "addr_file: " << addr_file_.string() << "\n"
                           << "api: {local_addr: 127.0.0.1:0}\n"
                           << "contracts: {bundle: " << getenv("NERRA_SOURCE_DIR")
                           << "/examples/contracts-bundle.json}\n";
    client_ = std::move(net::HttpClient::New(rt_, {.timeout_ns = 30'000'000'000}).value());
  }

  // Starts nerrad and answers the local API's base URL once the address file names it.
  std::string StartNode(std::unique_ptr<Process>& p) {
    fs::remove(addr_file_);
    p = std::make_unique<Process>(NerradPath(), std::vector<std::string>{config_.string()},
                                  dir_.string());
    EXPECT_TRUE(p->WaitForStderr("nerra node started", seconds(60))) << p->err();
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         !fs::exists(addr_file_) && std::chrono::steady_clock::now() < end;) {
      p->WaitForStderr("\x01", milliseconds(10));
    }
    auto addrs = json::Parse(test::ReadFileText(addr_file_.string()));
    if (!addrs.ok()) {
      ADD_FAILURE() << "address file: " << addrs.error().message();
      return "";
    }
    return "http://" + std::string(addrs->as_object().at("api_local").as_string());
  }

  Result<net::ClientResponse> Publish(const std::string& base, const std::string& service,
                                      const std::string& topic, const std::string& payload) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + "/publish";
    req.headers.Set("X-Nerra-Service", service);
    req.body = R"({"topic":")" + topic + R"(","payload":)" + payload + "}";
    return client_->Do(std::move(req));
  }

  // Sleeps for the Retry-After of a 429; false (a failure) when the answer names no sane wait.
  static bool AwaitRetryAfter(const net::ClientResponse& res) {
    const std::string value(res.headers.Get("Retry-After"));
    int secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (ec != std::errc() || end != value.data() + value.size() || secs < 1 || secs > 60) {
      ADD_FAILURE() << "429 with Retry-After \"" << value << "\": " << res.body;
      return false;
    }
    std::this_thread::sleep_for(seconds(secs));
    return true;
  }

  // Publishers, each a local service with its own topic, posting until the node goes away (a
  // request that gets no answer) or `kMaxEach` records. Every 200 is recorded under its offset; a
  // 429 is asked again after its Retry-After; any other answer than 200 or 503 "node is
  // stopping" is a failure.
  void RunLoad(const std::string& base, int publishers = kPublishers) {
    for (int t = 0; t < publishers; ++t) {
      publishers_.emplace_back([this, base, t] {
        const std::string service = "load-" + std::to_string(t);
        const std::string topic = "nerra/v1/_Metric/" + kUlid + "/load/p" + std::to_string(t);
        for (int i = 0; i < kMaxEach; ++i) {
          const std::string payload = R"({"v":)" + std::to_string(i) + "}";
          auto res = Publish(base, service, topic, payload);
          // Over the listener's request rate nothing was stored: wait as told and ask again.
          while (res.ok() && res->status == 429) {
            retried_++;
            if (!AwaitRetryAfter(*res)) return;
            res = Publish(base, service, topic, payload);
          }
          if (!res.ok()) return;  // the node went away
          if (res->status == 503) {
            EXPECT_EQ(res->body, "node is stopping\n");
            refused_++;
            continue;
          }
          if (res->status != 200) {
            ADD_FAILURE() << res->status << " " << res->body;
            return;
          }
          auto stored = json::Parse(res->body);
          if (!stored.ok()) {
            ADD_FAILURE() << res->body;
            return;
          }
          const uint64_t offset = stored->as_object().at("offset").to_number<uint64_t>();
          std::lock_guard<std::mutex> l(mu_);
          EXPECT_TRUE(acked_.emplace(offset, Acked{topic, payload}).second)
              << "offset " << offset << " given twice";
        }
      });
    }
  }

  // Reads output (so that the node never blocks on a full pipe) until `count` records were
  // acknowledged; false when that did not happen within the deadline.
  bool AwaitAcks(Process& p, size_t count) {
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (acked_.size() >= count) return true;
      }
      p.WaitForStderr("\x01", milliseconds(10));
    }
    return false;
  }

  void JoinLoad() {
    for (std::thread& t : publishers_) t.join();
    publishers_.clear();
  }

  // Every acknowledged record is stored at its offset, and the stream's offsets run from 1
  // without a hole. Answers the stream's next offset.
  uint64_t CheckStored() {
    auto st = store::Store::Open(data_.string(), {.time = &TimeSource::Real()});
    if (!st.ok()) {
      ADD_FAILURE() << st.error().message();
      return 0;
    }
    const uint64_t next = (*st)->NextOffset("metrics");
    store::ReadResult all = (*st)->ReadRecords("metrics", 1, 1 << 20, {});
    EXPECT_TRUE(all.status.ok());
    EXPECT_EQ(all.records.size(), next - 1);
    for (size_t i = 0; i < all.records.size(); ++i) {
      EXPECT_EQ(all.records[i].offset, i + 1) << "offsets are consecutive";
    }
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [offset, want] : acked_) {
      if (offset == 0 || offset >= next) {
        ADD_FAILURE() << "acknowledged offset " << offset << " is not stored (next " << next << ")";
        continue;
      }
      EXPECT_EQ(all.records[offset - 1].topic, want.topic) << offset;
      EXPECT_EQ(all.records[offset - 1].payload, want.payload) << offset;
    }
    return next;
  }

  test::TempDir tmp_{"nerra-e2e-http-load"};
  const fs::path dir_ = tmp_.path();
  const fs::path config_ = dir_ / "node.yaml";
  const fs::path data_ = dir_ / "data";
  const fs::path addr_file_ = dir_ / "addr.json";
  net::Runtime rt_;
  std::unique_ptr<net::HttpClient> client_;
  std::vector<std::thread> publishers_;
  std::mutex mu_;
  std::map<uint64_t, Acked> acked_;
  std::atomic<int> refused_{0};
  std::atomic<int> retried_{0};  // 429s asked again
};

TEST_F(HttpLoadTest, SigtermUnderLoadLosesNothingAcknowledged) {
  std::unique_ptr<Process> p;
  const std::string base = StartNode(p);
  ASSERT_FALSE(base.empty());
  RunLoad(base);
  ASSERT_TRUE(AwaitAcks(*p, 200));
  p->Signal(SIGTERM);
  Exit e = p->Wait(seconds(60));
  JoinLoad();
  ASSERT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.err;
  EXPECT_EQ(e.code, 0) << e.err;
  CheckStored();
  RecordProperty("refused_while_stopping", refused_.load());
  RecordProperty("asked_again_after_429", retried_.load());
}

// A stop lets the requests being served write their answers: every record the node stored was
// answered to its client, over several stops under load, each starting where the last one ended.
TEST_F(HttpLoadTest, SigtermAnswersEveryRecordItStored) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("stop " + std::to_string(round + 1));
    std::unique_ptr<Process> p;
    const std::string base = StartNode(p);
    ASSERT_FALSE(base.empty());
    size_t before = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      before = acked_.size();
    }
    RunLoad(base);
    ASSERT_TRUE(AwaitAcks(*p, before + 100));
    p->Signal(SIGTERM);
    Exit e = p->Wait(seconds(60));
    JoinLoad();
    ASSERT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.err;
    EXPECT_EQ(e.code, 0) << e.err;
    const uint64_t next = CheckStored();
    std::lock_guard<std::mutex> l(mu_);
    ASSERT_EQ(next - 1, acked_.size()) << "records stored but never answered";
  }
}

TEST_F(HttpLoadTest, SigkillUnderLoadThenRestart) {
  std::unique_ptr<Process> p;
  uint64_t next = 0;
  // A few publishers, then as many connections as one group commit carries, each answered from
  // the commit that stored its record; the second node starts on the first one's data.
  for (int publishers : {kPublishers, 16}) {
    SCOPED_TRACE(std::to_string(publishers) + " publishers");
    const std::string base = StartNode(p);
    ASSERT_FALSE(base.empty());
    size_t before = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      before = acked_.size();
    }
    RunLoad(base, publishers);
    ASSERT_TRUE(AwaitAcks(*p, before + 200));
    p->Signal(SIGKILL);
    Exit e = p->Wait(seconds(60));
    JoinLoad();
    ASSERT_FALSE(e.exited);
    ASSERT_EQ(e.signal, SIGKILL);
    next = CheckStored();
    ASSERT_GT(next, before + 200);
  }
  RecordProperty("asked_again_after_429", retried_.load());

  // The restarted node stores on at the next offset: none is used twice.
  const std::string again = StartNode(p);
  ASSERT_FALSE(again.empty());
  auto res = Publish(again, "load-0", "nerra/v1/_Metric/" + kUlid + "/load/p0", R"({"v":-1})");
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::Parse(res->body)->as_object().at("offset").to_number<uint64_t>(), next);
  p->Signal(SIGTERM);
  Exit stopped = p->Wait(seconds(60));
  ASSERT_TRUE(stopped.exited && stopped.code == 0) << stopped.err;
}

}  // namespace
}  // namespace nerra::e2e
