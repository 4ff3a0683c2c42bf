// Faults between a child and its parent, in one process: a TCP proxy of our own cuts, stalls and
// slows the link mid-push, mid-poll and mid-blob, and the nodes are restarted over their stores.
// Whatever happens, the parent ends up holding every record of the child exactly once, in order,
// and the child every command of the parent exactly once, in order.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/crypto.h"
#include "repl/harness.h"
#include "repl/proxy.h"

namespace nerra::repl {
namespace {

using testing::Eventually;
using testing::TcpProxy;

constexpr std::string_view kParent = "01PARENT000000000000000000";
constexpr std::string_view kChild = "01CHILD0000000000000000000";

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartParent();
    proxy_ = std::make_unique<TcpProxy>(parent_->addr);
    StartChild();
  }
  void TearDown() override {
    child_.reset();
    proxy_.reset();
    parent_.reset();
  }
  void StartParent() {
    parent_ = std::make_unique<testing::Parent>(rt_, dir_, "parent", std::string(kParent));
    parent_->Start();
    if (proxy_) proxy_->SetUpstream(parent_->addr);
    child_id_ = testing::NewIdentity(dir_, "child");
    parent_->Enroll(*child_id_, std::string(kChild), "e-cell", "plant/cell");
  }
  void StartChild() {
    child_ = std::make_unique<testing::Child>(rt_, dir_, "child", std::string(kChild),
                                              "https://" + proxy_->addr(), parent_->pub());
  }
  std::string Topic(std::string contract, std::string path) {
    return "nerra/v1/" + contract + "/" + std::string(kChild) + "/" + path;
  }
  void AppendLogs(int from, int to) {
    std::vector<store::Record> recs;
    for (int i = from; i <= to; ++i) {
      recs.push_back(store::Record{.topic = Topic("_Log", "n/" + std::to_string(i)),
                                   .payload = std::string(200, 'l') + std::to_string(i),
                                   .ts = i});
      if (recs.size() == 100) {
        child_->Append("logs", recs);
        recs.clear();
      }
    }
    if (!recs.empty()) child_->Append("logs", recs);
  }
  // The parent holds child records 1..n of "logs" exactly once, in order, at offsets 1..n.
  void ExpectLogsExactlyOnce(int n) {
    store::ReadResult got = parent_->st->Read("logs", 1, n + 100, nullptr);
    ASSERT_TRUE(got.status.ok());
    ASSERT_EQ(got.records.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(got.records[i].offset, static_cast<uint64_t>(i + 1));
      ASSERT_EQ(got.records[i].origin_offset, static_cast<uint64_t>(i + 1));
      ASSERT_EQ(got.records[i].topic,
                "nerra/v1/_Log/" + std::string(kChild) + "/plant/cell/n/" + std::to_string(i + 1));
    }
  }
  // Cuts the link once `bytes` more have passed in `d`, then restores it a little later.
  void CutOnce(TcpProxy::Direction d, uint64_t bytes) {
    proxy_->CutAfter(d, bytes);
    Eventually([&] { return proxy_->cut(); }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    proxy_->Restore();
  }

  test::TempDir dir_{"nerra-repl-fault"};
  net::Runtime rt_{{.io_threads = 2, .blocking_threads = 16}};
  std::unique_ptr<testing::Parent> parent_;
  std::optional<identity::Identity> child_id_;
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<testing::Child> child_;
};

TEST_F(FaultTest, CutsMidPushLoseAndDuplicateNothing) {
  constexpr int kRecords = 3000;
  AppendLogs(1, kRecords);
  child_->StartUplink();
  std::minstd_rand rng(7);
  // Cuts in both directions: mid-request (the parent never sees the batch whole) and mid-answer
  // (the parent applied it, the child never heard).
  for (int i = 0; i < 12 && child_->UplinkCursor("logs") <= kRecords; ++i) {
    const auto d = i % 2 == 0 ? TcpProxy::kUp : TcpProxy::kDown;
    CutOnce(d, d == TcpProxy::kUp ? 1000 + rng() % 40000 : 10 + rng() % 200);
  }
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") == kRecords + 1; }));
  ExpectLogsExactlyOnce(kRecords);
  EXPECT_EQ(parent_->st->HWMGet(kChild, "logs").value(), static_cast<uint64_t>(kRecords));
}

TEST_F(FaultTest, StallsAndASlowLinkDelayButDeliverEverything) {
  AppendLogs(1, 500);
  proxy_->Slow(200000);  // 200 kB/s: a batch of 200 takes about a quarter second
  child_->StartUplink();
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") > 1; }));
  proxy_->Stall();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const uint64_t held = child_->UplinkCursor("logs");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(child_->UplinkCursor("logs"), held);  // nothing moves while stalled
  proxy_->Resume();
  proxy_->Slow(0);
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") == 501; }));
  ExpectLogsExactlyOnce(500);
}

TEST_F(FaultTest, CutsMidPollDeliverEveryCommandOnceInOrder) {
  child_->StartDownlink();
  ASSERT_TRUE(Eventually([&] { return child_->client->Status().state == "connected"; }));
  const std::string base = "nerra/v1/_CmdOperate/" + std::string(kChild) + "/plant/cell/";
  constexpr int kCommands = 60;
  for (int i = 1; i <= kCommands; ++i) {
    parent_->Append("commands", base + "c" + std::to_string(i), std::string(300, 'p'));
    if (i % 10 == 0) CutOnce(TcpProxy::kDown, 50 + (i * 37) % 400);
  }
  ASSERT_TRUE(Eventually([&] { return child_->engine.Commands().size() >= kCommands; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything duplicated would show
  std::vector<DownRec> got = child_->engine.Commands();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCommands));
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(got[i].topic,
              "nerra/v1/_CmdOperate/" + std::string(kChild) + "/c" + std::to_string(i + 1));
  }
}

TEST_F(FaultTest, CutsMidBlobLeaveNothingHalfStored) {
  const std::string bytes(3 << 20, 'z');
  const std::string d = child_->blobs.Add(bytes);
  child_->StartUplink();
  // The push is cut twice in the middle of its body; the store keeps nothing of a cut upload.
  CutOnce(TcpProxy::kUp, 1 << 20);
  EXPECT_FALSE(parent_->blobs.Has(d).has_value());
  CutOnce(TcpProxy::kUp, 1 << 20);
  ASSERT_TRUE(Eventually([&] { return parent_->blobs.Has(d).has_value(); }));
  EXPECT_EQ(*parent_->blobs.Has(d), 3 << 20);

  // A fetch cut in the middle of its body fails for the reader; nothing is kept by it.
  const std::string d2 = parent_->blobs.Add(std::string(2 << 20, 'y'));
  child_->StopTasks();
  proxy_->CutAfter(TcpProxy::kDown, 1 << 20);
  auto body = child_->client->BlobGet(d2, 8);
  ASSERT_TRUE(body.ok()) << body.error().message();
  std::string got;
  char buf[65536];
  Status end;
  while (true) {
    auto n = (*body)->Read(buf, sizeof buf);
    if (!n.ok()) {
      end = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_FALSE(end.ok());
  EXPECT_LT(got.size(), size_t{2} << 20);
  proxy_->Restore();
  auto again = child_->client->BlobGet(d2, 8);
  ASSERT_TRUE(again.ok());
  std::string whole;
  while (true) {
    auto n = (*again)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    whole.append(buf, *n);
  }
  EXPECT_EQ(Sha256Hex(whole), d2);
}

TEST_F(FaultTest, RestartsOfEitherNodeLoseAndDuplicateNothing) {
  AppendLogs(1, 1000);
  child_->StartUplink();
  child_->StartDownlink();
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") > 200; }));
  // The parent goes away and comes back over its store (the child keeps retrying meanwhile).
  parent_.reset();
  AppendLogs(1001, 1500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StartParent();
  // The child restarts while records keep coming.
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") > 1200; }));
  child_.reset();
  StartChild();
  AppendLogs(1501, 2000);
  child_->StartUplink();
  child_->StartDownlink();
  // Both at once.
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") > 1700; }));
  child_.reset();
  parent_.reset();
  StartParent();
  StartChild();
  child_->StartUplink();
  ASSERT_TRUE(Eventually([&] { return child_->UplinkCursor("logs") == 2001; }));
  ExpectLogsExactlyOnce(2000);
}

}  // namespace
}  // namespace nerra::repl
