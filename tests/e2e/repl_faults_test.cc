// Replication between real nerrad processes when things fail: the parent, the child or both
// killed mid-push and restarted on their data, the link cut while commands flow down (also inside
// a long-poll answer), stalled past the child's request deadline, slowed, cut inside a blob's
// upload, holding a blob in transit while records go on, and holding the parent's answers on
// their way back (the clock must not take their late time); and a tree of three levels carrying
// records, commands and blobs (an idle tree passing a blob up at once). Afterwards every record
// a child acknowledged is at its parent exactly once, in order, and every command the parent
// accepted reaches the child exactly once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "e2e/repl_nodes.h"
#include "repl/proxy.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using repl::testing::TcpProxy;
using std::chrono::seconds;

const std::string kCommandPayload =
    R"({"seq":N,"correlation_id":"c-N","expires_at":99999999999999})";

// A root and a child placed at plant/line2, the child's link running through a proxy so that it
// can be cut, and so that a restarted root (on a new port) is found at the same address.
class ReplFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<Node>(tmp_.path() / "root", kRoot,
                                   NodeYaml("repl: {addr: 127.0.0.1:0}\n"));
    ASSERT_TRUE(root_->Start()) << root_->Log();
    ASSERT_EQ(root_->key().size(), 64u) << root_->Log();
    proxy_ = std::make_unique<TcpProxy>(root_->Addr("repl"));
    child_ = std::make_unique<Node>(tmp_.path() / "child", kArea,
                                    NodeYaml(ParentYaml(proxy_->addr(), root_->key())));
    ASSERT_TRUE(child_->Start()) << child_->Log();
    root_->Enroll(*child_, "el-line2", "plant/line2");
  }
  void TearDown() override {
    child_.reset();
    root_.reset();
  }

  void RestartRoot() {
    ASSERT_TRUE(root_->Start()) << root_->Log();
    proxy_->SetUpstream(root_->Addr("repl"));
  }
  bool Await(const std::function<bool()>& cond, seconds deadline = seconds(30)) {
    return e2e::Await({root_.get(), child_.get()}, cond, deadline);
  }

  fs::path Out(const std::string& name) const { return tmp_.path() / name; }
  std::string ChildTopic() const { return "nerra/v1/_Metric/" + kArea + "/cell/temp"; }
  // Where the child's records stand at the root.
  std::string AtRoot() const { return "nerra/v1/_Metric/" + kArea + "/plant/line2/cell/temp"; }
  Publisher ChildPublisher(const std::string& out, int first, int last) const {
    return Publisher(Out(out), child_->Local(), kSensor, ChildTopic(), R"({"v":N,"seq":N})", first,
                     last);
  }
  // Commands for a valve under the child, sent to the root.
  Publisher RootCommands(const std::string& out, int first, int last) const {
    return Publisher(Out(out), root_->Api(), kAdmin,
                     "nerra/v1/_CmdOperate/" + kRoot + "/plant/line2/cell/valve", kCommandPayload,
                     first, last);
  }
  // The commands as the child stored them: they keep the node that issued them, and the child's
  // mount is taken off their path.
  std::vector<Rec> Delivered() const {
    return child_->Records("commands", "nerra/v1/_CmdOperate/" + kRoot + "/cell/valve");
  }
  std::vector<Rec> AcceptedAtRoot() const {
    return root_->Records("commands", "nerra/v1/_CmdOperate/" + kRoot + "/plant/line2/cell/valve");
  }
  // The root holds each of the child's records once, in order.
  void ExpectRootHoldsTheChildsRecords() {
    const std::vector<Rec> at_child = child_->Records("metrics", ChildTopic());
    ASSERT_TRUE(Await([&] {
      return root_->Records("metrics", AtRoot()).size() >= at_child.size();
    })) << child_->Log();
    ExpectSameRecords(at_child, root_->Records("metrics", AtRoot()));
  }

  test::TempDir tmp_{"nerra-e2e-repl-faults"};
  std::unique_ptr<Node> root_;
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<Node> child_;
};

