// The node's position: learning and changing it, its persistence, the scope, groups and clock.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

// Sets the node's position with SetAncestry and follows it to the places it shows: Prefix, the
// stored ancestry document, the prefix metric, the log and the position callback. Levels builds
// the ancestor list, outermost first, from pairs of element id and name; the prefix is the names
// joined with slashes. The scope and group tests then ask what that position or a standalone
// setting admits. The clock tests build engines of their own with a parent configured, because the
// fixture's engine is a root and ignores samples.
uns::Ancestry Levels(std::vector<std::pair<std::string, std::string>> levels) {
  uns::Ancestry a;
  for (auto& [element, name] : levels) a.levels.push_back({element, name});
  return a;
}

class PositionTest : public EngineTest {
 protected:
  // The base set-up has to run first, since the callback is registered on the engine_ it provides.
  void SetUp() override {
    EngineTest::SetUp();
    engine_->SetOnPosition([this](const uns::Ancestry& a) {
      // The callback may call back into the engine.
      EXPECT_TRUE(engine_->Ancestry().second);
      // The new position must already be in force when the callback runs. A lock held across the
      // callback that Ancestry() also takes would hang the test here.
      EXPECT_EQ(engine_->Ancestry().first, a);
      calls_.push_back(a);
    });
  }
  // One entry for each reported change, in order, so its size tells whether a SetAncestry call
  // counted as a change.
  std::vector<uns::Ancestry> calls_;
};

