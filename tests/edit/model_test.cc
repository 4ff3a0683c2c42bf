// Data model assignment and release.
#include <fmt/format.h>

#include "fixture.h"

namespace nerra::edit::testing {
namespace {

// Holds element E1, a Pump model with a required Motor child, and a semantic tag. Pump covers the
// main slot forms: "speed" states its kind, "temp" leaves it out and is still a signal, "motor" is
// a child element with a model of its own, and "note" is optional and so must not be created.
class ModelTest : public EditTest {
 protected:
  void SetUp() override {
    v_["system-element:E1"] = Element("E1", "plant/e1");
    DataModel(
        "Pump",
        R"([{"key":"speed","kind":"data","data_type":"number","required":true,"unit":"rpm","description":"d"},
        {"key":"temp","data_type":"number","required":true,"semantic_type":"Temperature"},
        {"key":"motor","kind":"child","required":true,"child_model":"Motor"},
        {"key":"note","data_type":"string"}])");
    DataModel(
        "Motor",
        R"([{"key":"rpm","kind":"computed","data_type":"integer","required":true,"declared_by":"calc"}])");
    Put("_SemanticTag", "tags/temp", R"({"id":"sem-temp","name":"Temperature"})");
  }
  // slots is a raw JSON array. Models refer to each other by name, as in child_model, not by the
  // "m-" id.
  void DataModel(std::string name, std::string slots) {
    Put("_DataModel", "models/" + name,
        fmt::format(R"({{"id":"m-{}","name":"{}","slots":{}}})", name, name, slots));
  }
  // Builds the expected-versions argument. Each key in v_ is looked up in the store and its offset
  // refreshed, so a test only has to register which entities it wants to vouch for. An entity that
  // is not found exactly once keeps the number it had.
  std::string Versions() {
    std::string out = "{";
    for (auto& [k, v] : v_) {
      // The key's prefix picks the collection and the rest is the id: "signal:SP" looks up SP
      // among the signals, and other keys are looked up as system elements.
      auto f = store_.KVFindID(k.rfind("signal:", 0) == 0 ? "_Signal" : "_SystemElement", kNode,
                               k.substr(k.find(':') + 1));
      if (f.ok() && f->size() == 1) v = f->front().offset;
      out += (out.size() > 1 ? "," : "") + fmt::format(R"("{}":{})", k, v);
    }
    return out + "}";
  }
  // models is the complete list that the element should implement afterwards, for unassign as well
  // as assign: unassign with ["B"] keeps B and drops the others. creates maps slot paths to the
  // ids for new entities.
  static std::string Intent(std::string action, std::string models, std::string creates = "{}",
                            std::string id = "E1") {
    return fmt::format(
        R"({{"type":"model","action":"{}","entity":{{"kind":"system-element","id":"{}"}},"models":{},"creates":{}}})",
        action, id, models, creates);
  }
  // Keyed by "signal:<id>" or "system-element:<id>". A key left out makes the edit fail with
  // missing_expected_version if it needs that entity, which several tests do on purpose.
  std::map<std::string, uint64_t> v_;
};

// A slot of a child that is itself being created is addressed through the child's slot, so
// "motor/rpm" names the signal for Motor's rpm.
const char* kCreates = R"({"speed":"SP","temp":"TP","motor":"MO","motor/rpm":"RPM"})";

// One edit creates the whole required subtree: speed, temp, the motor element and the motor's rpm
// make four records, and E1 itself is the fifth and comes last.
TEST_F(ModelTest, AssignCreatesWhatRequiredSlotsLack) {
  auto r = Edit("a", Intent("assign", R"(["Pump"])", kCreates), Versions());
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "model assigned: E1 now implements [Pump]");
  ASSERT_EQ(r.writes.size(), 5u);
  EXPECT_EQ(r.writes.back().topic, Topic("_SystemElement", "plant/e1"));
  // The model's "number" becomes "float" on the signal, and below "integer" becomes "int". Unit
  // and description are carried over from the slot.
  EXPECT_EQ(
      Get("_Signal", "plant/e1/speed"),
      R"({"data_type":"float","description":"d","id":"SP","index_type":"time","is_published":true,"name":"speed","system_element_id":"E1","unit":"rpm"})");
  // The slot names the semantic type "Temperature"; the signal stores the id of the tag with that
  // name.
  EXPECT_EQ(
      Get("_Signal", "plant/e1/temp"),
      R"({"data_type":"float","id":"TP","index_type":"time","is_published":true,"name":"temp","semantic_type_id":"sem-temp","system_element_id":"E1"})");
  EXPECT_EQ(Get("_SystemElement", "plant/e1/motor"),
            R"({"id":"MO","implements":["Motor"],"name":"motor","parent_id":"E1"})");
  // rpm is a computed slot, which is what sets source to "dataops"; the data slots above have no
  // source. It hangs from MO, not from E1.
  EXPECT_EQ(
      Get("_Signal", "plant/e1/motor/rpm"),
      R"({"data_type":"int","id":"RPM","index_type":"time","is_published":true,"name":"rpm","source":"dataops","system_element_id":"MO"})");
  EXPECT_EQ(Get("_SystemElement", "plant/e1"), R"({"id":"E1","implements":["Pump"],"name":"e1"})");