TEST_F(ReplFaultsTest, ParentKilledMidUplinkHoldsEveryAcknowledgedRecordOnce) {
  constexpr int kRecords = 600;
  Publisher pub = ChildPublisher("pub.txt", 1, kRecords);
  ASSERT_TRUE(Await([&] { return root_->Records("metrics", AtRoot()).size() >= 50; }))
      << root_->Log() << child_->Log();
  root_->Kill();
  // The child goes on acknowledging its clients while its parent is down.
  const size_t at_kill = pub.Acked().size();
  ASSERT_TRUE(Await([&] { return pub.Acked().size() >= at_kill + 100; }));
  RestartRoot();
  pub.Join();
  const std::vector<int> acked = pub.Acked();
  ASSERT_EQ(acked.size(), static_cast<size_t>(kRecords)) << pub.Refused() << child_->Log();

  EXPECT_EQ(Seqs(child_->Records("metrics", ChildTopic())), acked);
  ExpectRootHoldsTheChildsRecords();
}

TEST_F(ReplFaultsTest, ChildKilledMidUplinkAndRestartedLosesAndRepeatsNothing) {
  std::vector<int> acked;
  {
    Publisher pub = ChildPublisher("pub1.txt", 1, 100000);
    ASSERT_TRUE(Await([&] { return root_->Records("metrics", AtRoot()).size() >= 50; }));
    child_->Kill();
    pub.Join();  // stops at the first refused request
    acked = pub.Acked();
  }
  ASSERT_TRUE(child_->Start()) << child_->Log();
  const int next = acked.back() + 1;
  {
    Publisher pub = ChildPublisher("pub2.txt", next, next + 199);
    pub.Join();
    for (int s : pub.Acked()) acked.push_back(s);
  }
  ASSERT_EQ(acked.back(), next + 199);

  // A record stored but unanswered when the child died may be there too; every acknowledged one is.
  ExpectIncludes(Seqs(child_->Records("metrics", ChildTopic())), acked);
  ExpectRootHoldsTheChildsRecords();
}

TEST_F(ReplFaultsTest, ParentAndChildKilledAtOnceLoseAndRepeatNothing) {
  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();
  std::vector<int> records;
  std::vector<int> commands;
  {
    Publisher up = ChildPublisher("up1.txt", 1, 100000);
    Publisher down = RootCommands("down1.txt", 1, 100000);
    ASSERT_TRUE(Await([&] {
      return root_->Records("metrics", AtRoot()).size() >= 50 && Delivered().size() >= 30;
    })) << child_->Log();
    root_->SendKill();
    child_->SendKill();
    root_->Reap();
    child_->Reap();
    up.Join();
    down.Join();
    records = up.Acked();
    commands = down.Acked();
  }
  RestartRoot();
  ASSERT_TRUE(child_->Start()) << child_->Log();
  {
    const int next_record = records.back() + 1;
    const int next_command = commands.back() + 1;
    Publisher up = ChildPublisher("up2.txt", next_record, next_record + 99);
    Publisher down = RootCommands("down2.txt", next_command, next_command + 49);
    up.Join();
    down.Join();
    ASSERT_EQ(up.Acked().size(), 100u) << up.Refused();
    ASSERT_EQ(down.Acked().size(), 50u) << down.Refused();
    for (int s : up.Acked()) records.push_back(s);
    for (int s : down.Acked()) commands.push_back(s);
  }

  ExpectIncludes(Seqs(child_->Records("metrics", ChildTopic())), records);
  ExpectRootHoldsTheChildsRecords();
  // What the root stored is what it accepted (a command stored but unanswered when it died
  // included); each reaches the child once, in order.
  const std::vector<int> accepted = Seqs(AcceptedAtRoot());
  ExpectIncludes(accepted, commands);
  ASSERT_TRUE(Await([&] { return Delivered().size() >= accepted.size(); })) << child_->Log();
  EXPECT_EQ(Seqs(Delivered()), accepted);
}

TEST_F(ReplFaultsTest, LinkCutWhileCommandsFlowDeliversEachOnceInOrder) {
  constexpr int kCommands = 300;
  // The child learns where the root's commands stand before the first one is sent.
  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();
  Publisher pub = RootCommands("cmds.txt", 1, kCommands);
  for (int cut = 1; cut <= 3; ++cut) {
    ASSERT_TRUE(Await([&] { return Delivered().size() >= static_cast<size_t>(cut) * 40; }));
    proxy_->Cut();
    // The root keeps taking commands while its child is cut off (fewer than 20 may be left).
    const size_t want = std::min<size_t>(pub.Acked().size() + 20, kCommands);
    ASSERT_TRUE(Await([&] { return pub.Acked().size() >= want; }));
    proxy_->Restore();
  }
  pub.Join();
  ASSERT_EQ(pub.Acked().size(), static_cast<size_t>(kCommands));
  ASSERT_TRUE(Await([&] { return Delivered().size() >= static_cast<size_t>(kCommands); }));
  EXPECT_EQ(Seqs(Delivered()), Range(kCommands));
}

