// What a child's link writes to its log and how hard it pushes, through real nerrad processes: a
// child whose clock runs ahead warns of it once instead of feeding its own warning back as log
// records; three children behind one address share the parent door's rate instead of storming it
// with requests refused 429; a child whose parent is down says so once instead of every retry.
// The log is data here: every line at INFO and above becomes a record the child pushes up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/repl_nodes.h"
#include "repl/proxy.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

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
  void TearDown() override {
    children_.clear();
    root_.reset();
  }

  void StartRoot(const std::string& extra = "") {
    root_ = std::make_unique<Node>(tmp_.path() / "root", kRoot,
                                   NodeYaml("repl: {addr: 127.0.0.1:0}\n" + extra));
    ASSERT_TRUE(root_->Start()) << root_->Log();
    ASSERT_EQ(root_->key().size(), 64u) << root_->Log();
  }
  // A child placed at plant/<name>, reaching the root at `parent` (the root's door when empty),
  // its environment `env`; started and enrolled.
  Node& AddChild(const std::string& ulid, const std::string& name,
                 std::vector<std::string> env = {}, std::string parent = "") {
    if (parent.empty()) parent = root_->Addr("repl");
    auto c = std::make_unique<Node>(tmp_.path() / name, ulid,
                                    NodeYaml(ParentYaml(parent, root_->key())));
    c->SetEnv(std::move(env));
    EXPECT_TRUE(c->Start()) << c->Log();
    root_->Enroll(*c, "el-" + name, "plant/" + name);
    names_[ulid] = name;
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
  // The topic of a child's test records there, and at the root.
  static std::string Metric(const Node& n) { return "nerra/v1/_Metric/" + n.ulid() + "/cell/temp"; }
  std::string AtRoot(const Node& n) {
    return "nerra/v1/_Metric/" + n.ulid() + "/plant/" + names_[n.ulid()] + "/cell/temp";
  }

  test::TempDir tmp_{"nerra-e2e-pacing"};
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Node>> children_;
  std::map<std::string, std::string> names_;  // ULID: the child's place under plant/
};

