// The checks of an administrator state batch, as the engine and the test fakes both apply them.
#include "uns/admin_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "uns/entry.h"
#include "uns/fakes.h"
#include "uns/payload.h"

namespace nerra::uns {
namespace {

// Runs small batches of state records through CheckAdminStateBatch and compares the verdict
// (reason code, denied flag, message, parsed records, stream) with a table of expected outcomes.
// Topic and Group build the records, and Rules supplies the callbacks that the check consults. The
// second test sends similar batches to FakeEntityStore, whose PublishBatch calls the same check
// and turns its verdict into ErrCommitDenied or ErrCommitRefused. Both tests act as node N1, which
// the topics carry by default.
constexpr std::string_view kNode = "N1";

// Prefix() has to end in a slash, since none is added here: Topic("_Group", "g1") gives
// nerra/v1/_Group/N1/g1.
std::string Topic(std::string_view contract, std::string_view path, std::string_view node = kNode) {
  return std::string(Prefix()) + std::string(contract) + "/" + std::string(node) + "/" +
         std::string(path);
}

StateRecord Group(std::string_view path, std::string_view payload) {
  return StateRecord{Topic("_Group", path), std::string(payload)};
}

// The rules with the built-in classes and payload rules, grants judged for `acting`, and an id
// claim refused at the path "taken" (and not judged at the path "broken").
AdminBatchRules Rules(const Entry* acting) {
  AdminBatchRules r;
  // A topic's node must equal this one, so the "another author" row, built for N2, is refused with
  // "identity".
  r.node_id = kNode;
  r.class_of = [](std::string_view contract) { return ClassOf(contract); };
  r.validate = [](std::string_view contract, std::string_view payload) {
    return Validate(contract, payload);
  };
  // The pointer is captured, not the entry, so the entry must outlive the rules. Null means the
  // node itself acts, and it may grant even admin:#.
  r.grants = [acting](const Parsed&, std::string_view payload) {
    return CheckGrantAuthor(nullptr, acting, payload);
  };
  // The return type is spelled out because the returns differ in type: an error when the claim
  // can't be judged, a text when it is refused, an empty optional when the id is free.
  r.claims = [](const Parsed& p, std::string_view,
                std::string_view) -> Result<std::optional<std::string>> {
    if (p.path == "broken") return Error::New("claims unreadable");
    if (p.path == "taken") return std::optional<std::string>("id taken is claimed elsewhere");
    return std::optional<std::string>();
  };
  return r;
}

TEST(AdminStateBatch, RefusesTheFirstRecordThatBreaksARule) {
  // The three authors differ only in what they hold: write:# is not enough to grant admin:#, an
  // entry without grants can't pass on even read:A, and admin:# may grant admin:#.
  Entry writer{.ulid = "W", .kind = uns::EntryKind::kHuman, .grants = {"write:#"}};
  Entry nobody{.ulid = "N", .kind = uns::EntryKind::kHuman};
  Entry admin{.ulid = "A", .kind = uns::EntryKind::kHuman, .grants = {"admin:#"}};
  const std::string grants_admin = R"({"id":"g1","grants":["admin:#"]})";
  const std::string g1 = R"({"id":"g1"})";
  struct Case {
    std::string name;
    std::vector<StateRecord> records;
    const Entry* acting;
    std::string_view reason;  // the reason code; empty: accepted, or not judged (`message` set)
    std::string message;      // a part of the refusal's message
  };
  // Record numbers in messages count from 0. In the topic limit row the path alone fills
  // kMaxTopicBytes, so prefix, contract and node push it over; record 0 is valid there, so the
  // message must name record 1.
  const Case cases[] = {
      {"a definition", {Group("g1", R"({"id":"g1","grants":["read:A"]})")}, nullptr, "", ""},
      {"outside the root",
       {{"other/v1/_Group/N1/g1", "{}"}},
       nullptr,
       "grammar",
       "admin state batch record 0 must be"},
      {"a topic beyond the limit",
       {Group("g1", g1), Group(std::string(kMaxTopicBytes, 'g'), g1)},
       nullptr,
       "grammar",
       "admin state batch record 1: topic of"},
      {"the enrollment door's",
       {{Topic("_EnrolledIdentity", "x"), "{}"}},
       nullptr,
       "registry_contract",
       "enrollment-door only"},
      {"an unknown contract",
       {{Topic("_NoSuchThing", "x"), "{}"}},
       nullptr,
       "grammar",
       "unknown contract _NoSuchThing"},
      {"time sync",
       {{TimeSyncTopic(kNode), "{}"}},
       nullptr,
       "time_sync",
       "may not publish _TimeSync"},
      {"a command",
       {{Topic("_CmdRestart", "x"), "{}"}},
       nullptr,
       "validation",
       "is not state a command may author"},
      {"two streams",
       {Group("g1", g1), {Topic("_Node", "_nerra/nodes/N1"), R"({"id":"N1"})"}},
       nullptr,
       "validation",
       "belongs to stream"},
      {"another author",
       {{Topic("_Group", "g1", "N2"), "{}"}},
       nullptr,
       "identity",
       "must equal local node"},
      {"a payload its rule refuses",
       {Group("g1", "[1]")},
       nullptr,
       "validation",
       "admin state batch record 0 ("},
      {"a definition at another id's path",
       {Group("g1", R"({"id":"g2"})")},
       nullptr,
       "identity",
       "does not name definition id"},
      {"observed state",
       {{Topic("_ServiceDetails", "s"), R"({"id":"s"})"}},
       nullptr,
       "identity",
       "_ServiceDetails is observed state"},
      {"admin granted by a non-administrator",
       {Group("g1", grants_admin)},
       &writer,
       "write_denied",
       "is of the administrator class"},
      {"a grant its author does not hold",
       {{Topic("_PersonalAccessToken", "t1"), R"({"id":"t1","grants":["read:A"]})"}},
       &nobody,
       "write_denied",
       "is not held by its author"},
      {"admin granted by an administrator", {Group("g1", grants_admin)}, &admin, "", ""},
      {"admin granted by the node", {Group("g1", grants_admin)}, nullptr, "", ""},
      {"an id claimed elsewhere",
       {Group("taken", R"({"id":"taken"})")},
       nullptr,
       "write_denied",
       "admin state batch record 0 (nerra/v1/_Group/N1/taken): id taken is claimed elsewhere"},
      {"a claim that cannot be judged",
       {Group("broken", R"({"id":"broken"})")},
       nullptr,
       "",
       "claims unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminBatchCheck check = CheckAdminStateBatch(c.records, Rules(c.acting));
    EXPECT_EQ(check.refused, c.reason);
    // Of the reasons in the table only write_denied sets this flag, and the fake store picks its
    // error kind by it.
    EXPECT_EQ(check.denied, c.reason == "write_denied");
    // The message decides, not the reason: the "broken" row has an empty reason and still expects
    // an error.
    if (c.message.empty()) {
      ASSERT_TRUE(check.refusal.ok()) << check.refusal.error().message();
      EXPECT_EQ(check.parsed.size(), c.records.size());
      // The accepted rows hold only _Group records, hence the definition stream.
      EXPECT_EQ(check.stream, StreamFor(ClassDefinition));
    } else {
      // Stops the test here, before the error of an ok status would be read below.
      ASSERT_FALSE(check.refusal.ok());
      EXPECT_NE(check.refusal.error().message().find(c.message), std::string::npos)
          << check.refusal.error().message();
    }
  }
}

// The fake entity store refuses and denies what the engine refuses and denies: it runs the same
// checks.
TEST(AdminStateBatch, FakeStoreRefusesWhatTheEngineRefuses) {
  // The node must match the one in the topics, or the final batch would be refused as another
  // node's.
  testing::FakeEntityStore store(std::string{kNode});
  Entry writer{.ulid = "W", .kind = uns::EntryKind::kHuman, .grants = {"write:#"}};
  // Without an acting entry the node would be the author, and the admin:# grant below would be
  // accepted.
  store.SetActing(&writer);
  const std::vector<std::vector<StateRecord>> refused = {
      {Group(std::string(kMaxTopicBytes, 'g'), R"({"id":"g1"})")},
      {{TimeSyncTopic(kNode), "{}"}},
  };
  for (const auto& batch : refused) {
    auto r = store.PublishBatch(batch);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrCommitRefused)) << r.error().message();
  }
  auto denied = store.PublishBatch({Group("g1", R"({"id":"g1","grants":["admin:#"]})")});
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(Is(denied.error(), ErrCommitDenied)) << denied.error().message();
  // The same author and topic pass once the payload grants nothing, so the denial above came from
  // the grant alone.
  EXPECT_TRUE(store.PublishBatch({Group("g1", R"({"id":"g1"})")}).ok());
}

}  // namespace
}  // namespace nerra::uns