TEST_F(ReplFaultsTest, LinkCutInsideLongPollAnswersDeliversEachOnceInOrder) {
  constexpr int kBurst = 150;
  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();
  int sent = 0;
  // Past the handshakes of a reconnecting link, inside the answer that carries the burst.
  for (uint64_t cut_at : {6000, 15000, 30000}) {
    SCOPED_TRACE(cut_at);
    proxy_->Cut();
    {
      Publisher pub =
          RootCommands("burst" + std::to_string(cut_at) + ".txt", sent + 1, sent + kBurst);
      pub.Join();
      ASSERT_EQ(pub.Acked().size(), static_cast<size_t>(kBurst)) << pub.Refused();
    }
    const size_t before = Delivered().size();
    proxy_->CutAfter(TcpProxy::kDown, cut_at);
    proxy_->Restore();
    ASSERT_TRUE(Await([&] { return proxy_->cut(); })) << child_->Log();
    // The answer broke off: the child took none of its commands.
    EXPECT_EQ(Delivered().size(), before);
    proxy_->Restore();
    sent += kBurst;
    ASSERT_TRUE(Await([&] { return Delivered().size() >= static_cast<size_t>(sent); }))
        << child_->Log();
  }
  EXPECT_EQ(Seqs(Delivered()), Range(sent));
}

TEST_F(ReplFaultsTest, StalledThenSlowedLinkKeepsRecordsAndCommandsExact) {
  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();
  auto uplink_down = [&] {
    size_t n = 0;
    const std::string log = child_->Log();
    for (size_t at = log.find("uplink is down"); at != std::string::npos;
         at = log.find("uplink is down", at + 1)) {
      ++n;
    }
    return n;
  };
  std::vector<int> records;
  {
    Publisher up = ChildPublisher("up1.txt", 1, 150);
    Publisher down = RootCommands("down1.txt", 1, 100);
    ASSERT_TRUE(Await([&] {
      return root_->Records("metrics", AtRoot()).size() >= 20 && Delivered().size() >= 10;
    })) << child_->Log();
    up.Join();
    // Held past a push's deadline: the child gives up on a request the parent receives whole
    // once the link moves again, and sends the same batch afresh. The records stored after the
    // stall make sure a push is under way while the link stands still (the first ones may all
    // have gone up before it).
    const size_t down_before = uplink_down();
    proxy_->Stall();
    const auto stalled = std::chrono::steady_clock::now();
    Publisher more = ChildPublisher("up1b.txt", 151, 160);
    more.Join();
    ASSERT_TRUE(Await(
        [&] {
          return uplink_down() > down_before &&
                 std::chrono::steady_clock::now() - stalled > seconds(31);
        },
        seconds(60)))
        << child_->Log();
    proxy_->Resume();
    down.Join();
    ASSERT_EQ(up.Acked().size(), 150u) << up.Refused();
    ASSERT_EQ(more.Acked().size(), 10u) << more.Refused();
    ASSERT_EQ(down.Acked().size(), 100u) << down.Refused();
    records = up.Acked();
    for (int s : more.Acked()) records.push_back(s);
  }
  {
    proxy_->Slow(30000);
    Publisher up = ChildPublisher("up2.txt", 161, 310);
    Publisher down = RootCommands("down2.txt", 101, 200);
    up.Join();
    down.Join();
    ASSERT_EQ(up.Acked().size(), 150u) << up.Refused();
    ASSERT_EQ(down.Acked().size(), 100u) << down.Refused();
    for (int s : up.Acked()) records.push_back(s);
    ASSERT_TRUE(
        Await([&] { return root_->Records("metrics", AtRoot()).size() >= 310; }, seconds(60)));
    ASSERT_TRUE(Await([&] { return Delivered().size() >= 200; }, seconds(60))) << child_->Log();
    proxy_->Slow(0);
  }
  EXPECT_EQ(Seqs(child_->Records("metrics", ChildTopic())), records);
  ExpectRootHoldsTheChildsRecords();
  EXPECT_EQ(Seqs(Delivered()), Range(200));
}

