/*
 * Checks how a node's switch to standalone is prepared, run against a real store in a temporary
 * directory with a fake registry and clocks set by hand. A test seeds records, cursors and
 * identities through the fixture, calls PrepareStandalone by way of Switch, then compares the
 * stored state, the registry's call log and the configuration, which the call changes in place.
 * The expected order is the state first, marked pending, then the revocations, then the
 * configuration; a failure part way leaves the pending state for the next start to finish. Several
 * starts over one store stand for restarts of the same node, so later steps depend on earlier
 * ones.
 */
#include "node/standalone.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store/documents.h"
#include "store/scripted_faults.h"
#include "testing/temp_dir.h"

namespace nerra::node {
namespace {

const std::string kNode = "01JFZ8Q4M6V3N2W5X7Y9A0B1C2";
// These three sort as L0, M0, N0, so the registry's map lists the local identity first, then the
// machine, then the child. The expected lists below, kMachine before kChild, agree with that
// order.
const std::string kLocal = "01JFZ8Q4M6V3N2W5X7Y9A0B1L0";
const std::string kMachine = "01JFZ8Q4M6V3N2W5X7Y9A0B1M0";
const std::string kChild = "01JFZ8Q4M6V3N2W5X7Y9A0B1N0";
// Nanoseconds. The 64-bit type carries over to the products below: 1700000000 * kSecond is 1.7e18,
// which fits.
constexpr int64_t kSecond = 1'000'000'000;

// The registry: identities by ULID; revocations can be made to fail.
class FakeRegistry final : public StandaloneRegistry {
 public:
  std::vector<Enrolled> List() const override {
    std::vector<Enrolled> out;
    for (const auto& [ulid, kind] : enrolled) out.push_back({ulid, uns::ParseEntryKind(kind)});
    return out;
  }
  Result<bool> Revoke(std::string_view ulid) override {
    // Noted before the outcome is decided, so failed and repeated revocations show up in `revoked`
    // too.
    revoked.emplace_back(ulid);
    if (failing.count(std::string(ulid)) > 0) return Error::New("registry store write failed");
    // Revoking an identity that is already gone answers false, which is a success and not an
    // error; a repeated start relies on that difference.
    return enrolled.erase(std::string(ulid)) > 0;
  }

  std::map<std::string, std::string> enrolled;
  std::set<std::string> failing;
  std::vector<std::string> revoked;
};

class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.str(), {.time = &store_time_, .faults = &faults_});
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
    port_ = StandaloneStoreOf(*store_);
    cfg_.ulid = kNode;
    cfg_.standalone = true;
    cfg_.api.token = "static-admin-token";
    // The local identity must survive the switch; the other two are to be revoked.
    registry_.enrolled = {{kLocal, "local"}, {kMachine, "external"}, {kChild, "node"}};
  }

  // Each call gets a new clock standing at `now`, while cfg_, the store and the registry carry
  // over from one call to the next.
  Status Switch(int64_t now = 1700000000 * kSecond) {
    const ManualTimeSource time{SystemTime(std::chrono::nanoseconds(now))};
    return PrepareStandalone(cfg_, *port_, registry_, time);
  }
  // Reads the stored document itself, so a test sees what was written. Empty means that no state
  // is stored; a read error also comes out empty but fails the test.
  std::optional<store::StandaloneState> State() const {
    auto s = store::Documents(*store_).StandaloneGet();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : std::nullopt;
  }
  void AddToken(std::string id) {
    store::Record r;
    r.topic = "nerra/v1/_PersonalAccessToken/" + kNode + "/" + id;
    r.payload = R"({"id":")" + id + R"("})";
    r.kv_path = id;
    r.kv_node = kNode;
    ASSERT_TRUE(store_->Append("definitions", {r}).ok());
  }
  void AddCommands(int n) {
    for (int i = 0; i < n; ++i) {
      store::Record r;
      r.topic = "nerra/v1/_CmdAdmin/" + kNode + "/enroll";
      r.payload = "{}";
      ASSERT_TRUE(store_->Append("commands", {r}).ok());
    }
  }
  // Joins each cursor with its stream, so one on the wrong stream shows as a difference; the set
  // makes the order of Cursors() irrelevant.
  std::set<std::string> CursorNames() const {
    std::set<std::string> out;
    for (const auto& c : store_->Cursors()) out.insert(c.name + "@" + c.stream);
    return out;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the port
  // goes before the store, and the store before the clock, the fault hooks and the directory it
  // was opened with.
  test::TempDir dir_{"nerra-standalone"};
  ManualTimeSource store_time_;  // the store's clock
  store::testing::ScriptedFaults faults_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StandaloneStore> port_;
  config::Config cfg_;
  FakeRegistry registry_;
};

