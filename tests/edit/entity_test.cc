// Create, update, delete and external references, with their authorization.
#include <fmt/format.h>

#include "fixture.h"

namespace nerra::edit::testing {
namespace {

// Seeds a small tree for the tests below: element E1 at plant, element E2 under it at plant/line1,
// and signal S1 under E2 at plant/line1/temp. The offsets returned by the seeding calls are kept
// as the versions an edit must name. A refused edit writes nothing, so a test can use the same
// version again until an edit rewrites that record.
class EntityTest : public EditTest {
 protected:
  void SetUp() override {
    ve1_ = Element("E1", "plant");
    ve2_ = Element("E2", "plant/line1", "E1");
    vs1_ = Signal("S1", "plant/line1/temp", "E2", R"("data_type":"float")");
    // The record lies under another node's id and its path ends in erp, while its payload id is
    // SAP. Tests that accept SAP as an external system therefore depend on a lookup by payload id
    // that reaches beyond this node.
    store_.Put(Topic("_ExternalSystem", "erp", "01HQOTHERN0DE0000000000000"), R"({"id":"SAP"})");
  }
  // Builds the JSON object text for expected_versions. Keys are pasted in unescaped, so they must
  // not need JSON escaping.
  std::string V(std::initializer_list<std::pair<std::string, uint64_t>> kv) {
    std::string out = "{";
    // Before the first pair the text is just the opening brace, so a size above 1 means a comma is
    // due. The pairs a=1 and b=2 give {"a":1,"b":2}, and an empty list gives {}.
    for (const auto& [k, v] : kv)
      out += (out.size() > 1 ? "," : "") + fmt::format(R"("{}":{})", k, v);
    return out + "}";
  }
  uint64_t ve1_ = 0, ve2_ = 0, vs1_ = 0;
};

// Runs a table of creates that must all be refused. Since no row writes, the rows share one store
// and do not depend on each other's results.
TEST_F(EntityTest, CreateRefusals) {
  struct Case {
    std::string intent;
    std::string versions;
    int code;
    std::string message;
  };
  // Rows that name E2 as parent pass this so that they get beyond the version check and reach the
  // refusal they are meant for. The row that passes {} instead shows the answer when the parent's
  // version is missing.
  const std::string e2 = V({{"system-element:E2", ve2_}});
  // Several rows also pin the order of the checks. Creating S1 without attributes answers that the
  // entity exists, not that attributes are missing, so the id is checked first. An unknown parent
  // EX is a stale version, because the caller claims to have seen it. In the segment row the path
  // is the parent's path plus the segment, plant/line1 and a//b, whose empty middle part is
  // refused. The last row has the free id S9, but its name leads to plant/line1/temp, where S1
  // already lies.
  const std::vector<Case> cases = {
      {R"({"type":"create","entity":{"kind":"signal"},"attributes":{"name":"x"}})", "{}", 422,
       "create: entity kind and id are required"},
      {R"({"type":"create","entity":{"kind":"robot","id":"R"},"attributes":{"name":"x"}})", "{}",
       422, "create: unknown entity kind \"robot\""},
      {R"({"type":"create","entity":{"kind":"signal","id":"S1"}})", "{}", 409,
       "entity_already_exists: signal:S1"},
      {R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"E2"})", e2, 422,
       "create: attributes are required"},
      {R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"E2","attributes":{"name":"x"}})",
       "{}", 422, "create: missing_expected_version: system-element:E2"},
      {R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"EX","attributes":{"name":"x"}})",
       R"({"system-element:EX":1,"system-element:E2":)" + std::to_string(ve2_) + "}", 409,
       "stale_version: system-element:EX no longer exists"},
      {R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"E2","attributes":{"name":""}})",
       e2, 422, "create: attributes.name is required"},
      {R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"E2","attributes":{"name":3}})",
       e2, 422, "create: attributes.name is required"},
      {R"({"type":"create","entity":{"kind":"system-element","id":"a:b"},"parent_id":"E2","attributes":{"name":"x"}})",
       e2, 422, "create: element \"a:b\": an element is named by identity, not by path"},
      {R"({"type":"create","entity":{"kind":"nerra-node","id":"N"},"attributes":{"name":"x"}})",
       "{}", 422, "create: unsupported entity kind"},
      {R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"E2","segment":"a//b","attributes":{"name":"x"}})",
       e2, 422, "create: path \"plant/line1/a//b\" is not canonical"},
      {R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"E2","attributes":{"name":"temp"}})",
       e2, 409, "duplicate_name: position is already occupied"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Every row needs its own operation id. A refused intent stays remembered under its id, so a
    // second row under the same id would answer idempotency_conflict instead of its own refusal.
    EXPECT_ANSWER(Edit("c" + std::to_string(i++), c.intent, c.versions), c.code, c.message,
                  WordOf(c.code));
  }
}