  // Every reused entity needs its version; then nothing is left to do.
  EXPECT_ANSWER(
      Edit("b", Intent("assign", R"(["Pump"])"),
           fmt::format(R"({{"system-element:E1":{}}})", VersionAt("_SystemElement", "plant/e1"))),
      422, "model: missing_expected_version: signal:SP", "invalid");
  // The zeros only register the keys; Versions() replaces them with the stored offsets before the
  // edit is sent.
  v_["signal:SP"] = v_["signal:TP"] = v_["system-element:MO"] = v_["signal:RPM"] = 0;
  EXPECT_ANSWER(Edit("c", Intent("assign", R"(["Pump"])"), Versions()), 409,
                "model_unchanged: E1 already implements [Pump]", "conflict");
  // Dropping the model from the list drops it from implements and releases nothing else.
  r = Edit("d", Intent("assign", "[]"), Versions());
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(Get("_SystemElement", "plant/e1"), R"({"id":"E1","implements":[],"name":"e1"})");
}

// Each model below is defective or clashes with another in one way, and each intent assigns just
// those needed to trigger it. Since nothing in the table is accepted, E1 stays as it was and the
// cases do not influence each other.
TEST_F(ModelTest, Refusals) {
  DataModel("BadType", R"([{"key":"x","data_type":"blob"}])");
  DataModel("Names1", R"([{"key":"m","kind":"child","entity_name":"a"}])");
  DataModel("Names2", R"([{"key":"m","kind":"child","entity_name":"b"}])");
  DataModel(
      "Same",
      R"([{"key":"m1","kind":"child","entity_name":"x"},{"key":"m2","kind":"child","entity_name":"x"}])");
  DataModel("Dangling", R"([{"key":"m","kind":"child","child_model":"Nowhere"}])");
  DataModel("C1", R"([{"key":"v","kind":"computed","data_type":"number","declared_by":"a"}])");
  DataModel("C2", R"([{"key":"v","kind":"computed","data_type":"number","declared_by":"b"}])");
  DataModel("R1", R"([{"key":"v","data_type":"number","required":true}])");
  DataModel("R2", R"([{"key":"v","data_type":"string","required":true}])");
  DataModel("Sem",
            R"([{"key":"v","data_type":"number","required":true,"semantic_type":"Pressure"}])");
  // The key "s1" equals the name of the signal S1 placed under E1 further down, so the child slot
  // finds its position taken by an entity of the wrong kind.
  DataModel("Occ", R"([{"key":"s1","kind":"child"}])");
  DataModel("Child", R"([{"key":"kid","kind":"child","required":true}])");
  DataModel("Speed", R"([{"key":"speed","data_type":"boolean","required":true}])");
  struct Case {
    std::string intent;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type":"model","action":"assign","entity":{"kind":"signal","id":"E1"}})", 422,
       "model: entity must be a system-element"},
      {Intent("swap", "[]"), 422, "model: action must be assign or unassign, got \"swap\""},
      {Intent("assign", "[]", "{}", "E9"), 422,
       "model: missing_expected_version: system-element:E9"},
      {Intent("assign", R"(["Nope"])"), 422, "model: unknown data model Nope"},
      {Intent("assign", R"(["BadType"])"), 422,
       "model: BadType slot \"x\" has unknown data_type \"blob\""},
      {Intent("assign", R"(["Names1","Names2"])"), 409,
       "model: Names1 and Names2 disagree on the name for child slot \"m\""},
      {Intent("assign", R"(["Same"])"), 409,
       "model: child slots \"m1\" and \"m2\" both resolve to entity name \"x\""},
      {Intent("assign", R"(["Dangling"])"), 409,
       "model: Dangling slot \"m\" references unknown data model Nowhere"},
      {Intent("assign", R"(["C1","C2"])"), 409, "model: C1 and C2 both compute \"v\""},
      {Intent("assign", R"(["R1","R2"])"), 409, "model: R1 and R2 require incompatible \"v\""},
      {Intent("assign", R"(["Sem"])"), 409,
       "model: slot \"v\" names unknown semantic type \"Pressure\""},
      {Intent("assign", R"(["R1"])"), 422,
       "model: slot \"v\" requires a new signal but no id was supplied"},
      {Intent("assign", R"(["Child"])"), 422,
       "model: slot \"kid\" requires a new child element but no id was supplied"},
      {Intent("assign", R"(["Child"])", R"({"kid":"a/b"})"), 422,
       "model: slot \"kid\": element \"a/b\": an element is named by identity, not by path"},
      {Intent("assign", R"(["Child"])", R"({"kid":"E1"})"), 409,
       "model: slot \"kid\" names id E1, which already identifies an entity"},
      {Intent("assign", R"(["R1"])", R"({"v":"S1"})"), 409,
       "model: slot \"v\" names id S1, which already identifies an entity"},
      {Intent("assign", R"(["Occ"])"), 409,
       "model: child slot \"s1\" is occupied by a signal named \"s1\", not a system element"},
      {Intent("assign", R"(["Speed"])"), 422, "model: missing_expected_version: signal:S2"},
  };
  // S1 fills the slot name used by Occ and is the id already taken in the R1 case. S2 sits where
  // Speed expects its signal but is not in v_, so that case stops at the missing version before
  // the types are compared.
  Signal("S1", "plant/e1/s1", "E1");
  Signal("S2", "plant/e1/speed", "E1", R"("data_type":"float")");
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_ANSWER(Edit("m" + std::to_string(i++), c.intent, Versions()), c.code, c.message,
                  WordOf(c.code));
  }
  // With S2's version now supplied, the same intent gets further and reaches the type check, where
  // float meets boolean.
  v_["signal:S2"] = 0;
  EXPECT_ANSWER(Edit("t", Intent("assign", R"(["Speed"])"), Versions()), 409,
                "model: slot \"speed\" has incompatible data_type: signal has \"float\", model "
                "requires \"boolean\"",
                "conflict");
  // A new signal whose path a constant holds collides.
  Put("_Constant", "plant/e1/v", R"({"id":"K","name":"other"})");
  EXPECT_ANSWER(Edit("u", Intent("assign", R"(["R1"])", R"({"v":"NEW"})"), Versions()), 409,
                "model: slot \"v\" collides with an existing signal path", "conflict");
  // One unreadable data model refuses every model intent.
  Put("_DataModel", "models/broken", R"({"id":"b"})");
  EXPECT_ANSWER(Edit("v", Intent("assign", "[]"), Versions()), 422,
                "model: retained _DataModel at models/broken is unreadable", "invalid");
}