TEST_F(ReplFaultsTest, LinkCutMidBlobLeavesTheParentWholeOrWithout) {
  const fs::path file = Out("blob.bin");
  const std::string sha = WriteRandomFile(file, 4 << 20, 7);
  // Reads at the root meanwhile: a blob is either absent or whole there, never partial. The
  // reader keeps well under the transfer routes' rate for one caller, so that the test's own reads
  // as the same service are not refused behind it (and a 429 is asked again after Retry-After).
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::mutex mu;
  std::string wrong;  // guarded by mu
  std::thread reader([&] {
    const fs::path got = Out("read.bin");
    while (!done.load()) {
      const int status = root_->GetBlob(sha, got);
      ++reads;
      std::string what;
      if (status == 200 && FileDigest(got) != sha) {
        what = "200 with " + std::to_string(fs::file_size(got)) + " other bytes";
      } else if (status != 200 && status != 404) {
        what = std::to_string(status) + ": " + test::ReadFileText(got);
      }
      if (!what.empty()) {
        std::lock_guard<std::mutex> l(mu);
        wrong += what + "\n";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  proxy_->CutAfter(TcpProxy::kUp, 1 << 20);
  ASSERT_EQ(child_->PutBlob(file), sha);
  // A record that names the blob sends the uplink to its blob pass at once.
  auto name_it = [&](int seq) {
    EXPECT_NE(child_
                  ->AdminPublish(ChildTopic(), R"({"v":1,"seq":)" + std::to_string(seq) +
                                                   R"(,"blob":")" + sha + "\"}")
                  .find(R"("stream":"metrics")"),
              std::string::npos);
  };
  name_it(1);
  // Only the blob's upload crosses the first MiB.
  ASSERT_TRUE(Await([&] { return proxy_->cut(); })) << child_->Log();
  EXPECT_EQ(root_->GetBlob(sha, Out("after-cut.bin")), 404);
  // Its next upload breaks off too, later in the blob.
  proxy_->CutAfter(TcpProxy::kUp, 3 << 20);
  proxy_->Restore();
  name_it(2);
  ASSERT_TRUE(Await([&] { return proxy_->cut(); })) << child_->Log();
  EXPECT_EQ(root_->GetBlob(sha, Out("after-cut.bin")), 404);
  proxy_->Restore();
  name_it(3);
  ASSERT_TRUE(Await([&] { return root_->GetBlob(sha, Out("whole.bin")) == 200; })) << child_->Log();
  done = true;
  reader.join();
  EXPECT_EQ(FileDigest(Out("whole.bin")), sha);
  EXPECT_EQ(wrong, "") << reads.load() << " reads";
  // The broken uploads left no temporary file behind.
  for (const auto& e : fs::recursive_directory_iterator(root_->home())) {
    EXPECT_EQ(e.path().filename().string().rfind(".incoming-", 0), std::string::npos) << e.path();
  }
  ExpectRootHoldsTheChildsRecords();
}

TEST_F(ReplFaultsTest, RecordsKeepFlowingWhileABlobIsInTransit) {
  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();
  // A slow link, on which the blob's upload is held fast after its first MiB: it stays in
  // transit for as long as the test wants.
  proxy_->Slow(512 << 10);
  proxy_->FreezeAfter(1 << 20);
  const fs::path file = Out("blob.bin");
  const std::string sha = WriteRandomFile(file, 4 << 20, 21);
  ASSERT_EQ(child_->PutBlob(file), sha);
  ASSERT_TRUE(Await([&] { return proxy_->Frozen() >= 1; })) << child_->Log();

  // Meanwhile records keep reaching the parent, each once, in order.
  {
    Publisher pub = ChildPublisher("pub.txt", 1, 300);
    pub.Join();
    ASSERT_EQ(pub.Acked().size(), 300u) << pub.Refused();
  }
  ASSERT_TRUE(Await([&] { return root_->Records("metrics", AtRoot()).size() >= 300; }))
      << child_->Log();
  ExpectRootHoldsTheChildsRecords();
  EXPECT_EQ(root_->GetBlob(sha, Out("early.bin")), 404);

  // Let go, the blob arrives whole; the parent refused none of the child's requests meanwhile.
  proxy_->Thaw();
  proxy_->Slow(0);
  ASSERT_TRUE(Await([&] { return root_->GetBlob(sha, Out("got.bin")) == 200; }, seconds(120)))
      << child_->Log();
  EXPECT_EQ(FileDigest(Out("got.bin")), sha);
  EXPECT_EQ(root_->Counter("nerra_http_request_limited_total", R"(door="repl")"), 0)
      << root_->Log();
}

TEST_F(ReplFaultsTest, AnAnswerHeldOnTheWayLeavesTheClockOffsetSane) {
  auto offset = [&] { return child_->Counter("nerra_clock_offset_ms"); };
  auto synced = [&] { return child_->Counter("nerra_clock_sync_age_seconds") < 1e9; };
  {
    Publisher pub = ChildPublisher("pub1.txt", 1, 5);
    pub.Join();
  }
  ASSERT_TRUE(Await([&] { return root_->Records("metrics", AtRoot()).size() >= 5 && synced(); }))
      << child_->Log();
  // Two processes on one host: the parent's time is this node's.
  EXPECT_LE(std::abs(offset()), 2000) << child_->Log();

  // The parent's answers are held 25 s on their way back, with a record to push meanwhile: the
  // push in flight (of whichever stream) waits for its answer.
  auto last_push = [&] { return child_->Counter("nerra_uplink_last_success_timestamp_seconds"); };
  proxy_->Hold(TcpProxy::kDown);
  const auto held = std::chrono::steady_clock::now();
  {
    Publisher pub = ChildPublisher("pub2.txt", 6, 6);
    pub.Join();
  }
  Await([] { return false; }, std::chrono::duration_cast<seconds>(
                                  seconds(25) - (std::chrono::steady_clock::now() - held)));
  // No answer comes while they are held: the next push counted is the one that waited.
  const double pushed = last_push();
  proxy_->Release(TcpProxy::kDown);
  // The uplink takes the late answer, which carries the parent's time of 25 s ago, and counts
  // the push: the offset is read before a fresh sample can come.
  ASSERT_TRUE(Await([&] { return last_push() > pushed; })) << child_->Log();
  EXPECT_LE(std::abs(offset()), 2000) << child_->Log();
  // Nor did it take one for a moment: a late sample, 25 s behind, would have warned of the drift
  // before the push was counted.
  child_->Pump();
  EXPECT_EQ(child_->Log().find("clock drift exceeds warn threshold"), std::string::npos)
      << child_->Log();
  ExpectRootHoldsTheChildsRecords();
}

// How often `text` appears in `log`.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST_F(ReplFaultsTest, ParentRestoredFromAnOlderCopyIsSentWhatItLostAndCommandsFlowOn) {
  // Commands the child's node executes itself (an unknown configure verb): each is answered by an
  // acknowledgement that climbs back to the root.
  const std::string to_child = "nerra/v1/_CmdConfigure/" + kArea + "/plant/line2/probe";
  const std::string ack = "nerra/v1/_Ack/" + kArea + "/plant/line2/probe";
  auto command = [&](int first, int last) {
    Publisher p(Out("cmd" + std::to_string(first) + ".txt"), root_->Api(), kAdmin, to_child,
                kCommandPayload, first, last);
    p.Join();
    const std::vector<int> all = Range(last);
    EXPECT_EQ(p.Acked(), std::vector<int>(all.begin() + first - 1, all.end())) << p.Refused();
  };
  auto delivered = [&] {
    return child_->Records("commands", "nerra/v1/_CmdConfigure/" + kArea + "/probe");
  };
  auto acks_at_root = [&](int n) {
    for (int i = 1; i <= n; ++i) {
      const std::string match = R"({"correlation_id":"c-)" + std::to_string(i) + R"("})";
      if (root_->Records("commands", ack, match).size() != 1) return false;
    }
    return true;
  };
  auto publish = [&](int first, int last) {
    Publisher pub = ChildPublisher("pub" + std::to_string(first) + ".txt", first, last);
    pub.Join();
    ASSERT_EQ(pub.Acked().size(), static_cast<size_t>(last - first + 1)) << pub.Refused();
  };

  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();
  publish(1, 300);
  command(1, 5);
  ASSERT_TRUE(Await([&] { return root_->Records("metrics", AtRoot()).size() == 300; }));
  ASSERT_TRUE(Await([&] { return acks_at_root(5); })) << child_->Log();

  // The copy an operator keeps, taken while the root is stopped.
  root_->Stop();
  fs::copy(root_->home() / "data", Out("copy"), fs::copy_options::recursive);
  RestartRoot();
  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();
  publish(301, 600);
  command(6, 10);
  ASSERT_TRUE(Await([&] { return root_->Records("metrics", AtRoot()).size() == 600; }));
  ASSERT_TRUE(Await([&] { return acks_at_root(10); })) << child_->Log();
  ASSERT_EQ(Seqs(delivered()), Range(10));

  // The root comes back from the copy: it lacks the child's records 301..600, the last five
  // acknowledgements, and its command stream stands below the child's cursor.
  root_->Stop();
  ASSERT_TRUE(Await([&] { return !child_->Attached(); }));
  fs::remove_all(root_->home() / "data");
  fs::copy(Out("copy"), root_->home() / "data", fs::copy_options::recursive);
  RestartRoot();
  ASSERT_TRUE(Await([&] { return child_->Attached(); })) << child_->Log();

  // With nothing new to push, the child sends again what the root lost: every record once, in
  // order, with consecutive offsets.
  ExpectRootHoldsTheChildsRecords();
  ASSERT_TRUE(Await([&] { return acks_at_root(10); })) << child_->Log();

  // Commands issued after the restore are delivered once and in order, and acknowledged.
  command(11, 15);
  ASSERT_TRUE(Await([&] { return delivered().size() >= 15; })) << child_->Log();
  EXPECT_EQ(Seqs(delivered()), Range(15));
  EXPECT_TRUE(Await([&] { return acks_at_root(15); })) << child_->Log() << root_->Log();

  child_->Pump();
  root_->Pump();
  EXPECT_EQ(Count(child_->Log(), "downlink commands cursor is past the parent's head"), 1u)
      << child_->Log();
  EXPECT_GE(Count(child_->Log(), "uplink sends again what the parent lost"), 1u) << child_->Log();
  EXPECT_EQ(Count(root_->Log(), "replication offset jump"), 0u) << root_->Log();
}

// root <- area <- cell, linked directly.
class ReplTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Start()) << root_.Log();
    area_ = std::make_unique<Node>(
        tmp_.path() / "area", kArea,
        NodeYaml("repl: {addr: 127.0.0.1:0}\n" + ParentYaml(root_.Addr("repl"), root_.key())));
    ASSERT_TRUE(area_->Start()) << area_->Log();
    cell_ = std::make_unique<Node>(tmp_.path() / "cell", kCell,
                                   NodeYaml(ParentYaml(area_->Addr("repl"), area_->key())));
    ASSERT_TRUE(cell_->Start()) << cell_->Log();
    root_.Enroll(*area_, "el-line2", "plant/line2");
    area_->Enroll(*cell_, "el-cell7", "cell7");
  }
  void TearDown() override {
    cell_.reset();
    area_.reset();
  }
  bool Await(const std::function<bool()>& cond) {
    return e2e::Await({&root_, area_.get(), cell_.get()}, cond);
  }

  test::TempDir tmp_{"nerra-e2e-repl-tree"};
  Node root_{tmp_.path() / "root", kRoot, NodeYaml("repl: {addr: 127.0.0.1:0}\n")};
  std::unique_ptr<Node> area_;
  std::unique_ptr<Node> cell_;
};

