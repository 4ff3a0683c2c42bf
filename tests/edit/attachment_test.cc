// Drain and remount of child nodes through the attachment writer.
#include <fmt/format.h>

#include "fixture.h"

namespace nerra::edit::testing {
namespace {

// Sends node_attachment edits to the edit executor and checks the answer, the writes it reports
// and the calls that reach the attachment writer. The fixture seeds two elements and one enrolled
// identity in the store and keeps their versions in v_, from which V builds the versions an edit
// claims to have seen. writer_.outcome sets the writer's next answer beforehand, and
// writer_.calls() tells afterwards what it was asked to do. Calls pile up through a test, so the
// counts and the order of edits matter.
const std::string kChild = "01HQCH1LD00000000000000000";

class AttachmentTest : public EditTest {
 protected:
  void SetUp() override {
    v_["system-element:M1"] = Element("M1", "plant/m1");
    v_["system-element:M2"] = Element("M2", "plant/m2");
    Identity("");
  }
  // Replaces the child's stored identity and its version in v_, so a versions string built earlier
  // keeps the old number. An empty status leaves the field out of the record instead of storing an
  // empty one.
  void Identity(std::string status, std::string element = "M1") {
    v_["node-attachment:" + kChild] =
        Put("_EnrolledIdentity", "_nerra/identities/" + kChild,
            fmt::format(
                R"({{"ulid":"{}","pubkey":"{}","kind":"node","element":"{}","groups":["g1"]{}}})",
                kChild, std::string(64, 'a'), element,
                status.empty() ? "" : R"(,"status":")" + status + "\""));
  }
  // Uses at(), so a key that was never seeded throws here instead of being sent as version 0.
  std::string V(std::vector<std::string> keys) {
    std::string out = "{";
    for (const std::string& k : keys)
      out += (out.size() > 1 ? "," : "") + fmt::format(R"("{}":{})", k, v_.at(k));
    return out + "}";
  }
  // An empty mount is still sent, as an empty string: drain accepts that as no mount, remount
  // refuses it as missing.
  static std::string Intent(std::string action, std::string mount = "",
                            std::string kind = "nerra-node") {
    return fmt::format(
        R"({{"type":"node_attachment","action":"{}","entity":{{"kind":"{}","id":"{}"}},"mount_system_element_id":"{}"}})",
        action, kind, kChild, mount);
  }
  const std::string key_ = "node-attachment:" + kChild;
  std::map<std::string, uint64_t> v_;
};

TEST_F(AttachmentTest, DrainAndRemount) {
  // The 42 is the coordinate the writer reports; it comes back as the offset of the edit's one
  // write.
  writer_.outcome = {42, 200, "node attachment draining"};
  auto r = Edit("d", Intent("drain"), V({key_}));
  EXPECT_ANSWER(r, 200, "node attachment draining", "ok");
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(
      r.writes[0],
      (uns::StateWrite{"entities", 42, Topic("_EnrolledIdentity", "_nerra/identities/" + kChild)}));
  EXPECT_EQ(writer_.calls(), std::vector<std::string>{"drain " + kChild});
  // The receipt is stored under the id of the edit, here "d".
  EXPECT_TRUE(store_.KVGet(Topic("_EditOperation", "_nerra/edit/operations/d"))->has_value());
  // A remount sends the stored entry whole with its new element: the groups stay.
  writer_.outcome = {43, 200, "node attachment remounted"};
  // The drain above left the stored identity without a status, because this writer just records
  // the call. Otherwise the remount would be refused as draining.
  r = Edit("m", Intent("remount", "M2"), V({key_, "system-element:M2"}));
  EXPECT_ANSWER(r, 200, "node attachment remounted", "ok");
  ASSERT_EQ(writer_.calls().size(), 2u);
  EXPECT_EQ(writer_.calls()[1],
            "remount " +
                fmt::format(
                    R"({{"element":"M2","groups":["g1"],"kind":"node","pubkey":"{}","ulid":"{}"}})",
                    std::string(64, 'a'), kChild));
}

TEST_F(AttachmentTest, Refusals) {
  // M3 is in the store but its version is not sent, while M9 does not exist at all. Both get the
  // same answer below, so a missing version is reported before existence is looked at.
  Element("M3", "plant/m3");
  struct Case {
    std::string intent;
    std::string versions;
    int code;
    std::string message;
  };
  // Each case stops at the first check that fails: the wrong entity kind is reported although the
  // versions are empty too.
  const std::vector<Case> cases = {
      {Intent("drain", "", "system-element"), "{}", 422,
       "node_attachment: entity must identify a nerra-node"},
      {Intent("drain"), "{}", 422, "node_attachment: missing_expected_version: " + key_},
      {Intent("drain", "M2"), V({key_}), 422,
       "node_attachment: drain does not accept mount_system_element_id"},
      {Intent("remount"), V({key_}), 422,
       "node_attachment: remount requires mount_system_element_id"},
      {Intent("remount", "M3"), V({key_}), 422,
       "node_attachment: missing_expected_version: system-element:M3"},
      {Intent("remount", "M9"), V({key_}), 422,
       "node_attachment: missing_expected_version: system-element:M9"},
      {Intent("detach"), V({key_}), 422, "node_attachment: unknown action \"detach\""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_ANSWER(Edit("a" + std::to_string(i++), c.intent, c.versions), c.code, c.message,
                  WordOf(c.code));
  }
  EXPECT_TRUE(writer_.calls().empty());
  // The mounts are authorized before the action is looked at; "operate" is not enough.
  person_.grants = {"cmd:M1:configure", "cmd:#:operate"};
  // M2 exists and its version is sent, yet without the configure grant on it the answer is the one
  // for an absent element.
  EXPECT_ANSWER(Edit("b", Intent("remount", "M2"), V({key_, "system-element:M2"})), 409,
                "entity_not_found: system-element:M2", "conflict");
  person_.grants = {"cmd:#:configure"};
  // The writer's refusals are passed on and remembered.
  writer_.outcome = {0, 409, "already draining"};
  EXPECT_ANSWER(Edit("c", Intent("drain"), V({key_})), 409, "already draining", "conflict");
  // A writer answer with neither code nor message becomes a 500 with a general text.
  writer_.outcome = {0, 0, ""};
  EXPECT_ANSWER(Edit("e", Intent("drain"), V({key_})), 500, "node attachment mutation failed",
                "error");
  // Success without a coordinate is an error that leaves the id unspent.
  writer_.outcome = {0, 200, "node attachment draining"};
  EXPECT_ANSWER(Edit("f", Intent("drain"), V({key_})), 500,
                "node attachment mutation returned no state coordinate", "error");
  // The same id "f" now succeeds, which shows that the failed attempt was not remembered as its
  // answer.
  writer_.outcome = {7, 200, "node attachment draining"};
  EXPECT_EQ(Edit("f", Intent("drain"), V({key_})).code, 200);
  // Unknown children and a node without a writer.
  EXPECT_ANSWER(
      Edit(
          "g",
          R"({"type":"node_attachment","action":"drain","entity":{"kind":"nerra-node","id":"01HQNOPE000000000000000000"}})",
          R"({"node-attachment:01HQNOPE000000000000000000":1})"),
      409, "stale_version: node-attachment:01HQNOPE000000000000000000 no longer exists",
      "conflict");
  EditExec bare(EditExec::Ports{&store_, nullptr, nullptr, &scope_, nullptr});
  EXPECT_ANSWER(bare.Execute(uns::CommandContext{&person_}, "_CmdEdit", "apply",
                             EditPayload("h", Intent("drain"), V({key_}))),
                500, "node attachment writer is not configured", "error");
}

TEST_F(AttachmentTest, AlreadyAppliedAndRetryAfterALostReceipt) {
  Identity("draining");
  // Remount of a draining node is refused before the mount is looked at.
  EXPECT_ANSWER(Edit("r", Intent("remount", "M9"), V({key_})), 409,
                "node_attachment_draining: " + kChild, "conflict");
  // Drain of a draining node is answered without the writer.
  auto r = Edit("d", Intent("drain"), V({key_}));
  EXPECT_ANSWER(r, 200, "node attachment drain already applied", "ok");
  // Nothing was written, so the answer points at the offset of the identity already stored.
  EXPECT_EQ(r.writes[0].offset, v_[key_]);
  EXPECT_TRUE(writer_.calls().empty());

  // A remount whose receipt failed: the retry finds the new mount in place.
  Identity("");
  // Built once and used for both attempts, so the retry repeats the first request exactly even
  // though the identity is rewritten in between.
  const std::string versions = V({key_, "system-element:M2"});
  writer_.outcome = {99, 200, "node attachment remounted"};
  store_.FailWrites(true);
  EXPECT_ANSWER(Edit("m", Intent("remount", "M2"), versions), 500,
                "edit receipt failed: fake store: write failed", "error");
  // Must come before Identity, whose own Put goes to the same store.
  store_.FailWrites(false);
  Identity("", "M2");  // what the registry wrote
  r = Edit("m", Intent("remount", "M2"), versions);
  EXPECT_ANSWER(r, 200, "node attachment remount already applied", "ok");
  // The one call is from the first attempt; the retry was answered from the stored identity.
  EXPECT_EQ(writer_.calls().size(), 1u);
  // Without the mount's version the check falls through to the versions check.
  EXPECT_ANSWER(Edit("n", Intent("remount", "M2"), V({key_})), 422,
                "node_attachment: missing_expected_version: system-element:M2", "invalid");
}

}  // namespace
}  // namespace nerra::edit::testing