TEST_F(EntityTest, CreatePlacesBelowTheParent) {
  // No segment is given, so the last path part comes from the name. The outer blanks of " a / b "
  // are dropped, then the blank, the slash and the blank inside each become an underscore, which
  // gives a___b. Without that replacement the slash would open another path level.
  auto r = Edit(
      "a",
      R"({"type":"create","entity":{"kind":"signal","id":"S9"},"parent_id":"E2","attributes":{"name":" a / b ","id":"ignored","unit":"C","n":1.0}})",
      V({{"system-element:E2", ve2_}}));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "created signal:S9");
  // The record keeps the name as sent, with its blanks. The id comes from the entity and not from
  // the attributes, the parent link is added from parent_id, and 1.0 keeps its spelling instead of
  // turning into 1.
  EXPECT_EQ(Get("_Signal", "plant/line1/a___b"),
            R"({"id":"S9","n":1.0,"name":" a / b ","system_element_id":"E2","unit":"C"})");
  // The version of E2 still holds, because creating a child does not rewrite the parent's record.
  // An explicit segment replaces the name as the source of the path and may span levels: x/y is
  // accepted although no element lies at plant/line1/x. A name made of blanks is accepted here,
  // while an empty one is refused in CreateRefusals.
  r = Edit(
      "b",
      R"({"type":"create","entity":{"kind":"system-element","id":"E9"},"parent_id":"E2","segment":"x/y","attributes":{"name":"   "}})",
      V({{"system-element:E2", ve2_}}));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(Get("_SystemElement", "plant/line1/x/y"),
            R"({"id":"E9","name":"   ","parent_id":"E2"})");
  // An external reference has no parent, so there is no parent version to supply. Its path is
  // built from its id under a fixed prefix.
  r = Edit(
      "c",
      R"({"type":"create","entity":{"kind":"external-reference","id":"X1"},"attributes":{"a":"b"}})");
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_TRUE(Get("_ExternalReference", "_nerra/external-references/X1").has_value());
}