TEST_F(ReplTreeTest, ThreeLevelsCarryRecordsUpAndCommandsDown) {
  EXPECT_NE(cell_->AdminPublish("nerra/v1/_Metric/" + kCell + "/press/temp", R"({"v":1,"seq":7})")
                .find(R"("stream":"metrics")"),
            std::string::npos);
  const std::string up = "nerra/v1/_Metric/" + kCell + "/plant/line2/cell7/press/temp";
  EXPECT_TRUE(Await([&] { return !root_.Records("metrics", up).empty(); })) << area_->Log();

  ASSERT_TRUE(Await([&] { return area_->Attached() && cell_->Attached(); }));
  const std::string sent =
      root_.AdminPublish("nerra/v1/_CmdOperate/" + kRoot + "/plant/line2/cell7/press/valve",
                         R"({"seq":9,"correlation_id":"c-9","expires_at":99999999999999})");
  EXPECT_NE(sent.find(R"("stream":"commands")"), std::string::npos) << sent;
  const std::string down = "nerra/v1/_CmdOperate/" + kRoot + "/press/valve";
  std::vector<Rec> got;
  EXPECT_TRUE(Await([&] {
    got = cell_->Records("commands", down);
    return !got.empty();
  })) << cell_->Log();
  EXPECT_EQ(Seqs(got), std::vector<int>{9});
}

