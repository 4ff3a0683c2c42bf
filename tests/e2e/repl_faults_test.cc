// Replication between real nerrad processes when things fail: the parent or the child killed
// mid-push and restarted on its data, the link cut while commands flow down, and a tree of three
// levels. Afterwards every record a child acknowledged is at its parent exactly once, in order, and
// every command the parent accepted reaches the child exactly once, in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/process.h"
#include "repl/proxy.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using repl::testing::TcpProxy;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kRoot = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
const std::string kArea = "01JFZ8Q4M6V3N2W5X7Y9A0B1C3";
const std::string kCell = "01JFZ8Q4M6V3N2W5X7Y9A0B1C4";
const std::string kAdmin = "X-Nerra-Token: t0k";

std::string Member(const std::string& text, const std::string& key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

std::string Client() {
  return std::string(getenv("NERRA_SOURCE_DIR")) + "/tests/e2e/repl_client.py";
}

std::string Bundle() {
  return std::string(getenv("NERRA_SOURCE_DIR")) + "/examples/contracts-bundle.json";
}

// One stored record as the test peer lists it.
struct Rec {
  uint64_t offset = 0;
  uint64_t origin = 0;
  int seq = 0;
};

// A nerrad node in its own directory, restartable on the same data directory and key.
class Node {
 public:
  Node(fs::path home, std::string ulid, std::string yaml)
      : home_(std::move(home)), ulid_(std::move(ulid)), yaml_(std::move(yaml)) {}
  ~Node() {
    if (p_ != nullptr) Stop();
  }

  // Starts the node and waits for its address file; false when it did not come up.
  bool Start() {
    fs::create_directories(home_);
    fs::remove(home_ / "addr.json");
    std::ofstream(home_ / "node.yaml") << "ulid: " << ulid_ << "\n"
                                       << yaml_ << "data_dir: " << (home_ / "data").string() << "\n"
                                       << "key_file: " << (home_ / "node.key").string() << "\n"
                                       << "addr_file: " << (home_ / "addr.json").string() << "\n";
    p_ = std::make_unique<Process>(
        NerradPath(), std::vector<std::string>{(home_ / "node.yaml").string()}, home_.string());
    if (!p_->WaitForStderr("nerra node started", seconds(60))) return false;
    for (auto end = Clock::now() + seconds(60); !fs::exists(home_ / "addr.json");) {
      if (Clock::now() > end) return false;
      p_->WaitForStderr("\x01", milliseconds(10));
    }
    addrs_ = test::ReadFileText((home_ / "addr.json").string());
    std::smatch m;
    if (key_.empty() && std::regex_search(p_->err(), m, std::regex("pubkey=([0-9a-f]{64})"))) {
      key_ = m[1];
    }
    return true;
  }
  void Kill() {
    p_->Signal(SIGKILL);
    p_->Wait(seconds(30));
    p_.reset();
  }
  void Stop() {
    p_->Signal(SIGTERM);
    Exit e = p_->Wait(seconds(60));
    EXPECT_TRUE(e.exited && e.code == 0) << ulid_ << ": " << e.err;
    p_.reset();
  }
  // Reads what the node wrote so far, so that it never blocks on a full pipe.
  void Pump() {
    if (p_ != nullptr) p_->WaitForStderr("\x01", milliseconds(1));
  }

  const std::string& key() const { return key_; }
  const std::string& ulid() const { return ulid_; }
  std::string Addr(const std::string& name) const { return Member(addrs_, name); }
  std::string Api() const { return "https://" + Addr("api"); }
  std::string Local() const { return "http://" + Addr("api_local"); }
  // True once the node's downlink has made first contact with its parent: commands the parent
  // stores from then on reach it.
  bool Attached() const {
    return Log().find("first contact with the parent succeeded") != std::string::npos;
  }
  std::string Log() const { return p_ != nullptr ? p_->err() : ""; }

  // Publishes with the admin token; answers the body.
  std::string AdminPublish(const std::string& topic, const std::string& payload) {
    return test::RunCommand("curl -sS -k -H '" + kAdmin + "' --data '{\"topic\":\"" + topic +
                            "\",\"payload\":" + payload + "}' " + Api() + "/publish 2>&1")
        .output;
  }
  // Enrolls `child` as a node placed at a new element `element` at `path` here.
  void Enroll(const Node& child, const std::string& element, const std::string& path) {
    EXPECT_NE(AdminPublish("nerra/v1/_SystemElement/" + ulid_ + "/" + path,
                           "{\"id\":\"" + element + "\"}")
                  .find(R"("stream":"entities")"),
              std::string::npos);
    const std::string out =
        test::RunCommand("curl -sS -k -H '" + kAdmin + "' --data '{\"ulid\":\"" + child.ulid() +
                         "\",\"kind\":\"node\",\"pubkey\":\"" + child.key() + "\",\"element\":\"" +
                         element + "\"}' " + Api() + "/enroll 2>&1")
            .output;
    EXPECT_NE(out.find("\"ulid\":\"" + child.ulid()), std::string::npos) << out;
  }
  // Every record of `stream` here whose topic starts with `prefix`, in offset order.
  std::vector<Rec> Records(const std::string& stream, const std::string& prefix) const {
    test::CommandResult r = test::RunCommand("/usr/bin/python3 " + Client() + " fetch " + Api() +
                                             " '" + kAdmin + "' " + stream + " '" + prefix + "'");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::vector<Rec> out;
    std::istringstream in(r.output);
    for (Rec x; in >> x.offset >> x.origin >> x.seq;) out.push_back(x);
    return out;
  }

 private:
  fs::path home_;
  std::string ulid_;
  std::string yaml_;
  std::string addrs_;
  std::string key_;
  std::unique_ptr<Process> p_;
};

std::string NodeYaml(const std::string& extra = "") {
  return "api: {addr: 127.0.0.1:0, local_addr: 127.0.0.1:0, token: t0k}\ncontracts: {bundle: " +
         Bundle() + "}\n" + extra;
}

std::string ParentYaml(const std::string& url, const std::string& pubkey) {
  return "parent:\n  url: https://" + url + "\n  pubkey: " + pubkey + "\n";
}

// Publishes numbered records in the background over one connection, each answer appended to a
// file the test follows.
class Publisher {
 public:
  Publisher(fs::path out, const std::string& url, const std::string& header,
            const std::string& topic, const std::string& payload, int first, int last)
      : out_(std::move(out)) {
    const std::string cmd = "/usr/bin/python3 " + Client() + " publish " + url + " '" + header +
                            "' " + topic + " '" + payload + "' " + std::to_string(first) + " " +
                            std::to_string(last) + " " + out_.string();
    thread_ = std::thread([cmd] { test::RunCommand(cmd); });
  }
  ~Publisher() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The answers other than 200, one a line.
  std::string Refused() const {
    std::string out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" 200 ") == std::string::npos) out += line + "\n";
    }
    return out;
  }
  // The numbers acknowledged so far (answered 200 with an offset), in order.
  std::vector<int> Acked() const {
    std::vector<int> out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      int seq = 0;
      std::string status;
      uint64_t offset = 0;
      if (f >> seq >> status >> offset && status == "200" && offset > 0) out.push_back(seq);
    }
    return out;
  }

 private:
  fs::path out_;
  std::thread thread_;
};