// Replaces the person's grants step by step and checks which refusal each set produces. The
// wording matters as much as the code: it must not reveal an entity, or its version, to someone
// who may not read it.
TEST_F(EntityTest, CreateIsAuthorizedAtTheParentAndTheNewPosition) {
  // Replaces the fixture's grant over everything with one that covers just E2 and what lies below
  // it.
  person_.grants = {"cmd:E2:configure"};
  int n = 10;
  // Raises n on each call, so the first signal is S11 with the name n11. Fresh ids and names keep
  // a later create from failing as a duplicate of an earlier one. Doubled braces in the format
  // string come out as single ones.
  auto make = [&](std::string parent) {
    ++n;
    return fmt::format(
        R"({{"type":"create","entity":{{"kind":"signal","id":"S{}"}},"parent_id":"{}","attributes":{{"name":"n{}"}}}})",
        n, parent, n);
  };
  auto in = Edit("in", make("E2"), V({{"system-element:E2", ve2_}}));
  EXPECT_EQ(in.code, 200) << in.message;
  // A parent out of reach is answered as one that does not exist.
  EXPECT_ANSWER(Edit("out", make("E1"), V({{"system-element:E1", ve1_}})), 409,
                "stale_version: system-element:E1 no longer exists", "conflict");
  // Out of reach is what the person may not read: an entity they may read is compared by its
  // version, whatever they may configure.
  person_.grants = {"cmd:E2:configure", "read:#"};
  // E1 plays no part in this create, yet its version was supplied and is therefore compared. With
  // read access to everything it matches, and the edit goes through.
  EXPECT_EQ(
      Edit("named", make("E2"), V({{"system-element:E1", ve1_}, {"system-element:E2", ve2_}})).code,
      200);
  // The offset by 7 makes the version wrong. A reader is told both numbers, the expected and the
  // current one.
  EXPECT_ANSWER(
      Edit("stale", make("E2"), V({{"system-element:E1", ve1_ + 7}, {"system-element:E2", ve2_}})),
      409, fmt::format("stale_version: system-element:E1 expected {} got {}", ve1_ + 7, ve1_),
      "conflict");
  // The version of E1 matches and may be read, so this refusal comes from the missing right to
  // configure. That is why it says entity_not_found and not stale_version.
  EXPECT_ANSWER(Edit("readable", make("E1"), V({{"system-element:E1", ve1_}})), 409,
                "entity_not_found: system-element:E1", "conflict");
  // The same wrong version of E1 as in the step named stale, but now E1 may not be read. The
  // answer gives no current version and reads as if E1 were gone.
  person_.grants = {"cmd:E2:configure", "read:E2"};
  EXPECT_ANSWER(
      Edit("unread", make("E2"), V({{"system-element:E1", ve1_ + 7}, {"system-element:E2", ve2_}})),
      409, "stale_version: system-element:E1 no longer exists", "conflict");
  // "operate" alone does not configure.
  person_.grants = {"cmd:#:operate"};
  EXPECT_ANSWER(Edit("op", make("E2"), V({{"system-element:E2", ve2_}})), 409,
                "entity_not_found: system-element:E2", "conflict");
  // External references lie under the reserved subtree: only a zone covering everything.
  person_.grants = {"cmd:E1:configure"};
  // The grant covers E1 and so the whole seeded tree, but the reference would lie outside it. The
  // message ends at the colon because there is no parent element to name.
  EXPECT_ANSWER(
      Edit(
          "x",
          R"({"type":"create","entity":{"kind":"external-reference","id":"X1"},"attributes":{"a":"b"}})"),
      409, "entity_not_found: system-element:", "conflict");
}

TEST_F(EntityTest, UpdateMergesAndKeepsTheParentLink) {
  // Stays valid up to step f, since the steps before it are refused and leave S1 as seeded.
  const std::string s1 = V({{"signal:S1", vs1_}});
  EXPECT_ANSWER(Edit("a", R"({"type":"update","entity":{"kind":"signal","id":"S1"}})", s1), 422,
                "update: attributes or external_references are required", "invalid");
  // S1 was seeded with data_type float, so the merged record equals the stored one. An update
  // without effect is a conflict, not a success with nothing written.
  EXPECT_ANSWER(
      Edit(
          "b",
          R"({"type":"update","entity":{"kind":"signal","id":"S1"},"attributes":{"data_type":"float"}})",
          s1),
      409, "update_unchanged: signal:S1", "conflict");
  // The parent link cannot be changed through attributes. The member is dropped before the
  // comparison, which leaves nothing to change, so the answer is the same as for a value that is
  // already set.
  EXPECT_ANSWER(
      Edit(
          "c",
          R"({"type":"update","entity":{"kind":"signal","id":"S1"},"attributes":{"system_element_id":"E1"}})",
          s1),
      409, "update_unchanged: signal:S1", "conflict");
  // S9 was never created. A supplied version says that the caller saw the entity, so its absence
  // is reported as staleness.
  EXPECT_ANSWER(
      Edit("d", R"({"type":"update","entity":{"kind":"signal","id":"S9"},"attributes":{"a":1}})",
           R"({"signal:S9":1})"),
      409, "stale_version: signal:S9 no longer exists", "conflict");
  EXPECT_ANSWER(
      Edit("e", R"({"type":"update","entity":{"kind":"signal","id":"S1"},"attributes":{"a":1}})"),
      422, "update: missing_expected_version: signal:S1", "invalid");
  // Merges four members into S1. The id is ignored, null is stored as a value and does not remove
  // the member, and 1e3 keeps its spelling. Members that the update does not mention, such as
  // data_type, stay as they were.
  auto r = Edit(
      "f",
      R"({"type":"update","entity":{"kind":"signal","id":"S1"},"attributes":{"unit":"K","x":null,"v":1e3,"id":"no"}})",
      s1);
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "updated signal:S1 with 1 state changes");
  EXPECT_EQ(
      Get("_Signal", "plant/line1/temp"),
      R"({"data_type":"float","id":"S1","name":"temp","system_element_id":"E2","unit":"K","v":1e3,"x":null})");
}