TEST_F(ReplTreeTest, ABlobStoredAtTheCellClimbsAnIdleTreeAtOnce) {
  ASSERT_TRUE(Await([&] { return area_->Attached() && cell_->Attached(); }));
  // No record names the blobs and no record moves: the tree is idle, and each node learns from
  // its blob store that a blob came. The deadline is generous for a small blob and two hops; a
  // node that looked for blobs only every 10 s would miss it now and then.
  for (uint32_t seed : {31, 32, 33, 34, 35}) {
    SCOPED_TRACE(seed);
    const fs::path file = tmp_.path() / ("idle" + std::to_string(seed) + ".bin");
    const std::string sha = WriteRandomFile(file, 64 << 10, seed);
    ASSERT_EQ(cell_->PutBlob(file), sha);
    const fs::path got = tmp_.path() / "got.bin";
    ASSERT_TRUE(e2e::Await(
        {&root_, area_.get(), cell_.get()}, [&] { return root_.GetBlob(sha, got) == 200; },
        seconds(9)))
        << area_->Log();
    EXPECT_EQ(FileDigest(got), sha);
  }
}

TEST_F(ReplTreeTest, BlobsClimbByPushAndArePulledThroughTheArea) {
  const fs::path got = tmp_.path() / "got.bin";
  // A blob stored at the cell climbs to the root, each level checking it on the way.
  const fs::path at_cell = tmp_.path() / "cell.bin";
  const std::string up = WriteRandomFile(at_cell, 1 << 20, 11);
  ASSERT_EQ(cell_->PutBlob(at_cell), up);
  EXPECT_NE(cell_
                ->AdminPublish("nerra/v1/_Metric/" + kCell + "/press/photo",
                               R"({"v":1,"blob":")" + up + "\"}")
                .find(R"("stream":"metrics")"),
            std::string::npos);
  ASSERT_TRUE(Await([&] { return root_.GetBlob(up, got) == 200; })) << area_->Log();
  EXPECT_EQ(FileDigest(got), up);
  ASSERT_EQ(area_->GetBlob(up, got), 200);
  EXPECT_EQ(FileDigest(got), up);

  // A blob only the root holds, named by a resource the cell configures: the cell fetches it from
  // the area, which lacks it too and pulls it from the root, keeping a copy on the way down.
  const fs::path at_root = tmp_.path() / "root.bin";
  const std::string down = WriteRandomFile(at_root, 1 << 20, 13);
  ASSERT_EQ(root_.PutBlob(at_root), down);
  ASSERT_EQ(area_->GetBlob(down, got), 404);
  ASSERT_EQ(cell_->GetBlob(down, got), 404);
  ASSERT_TRUE(Await([&] { return cell_->Attached(); }));
  const std::string answer = cell_->AdminPublish(
      "nerra/v1/_CmdConfigure/" + kCell + "/resource/upsert",
      R"({"correlation_id":"c-r","expires_at":99999999999999,"resources":[{"path":"press/manual",)"
      R"("resource":{"id":"R1","system_element_id":"el-press","filename":"manual.pdf",)"
      R"("content_type":"application/pdf","size_bytes":1048576,"sha256":")" +
          down + R"("}}]})");
  EXPECT_NE(answer.find(R"("stream":"commands")"), std::string::npos) << answer;
  ASSERT_TRUE(Await([&] { return cell_->GetBlob(down, got) == 200; })) << cell_->Log();
  EXPECT_EQ(FileDigest(got), down);
  ASSERT_EQ(area_->GetBlob(down, got), 200);
  EXPECT_EQ(FileDigest(got), down);
  EXPECT_GE(area_->Counter("nerra_blob_transfers_total", R"(direction="pull",result="ok")"), 1)
      << area_->Log();
  // The cell configured the resource on the fetched blob, and its acknowledgement climbs to the
  // root.
  EXPECT_TRUE(Await([&] {
    return !root_
                .Records("commands", "nerra/v1/_Ack/" + kCell + "/",
                         R"({"correlation_id":"c-r","result_code":200})")
                .empty();
  })) << cell_->Log();
}

}  // namespace
}  // namespace nerra::e2e