// Waits until `cond` holds, reading the nodes' output meanwhile; at most 90 s.
bool Await(std::initializer_list<Node*> nodes, const std::function<bool()>& cond) {
  for (auto end = Clock::now() + seconds(30); Clock::now() < end;) {
    if (cond()) return true;
    for (Node* n : nodes) n->Pump();
    std::this_thread::sleep_for(milliseconds(50));
  }
  return cond();
}

std::vector<int> Seqs(const std::vector<Rec>& recs) {
  std::vector<int> out;
  for (const Rec& r : recs) out.push_back(r.seq);
  return out;
}

// True when the offsets `of` picks run without a hole.
bool Consecutive(const std::vector<Rec>& recs, uint64_t Rec::*of) {
  for (size_t i = 1; i < recs.size(); ++i) {
    if (recs[i].*of != recs[i - 1].*of + 1) return false;
  }
  return true;
}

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

  fs::path Out(const std::string& name) const { return tmp_.path() / name; }
  std::string ChildTopic() const { return "nerra/v1/_Metric/" + kArea + "/cell/temp"; }
  // Where the child's records stand at the root.
  std::string AtRoot() const { return "nerra/v1/_Metric/" + kArea + "/plant/line2/cell/temp"; }
  Publisher ChildPublisher(const std::string& out, int first, int last) const {
    return Publisher(Out(out), child_->Local(), "X-Nerra-Service: sensor", ChildTopic(),
                     R"({"v":N,"seq":N})", first, last);
  }

  test::TempDir tmp_{"nerra-e2e-repl-faults"};
  std::unique_ptr<Node> root_;
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<Node> child_;
};

