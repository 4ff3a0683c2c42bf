// Tag binding: signals bound to, unbound from and created for a connector's data tags.
#include <fmt/format.h>

#include "fixture.h"

namespace nerra::edit::testing {
namespace {

// Sends binding edits for one connector to the edit executor and checks the answers and the signal
// records left in the store. The fixture seeds an element, a catalogue of tags and three signals,
// and v_ holds the version of each. Since an applied edit moves versions on, All looks them up
// again before an edit is built. Operations of one edit are checked in order, each against the
// state its predecessors leave, and a refusal of one refuses the whole edit.
class BindingTest : public EditTest {
 protected:
  // The seeds cover the cases apart: T1 is free and typed, T2 is taken by S2, T3 has no type and
  // OLD is stale. S1 has a type but no tag, S3 has neither.
  void SetUp() override {
    v_["system-element:E"] = Element("E", "plant/line1");
    v_["catalogue:opc"] = Put("_DataTags", "plant/line1/opc", R"({"connector":"opc","data_tags":[
        {"id":"T1","data_type":"Float64"},{"id":"T2","data_type":"bool"},
        {"id":"T3","data_type":""},{"id":"OLD","data_type":"int","is_stale":true}]})");
    v_["signal:S1"] = Signal("S1", "plant/line1/s1", "E", R"("data_type":"double")");
    v_["signal:S2"] =
        Signal("S2", "plant/line1/s2", "E", R"("data_type":"Boolean","data_tag":"T2")");
    v_["signal:S3"] = Signal("S3", "plant/line1/s3", "E");
  }
  // Every version as it is now.
  std::string All() {
    for (auto& [k, v] : v_) {
      // Splits at the first colon, so "signal:S1" looks up id S1 among the _Signal records. A key
      // not found exactly once keeps the version it had.
      const size_t colon = k.find(':');
      auto found = store_.KVFindID(k.substr(0, colon) == "catalogue" ? "_DataTags"
                                   : k.substr(0, colon) == "signal"  ? "_Signal"
                                                                     : "_SystemElement",
                                   kNode, k.substr(colon + 1));
      if (found.ok() && found->size() == 1) v = found->front().offset;
    }
    std::string out = "{";
    for (const auto& [k, v] : v_)
      out += (out.size() > 1 ? "," : "") + fmt::format(R"("{}":{})", k, v);
    return out + "}";
  }
  // The operations go in as raw JSON, so callers join several with a comma, and an empty string
  // gives an empty list.
  static std::string Ops(std::string ops, std::string connector = "opc") {
    return fmt::format(R"({{"type":"binding","connector_id":"{}","operations":[{}]}})", connector,
                       ops);
  }
  // The extra fields are raw JSON too and must begin with a comma.
  static std::string Op(std::string id, std::string kind, std::string tag, std::string signal,
                        std::string extra = "") {
    return fmt::format(R"({{"id":"{}","kind":"{}","tag_id":"{}","signal_id":"{}"{}}})", id, kind,
                       tag, signal, extra);
  }
  std::map<std::string, uint64_t> v_;
};