TEST_F(ModelTest, SharedRequirementsAndLimits) {
  // The same key with the same type in two models is one signal; integer matches int64.
  DataModel("A", R"([{"key":"v","data_type":"integer","required":true}])");
  DataModel(
      "B",
      R"([{"key":"v","data_type":"integer","required":true},{"key":"w","kind":"computed","data_type":"json","declared_by":"x"}])");
  // B and C both compute "w", but both declare it by "x", so they agree. The same overlap with two
  // different declarers was refused for C1 and C2.
  DataModel("C", R"([{"key":"w","kind":"computed","data_type":"json","declared_by":"x"}])");
  Signal("V", "plant/e1/v", "E1", R"("data_type":"int64")");
  v_["signal:V"] = 0;
  auto r = Edit("a", Intent("assign", R"(["A","B","C"])"), Versions());
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.writes.size(), 1u);  // only the element: v is reused, w is not required
  // 200 staged records pass, 201 do not.
  std::string slots = "[";
  std::string creates = "{";
  // 199 required slots give 199 new signals, and the edited element makes 200. Both strings are
  // left without their closing bracket so that the larger model can be built from the same text.
  for (int i = 0; i < 199; ++i) {
    slots +=
        (i ? "," : "") + fmt::format(R"({{"key":"k{}","data_type":"number","required":true}})", i);
    creates += (i ? "," : "") + fmt::format(R"("k{}":"K{}")", i, i);
  }
  DataModel("Big", slots + "]");
  EXPECT_EQ(Edit("b", Intent("assign", R"(["Big"])", creates + "}"), Versions()).code, 200);
  // On a bare element the same model with one more slot stages 201 records.
  v_["system-element:E2"] = Element("E2", "plant/e2");
  DataModel("Bigger", slots + R"(,{"key":"extra","data_type":"number","required":true}])");
  std::string fresh = "{";
  // Fresh ids are needed because K0 to K198 now identify signals under E1, and naming one again
  // would be refused before the limit is reached. 200 signals and E2 make 201 records.
  for (int i = 0; i < 199; ++i) fresh += (i ? "," : "") + fmt::format(R"("k{}":"N{}")", i, i);
  EXPECT_ANSWER(
      Edit("c", Intent("assign", R"(["Bigger"])", fresh + R"(,"extra":"X1"})", "E2"), Versions()),
      422, "model: at most 200 entities may be changed atomically", "invalid");
}

