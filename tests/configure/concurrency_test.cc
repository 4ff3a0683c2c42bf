// Commands, client writes and blob pulls at the same time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "fixture.h"

namespace nerra::configure::testing {
namespace {

std::string DataTagOf(const std::string& payload) {
  auto v = json::Parse(payload);
  if (!v.ok() || !v->is_object()) return "<not an object: " + payload + ">";
  const auto* tag = v->as_object().if_contains("data_tag");
  return tag != nullptr && tag->is_string() ? std::string(tag->get_string()) : "<none>";
}

// Client writes rebind a signal while two configure commands upsert it without a data_tag. Each
// upsert keeps the binding it replaces, so the last value always carries the last client binding:
// an upsert never writes back a binding it read before a client changed it.
TEST(ConfigureConcurrency, UpsertsRacingClientWritesKeepTheLastBinding) {
  constexpr int kRounds = 12;
  constexpr int kClientWrites = 150;
  constexpr int kCommands = 40;
  const std::string topic = Sig("a/s");
  for (int round = 0; round < kRounds; ++round) {
    uns::testing::FakeEntityStore store(kNode);
    Options o;
    o.store = &store;
    ConfigExec exec(std::move(o));
    store.Put(topic, R"({"data_tag":"t0","id":"s1","seq":0})");
    std::atomic<bool> bad_answer{false};
    auto configure = [&](const std::string& who) {
      for (int i = 0; i < kCommands; ++i) {
        engine::ExecResult r =
            exec.Execute({}, kContract, "signal/upsert",
                         R"({"signals":[{"path":"a/s","signal":{"id":"s1","name":")" + who +
                             std::to_string(i) + R"("}}]})");
        if (r.code != 200 && r.code != 409) bad_answer = true;
      }
    };
    std::thread a(configure, "a"), b(configure, "b");
    std::thread client([&] {
      for (int k = 1; k <= kClientWrites; ++k) {
        store.Put(topic, R"({"data_tag":"t)" + std::to_string(k) + R"(","id":"s1","seq":)" +
                             std::to_string(k) + "}");
      }
    });
    a.join();
    b.join();
    client.join();
    EXPECT_FALSE(bad_answer);
    ASSERT_EQ(DataTagOf(store.Get(topic).value_or("")), "t" + std::to_string(kClientWrites))
        << "round " << round << ": " << store.Get(topic).value_or("");
  }
}

// Two configure commands and autobind on the same signals run one at a time: the catalogue's tags
// end up bound once each, whatever the interleaving.
TEST(ConfigureConcurrency, CommandsAndObserveDoNotInterleave) {
  for (int round = 0; round < 10; ++round) {
    uns::testing::FakeEntityStore store(kNode);
    uns::testing::FakeBindings bindings;
    bindings.Enroll(uns::Entry{.ulid = kConnector,
                               .pubkey = std::string(64, 'b'),
                               .kind = uns::EntryKind::kExternal,
                               .name = "plc"});
    std::atomic<int> ids{0};
    Options o;
    o.store = &store;
    o.bindings = &bindings;
    o.new_id = [&] { return "ID" + std::to_string(++ids); };
    o.autobind_new = true;
    ConfigExec exec(std::move(o));
    const std::string topic = Topic("_DataTags", "plc");
    std::string catalogue = R"({"data_tags":[)";
    for (int t = 0; t < 10; ++t) {
      catalogue += std::string(t ? "," : "") + R"({"id":"t)" + std::to_string(t) +
                   R"(","name":"n)" + std::to_string(t) + R"("})";
    }
    catalogue += "]}";
    store.Put(topic, catalogue);
    const std::string bind = R"({"connector":")" + kConnector + R"("})";
    std::thread a([&] { exec.Execute({}, kContract, "signal/autobind", bind); });
    std::thread b([&] { exec.Execute({}, kContract, "signal/autobind", bind); });
    std::thread c([&] { exec.Observe("_DataTags", topic, catalogue); });
    a.join();
    b.join();
    c.join();
    auto signals = store.KVScan("_Signal", kNode);
    ASSERT_TRUE(signals.ok());
    std::map<std::string, int> per_tag;
    for (const uns::KVRecord& r : *signals) ++per_tag[DataTagOf(r.payload)];
    EXPECT_EQ(per_tag.size(), 10u) << "round " << round;
    for (const auto& [tag, n] : per_tag) EXPECT_EQ(n, 1) << tag << " in round " << round;
  }
}

// Blobs whose pull waits until the test lets it finish.
class GatedBlobs : public uns::Blobs {
 public:
  bool Has(std::string_view digest) override {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.count(std::string(digest)) > 0;
  }
  Status Pull(std::string_view digest) override {
    std::unique_lock<std::mutex> lock(mu_);
    pulling_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    held_.insert(std::string(digest));
    return OkStatus();
  }
  bool WaitPulling() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pulling_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  bool pulling_ = false;
  bool open_ = false;
};

// A command holds the executor through its blob pull; the pull holds nothing of the store, so
// the node keeps reading and writing while another configure command waits its turn.
TEST(ConfigureConcurrency, BlobPullHoldsTheExecutorOnly) {
  uns::testing::FakeEntityStore store(kNode);
  GatedBlobs blobs;
  Options o;
  o.store = &store;
  o.blobs = &blobs;
  ConfigExec exec(std::move(o));

  engine::ExecResult resource, signal;
  std::thread a([&] {
    resource =
        exec.Execute({}, kContract, "resource/upsert",
                     R"({"resources":[{"path":"p/r","resource":)" + ResourcePayload("r1") + "}]}");
  });
  ASSERT_TRUE(blobs.WaitPulling());
  std::atomic<bool> opened{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished_before_open{false};
  std::thread b([&] {
    started = true;
    signal = exec.Execute({}, kContract, "signal/upsert",
                          R"({"signals":[{"path":"a/b","signal":{"id":"s1"}}]})");
    if (!opened) finished_before_open = true;
  });
  while (!started) std::this_thread::yield();
  // The store stays usable during the pull.
  store.Put(Sig("x/y"), R"({"id":"sx"})");
  ASSERT_TRUE(store.KVGet(Sig("x/y")).ok());
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  opened = true;
  blobs.Open();
  a.join();
  b.join();
  EXPECT_FALSE(finished_before_open);
  EXPECT_EQ(resource.code, 200) << resource.message;
  EXPECT_EQ(signal.code, 200) << signal.message;
}

}  // namespace
}  // namespace nerra::configure::testing