TEST_F(BindingTest, Refusals) {
  const std::string create = R"(,"parent_id":"E","name":"new")";
  std::string many;
  // 201 operations are one more than the limit of 200. Their ids differ, so the duplicate check is
  // not what refuses them.
  for (int i = 0; i < 201; ++i)
    many += (i ? "," : "") + Op("o" + std::to_string(i), "bind", "T1", "S1");
  struct Case {
    std::string intent;
    std::string versions;
    int code;
    std::string message;
  };
  // All() runs while this table is built, so the versions hold as long as no case writes. The one
  // case that succeeds therefore stands last. Operations are counted from 0 in the messages: the
  // second of two is "operation 1". Where two operations are both wrong, the first decides the
  // answer, and a signal created in an edit cannot be bound by a later operation of that edit.
  const std::vector<Case> cases = {
      {Ops("", ""), "{}", 422, "binding: connector_id is required"},
      {Ops(""), "{}", 422, "binding: operations are required"},
      {Ops(many), "{}", 422, "binding: at most 200 operations are allowed"},
      {Ops(Op("a", "bind", "T1", "S1"), "mqtt"), "{}", 409,
       "binding: connector catalogue not found"},
      {Ops(Op("a", "bind", "T1", "S1")), "{}", 422,
       "binding: missing_expected_version: catalogue:opc"},
      {Ops(Op("a", "bind", "T1", "S1") + "," + Op("a", "bind", "T3", "S3")), All(), 422,
       "binding: operation 1 has a missing or duplicate id"},
      {Ops(Op("a", "bind", "NOPE", "S1")), All(), 422,
       "binding: operation a names unknown tag NOPE"},
      {Ops(Op("a", "unbind", "OLD", "S1")), All(), 409, "binding: tag OLD is stale"},
      {Ops(Op("a", "bind", "T1", "S9")), All(), 422,
       "binding: operation a names unknown signal S9"},
      {Ops(Op("a", "bind", "T2", "S1")), All(), 409, "binding: tag T2 is already bound to S2"},
      {Ops(Op("a", "bind", "T3", "S2")), All(), 409, "binding: signal S2 is already bound to T2"},
      {Ops(Op("a", "bind", "T2", "S3") + "," + Op("b", "x", "T1", "S1")), All(), 409,
       "binding: tag T2 is already bound to S2"},
      {Ops(Op("a", "unbind", "T1", "S1")), All(), 409, "binding: signal S1 is not bound to tag T1"},
      {Ops(Op("a", "frob", "T1", "S1")), All(), 422,
       "binding: operation a has unknown kind \"frob\""},
      {Ops(Op("a", "create_signal_and_bind", "T3", "S9")), All(), 422,
       "binding: operation a requires signal_id, parent_id and name"},
      {Ops(Op("a", "create_signal_and_bind", "T3", "S1", create)), All(), 409,
       "binding: signal S1 already exists"},
      {Ops(Op("a", "create_signal_and_bind", "T2", "S9", create)), All(), 409,
       "binding: tag T2 is already bound to S2"},
      {Ops(Op("a", "create_signal_and_bind", "T3", "S9", R"(,"parent_id":"NOPE","name":"n")")),
       All(), 422, "binding: missing_expected_version: system-element:NOPE"},
      {Ops(Op("a", "create_signal_and_bind", "T3", "S9", R"(,"parent_id":"E","name":"s1")")), All(),
       409, "binding: signal name \"s1\" collides below target"},
      {Ops(Op("a", "create_signal_and_bind", "T3", "S9", create) + "," +
           Op("b", "bind", "T1", "S9")),
       All(), 422, "binding: missing_expected_version: signal:S9"},
      {Ops(Op("a", "bind", "T1", "S3")), All(), 200, "applied 1 binding operations"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_ANSWER(Edit("b" + std::to_string(i++), c.intent, c.versions), c.code, c.message,
                  c.code == 200 ? "ok" : WordOf(c.code));
  }
}

TEST_F(BindingTest, DataTypesMustBeCompatible) {
  // Case and underscores do not count, and "integer" means 64 bits, which is why int32 does not
  // match it below.
  EXPECT_TRUE(CompatibleDataTypes("Int_64", "integer"));
  EXPECT_TRUE(CompatibleDataTypes(" Boolean ", "bool"));
  EXPECT_FALSE(CompatibleDataTypes("int32", "integer"));
  // Equal texts are not enough: a type with nothing but underscores matches nothing, not even
  // itself.
  EXPECT_FALSE(CompatibleDataTypes("__", "__"));
  // A double signal binds to a Float64 tag; a bool tag does not fit it.
  EXPECT_ANSWER(Edit("a", Ops(Op("x", "bind", "T1", "S1")), All()), 200,
                "applied 1 binding operations", "ok");
  Signal("S4", "plant/line1/s4", "E", R"("data_type":"string")");
  // The 0 is a placeholder that puts the key into v_; All replaces it with the stored version.
  v_["signal:S4"] = 0;
  // T2 is unbound first so that the bind gets past the check for a taken tag and fails on the
  // type, string against bool.
  EXPECT_ANSWER(
      Edit("b", Ops(Op("x", "unbind", "T2", "S2") + "," + Op("y", "bind", "T2", "S4")), All()), 409,
      "binding: datatype mismatch for operation y", "conflict");
}

TEST_F(BindingTest, OperationsSeeEachOther) {
  // Unbind S2 from T2, then bind S3 to it: two records, S2 first.
  auto r = Edit("a", Ops(Op("x", "unbind", "T2", "S2") + "," + Op("y", "bind", "T2", "S3")), All());
  ASSERT_EQ(r.code, 200) << r.message;
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].topic, Topic("_Signal", "plant/line1/s2"));
  EXPECT_EQ(Get("_Signal", "plant/line1/s2"),
            R"({"data_type":"Boolean","id":"S2","name":"s2","system_element_id":"E"})");
  // S3 has no type of its own: the bind to the bool tag is accepted and does not fill one in.
  EXPECT_EQ(Get("_Signal", "plant/line1/s3"),
            R"({"data_tag":"T2","id":"S3","name":"s3","system_element_id":"E"})");
  // Bind then unbind one signal: one record, without its tag.
  r = Edit("b", Ops(Op("x", "bind", "T1", "S1") + "," + Op("y", "unbind", "T1", "S1")), All());
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(Get("_Signal", "plant/line1/s1"),
            R"({"data_type":"double","id":"S1","name":"s1","system_element_id":"E"})");
  // Create two signals whose names sanitize alike: the second collides.
  EXPECT_ANSWER(
      Edit("c",
           Ops(Op("x", "create_signal_and_bind", "T1", "N1", R"(,"parent_id":"E","name":"a/b")") +
               "," +
               Op("y", "create_signal_and_bind", "T3", "N2", R"(,"parent_id":"E","name":"a b")")),
           All()),
      409, "binding: signal name \"a b\" collides below target", "conflict");
  // The same create now succeeds alone, so the refused edit before it left no N1 behind. T1 is
  // free because the edit before that unbound it again.
  r = Edit("d",
           Ops(Op("x", "create_signal_and_bind", "T1", "N1", R"(,"parent_id":"E","name":"a/b")")),
           All());
  ASSERT_EQ(r.code, 200) << r.message;
  // The topic takes the sanitized name a_b while the record keeps "a/b". Unlike a bind, a create
  // copies the tag's type, Float64, into the signal.
  EXPECT_EQ(
      Get("_Signal", "plant/line1/a_b"),
      R"({"data_tag":"T1","data_type":"Float64","id":"N1","index_type":"time","is_published":true,"name":"a/b","system_element_id":"E"})");
  // Authorization comes first: signals out of reach are answered as ones that do not exist.
  person_.grants = {"cmd:NOTHERE:configure"};
  // S3 is bound to T2 since the first edit, so the operation itself fits and the missing grant is
  // what refuses it. The answer names S1, the first signal in the sorted versions, not the S3 of
  // the operation.
  EXPECT_ANSWER(Edit("e", Ops(Op("x", "unbind", "T2", "S3")), All()), 409,
                "stale_version: signal:S1 no longer exists", "conflict");
}

}  // namespace
}  // namespace nerra::edit::testing