TEST_F(ReplPacingTest, AChildWhoseClockRunsAheadWarnsOnceAndKeepsItsOffset) {
  StartRoot();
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

TEST_F(ReplPacingTest, ChildrenBehindOneAddressShareTheDoorsRate) {
  // The root logs each push it takes with the number of records it carried.
  StartRoot("log_level: debug\n");
  const std::vector<std::pair<std::string, std::string>> names = {
      {kArea, "line1"}, {kCell, "line2"}, {"01JFZ8Q4M6V3N2W5X7Y9A0B1C5", "line3"}};
  for (const auto& [ulid, name] : names) AddChild(ulid, name);
  ASSERT_TRUE(AwaitAll([&] {
    return std::all_of(children_.begin(), children_.end(), [](auto& c) { return c->Attached(); });
  }));

  // 150 records a second at each child for 20 s: the three push from one address, whose
  // requests the door admits at 100 a second; each child alone may send 90.
  constexpr int kRecords = 3000;
  std::vector<std::unique_ptr<Publisher>> pubs;
  for (size_t i = 0; i < children_.size(); ++i) {
    pubs.push_back(std::make_unique<Publisher>(
        tmp_.path() / ("pub" + std::to_string(i)), children_[i]->Local(), kSensor,
        Metric(*children_[i]), R"({"v":N,"seq":N})", 1, kRecords, 150));
  }
  // The door's 429 answers, counted about once a second.
  std::vector<std::pair<Steady::time_point, double>> limited;
  auto count_limited = [&] {
    limited.emplace_back(Steady::now(),
                         root_->Counter("nerra_http_request_limited_total", R"(door="repl")"));
  };
  const auto t0 = Steady::now();
  auto all_at_root = [&] {
    count_limited();
    for (auto& c : children_) {
      if (root_->Records("metrics", AtRoot(*c)).size() < kRecords) return false;
    }
    return true;
  };
  while (Steady::now() - t0 < seconds(40) && std::any_of(pubs.begin(), pubs.end(), [](auto& p) {
           return p->Acked().size() < kRecords;
         })) {
    count_limited();
    AwaitAll([] { return false; }, seconds(1));
  }
  for (auto& p : pubs) p->Join();
  for (auto& p : pubs) ASSERT_EQ(p->Acked().size(), size_t{kRecords}) << p->Refused();
  ASSERT_TRUE(AwaitAll(all_at_root, seconds(60)));

  // Every record once and in order at the root (where the three children's records interleave).
  for (auto& c : children_) {
    SCOPED_TRACE(c->ulid());
    const std::vector<Rec> here = c->Records("metrics", Metric(*c));
    const std::vector<Rec> there = root_->Records("metrics", AtRoot(*c));
    EXPECT_EQ(Seqs(here), Range(kRecords));
    EXPECT_EQ(Seqs(there), Seqs(here));
    ASSERT_EQ(there.size(), here.size());
    for (size_t i = 0; i < here.size(); ++i) ASSERT_EQ(there[i].origin, here[i].offset) << i;
  }

  // After the first 429s the children keep within the door's rate: a few more at most.
  const auto first =
      std::find_if(limited.begin(), limited.end(), [](auto& l) { return l.second > 0; });
  const double total = limited.back().second;
  double settled = 0;  // 429s from 10 s after the first one seen
  if (first != limited.end()) {
    auto later = std::find_if(first, limited.end(),
                              [&](auto& l) { return l.first - first->first >= seconds(10); });
    if (later != limited.end()) settled = total - later->second;
  }
  std::cout << "429 answers: " << total << ", of them " << settled
            << " from 10 s after the first ones seen, over "
            << std::chrono::duration<double>(limited.back().first - t0).count() << " s\n";
  EXPECT_LE(settled, 3);

  // The records each push carried, per child, in the order the root took them.
  std::map<std::string, std::vector<int>> batches;
  const std::regex push("msg=replicate .*child=(\\w+) stream=metrics received=(\\d+)");
  std::istringstream log(root_->Log());
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    if (std::regex_search(line, m, push)) batches[m[1]].push_back(std::stoi(m[2]));
  }
  for (auto& c : children_) {
    SCOPED_TRACE(c->ulid());
    // A 429 is no error, and it is told once a minute.
    EXPECT_EQ(Lines(c->Log(), "status=429"), 0u);
    const size_t paced = Lines(c->Log(), "uplink paced by the parent");
    EXPECT_LE(paced, 1u);
    // Once the parent asked a child to wait, its next push carries what gathered meanwhile (the
    // records of at least half a second), and its pushes from then on carry more records than
    // before.
    const std::vector<int>& b = batches[c->ulid()];
    const auto gathered = std::find_if(b.begin(), b.end(), [](int n) { return n >= 75; });
    auto mean = [](auto from, auto to) {
      return from == to ? 0.0 : std::accumulate(from, to, 0.0) / static_cast<double>(to - from);
    };
    std::cout << c->ulid() << ": " << b.size() << " pushes, paced " << paced
              << " time(s); records per push " << mean(b.begin(), gathered) << " before, "
              << (gathered != b.end() ? *gathered : 0) << " in the first one after the wait, "
              << mean(gathered + (gathered != b.end()), b.end()) << " after\n";
    if (paced == 0) continue;  // this child's requests never met a 429
    ASSERT_NE(gathered, b.end());
    EXPECT_GT(mean(gathered + 1, b.end()), mean(b.begin(), gathered));
  }
}

TEST_F(ReplPacingTest, AChildWhoseParentIsDownSaysSoOnce) {
  StartRoot();
  repl::testing::TcpProxy proxy(root_->Addr("repl"));
  Node& child = AddChild(kArea, "line2", {}, proxy.addr());
  ASSERT_TRUE(AwaitAll([&] { return child.Attached(); })) << child.Log();
  const std::string failed = "downlink fetch failed (will retry)";
  child.Pump();
  const size_t before = Lines(child.Log(), failed);

  root_->Kill();
  const auto down = Steady::now();
  Await(
      {&child}, [] { return false; }, seconds(20));
  child.Pump();
  const size_t lines = Lines(child.Log(), failed) - before;
  std::cout << "\"" << failed << "\": " << lines << " lines in 20 s with the parent down\n";
  EXPECT_LE(lines, 2u) << child.Log();
  // Nor does the rest of the link repeat itself meanwhile.
  EXPECT_LE(Lines(child.Log(), "uplink is down (retrying)"), 1u) << child.Log();

  // Back up, the child attaches again soon and pushes what it took meanwhile.
  Publisher(tmp_.path() / "pub", child.Local(), kSensor, Metric(child), R"({"v":N,"seq":N})", 1, 5)
      .Join();
  ASSERT_TRUE(root_->Start()) << root_->Log();
  proxy.SetUpstream(root_->Addr("repl"));
  const auto up = Steady::now();
  ASSERT_TRUE(AwaitAll([&] { return root_->Records("metrics", AtRoot(child)).size() == 5; }))
      << child.Log();
  std::cout << "pushing again " << std::chrono::duration<double>(Steady::now() - up).count()
            << " s after the parent came back (down for "
            << std::chrono::duration<double>(up - down).count() << " s)\n";
}

}  // namespace
}  // namespace nerra::e2e