// The root holds the child's records exactly once, in order, with consecutive offsets on both sides
// and the child's offsets kept as their origin.
void ExpectSameRecords(const std::vector<Rec>& at_child, const std::vector<Rec>& at_root) {
  EXPECT_EQ(Seqs(at_root), Seqs(at_child));
  EXPECT_TRUE(Consecutive(at_root, &Rec::offset));
  EXPECT_TRUE(Consecutive(at_child, &Rec::offset));
  ASSERT_EQ(at_root.size(), at_child.size());
  for (size_t i = 0; i < at_root.size(); ++i) {
    EXPECT_EQ(at_root[i].origin, at_child[i].offset) << "record " << i;
  }
}

TEST_F(ReplFaultsTest, ParentKilledMidUplinkHoldsEveryAcknowledgedRecordOnce) {
  constexpr int kRecords = 600;
  Publisher pub = ChildPublisher("pub.txt", 1, kRecords);
  ASSERT_TRUE(Await({root_.get(), child_.get()},
                    [&] { return root_->Records("metrics", AtRoot()).size() >= 50; }))
      << root_->Log() << child_->Log();
  root_->Kill();
  // The child goes on acknowledging its clients while its parent is down.
  const size_t at_kill = pub.Acked().size();
  ASSERT_TRUE(Await({child_.get()}, [&] { return pub.Acked().size() >= at_kill + 100; }));
  RestartRoot();
  pub.Join();
  const std::vector<int> acked = pub.Acked();
  ASSERT_EQ(acked.size(), static_cast<size_t>(kRecords)) << pub.Refused() << child_->Log();

  ASSERT_TRUE(Await({root_.get(), child_.get()},
                    [&] { return root_->Records("metrics", AtRoot()).size() >= acked.size(); }));
  const std::vector<Rec> at_child = child_->Records("metrics", ChildTopic());
  EXPECT_EQ(Seqs(at_child), acked);
  ExpectSameRecords(at_child, root_->Records("metrics", AtRoot()));
}