// The list sent with an update is the full set of references the entity should own. Entries not
// yet stored are created, unchanged ones are left alone, and owned ones missing from the list are
// deleted.
TEST_F(EntityTest, ExternalReferences) {
  const std::string ref =
      R"({"client_id":"c%d","id":"%s","source_entity":"Signal","source_object_id":"S1","relationship_type":"maps","external_system_id":"SAP","external_table":"t","external_row_id":"%s"%s})";
  // Fills the template by plain text replacement, not by printf. Each replace takes the first
  // placeholder left, so the order must stay client id, id, row, extra, and no argument may itself
  // contain %s.
  auto entry = [&](int c, std::string id, std::string row, std::string extra = "") {
    std::string s = ref;
    s.replace(s.find("%d"), 2, std::to_string(c));
    s.replace(s.find("%s"), 2, id);
    s.replace(s.find("%s"), 2, row);
    s.replace(s.find("%s"), 2, extra);
    return s;
  };
  auto update = [&](std::string list) {
    return R"({"type":"update","entity":{"kind":"signal","id":"S1"},"external_references":[)" +
           list + "]}";
  };
  const std::string s1 = V({{"signal:S1", vs1_}});
  // New references carry no version, so the version of S1 is enough. The two state changes are X1
  // and X2: S1 itself is not rewritten, which is why vs1_ can be used throughout this test.
  auto r = Edit("a", update(entry(1, "X1", "r1") + "," + entry(2, "X2", "r2")), s1);
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "updated signal:S1 with 2 state changes");
  // The client_id serves the request alone and is not stored. The optional description and
  // external_column are stored as empty strings when they are left out.
  EXPECT_EQ(
      Get("_ExternalReference", "_nerra/external-references/X1"),
      R"({"description":"","external_column":"","external_row_id":"r1","external_system_id":"SAP","external_table":"t","id":"X1","relationship_type":"maps","source_entity":"Signal","source_object_id":"S1"})");
  const uint64_t x1 = VersionAt("_ExternalReference", "_nerra/external-references/X1");
  const uint64_t x2 = VersionAt("_ExternalReference", "_nerra/external-references/X2");
  const std::string all =
      V({{"signal:S1", vs1_}, {"external-reference:X1", x1}, {"external-reference:X2", x2}});
  // A stored reference needs its version in two places: here in its list entry, as a decimal
  // string, and in expected_versions.
  const std::string v1 = fmt::format(R"(,"version":"{}")", x1);

  struct Case {
    std::string list;
    std::string versions;
    int code;
    std::string message;
  };
  // Positions in the messages count from 0, so external reference 1 is the second entry. X3 is not
  // stored yet, so giving it a version is refused as foreign, while X1 is stored and is stale
  // without its version or with a wrong one. In the duplicate row the ids and client ids differ,
  // but both entries point to row r1 of the same external table. The last row repeats what is
  // stored and so changes nothing.
  const std::vector<Case> cases = {
      {entry(1, "X1", "r1", v1), s1, 422,
       "update: missing_expected_version: external-reference:X1"},
      {entry(1, "X1", "r1", v1) + "," + entry(1, "X3", "r3"), all, 422,
       "update: external reference 1 has a missing or duplicate client_id"},
      {entry(1, "X1", "r1", v1) + "," + entry(2, "X1", "r3"), all, 422,
       "update: external reference 1 has a missing or duplicate id"},
      {R"({"client_id":"c","id":"X3","source_entity":"Signal","source_object_id":"S2","relationship_type":"m","external_system_id":"SAP","external_table":"t","external_row_id":"r"})",
       all, 422, "update: foreign_reference: X3 has invalid source ownership"},
      {R"({"client_id":"c","id":"X3","source_entity":"Signal","source_object_id":"S1","relationship_type":"m","external_system_id":"SAP","external_table":"t"})",
       all, 422, "update: external reference X3 is incomplete"},
      {R"({"client_id":"c","id":"X3","source_entity":"Signal","source_object_id":"S1","relationship_type":"m","external_system_id":"NOPE","external_table":"t","external_row_id":"r"})",
       all, 422, "update: external_system_not_found: NOPE"},
      {entry(1, "X1", "r1", v1) + "," + entry(2, "X3", "r1"), all, 422,
       "update: duplicate_external_reference"},
      {entry(1, "X3", "r3", R"(,"version":"5")"), all, 422,
       "update: foreign_reference: external-reference:X3"},
      {entry(1, "X1", "r1"), all, 409, "update: stale_version: external-reference:X1"},
      {entry(1, "X1", "r1", R"(,"version":"1")"), all, 409,
       "update: stale_version: external-reference:X1"},
      {entry(1, "X1", "r1", v1) + "," + entry(2, "X2", "r2", fmt::format(R"(,"version":"{}")", x2)),
       all, 409, "update_unchanged: signal:S1"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_ANSWER(Edit("case" + std::to_string(i++), update(c.list), c.versions), c.code, c.message,
                  WordOf(c.code));
  }
  // A reference owned by another entity is foreign.
  Signal("S2", "plant/line1/p", "E2");
  // Keep X1 unchanged, drop X2, add X3: one tombstone first, then the new one.
  r = Edit("keep", update(entry(1, "X1", "r1", v1) + "," + entry(3, "X3", "r3")), all);
  ASSERT_EQ(r.code, 200) << r.message;
  // X1 matches its stored record and yields no write, which leaves the deletion of X2 and the
  // creation of X3.
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].topic, Topic("_ExternalReference", "_nerra/external-references/X2"));
  EXPECT_EQ(r.writes[1].topic, Topic("_ExternalReference", "_nerra/external-references/X3"));
  EXPECT_FALSE(Get("_ExternalReference", "_nerra/external-references/X2").has_value());
  // An empty list deletes every owned reference.
  const uint64_t x3 = VersionAt("_ExternalReference", "_nerra/external-references/X3");
  // References that are to be deleted need their versions as well, although the list no longer
  // mentions them. X2 is left out because the previous edit removed it.
  r = Edit("none", update(""),
           V({{"signal:S1", vs1_}, {"external-reference:X1", x1}, {"external-reference:X3", x3}}));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.writes.size(), 2u);
  // Elements, signals, constants and nodes own references; references do not.
  EXPECT_ANSWER(
      Edit(
          "ref",
          R"({"type":"update","entity":{"kind":"external-reference","id":"Y"},"external_references":[]})",
          R"({"external-reference:Y":1})"),
      409, "stale_version: external-reference:Y no longer exists", "conflict");
}