TEST_F(PositionTest, LearnChangeAndRepeat) {
  // The second value says whether the position is known. An empty prefix with false is a node that
  // has not learned it; with true it is a node at the top.
  EXPECT_EQ(engine_->Prefix(), (std::pair<std::string, bool>{"", false}));
  // The prefix text stays empty, but going from unknown to known is still reported, as learned and
  // not as changed.
  engine_->SetAncestry({});
  EXPECT_EQ(engine_->Prefix(), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(logs_->With(Level::kInfo, "node position learned").size(), 1u);
  ASSERT_EQ(calls_.size(), 1u);

  const uns::Ancestry site = Levels({{"e1", "site"}, {"e2", "hall"}});
  engine_->SetAncestry(site);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(engine_->Prefix().first, "site/hall");
  EXPECT_EQ(store::Documents(*raw_).AncestryGet(), site.ToJSON());
  EXPECT_EQ(MetricValue(*metrics_, "nerra_node_prefix_info", "prefix", "site/hall"), 1);
  auto changed = logs_->With(Level::kInfo, "node position changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(changed[0], "old"), "");
  EXPECT_EQ(test::LogCapture::Attr(changed[0], "new"), "site/hall");

  // The same list again: no write, no log, no callback.
  logs_->Clear();
  // A marker written behind the engine: if the repeated call stored the list again, the "[]" would
  // be gone at the end of this block.
  ASSERT_TRUE(store::Documents(*raw_).AncestryPut("[]").ok());
  engine_->SetAncestry(site);
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(logs_->Records().empty());
  EXPECT_EQ(store::Documents(*raw_).AncestryGet(), "[]");

  // A name alone differing is a change.
  engine_->SetAncestry(Levels({{"e1", "site"}, {"e2", "hall2"}}));
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(logs_->With(Level::kInfo, "node position changed").size(), 1u);
  // The series of the former prefix has to drop to 0, or the metric would show the node at two
  // places.
  EXPECT_EQ(MetricValue(*metrics_, "nerra_node_prefix_info", "prefix", "site/hall"), 0);
}

TEST_F(PositionTest, FailedPersistenceKeepsThePositionInMemory) {
  store_->FailAncestryPut(true);
  engine_->SetAncestry(Levels({{"e1", "site"}}));
  EXPECT_EQ(engine_->Prefix().first, "site");
  EXPECT_EQ(
      logs_->With(Level::kError, "ancestry persistence failed — active in-memory only").size(), 1u);
  EXPECT_EQ(calls_.size(), 1u);
  // The document is absent, not empty, while the position is in use and the callback has run:
  // persistence does not decide whether a change takes effect.
  EXPECT_EQ(store::Documents(*raw_).AncestryGet(), std::nullopt);
}

TEST_F(PositionTest, ScopeReachesOnlyKnownAncestors) {
  // Before the position is known, no element counts as an ancestor.
  EXPECT_FALSE(engine_->Reaches("e1"));
  engine_->SetAncestry(Levels({{"e1", "site"}, {"", "hall"}}));
  EXPECT_TRUE(engine_->Reaches("e1"));
  // The second level has a name but no element id. An empty id must not match it, or a grant with
  // an empty zone would reach this node.
  EXPECT_FALSE(engine_->Reaches(""));
  EXPECT_FALSE(engine_->Reaches("e9"));

  // PathOf answers from the element index.
  ASSERT_TRUE(
      IngestAdmin(*engine_, T("_SystemElement", kNode, "line1"), R"({"id":"el1","name":"l"})")
          .ok());
  EXPECT_EQ(engine_->Scope().PathOf("el1"), "line1");
  EXPECT_EQ(engine_->Scope().PathOf("nope"), std::nullopt);
  // An ancestor's zone covers the whole node.
  uns::Entry p = Person({"cmd:e1:operate"});
  EXPECT_TRUE(IngestHuman(*engine_, p, T("_CmdOperate", kMachine, "anywhere"), Cmd()).ok());
}

TEST_F(PositionTest, GroupsOnAStandaloneNodeCountOnlyItsOwn) {
  ASSERT_TRUE(
      IngestAdmin(*engine_, T("_Group", kNode, "ops"), R"({"id":"ops","grants":["read:#"]})").ok());
  // The parent's group, handed down earlier, is stored under the parent's node id.
  store::Record other;
  other.topic = T("_Group", "01HPARENT", "eng");
  other.payload = R"({"id":"eng","grants":["write:#"]})";
  other.ts = 1;
  other.kv_path = "eng";
  other.kv_node = "01HPARENT";
  // Appended directly because the administrator road refuses a definition whose node id is not the
  // local one.
  ASSERT_TRUE(raw_->Append("definitions", {other}).ok());

  EXPECT_TRUE(engine_->Groups().GrantsOf("eng").ok());
  cfg_.standalone = true;
  // The setting is given to an engine when it is built, so the change in cfg_ needs a new one; the
  // store keeps both groups.
  Make();
  EXPECT_TRUE(engine_->Groups().GrantsOf("ops").ok());
  EXPECT_FALSE(engine_->Groups().GrantsOf("eng").ok());
}

TEST_F(PositionTest, ClockSamplesWarnOnDrift) {
  const std::string warn = "clock drift exceeds warn threshold";
  config::Config child = cfg_;
  // A parent makes this engine take samples.
  child.parent = config::Parent{"https://p", std::string(64, 'a')};
  struct Case {
    std::optional<int64_t> threshold;
    int64_t offset;
    bool warns;
  };
  // With no threshold set the limit is 5000 ms: 5000 is quiet, 5001 warns, and -5001 warns because
  // the size of the offset counts, not its sign. A threshold of 0 is a real limit and not an unset
  // one, so 1 ms already warns.
  for (const Case& c : std::vector<Case>{{std::nullopt, 5000, false},
                                         {std::nullopt, 5001, true},
                                         {std::nullopt, -5001, true},
                                         {0, 1, true},
                                         {0, 0, false}}) {
    SCOPED_TRACE(c.offset);
    child.time_sync.drift_warn_ms = c.threshold;
    // A new clock and engine for each case, so neither an offset nor a running warning window
    // carries over. The clock reads now_ms_, which keeps local time still.
    clock::Clock clk(false, [this] {
      clock::Time t;
      t.unix_nanos = now_ms_.load() * 1'000'000;
      return t;
    });
    logs_->Clear();
    Options opts;
    opts.log_handler = logs_->handler();
    auto e = Engine::New(store_.get(), child, &mounts_, nullptr, metrics::NullMetrics(), time_,
                         &clk, opts);
    // The sample is the parent's absolute time; what comes back is its distance from the local
    // clock, which AuthoritativeNow then adds.
    EXPECT_EQ(e->ApplyClockSample(now_ms_.load() + c.offset), c.offset);
    EXPECT_EQ(logs_->With(Level::kWarn, warn).size(), c.warns ? 1u : 0u);
    EXPECT_EQ(e->AuthoritativeNow().UnixMillis(), now_ms_.load() + c.offset);
  }
  // A root ignores samples.
  EXPECT_EQ(engine_->ApplyClockSample(now_ms_.load() + 99999), 0);
  EXPECT_EQ(logs_->With(Level::kWarn, warn).size(), 0u);
}

TEST_F(PositionTest, DriftIsWarnedOnceAWindowAndSamplesComeAtMostOnceASecond) {
  const std::string warn = "clock drift exceeds warn threshold";
  config::Config child = cfg_;
  child.parent = config::Parent{"https://p", std::string(64, 'a')};
  clock::Clock clk(false, [this] {
    clock::Time t;
    t.unix_nanos = now_ms_.load() * 1'000'000;
    return t;
  });
  logs_->Clear();
  Options opts;
  opts.log_handler = logs_->handler();
  auto e = Engine::New(store_.get(), child, &mounts_, nullptr, metrics::NullMetrics(), time_, &clk,
                       opts);
  // A sample answered at once, the parent's time `ahead_ms` past this node's.
  auto sample = [&](int64_t ahead_ms) {
    clock::Sample s;
    s.parent_unix_ms = now_ms_.load() + ahead_ms;
    // Sent and received at the same instant, so there is no travel time to allow for and the
    // offset is exactly ahead_ms.
    s.sent = s.received = clk.Now();
    return e->ApplyClockSample(s);
  };
  auto warned = [&] { return logs_->With(Level::kWarn, warn); };

  EXPECT_TRUE(sample(90000).taken);
  ASSERT_EQ(warned().size(), 1u);
  EXPECT_EQ(test::LogCapture::Attr(warned()[0], "offset_ms"), "90000");
  // Answers within a second of the sample taken are passed over, whatever time they carry.
  for (int i = 0; i < 20; ++i) {
    // Twenty steps of 40 ms make 800 ms, still inside the second after the sample taken.
    now_ms_ += 40;
    clock::SampleVerdict v = sample(1000);
    EXPECT_FALSE(v.taken);
    // A sample passed over reports the offset in force, 90000, and not the 1000 it carried.
    EXPECT_EQ(v.offset_ms, 90000);
  }
  EXPECT_EQ(logs_->With(Level::kDebug, "clock sample").size(), 1u);
  // A second on, samples are taken again, and the window holds the warnings back for a minute.
  int taken = 0;
  for (int i = 0; i < 59; ++i) {
    // The first of these comes 1800 ms after the last one taken, the others exactly 1000 ms apart,
    // so a full second is enough.
    now_ms_ += 1000;
    taken += sample(90000 + i).taken;
  }
  EXPECT_EQ(taken, 59);
  EXPECT_EQ(clk.OffsetMS(), 90058);
  // 59,800 ms have passed since the first warning; the next step brings it to 60,800 and ends the
  // minute.
  EXPECT_EQ(warned().size(), 1u);
  now_ms_ += 1000;
  EXPECT_TRUE(sample(-7000).taken);
  ASSERT_EQ(warned().size(), 2u);
  EXPECT_EQ(test::LogCapture::Attr(warned()[1], "offset_ms"), "-7000");
  // The 59 samples taken in between were over the threshold and are counted; the twenty passed
  // over are not.
  EXPECT_EQ(test::LogCapture::Attr(warned()[1], "repeats_suppressed"), "59");
  // An offset back within the threshold is not counted as a warning held back.
  now_ms_ += 1000;
  EXPECT_TRUE(sample(10).taken);
  EXPECT_EQ(warned().size(), 2u);
}

}  // namespace
}  // namespace nerra::engine::testing
