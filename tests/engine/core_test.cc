// Classes and payload rules with and without a contracts bundle, refusal values, construction.
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "engine/engine_fixture.h"
#include "uns/topic.h"

namespace nerra::engine::testing {
namespace {

using log::Level;

// Exercises how the engine classifies contracts, checks payloads, shapes its refusals, runs a
// clock of its own and reloads a stored ancestry. Each test starts from the engine that the
// fixture's SetUp builds. SetContracts changes the class lookup of that live engine, so
// expectations placed before the call cover the built-in rules and those after it the bundle's.
// Ancestry is picked up at construction instead, so its test writes the document to the store and
// then calls Make() for a new engine.
class CoreTest : public EngineTest {
 protected:
  // A bundle with an entity that admits tombstones, one that does not, and a command class for
  // a contract whose name is not a command's.
  std::shared_ptr<const contracts::Table> Bundle() {
    const std::string path = dir_.str() + "/bundle.json";
    // The temporary stream closes at the end of this statement, so the whole document is on disk
    // before Load opens it.
    std::ofstream(path) << R"({"bundle_version":"7","source":{"t":1},"contracts":{
      "_Thing":{"class":"entity","tombstone":true,"schema":{"type":"object","required":["id"]}},
      "_Fixed":{"class":"entity","schema":{"type":"object"}},
      "_Order":{"class":"cmd","schema":{"type":"object"}}}})";
    auto t = contracts::Load(path, "");
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed load is
    // recorded here and a null table goes back.
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
    return t.ok() ? *t : nullptr;
  }
};

TEST_F(CoreTest, ClassesWithAndWithoutABundle) {
  EXPECT_EQ(engine_->ClassOf("_Metric"), uns::ClassData);
  // Without a bundle the name alone is enough: the _Cmd beginning makes this a command although no
  // such contract is defined here.
  EXPECT_EQ(engine_->ClassOf("_CmdAnything"), uns::ClassCmd);
  EXPECT_EQ(engine_->ClassOf("_Thing"), uns::ClassUnknown);

  engine_->SetContracts(Bundle());
  // A bundle replaces the built-in classes instead of adding to them: names it leaves out become
  // unknown, even one beginning with _Cmd.
  EXPECT_EQ(engine_->ClassOf("_Metric"), uns::ClassUnknown);
  EXPECT_EQ(engine_->ClassOf("_CmdAnything"), uns::ClassUnknown);
  EXPECT_EQ(engine_->ClassOf("_Thing"), uns::ClassEntity);
  EXPECT_EQ(engine_->ClassOf("_Order"), uns::ClassCmd);
  // These three are absent from the bundle too, yet keep a class while it is installed.
  EXPECT_EQ(engine_->ClassOf("_TimeSync"), uns::ClassTimeSync);
  EXPECT_EQ(engine_->ClassOf("_StreamGap"), uns::ClassStreamGap);
  EXPECT_EQ(engine_->ClassOf("_EnrolledIdentity"), uns::ClassEntity);
}

TEST_F(CoreTest, BundleRulesAndTombstones) {
  engine_->SetContracts(Bundle());
  // A tombstone passes without the schema when the rule admits one.
  auto ok = IngestAdmin(*engine_, T("_Thing", kNode, "a"), "");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // "{}" is not empty, so it is no tombstone and meets the schema, which fails it for the missing
  // id.
  auto schema = IngestAdmin(*engine_, T("_Thing", kNode, "a"), "{}");
  ASSERT_FALSE(schema.ok());
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // validator's own wording open.
  EXPECT_EQ(schema.error().message().rfind("schema: ", 0), 0u) << schema.error().message();
  auto tomb = IngestAdmin(*engine_, T("_Fixed", kNode, "a"), "");
  ASSERT_FALSE(tomb.ok());
  EXPECT_EQ(tomb.error().message(),
            "_Fixed: empty payload (tombstone) is not admissible for this contract");
  // Unlisted contracts have no class at all.
  auto metric = IngestAdmin(*engine_, T("_Metric", kNode, "a"), R"({"v":1})");
  ASSERT_FALSE(metric.ok());
  EXPECT_EQ(metric.error().message(), "unknown contract _Metric");
  // The schema failure and the refused tombstone make two; the unknown contract counts under
  // grammar, and the accepted tombstone under neither.
  EXPECT_EQ(Rejected("validation"), 2);
  EXPECT_EQ(Rejected("grammar"), 1);

  // A bundle's command class on a name that is no command's never passes the command check.
  uns::Entry p = Person({"cmd:#:param,operate,maintain,configure,admin"});
  auto order = IngestHuman(*engine_, p, T("_Order", kMachine, "x"), "{}");
  ASSERT_FALSE(order.ok());
  ASSERT_NE(As<RejectError>(order.error()), nullptr);
  EXPECT_EQ(As<RejectError>(order.error())->reason, "cmd_denied");
}