// Shows that a child loses a model only when no remaining model of its parent asks for it. A and B
// both want M on motor, and M wants Coil on motor's own child, so a release can run down more than
// one level.
TEST_F(ModelTest, UnassignReleasesChildModelsNoLongerMandated) {
  DataModel("A", R"([{"key":"motor","kind":"child","child_model":"M"}])");
  DataModel("B", R"([{"key":"motor","kind":"child","child_model":"M"}])");
  DataModel("M", R"([{"key":"coil","kind":"child","child_model":"Coil"}])");
  DataModel("Coil", "[]");
  Put("_SystemElement", "plant/e1", R"({"id":"E1","implements":["A","B"],"name":"e1"})");
  // M is listed twice to check that both entries go, and X, which no slot asks for, has to
  // survive.
  Put("_SystemElement", "plant/e1/motor",
      R"({"id":"MO","implements":["M","M","X"],"name":"motor","parent_id":"E1"})");
  Put("_SystemElement", "plant/e1/motor/coil",
      R"({"id":"CO","implements":["Coil"],"name":"coil","parent_id":"MO"})");
  // B still asks for M on motor: only the element changes, and motor's version is not needed.
  auto r = Edit("a", Intent("unassign", R"(["B"])"), Versions());
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "model unassigned: E1 now implements [B]");
  EXPECT_EQ(r.writes.size(), 1u);
  // Removing B as well takes M (both entries) off motor, and Coil off motor's coil.
  EXPECT_ANSWER(Edit("b", Intent("unassign", "[]"), Versions()), 422,
                "model: missing_expected_version: system-element:MO", "invalid");
  // Versions are demanded level by level: once motor's is known, the edit goes on to the coil
  // below it and asks for that one.
  v_["system-element:MO"] = 0;
  EXPECT_ANSWER(Edit("c", Intent("unassign", "[]"), Versions()), 422,
                "model: missing_expected_version: system-element:CO", "invalid");
  v_["system-element:CO"] = 0;
  r = Edit("d", Intent("unassign", "[]"), Versions());
  ASSERT_EQ(r.code, 200) << r.message;
  // The coil, the motor and E1. The children keep their records and lose only the released models.
  EXPECT_EQ(r.writes.size(), 3u);
  EXPECT_EQ(Get("_SystemElement", "plant/e1/motor"),
            R"({"id":"MO","implements":["X"],"name":"motor","parent_id":"E1"})");
  EXPECT_EQ(Get("_SystemElement", "plant/e1/motor/coil"),
            R"({"id":"CO","implements":[],"name":"coil","parent_id":"MO"})");
  // Nothing left to release: unchanged.
  EXPECT_ANSWER(Edit("e", Intent("unassign", "[]"), Versions()), 409,
                "model_unchanged: E1 already implements []", "conflict");
}

// E1 is made its own parent and is named "next", so looking up the child for Chain's slot leads
// back to E1. Unassigning X keeps Chain, which forces the walk over what Chain still mandates, and
// that walk meets the same element with the same model again.
TEST_F(ModelTest, MandatedWalkStopsAtACycle) {
  DataModel("Chain", R"([{"key":"next","kind":"child","child_model":"Chain"}])");
  DataModel("X", "[]");
  Put("_SystemElement", "plant/e1",
      R"({"id":"E1","implements":["Chain","X"],"name":"next","parent_id":"E1"})");
  EXPECT_ANSWER(
      Edit("a", Intent("unassign", R"(["Chain"])"), Versions()), 409,
      "model: cycle detected while recomputing still-mandated children: E1 revisits Chain",
      "conflict");
}

}  // namespace
}  // namespace nerra::edit::testing

namespace nerra::edit::testing {
namespace {

// Here no element repeats, so a cycle check cannot end the walk; only a depth limit does. The 300
// elements run from C0 to C299, each named "next" below the one before, and Chain asks for itself
// at every level.
TEST_F(ModelTest, AVeryDeepTreeIsRefusedNotWalkedOffTheStack) {
  DataModel("Chain", R"([{"key":"next","kind":"child","child_model":"Chain"}])");
  std::string path = "deep";
  Element("C0", path);
  std::string versions =
      fmt::format(R"({{"system-element:C0":{})", VersionAt("_SystemElement", path));
  for (int i = 1; i < 300; ++i) {
    path += "/next";
    Put("_SystemElement", path,
        fmt::format(R"({{"id":"C{}","name":"next","parent_id":"C{}"}})", i, i - 1));
    // Every element's version is supplied, so the refusal cannot be a missing version somewhere
    // down the chain.
    versions += fmt::format(R"(,"system-element:C{}":{})", i, VersionAt("_SystemElement", path));
  }
  EXPECT_ANSWER(Edit("deep", Intent("assign", R"(["Chain"])", "{}", "C0"), versions + "}"), 422,
                "model: C256 lies more than 256 child levels below the edited element", "invalid");
}

}  // namespace
}  // namespace nerra::edit::testing