TEST_F(StandaloneTest, NeverStandaloneWritesNothing) {
  // With the flag off and no state stored, the call succeeds and changes nothing. The same flag
  // after a switch is refused, as the last test shows.
  cfg_.standalone = false;
  ASSERT_TRUE(Switch().ok());
  EXPECT_FALSE(State());
  EXPECT_EQ(cfg_.api.token, "static-admin-token");
  EXPECT_EQ(cfg_.standalone_since, 0);
  EXPECT_TRUE(registry_.revoked.empty());
}

TEST_F(StandaloneTest, FirstStart) {
  // Three commands lead to a `commands_before` of 4: the stored bound is one past the records
  // present.
  AddCommands(3);
  AddToken("tok1");
  AddToken("tok2");
  ASSERT_TRUE(store::Documents(*store_)
                  .AncestryPut(R"([{"element":"E0","name":"site"},{"element":"","name":"x"},)"
                               R"({"element":"E2","name":"line"}])")
                  .ok());
  // Of the nine cursors below three survive: the two that carry the child's ULID and the
  // historian's. Matching on the prefix "downlink" alone would therefore delete too much.
  const std::string key(64, 'a');
  for (const auto& [name, stream] : std::vector<std::pair<std::string, std::string>>{
           {"up:" + key, "metrics"},
           {"down:" + key, "commands-parent"},
           {"down-def:" + key, "definitions-parent"},
           {"uplink", "entities"},
           {"downlink", "commands-parent"},
           {"downlink-def", "definitions-parent"},
           {"downlink:" + kChild, "commands"},
           {"downlink-def:" + kChild, "definitions"},
           {"historian", "metrics"},
       }) {
    ASSERT_TRUE(store_->CursorSetIfAbsent(name, stream, 1).ok());
  }

  ASSERT_TRUE(Switch().ok());
  auto s = State();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->since, 1700000001);
  EXPECT_EQ(s->commands_before, 4u);
  EXPECT_EQ(s->former_ancestors, (std::vector<std::string>{"E0", "E2"}));
  EXPECT_EQ(s->pats, (std::map<std::string, bool>{{"tok1", true}, {"tok2", true}}));
  EXPECT_EQ(s->identities, (std::vector<std::string>{kMachine, kChild}));
  EXPECT_FALSE(s->pending);
  EXPECT_FALSE(s->ready);

  EXPECT_EQ(registry_.revoked, (std::vector<std::string>{kMachine, kChild}));
  EXPECT_EQ(registry_.enrolled.count(kLocal), 1u) << "the local service stays enrolled";
  EXPECT_EQ(CursorNames(),
            (std::set<std::string>{"downlink-def:" + kChild + "@definitions",
                                   "downlink:" + kChild + "@commands", "historian@metrics"}));
  EXPECT_EQ(cfg_.standalone_since, 1700000001);
  EXPECT_EQ(cfg_.retired_pats, (std::set<std::string>{"tok1", "tok2"}));
  EXPECT_EQ(cfg_.api.token, "");

  // A later start only sets the configuration; tokens defined since are not retired.
  AddToken("tok3");
  AddCommands(2);
  registry_.revoked.clear();
  // Stands for a configuration loaded afresh at a restart: a start that finds the switch already
  // done must still apply its settings.
  cfg_.api.token = "again";
  // The clock is 100,000,000 seconds further on and two commands were added, yet `since` and
  // `commands_before` keep the values of the first start.
  ASSERT_TRUE(Switch(1800000000 * kSecond).ok());
  EXPECT_EQ(State()->since, 1700000001);
  EXPECT_EQ(State()->commands_before, 4u);
  EXPECT_EQ(cfg_.retired_pats, (std::set<std::string>{"tok1", "tok2"}));
  EXPECT_EQ(cfg_.api.token, "");
  EXPECT_TRUE(registry_.revoked.empty());

  // A completed handover renews `since`, which the configuration then carries.
  store_time_.SetSystemNow(SystemTime(std::chrono::milliseconds(1900000000123)));
  // This takes its time from the store's clock: 1900000000.123 s becomes 1900000001. The Switch
  // after it runs at 1700000000 and must still report the stored value.
  ASSERT_TRUE(store::Documents(*store_).CompleteStandalone().ok());
  ASSERT_TRUE(Switch().ok());
  EXPECT_EQ(cfg_.standalone_since, 1900000001);
}