// Walks one delete from refusal to success. Each step removes the obstacle reported before it, so
// the order of the steps follows the order of the checks: contents, bindings, versions.
TEST_F(EntityTest, Delete) {
  const std::string intent = R"({"type":"delete","entity":{"kind":"system-element","id":"E2"}})";
  const std::string cascade =
      R"({"type":"delete","entity":{"kind":"system-element","id":"E2"},"cascade":true})";
  // Without cascade an element that still has contents is kept. The one entity counted is S1.
  EXPECT_ANSWER(Edit("a", intent, V({{"system-element:E2", ve2_}})), 409,
                "delete_impact: system-element:E2 still contains 1 entities", "conflict");
  uns::Entry machine{
      .ulid = "01HQMACH1NE000000000000000", .kind = uns::EntryKind::kExternal, .element = "E2"};
  bindings_.Enroll(machine);
  uns::Entry svc{.ulid = "01HQAAAAAAAAAAAAAAAAAAAAAA",
                 .kind = uns::EntryKind::kLocal,
                 .name = "svc",
                 .element = "E2"};
  bindings_.Enroll(svc);
  // Cascade covers contents but does not override bindings. The bound ids come out sorted, with
  // 01HQAA before 01HQMA, although the machine was enrolled first.
  EXPECT_ANSWER(Edit("b", cascade, V({{"system-element:E2", ve2_}})), 409,
                "delete_impact: still bound — plant/line1 by 01HQAAAAAAAAAAAAAAAAAAAAAA, "
                "01HQMACH1NE000000000000000",
                "conflict");
  // Enrolling both entries again without an element releases E2, and the next answer moves on to
  // the missing versions.
  machine.element.clear();
  svc.element.clear();
  bindings_.Enroll(machine);
  bindings_.Enroll(svc);
  // A cascade needs the version of everything it removes, not just of the element it names.
  EXPECT_ANSWER(Edit("c", cascade, V({{"system-element:E2", ve2_}})), 422,
                "delete: missing_expected_version: signal:S1", "invalid");
  // The reference lies outside the subtree of E2 and is reached through its owner S1, so the
  // cascade must include it.
  store_.Put(Topic("_ExternalReference", "_nerra/external-references/X1"),
             R"({"id":"X1","source_entity":"Signal","source_object_id":"S1"})");
  const uint64_t x1 = store_.next_offset() - 1;
  EXPECT_ANSWER(Edit("d", cascade, V({{"system-element:E2", ve2_}, {"signal:S1", vs1_}})), 422,
                "delete: missing_expected_version: external-reference:X1", "invalid");
  auto r =
      Edit("e", cascade,
           V({{"system-element:E2", ve2_}, {"signal:S1", vs1_}, {"external-reference:X1", x1}}));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "deleted 3 entities");
  // The references go first, then the signal, then the element that held it, so nothing is removed
  // before what depends on it.
  ASSERT_EQ(r.writes.size(), 3u);
  EXPECT_EQ(r.writes[0].topic, Topic("_ExternalReference", "_nerra/external-references/X1"));
  EXPECT_EQ(r.writes[1].topic, Topic("_Signal", "plant/line1/temp"));
  EXPECT_EQ(r.writes[2].topic, Topic("_SystemElement", "plant/line1"));
  EXPECT_FALSE(Get("_SystemElement", "plant/line1").has_value());
  EXPECT_TRUE(Get("_SystemElement", "plant").has_value());
}

// The cascade would remove E2, S1 and 200 more signals, 202 entities in all and above the limit of
// 200. Every version is supplied, so the limit is the only ground left for refusal.
TEST_F(EntityTest, DeleteOf201IsRefused) {
  std::string versions = V({{"system-element:E2", ve2_}});
  // Drops the closing brace so that the loop can append further members to the object text.
  versions.pop_back();
  for (int i = 0; i < 200; ++i) {
    const uint64_t v = Signal("Z" + std::to_string(i), "plant/line1/z" + std::to_string(i), "E2");
    versions += fmt::format(R"(,"signal:Z{}":{})", i, v);
  }
  // In the format string {} takes the version and the doubled brace after it prints one brace,
  // which closes the object again.
  versions += fmt::format(R"(,"signal:S1":{}}})", vs1_);
  EXPECT_ANSWER(
      Edit("a", R"({"type":"delete","entity":{"kind":"system-element","id":"E2"},"cascade":true})",
           versions),
      422, "delete: at most 200 entities may be changed atomically", "invalid");
}

}  // namespace
}  // namespace nerra::edit::testing