TEST_F(CoreTest, RefusalValues) {
  uns::Entry p = Person({});
  auto denied = IngestHuman(*engine_, p, T("_Metric", kNode, "a"), R"({"v":1})");
  ASSERT_FALSE(denied.ok());
  const RejectError* re = As<RejectError>(denied.error());
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->denied);
  EXPECT_TRUE(Is(denied.error(), ErrDenied));

  // The operate grant lets this command past the access check, so its payload decides: the
  // correlation id is a number and there is no expiry.
  auto invalid = IngestHuman(*engine_, Person({"cmd:#:operate"}), T("_CmdOperate", kMachine, "a"),
                             R"({"correlation_id":1})");
  ASSERT_FALSE(invalid.ok());
  ASSERT_NE(As<RejectError>(invalid.error()), nullptr);
  EXPECT_EQ(As<RejectError>(invalid.error())->reason, "validation");
  EXPECT_FALSE(Is(invalid.error(), ErrDenied));
  // Equal text is not enough to match ErrDenied; the error has to carry it.
  EXPECT_FALSE(Is(Error::New("denied"), ErrDenied));

  // "%w": the refusal's message is the parser's, and its cause the parser's error.
  auto grammar = IngestHuman(*engine_, p, "nerra/v1/_Metric", "");
  ASSERT_FALSE(grammar.ok());
  auto parse = uns::Parse("nerra/v1/_Metric");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(grammar.error().message(), parse.error().message());
  ASSERT_NE(grammar.error().cause(), nullptr);
  EXPECT_EQ(grammar.error().cause()->message(), parse.error().message());
}

TEST_F(CoreTest, OwnClockReadsTheGivenTimeAndIsRootExactlyWithoutAParent) {
  constexpr int64_t kNow = 1'900'000'000'000;  // far from the system's time
  ManualTimeSource time{SystemTime(std::chrono::milliseconds(kNow))};
  Options opts;
  opts.log_handler = logs_->handler();
  auto root = Engine::New(store_.get(), cfg_, &mounts_, nullptr, metrics::NullMetrics(), time,
                          nullptr, opts);
  // No clock is passed in, so the engine makes one from the given source. Without a parent it
  // ignores the sample: the offset stays 0.
  EXPECT_EQ(root->ApplyClockSample(kNow + 60000), 0);
  EXPECT_EQ(root->AuthoritativeNow().UnixMillis(), kNow);

  config::Config child = cfg_;
  child.parent = config::Parent{"https://parent:8443", std::string(64, 'a')};
  auto e = Engine::New(store_.get(), child, &mounts_, nullptr, metrics::NullMetrics(), time,
                       nullptr, opts);
  EXPECT_EQ(e->ApplyClockSample(kNow + 60000), 60000);
  EXPECT_EQ(e->AuthoritativeNow().UnixMillis(), kNow + 60000);

  // The drift warnings' window runs on the same time: held back until a minute of it passed.
  const std::string warn = "clock drift exceeds warn threshold";
  auto warned = [&] { return logs_->With(Level::kWarn, warn); };
  // Both engines log to the same capture, so a single line also shows that the root engine did not
  // warn.
  ASSERT_EQ(warned().size(), 1u);
  time.Advance(Engine::kDriftWarnWindow - std::chrono::milliseconds(1));
  // The offset is taken against the raw source, not the corrected time: a sample 61000 ahead gives
  // 61000, not 1000.
  EXPECT_EQ(e->ApplyClockSample(UnixMillis(time.SystemNow()) + 61000), 61000);
  EXPECT_EQ(warned().size(), 1u);
  time.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(e->ApplyClockSample(UnixMillis(time.SystemNow()) + 62000), 62000);
  ASSERT_EQ(warned().size(), 2u);
  EXPECT_EQ(test::LogCapture::Attr(warned()[1], "offset_ms"), "62000");
  // The one suppressed repeat is the 61000 sample, which came a millisecond before the window
  // ended.
  EXPECT_EQ(test::LogCapture::Attr(warned()[1], "repeats_suppressed"), "1");
}

TEST_F(CoreTest, PersistedAncestryIsRestored) {
  EXPECT_FALSE(engine_->Ancestry().second);
  // A store that never held an ancestry is a normal start, so nothing is logged as an error.
  EXPECT_EQ(logs_->Count(Level::kError), 0u);

  ASSERT_TRUE(store::Documents(*raw_).AncestryPut("not json").ok());
  Make();
  EXPECT_FALSE(engine_->Ancestry().second);
  EXPECT_EQ(logs_
                ->With(Level::kError,
                       "persisted ancestry is unreadable — this node does not know its position "
                       "until its parent teaches it again")
                .size(),
            1u);

  ASSERT_TRUE(store::Documents(*raw_)
                  .AncestryPut(R"([{"element":"e1","name":"site"},{"element":"e2","name":"hall"}])")
                  .ok());
  Make();
  auto [ancestry, known] = engine_->Ancestry();
  EXPECT_TRUE(known);
  EXPECT_EQ(ancestry.levels.size(), 2u);
  // The prefix joins the level names in stored order; the element ids take no part.
  EXPECT_EQ(engine_->Prefix().first, "site/hall");
  EXPECT_EQ(MetricValue(*metrics_, "nerra_node_prefix_info", "prefix", "site/hall"), 1);
}

}  // namespace
}  // namespace nerra::engine::testing
