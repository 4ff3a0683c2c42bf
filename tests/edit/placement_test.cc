// Placement, and the composers on a model of realistic size.
#include <fmt/format.h>

#include "fixture.h"

namespace nerra::edit::testing {
namespace {

// Runs placement edits against a small plant tree. SetUp stores the records and keeps their
// versions in v_, Versions and Move turn those into the two JSON arguments of Edit, and the tests
// check the answer, the order of writes and the stored records. Each test starts from a fresh
// tree, but edits within one test build on each other.
class PlacementTest : public EditTest {
 protected:
  void SetUp() override {
    v_["system-element:P"] = Element("P", "plant");
    v_["system-element:L1"] = Element("L1", "plant/line1", "P");
    // L10's path begins with the characters of L1's path without lying below it, so a plain string
    // prefix test would wrongly take L10 for a descendant of L1.
    v_["system-element:L10"] = Element("L10", "plant/line10", "P");
    v_["system-element:L2"] = Element("L2", "plant/line2", "P");
    v_["system-element:M"] = Element("M", "plant/line1/motor", "L1");
    v_["signal:T"] = Signal("T", "plant/line1/temp", "L1");
    v_["signal:R"] = Signal("R", "plant/line1/motor/rpm", "M");
    // The node record sits outside the plant tree. MovesASubtree checks that it is still there
    // after a move.
    store_.Put(Topic("_Node", "_nerra/nodes/" + kNode), R"({"id":")" + kNode + R"("})");
  }
  // Builds the expected-versions object from keys of the form kind:id. An empty list gives {}, and
  // a key absent from v_ makes at() throw, so a mistyped key fails the test instead of sending
  // version 0.
  std::string Versions(std::vector<std::string> keys) {
    std::string out = "{";
    for (const std::string& k : keys) {
      // The size is 1 while only the opening brace is present, so the first entry gets no comma.
      out += (out.size() > 1 ? "," : "") + fmt::format(R"("{}":{})", k, v_.at(k));
    }
    return out + "}";
  }
  // Doubled braces are literal braces to fmt. The arguments go in without JSON escaping, so they
  // must not contain quotes or backslashes.
  static std::string Move(std::string kind, std::string id, std::string target) {
    return fmt::format(
        R"({{"type":"placement","entity":{{"kind":"{}","id":"{}"}},"target_parent_id":"{}"}})",
        kind, id, target);
  }
  // Versions as SetUp left them. Nothing refreshes them after an edit, so the entry of a moved
  // entity is stale from then on, while a refused edit leaves its entries usable.
  std::map<std::string, uint64_t> v_;
};

TEST_F(PlacementTest, Refusals) {
  // Naming every entity keeps a missing version from being the answer in the cases about cycles
  // and unchanged placement.
  const std::string all =
      Versions({"system-element:P", "system-element:L1", "system-element:L10", "system-element:L2",
                "system-element:M", "signal:T", "signal:R"});
  struct Case {
    std::string intent;
    std::string versions;
    int code;
    std::string message;
  };
  // The first case sends no versions and still expects the kind refusal, so that check must come
  // before the version check. The last one leaves out only signal:R, two levels below L1 through
  // M, which shows that a move needs the version of its whole subtree and not just of direct
  // children.
  const std::vector<Case> cases = {
      {Move("nerra-node", kNode, "P"), "{}", 422, "placement: entity kind is not positionable"},
      {Move("signal", "", "P"), "{}", 422, "placement: entity kind and id are required"},
      {Move("signal", "T", "L2"), Versions({"system-element:L2"}), 422,
       "placement: missing_expected_version: signal:T"},
      {Move("signal", "T", ""), Versions({"signal:T"}), 422,
       "placement: entity kind and id are required"},
      {Move("system-element", "L1", "M"), all, 409, "descendant_cycle"},
      {Move("system-element", "L1", "L1"), all, 409, "descendant_cycle"},
      {Move("system-element", "L1", "P"), all, 409, "placement_unchanged"},
      {Move("system-element", "L1", "L2"),
       Versions({"system-element:L1", "system-element:L2", "system-element:M", "signal:T"}), 422,
       "placement: missing_expected_version: signal:R"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Each case gets its own first argument, p0 to p7, so no two cases share one. The refusals
    // must leave the tree as it was, because the later cases and the sibling move reuse the same
    // versions.
    EXPECT_ANSWER(Edit("p" + std::to_string(i++), c.intent, c.versions), c.code, c.message,
                  WordOf(c.code));
  }
  // A sibling whose path only shares characters is no descendant.
  EXPECT_EQ(Edit("sib", Move("system-element", "L1", "L10"), all).code, 200);
}

TEST_F(PlacementTest, DestinationOccupied) {
  // T would keep its last segment and land on plant/line2/temp, exactly where T2 now stands.
  Signal("T2", "plant/line2/temp", "L2");
  EXPECT_ANSWER(Edit("a", Move("signal", "T", "L2"), Versions({"signal:T", "system-element:L2"})),
                409, "duplicate_name: destination is occupied", "conflict");
  // A constant with that segment is another contract, another topic.
  Put("_Constant", "plant/line10/temp", R"({"id":"K","name":"temp"})");
  // The version of T from SetUp is still right here because the refused move wrote nothing.
  EXPECT_EQ(
      Edit("b", Move("signal", "T", "L10"), Versions({"signal:T", "system-element:L10"})).code,
      200);
  // The move rewrites the owner link in the payload, from L1 to L10, along with the topic.
  EXPECT_EQ(Get("_Signal", "plant/line10/temp"),
            R"({"id":"T","name":"temp","system_element_id":"L10"})");
}

TEST_F(PlacementTest, MovesASubtree) {
  auto r = Edit("m", Move("system-element", "L1", "L2"),
                Versions({"system-element:L1", "system-element:L2", "system-element:M", "signal:T",
                          "signal:R"}));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "moved 4 entities");
  // L1, M, T and R each take two writes, one at the old topic and one at the new: 4 x 2 = 8. The
  // assertion stops the test on another size, so the indexing below stays in range.
  ASSERT_EQ(r.writes.size(), 8u);
  // The four old topics come first, then the four new ones, each group in topic order, which puts
  // _Signal ahead of _SystemElement.
  const std::vector<std::string> want = {
      Topic("_Signal", "plant/line1/motor/rpm"),
      Topic("_Signal", "plant/line1/temp"),
      Topic("_SystemElement", "plant/line1"),
      Topic("_SystemElement", "plant/line1/motor"),
      Topic("_Signal", "plant/line2/line1/motor/rpm"),
      Topic("_Signal", "plant/line2/line1/temp"),
      Topic("_SystemElement", "plant/line2/line1"),
      Topic("_SystemElement", "plant/line2/line1/motor"),
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.writes[i].topic, want[i]) << i;
  // Only the root of the move gets a new parent_id. M below it keeps L1, since links go by id and
  // L1's id does not change; just M's topic moves.
  EXPECT_EQ(Get("_SystemElement", "plant/line2/line1"),
            R"({"id":"L1","name":"line1","parent_id":"L2"})");
  EXPECT_EQ(Get("_SystemElement", "plant/line2/line1/motor"),
            R"({"id":"M","name":"motor","parent_id":"L1"})");
  EXPECT_FALSE(Get("_Signal", "plant/line1/temp").has_value());
  EXPECT_TRUE(Get("_Node", "_nerra/nodes/" + kNode).has_value());
  // The frame authorizes the target and both positions of every record; what lies out of reach
  // is answered as what does not exist.
  person_.grants = {"cmd:L2:configure"};
  // U lies under L10, outside the only grant left. Its version below is correct, so the answer
  // that it no longer exists comes from the missing reach and not from a real version mismatch.
  Signal("U", "plant/line10/u", "L10");
  EXPECT_ANSWER(Edit("auth", Move("signal", "U", "L2"),
                     fmt::format(R"({{"signal:U":{},"system-element:L2":{}}})",
                                 VersionAt("_Signal", "plant/line10/u"), v_["system-element:L2"])),
                409, "stale_version: signal:U no longer exists", "conflict");
}

TEST_F(PlacementTest, TwoHundredMovePassTwoHundredOneDoNot) {
  std::string versions = "{";
  // Appends one entry and leaves the object open, so more can follow; the closing brace is added
  // where the text is used.
  auto add = [&](const std::string& key, uint64_t v) {
    versions += (versions.size() > 1 ? "," : "") + fmt::format(R"("{}":{})", key, v);
  };
  add("system-element:L2", v_["system-element:L2"]);
  add("system-element:L10", v_["system-element:L10"]);
  // 199 signals plus L10 itself make exactly 200 moved entities. The target L2 needs a version too
  // but does not count towards the limit.
  for (int i = 0; i < 199; ++i) {
    add("signal:Q" + std::to_string(i),
        Signal("Q" + std::to_string(i), "plant/line10/q" + std::to_string(i), "L10"));
  }
  EXPECT_EQ(Edit("ok", Move("system-element", "L10", "L2"), versions + "}").code, 200);
  // After the move L10 lives under plant/line2, so the extra signal is stored at the new path. It
  // brings the subtree to 201.
  add("signal:Q199", Signal("Q199", "plant/line2/line10/q199", "L10"));
  std::string back = versions + "}";
  // Re-read every version after the move.
  back = "{";
  // The move gave the records new offsets, so the versions collected before it no longer match.
  // The scan supplies the current ones.
  auto under = store_.KVScanPath(kNode, "plant/line2/line10", {"_SystemElement", "_Signal"});
  for (const auto& rec : *under) {
    const std::string id = RecordID(rec.payload);
    back +=
        (back.size() > 1 ? "," : "") +
        fmt::format(R"("{}:{}":{})",
                    rec.topic.find("_Signal") != std::string::npos ? "signal" : "system-element",
                    id, rec.offset);
  }
  // P was not rewritten in this test, so its SetUp version still holds. The leading comma relies
  // on the scan having returned at least one record.
  back += fmt::format(R"(,"system-element:P":{}}})", v_["system-element:P"]);
  EXPECT_ANSWER(Edit("no", Move("system-element", "L10", "P"), back), 422,
                "placement: at most 200 entities may be changed atomically", "invalid");
}

// A model of realistic size: 10,000 elements (100 areas of 99 lines, one cell each) and 50,000
// signals. Placement, deletes and data model cycles read only what they touch.
class LargeModelTest : public EditTest {
 protected:
  void SetUp() override {
    Element("ROOT", "site");
    for (int a = 0; a < 100; ++a) {
      const std::string area = "site/a" + std::to_string(a);
      Element("A" + std::to_string(a), area, "ROOT");
      // An area holds 99 lines and 99 x 5 = 495 signals, 594 entities below it and 595 with
      // itself. The move limit and the delete message tested below depend on these sizes.
      for (int l = 0; l < 99; ++l) {
        const std::string id = fmt::format("A{}L{}", a, l);
        const std::string line = area + "/l" + std::to_string(l);
        store_.Put(Topic("_SystemElement", line),
                   fmt::format(R"({{"id":"{}","name":"l{}","parent_id":"A{}"}})", id, l, a));
        // The offset of the record just put is one below the next free offset, and it serves as
        // the line's version.
        versions_[id] = store_.next_offset() - 1;
        // The record was put straight into the store, so the line's path is registered with the
        // scope separately.
        scope_.SetPath(id, line);
        for (int s = 0; s < 5; ++s) {
          store_.Put(Topic("_Signal", fmt::format("{}/s{}", line, s)),
                     fmt::format(R"({{"id":"{}S{}","name":"s{}","system_element_id":"{}"}})", id, s,
                                 s, id));
        }
      }
    }
  }
  // Versions of the lines only, keyed by bare id such as A3L4. Those of areas, signals and the
  // root are looked up with VersionAt when needed.
  std::map<std::string, uint64_t> versions_;
};

TEST_F(LargeModelTest, PlacementDeleteAndCycleTouchOnlyTheirSubtree) {
  // Taken after SetUp, so the comparison further down covers only what the edits add.
  const int scans = store_.scans();
  // Move area 7 (99 lines, 495 signals): over the limit, found without reading the model.
  std::string v = "{";
  auto area = store_.KVScanPath(kNode, "site/a7", {"_SystemElement", "_Signal"});
  for (const auto& rec : *area) {
    v += (v.size() > 1 ? "," : "") +
         fmt::format(R"("{}:{}":{})",
                     rec.topic.find("/_Signal/") != std::string::npos ? "signal" : "system-element",
                     RecordID(rec.payload), rec.offset);
  }
  v += fmt::format(R"(,"system-element:A8":{}}})", VersionAt("_SystemElement", "site/a8"));
  EXPECT_ANSWER(
      Edit(
          "big",
          R"({"type":"placement","entity":{"kind":"system-element","id":"A7"},"target_parent_id":"A8"})",
          v),
      422, "placement: at most 200 entities may be changed atomically", "invalid");
  // One line with its five signals moves.
  const std::string line = "A3L4";
  // The object stays open for the five signal versions and is closed in the Edit call.
  std::string lv = fmt::format(R"({{"system-element:{}":{},"system-element:ROOT":{})", line,
                               versions_[line], VersionAt("_SystemElement", "site"));
  for (int s = 0; s < 5; ++s) {
    lv += fmt::format(R"(,"signal:{}S{}":{})", line, s,
                      VersionAt("_Signal", fmt::format("site/a3/l4/s{}", s)));
  }
  auto r = Edit(
      "line",
      fmt::format(
          R"({{"type":"placement","entity":{{"kind":"system-element","id":"{}"}},"target_parent_id":"ROOT"}})",
          line),
      lv + "}");
  ASSERT_EQ(r.code, 200) << r.message;
  // One line and five signals, each written at its old and new topic: 6 x 2 = 12.
  EXPECT_EQ(r.writes.size(), 12u);
  // The line keeps its own segment and loses the area's: site/a3/l4/s2 becomes site/l4/s2.
  EXPECT_TRUE(Get("_Signal", "site/l4/s2").has_value());
  // A delete of an area without cascade names its size.
  EXPECT_ANSWER(
      Edit("del", R"({"type":"delete","entity":{"kind":"system-element","id":"A9"}})",
           fmt::format(R"({{"system-element:A9":{}}})", VersionAt("_SystemElement", "site/a9"))),
      409, "delete_impact: system-element:A9 still contains 594 entities", "conflict");
  // Covers the two moves and the delete. The test's own KVScanPath call falls in the same span, so
  // equality also relies on path scans not raising this counter.
  EXPECT_EQ(store_.scans(), scans);
  // An element whose stored parent link names itself is its own child: a data model walk that
  // meets it again with the same model ends with the cycle refusal instead of running on.
  Put("_DataModel", "models/chain",
      R"({"id":"m1","name":"Chain","slots":[{"key":"next","kind":"child","child_model":"Chain"}]})");
  // Slot next of Chain looks for a child named next. CYC has that name and is its own parent, so
  // the walk goes from CYC with Chain straight back to CYC with Chain.
  const uint64_t cv =
      Put("_SystemElement", "site/a1/next", R"({"id":"CYC","name":"next","parent_id":"CYC"})");
  EXPECT_ANSWER(
      Edit(
          "cyc",
          R"({"type":"model","action":"assign","entity":{"kind":"system-element","id":"CYC"},"models":["Chain"]})",
          fmt::format(R"({{"system-element:CYC":{}}})", cv)),
      409, "model: cycle detected: CYC revisits Chain while resolving child slot path \"next\"",
      "conflict");
  // Now the stored record implements Chain, so the unassign has a slot to release and meets the
  // same loop from that side. The new put also changes the version to send.
  const uint64_t cv2 =
      Put("_SystemElement", "site/a1/next",
          R"({"id":"CYC","implements":["Chain"],"name":"next","parent_id":"CYC"})");
  EXPECT_ANSWER(
      Edit(
          "cyc2",
          R"({"type":"model","action":"unassign","entity":{"kind":"system-element","id":"CYC"},"models":[]})",
          fmt::format(R"({{"system-element:CYC":{}}})", cv2)),
      409, "model: cycle detected: CYC revisits Chain while releasing child slot path \"next\"",
      "conflict");
  // The same loop is in place, yet the unknown name Other is what gets answered, so model names
  // must be checked before the release walk starts.
  const uint64_t cv3 =
      Put("_SystemElement", "site/a1/next",
          R"({"id":"CYC","implements":["Chain"],"name":"next","parent_id":"CYC"})");
  EXPECT_ANSWER(
      Edit(
          "cyc3",
          R"({"type":"model","action":"unassign","entity":{"kind":"system-element","id":"CYC"},"models":["Chain","Other"]})",
          fmt::format(R"({{"system-element:CYC":{}}})", cv3)),
      422, "model: unknown data model Other", "invalid");
}

}  // namespace
}  // namespace nerra::edit::testing