TEST_F(StandaloneTest, SinceIsTheNextWholeSecond) {
  // The first start fixes `since` for good, so each time below needs a store of its own, in
  // subdirectories 1, 2 and 3.
  registry_.enrolled.clear();
  int n = 0;
  // The rule is the whole seconds plus one, not rounding up: a ceiling would leave the first time
  // at 1700000000, but it has to give 1700000001 like the other two.
  for (int64_t now : {1700000000 * kSecond, 1700000000 * kSecond + 999'000'000,
                      1700000000 * kSecond + 999'999'999}) {
    const ManualTimeSource time{SystemTime(std::chrono::nanoseconds(now))};
    auto st = store::Store::Open((dir_.path() / std::to_string(++n)).string(), {.time = &time});
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto port = StandaloneStoreOf(**st);
    ASSERT_TRUE(PrepareStandalone(cfg_, *port, registry_, time).ok());
    auto state = store::Documents(**st).StandaloneGet();
    ASSERT_TRUE(state.ok() && state->has_value());
    EXPECT_EQ((*state)->since, 1700000001) << now;
    EXPECT_TRUE((*state)->former_ancestors.empty()) << "no ancestry stored";
  }
}

TEST_F(StandaloneTest, AnInterruptedStartIsRepeated) {
  AddToken("tok1");
  // The machine is revoked first and succeeds, then the child fails, so the start stops with half
  // of its revocations done.
  registry_.failing = {kChild};
  Status st = Switch();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "registry store write failed");
  auto first = State();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->pending);
  EXPECT_EQ(cfg_.api.token, "static-admin-token") << "the configuration is set only at the end";

  // The next start repeats the revocations: the one done before answers "not enrolled".
  registry_.failing.clear();
  registry_.revoked.clear();
  // Defined between the two starts, so it must stay out of the retired set: the tokens are those
  // found when the state was first stored.
  AddToken("tok2");
  ASSERT_TRUE(Switch(1800000000 * kSecond).ok());
  // The machine has left the registry by now. That it is revoked again shows that the list comes
  // from the stored identities and not from a new List().
  EXPECT_EQ(registry_.revoked, (std::vector<std::string>{kMachine, kChild}));
  auto done = State();
  EXPECT_FALSE(done->pending);
  EXPECT_EQ(done->since, first->since);
  EXPECT_EQ(done->commands_before, first->commands_before);
  EXPECT_EQ(done->pats, first->pats);
  EXPECT_EQ(done->identities, first->identities);
  EXPECT_EQ(cfg_.retired_pats, (std::set<std::string>{"tok1"}));

  // A stored state without `commands_before` gets it.
  store::StandaloneState s = *done;
  // Zero counts as not recorded. With the two commands appended next, the value filled in is 3,
  // again one past the records present.
  s.commands_before = 0;
  ASSERT_TRUE(store::Documents(*store_).StandalonePut(s).ok());
  AddCommands(2);
  ASSERT_TRUE(Switch().ok());
  EXPECT_EQ(State()->commands_before, 3u);
}

TEST_F(StandaloneTest, Refusals) {
  // No state: a parent is refused, and nothing is stored.
  cfg_.parent = config::Parent{"https://parent:8443", std::string(64, 'b')};
  Status st = Switch();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "standalone cannot have a parent");
  EXPECT_FALSE(State());

  // A corrupt ancestry document: refused, nothing stored, the next start tries again.
  cfg_.parent.reset();
  ASSERT_TRUE(store::Documents(*store_).AncestryPut("{not json").ok());
  st = Switch();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(
      st.error().message().starts_with("cannot preserve operator scope from corrupt ancestry: "))
      << st.error().message();
  EXPECT_FALSE(State());

  // A state that cannot be stored: the store's error; nothing stored.
  ASSERT_TRUE(store::Documents(*store_).AncestryPut("[]").ok());
  // Makes the store's commit fail. The state has to be stored before an identity is revoked, so
  // that an interrupted start can be resumed; the failed write must therefore leave the registry
  // untouched.
  faults_.commit = [] { return Status(Error::New("disk full")); };
  st = Switch();
  ASSERT_FALSE(st.ok());
  faults_.commit = nullptr;
  EXPECT_FALSE(State());
  EXPECT_TRUE(registry_.revoked.empty());

  // Once switched, neither dropping `standalone` nor adding a parent takes the node back.
  ASSERT_TRUE(Switch().ok());
  for (int variant = 0; variant < 2; ++variant) {
    // A copy, so that one variant's change does not reach the other: the first drops the flag, the
    // second keeps it and adds a parent.
    config::Config c = cfg_;
    if (variant == 0) c.standalone = false;
    if (variant == 1) c.parent = config::Parent{"https://parent:8443", std::string(64, 'b')};
    st = PrepareStandalone(c, *port_, registry_, ManualTimeSource(SystemTime()));
    ASSERT_FALSE(st.ok()) << variant;
    EXPECT_EQ(st.error().message(),
              "standalone trust was retired: automatic fleet rejoin is refused");
  }
}

}  // namespace
}  // namespace nerra::node