TEST_F(ReplFaultsTest, ChildKilledMidUplinkAndRestartedLosesAndRepeatsNothing) {
  std::vector<int> acked;
  {
    Publisher pub = ChildPublisher("pub1.txt", 1, 100000);
    ASSERT_TRUE(Await({root_.get(), child_.get()},
                      [&] { return root_->Records("metrics", AtRoot()).size() >= 50; }));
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
  const std::vector<Rec> at_child = child_->Records("metrics", ChildTopic());
  const std::vector<int> stored = Seqs(at_child);
  EXPECT_TRUE(std::includes(stored.begin(), stored.end(), acked.begin(), acked.end()));
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
  ASSERT_TRUE(Await({root_.get(), child_.get()},
                    [&] { return root_->Records("metrics", AtRoot()).size() >= at_child.size(); }));
  ExpectSameRecords(at_child, root_->Records("metrics", AtRoot()));
}

TEST_F(ReplFaultsTest, LinkCutWhileCommandsFlowDeliversEachOnceInOrder) {
  constexpr int kCommands = 300;
  // The command keeps the node that issued it; the child's mount is taken off its path.
  const std::string at_child = "nerra/v1/_CmdOperate/" + kRoot + "/cell/valve";
  auto delivered = [&] { return child_->Records("commands", at_child); };
  // The child learns where the root's commands stand before the first one is sent.
  ASSERT_TRUE(Await({root_.get(), child_.get()}, [&] { return child_->Attached(); }))
      << child_->Log();
  Publisher pub(Out("cmds.txt"), root_->Api(), kAdmin,
                "nerra/v1/_CmdOperate/" + kRoot + "/plant/line2/cell/valve",
                R"({"seq":N,"correlation_id":"c-N","expires_at":99999999999999})", 1, kCommands);
  for (int cut = 1; cut <= 3; ++cut) {
    ASSERT_TRUE(Await({root_.get(), child_.get()},
                      [&] { return delivered().size() >= static_cast<size_t>(cut) * 40; }));
    proxy_->Cut();
    // The root keeps taking commands while its child is cut off (fewer than 20 may be left).
    const size_t want = std::min<size_t>(pub.Acked().size() + 20, kCommands);
    ASSERT_TRUE(Await({root_.get(), child_.get()}, [&] { return pub.Acked().size() >= want; }));
    proxy_->Restore();
  }
  pub.Join();
  ASSERT_EQ(pub.Acked().size(), static_cast<size_t>(kCommands));
  ASSERT_TRUE(Await({root_.get(), child_.get()},
                    [&] { return delivered().size() >= static_cast<size_t>(kCommands); }));
  std::vector<int> want(kCommands);
  for (int i = 0; i < kCommands; ++i) want[i] = i + 1;
  EXPECT_EQ(Seqs(delivered()), want);
}

TEST(ReplTreeTest, ThreeLevelsCarryRecordsUpAndCommandsDown) {
  test::TempDir tmp("nerra-e2e-repl-tree");
  Node root(tmp.path() / "root", kRoot, NodeYaml("repl: {addr: 127.0.0.1:0}\n"));
  ASSERT_TRUE(root.Start()) << root.Log();
  Node area(tmp.path() / "area", kArea,
            NodeYaml("repl: {addr: 127.0.0.1:0}\n" + ParentYaml(root.Addr("repl"), root.key())));
  ASSERT_TRUE(area.Start()) << area.Log();
  Node cell(tmp.path() / "cell", kCell, NodeYaml(ParentYaml(area.Addr("repl"), area.key())));
  ASSERT_TRUE(cell.Start()) << cell.Log();
  root.Enroll(area, "el-line2", "plant/line2");
  area.Enroll(cell, "el-cell7", "cell7");

  EXPECT_NE(cell.AdminPublish("nerra/v1/_Metric/" + kCell + "/press/temp", R"({"v":1,"seq":7})")
                .find(R"("stream":"metrics")"),
            std::string::npos);
  const std::string up = "nerra/v1/_Metric/" + kCell + "/plant/line2/cell7/press/temp";
  EXPECT_TRUE(Await({&root, &area, &cell}, [&] { return !root.Records("metrics", up).empty(); }))
      << area.Log();

  ASSERT_TRUE(Await({&root, &area, &cell}, [&] { return area.Attached() && cell.Attached(); }));
  const std::string sent =
      root.AdminPublish("nerra/v1/_CmdOperate/" + kRoot + "/plant/line2/cell7/press/valve",
                        R"({"seq":9,"correlation_id":"c-9","expires_at":99999999999999})");
  EXPECT_NE(sent.find(R"("stream":"commands")"), std::string::npos) << sent;
  const std::string down = "nerra/v1/_CmdOperate/" + kRoot + "/press/valve";
  std::vector<Rec> got;
  EXPECT_TRUE(Await({&root, &area, &cell}, [&] {
    got = cell.Records("commands", down);
    return !got.empty();
  })) << cell.Log();
  EXPECT_EQ(Seqs(got), std::vector<int>{9});
}

}  // namespace
}  // namespace nerra::e2e
