// What a child's link writes to its log and how hard it pushes, through real nerrad processes: a
// child whose clock runs ahead warns of it once instead of feeding its own warning back as log
// records; three children behind one address share the parent door's rate instead of storming it
// with requests refused 429; a child whose parent is down says so once instead of every retry.
// The log is data here: every line at INFO and above becomes a record the child pushes up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/repl_nodes.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// How often `text` occurs in `log`.
size_t Lines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Waits `d` while reading the nodes' output.
void Idle(std::initializer_list<Node*> nodes, seconds d) {
  Await(
      nodes, [] { return false; }, d);
}

class ReplPacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<Node>(tmp_.path() / "root", kRoot,
                                   NodeYaml("repl: {addr: 127.0.0.1:0}\n" + root_extra_));
    ASSERT_TRUE(root_->Start()) << root_->Log();
    ASSERT_EQ(root_->key().size(), 64u) << root_->Log();
  }
  void TearDown() override {
    children_.clear();
    root_.reset();
  }

  // A child placed at plant/<name>, its environment `env`; started and enrolled.
  Node& AddChild(const std::string& ulid, const std::string& name,
                 std::vector<std::string> env = {}) {
    auto c = std::make_unique<Node>(tmp_.path() / name, ulid,
                                    NodeYaml(ParentYaml(root_->Addr("repl"), root_->key())));
    c->SetEnv(std::move(env));
    EXPECT_TRUE(c->Start()) << c->Log();
    root_->Enroll(*c, "el-" + name, "plant/" + name);
    children_.push_back(std::move(c));
    return *children_.back();
  }
  std::vector<Node*> All() {
    std::vector<Node*> out{root_.get()};
    for (auto& c : children_) out.push_back(c.get());
    return out;
  }
  bool AwaitAll(const std::function<bool()>& cond, seconds deadline = seconds(30)) {
    for (auto end = Steady::now() + deadline; Steady::now() < end;) {
      if (cond()) return true;
      for (Node* n : All()) n->Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return cond();
  }

  test::TempDir tmp_{"nerra-e2e-pacing"};
  std::string root_extra_;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Node>> children_;
};

TEST_F(ReplPacingTest, AChildWhoseClockRunsAheadWarnsOnceAndKeepsItsOffset) {
  // The child's wall clock runs 90 s ahead of the root's.
  Node& child = AddChild(kArea, "line2", {"NERRA_TEST_WALL_CLOCK_SKEW_MS=90000"});
  const std::string warn = "clock drift exceeds warn threshold";
  auto offset = [&] { return child.Counter("nerra_clock_offset_ms"); };
  ASSERT_TRUE(AwaitAll([&] { return child.Attached() && offset() < -80000; })) << child.Log();
  // What the child's log stream holds at the root.
  const std::string logs_at_root = "nerra/v1/_Log/" + kArea + "/";
  const size_t records_before = root_->Records("logs", logs_at_root).size();

  // 20 idle seconds: each sample that warned used to bring a log record, whose push brought the
  // next sample (some 90 warnings a second).
  Idle({root_.get(), &child}, seconds(20));
  child.Pump();
  const size_t warned = Lines(child.Log(), warn);
  const size_t records = root_->Records("logs", logs_at_root).size() - records_before;
  std::cout << "drift warnings: " << warned
            << "; log records pushed up in the idle 20 s: " << records << "\n";
  EXPECT_GE(warned, 1u) << child.Log();
  EXPECT_LE(warned, 2u) << child.Log();
  EXPECT_LE(records, 10u);
  // The offset is still the clock's: 90 s behind, within the loopback's round trip.
  EXPECT_NEAR(offset(), -90000, 2000) << child.Log();
}

}  // namespace
}  // namespace nerra::e2e
