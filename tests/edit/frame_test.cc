// The frame around every edit: envelope, idempotency, receipts, digest, versions, the lazy
// snapshot and the conditional commit.
#include <fmt/format.h>

#include "edit/envelope.h"
#include "edit/receipts.h"
#include "fixture.h"

namespace nerra::edit::testing {
namespace {

// The smallest edit that changes E1. Once the label is L, the same intent answers 409 as
// unchanged, and some tests use that to show that an edit ran.
const char* kUpdate =
    R"({"type":"update","entity":{"kind":"system-element","id":"E1"},"attributes":{"label":"L"}})";

// Seeds one element and keeps its first version. Versions() goes on naming that version after an
// edit has rewritten E1, so tests that edit again under a new id read the current one with
// VersionAt.
class FrameTest : public EditTest {
 protected:
  void SetUp() override { v_ = Element("E1", "plant"); }
  std::string Versions() { return fmt::format(R"({{"system-element:E1":{}}})", v_); }
  uint64_t v_ = 0;
};

// Faults in the envelope are refused before the operation id is taken. Nearly all rows use the id
// a, and the edit after the loop succeeds under that same id.
TEST_F(FrameTest, EnvelopeRefusals) {
  struct Case {
    std::string name;
    std::string contract;
    std::string verb;
    std::string payload;
    int code;
    std::string message;
  };
  const std::string ok_intent = kUpdate;
  // The length row uses 129 characters, one more than allowed. In the control row the doubled
  // backslash puts a JSON escape into the payload, so the control character appears only after
  // decoding. Leaving expected_versions out and sending null give the same answer, and so do a
  // missing and a null intent. An empty object of versions passes this stage, as the row without
  // an intent shows.
  const std::vector<Case> cases = {
      {"contract", "_CmdConfigure", "apply", EditPayload("a", ok_intent), 422,
       "unsupported edit contract"},
      {"verb", "_CmdEdit", "apply/x", EditPayload("a", ok_intent), 422,
       "unknown edit verb \"apply/x\""},
      {"not json", "_CmdEdit", "apply", "{", 422,
       "unreadable edit command: unexpected end of JSON input"},
      {"operation id type", "_CmdEdit", "apply", R"({"operation_id":1})", 422,
       "unreadable edit command: json: cannot unmarshal number into field operation_id of type "
       "string"},
      {"no operation id", "_CmdEdit", "apply", EditPayload("", ok_intent), 422,
       "operation_id is required"},
      {"long operation id", "_CmdEdit", "apply", EditPayload(std::string(129, 'a'), ok_intent), 422,
       "operation_id is longer than 128 characters"},
      {"slash", "_CmdEdit", "apply", EditPayload("a/b", ok_intent), 422,
       "operation_id must be one canonical path segment"},
      {"control", "_CmdEdit", "apply", EditPayload("a\\u0007", ok_intent), 422,
       "operation_id contains a control character"},
      {"no versions", "_CmdEdit", "apply", R"({"operation_id":"a","intent":{"type":"update"}})",
       422, "expected_versions is required"},
      {"null versions", "_CmdEdit", "apply", EditPayload("a", ok_intent, "null"), 422,
       "expected_versions is required"},
      {"versions list", "_CmdEdit", "apply", EditPayload("a", ok_intent, "[]"), 422,
       "unreadable edit command: json: cannot unmarshal array into field expected_versions of "
       "type map[string]json.RawMessage"},
      {"zero version", "_CmdEdit", "apply", EditPayload("a", ok_intent, R"({"k":0})"), 422,
       "expected_versions: k must be a positive decimal stream offset"},
      {"no intent", "_CmdEdit", "apply", R"({"operation_id":"a","expected_versions":{}})", 422,
       "intent is required"},
      {"null intent", "_CmdEdit", "apply", EditPayload("a", "null"), 422, "intent is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uns::CommandContext ctx{&person_};
    // Calls the executor directly because the contract and the verb vary here, while Send fixes
    // both.
    auto r = exec().Execute(ctx, c.contract, c.verb, c.payload);
    EXPECT_ANSWER(r, c.code, c.message, "invalid");
  }
  // None of them spent the operation id.
  EXPECT_EQ(Edit("a", kUpdate, Versions()).code, 200);
}

TEST_F(FrameTest, HumanActorRequired) {
  // The machine has the same id as the person, so the kind of the entry alone decides the refusal.
  uns::Entry machine{.ulid = kPerson, .kind = uns::EntryKind::kExternal};
  const std::string want =
      "_CmdEdit requires a human actor: forward the person's token, or carry their attested "
      "groups on the record";
  EXPECT_ANSWER(Send(EditPayload("a", kUpdate, Versions()), &machine), 403, want, "denied");
  // A context without any entry is refused in the same words as one with a machine.
  uns::CommandContext none;
  EXPECT_ANSWER(exec().Execute(none, "_CmdEdit", "apply", EditPayload("a", kUpdate)), 403, want,
                "denied");
}

// Here the envelope is sound and the intent is at fault. Unlike the envelope refusals, these are
// remembered and spend the operation id.
TEST_F(FrameTest, RememberedIntentRefusals) {
  EXPECT_ANSWER(Edit("l", "[1]"), 422,
                "intent must be an object: json: cannot unmarshal array into a value of type "
                "editIntent",
                "invalid");
  EXPECT_ANSWER(Edit("t", "{}"), 422, "intent.type is required", "invalid");
  EXPECT_ANSWER(Edit("u", R"({"type":"frob"})"), 422, "unknown edit intent \"frob\"", "invalid");
  EXPECT_ANSWER(Edit("s", R"({"type":"update","time_start":"x"})"), 422,
                "intent must be an object: json: cannot unmarshal string into field "
                "intent.time_start of type float64",
                "invalid");
  // Spent: another payload under the same id is a conflict.
  EXPECT_ANSWER(Edit("u", kUpdate, Versions()), 409, "idempotency_conflict", "conflict");
  // Both payloads under the id t are invalid, yet the second one is not judged on its own. The id
  // is compared before the intent is looked at.
  EXPECT_ANSWER(Edit("t", R"({"type":"frob"})"), 409, "idempotency_conflict", "conflict");
}

// Sends one operation again in several ways and checks that it is answered from memory or from its
// receipt without a second write.
TEST_F(FrameTest, SamePayloadTwiceWritesOnce) {
  const std::string payload = EditPayload("op1", kUpdate, Versions());
  auto first = Send(payload);
  ASSERT_EQ(first.code, 200) << first.message;
  EXPECT_EQ(first.message, "updated system-element:E1 with 1 state changes");
  ASSERT_EQ(first.writes.size(), 1u);
  EXPECT_EQ(first.writes[0].topic, Topic("_SystemElement", "plant"));
  EXPECT_EQ(first.writes[0].stream, "entities");
  // Taken after the first edit. Equal counts further down show that no replay published anything.
  const size_t published = store_.published().size();

  // The version in this payload is out of date by now, because the first edit rewrote E1. The
  // answer is still 200, so the remembered outcome must be found before versions are compared.
  auto again = Send(payload);
  EXPECT_ANSWER(again, 200, first.message, "ok");
  EXPECT_EQ(again.writes, first.writes);
  // Reordered members and white space give the same digest.
  const std::string reordered =
      fmt::format(R"({{ "intent" : {}, "expected_versions":{}, "expires_at":4102444800000,
                 "correlation_id":"c1", "operation_id":"op1" }})",
                  kUpdate, Versions());
  EXPECT_EQ(Send(reordered).writes, first.writes);
  EXPECT_EQ(store_.published().size(), published);

  // After a restart the receipt answers.
  Restart();
  // The new executor has no memory of the operation. It rebuilds the answer from the stored
  // receipt, down to the stream and offset of each write.
  auto replayed = Send(payload);
  EXPECT_ANSWER(replayed, 200, first.message, "ok");
  EXPECT_EQ(replayed.writes, first.writes);
  EXPECT_EQ(store_.published().size(), published);

  // Another payload under the same id, in memory and from the receipt alike.
  const std::string other =
      R"({"operation_id":"op1","correlation_id":"c2","expires_at":4102444800000,"expected_versions":{},"intent":{"type":"update"}})";
  // The intent in this payload names no entity and could not succeed, but the answer concerns the
  // id: its digest differs from the one on record.
  EXPECT_ANSWER(Send(other), 409, "idempotency_conflict", "conflict");
  Restart();
  EXPECT_ANSWER(Send(other), 409, "idempotency_conflict", "conflict");
  // The conflicts just before did not replace the stored outcome, so the original payload still
  // gets its first answer.
  EXPECT_ANSWER(Send(payload), 200, first.message, "ok");
}

TEST_F(FrameTest, RefusalsSpendTheIdUntilForgotten) {
  // A stale version is remembered: the same payload keeps its answer after the version is fixed.
  const std::string stale = EditPayload("s1", kUpdate, R"({"system-element:E1":999})");
  // The version 999 differs from the real one, so the refusal names both.
  const std::string text = fmt::format("stale_version: system-element:E1 expected 999 got {}", v_);
  EXPECT_ANSWER(Send(stale), 409, text, "conflict");
  EXPECT_ANSWER(Send(stale), 409, text, "conflict");
  // The corrected versions change the payload and with it the digest. A caller who fixes a stale
  // version must therefore send the edit under a new operation id.
  EXPECT_ANSWER(Edit("s1", kUpdate, Versions()), 409, "idempotency_conflict", "conflict");
  // Remembered refusals do not survive a restart; only receipts do.
  Restart();
  EXPECT_EQ(Edit("s1", kUpdate, Versions()).code, 200);
}

TEST_F(FrameTest, OldestOutcomeIsForgottenAfter1024) {
  const std::string refused = EditPayload("first", R"({"type":"frob"})");
  EXPECT_EQ(Send(refused).code, 422);
  const std::string done = EditPayload("second", kUpdate, Versions());
  ASSERT_EQ(Send(done).code, 200);
  // The refusal first, the success second and 1023 refused fillers make 1025 outcomes. That is one
  // more than is kept, so exactly the oldest drops out.
  for (int i = 0; i < 1023; ++i) {
    ASSERT_EQ(Edit("fill" + std::to_string(i), R"({"type":"frob"})").code, 422);
  }
  // "first" is forgotten: its id is free again; "second" is still in memory.
  EXPECT_EQ(Edit("first", kUpdate,
                 fmt::format(R"({{"system-element:E1":{}}})", VersionAt("_SystemElement", "plant")))
                .code,
            409);  // it ran: the label is already "L", so nothing changes
  // "second" was pushed out by "first"; its receipt answers.
  const size_t published = store_.published().size();
  EXPECT_EQ(Send(done).code, 200);
  EXPECT_EQ(store_.published().size(), published);
}

// A new receipt may not bring the stored number above 1024. The number retired is present + 1 -
// 1024, or 0 if that is negative: 1023 gives 0, 1024 gives 1 and 1030 gives 7.
TEST(ReceiptBound, RetiredOldestFirst) {
  struct Case {
    size_t present;
    size_t retired;
  };
  for (const Case c : {Case{1023, 0}, Case{1024, 1}, Case{1030, 7}}) {
    SCOPED_TRACE(c.present);
    uns::testing::FakeEntityStore store(kNode);
    store.Put(Topic("_SystemElement", "plant"), R"({"id":"E1"})");
    const uint64_t v = store.next_offset() - 1;
    std::vector<std::string> topics;
    for (size_t i = 0; i < c.present; ++i) {
      const std::string id = "r" + std::to_string(i);
      topics.push_back(Topic("_EditOperation", "_nerra/edit/operations/" + id));
      // Receipts are stored in the order of their numbers, so r0 has the lowest offset and counts
      // as the oldest. The ids must not be compared as text, where r10 would come before r2.
      store.Put(topics.back(), EncodeReceipt(id, Digest{}, "m", "ok", {"t"}, {}));
    }
    // Only the store is supplied, which is enough for an update of attributes.
    EditExec exec(EditExec::Ports{&store});
    uns::Entry person{
        .ulid = kPerson, .kind = uns::EntryKind::kHuman, .grants = {"cmd:#:configure"}};
    auto r =
        exec.Execute(uns::CommandContext{&person}, "_CmdEdit", "apply",
                     EditPayload("new", kUpdate, fmt::format(R"({{"system-element:E1":{}}})", v)));
    ASSERT_EQ(r.code, 200) << r.message;
    auto receipts = store.KVScan("_EditOperation", kNode);
    ASSERT_TRUE(receipts.ok());
    // With 1030 receipts present, 7 go and the new one is added, which leaves 1024.
    EXPECT_EQ(receipts->size(), c.present - c.retired + 1);
    for (size_t i = 0; i < c.present; ++i) {
      // Checks which receipts went, not just how many: those below the retired count are gone and
      // the rest remain.
      EXPECT_EQ(store.KVGet(topics[i])->has_value(), i >= c.retired) << i;
    }
  }
}

TEST(Receipts, ReplayRebuildsWritesAndChecksIdentity) {
  // The offset 10 is that of the receipt itself, not of a state write. The payload is filled in on
  // the next line.
  uns::KVRecord rec{"t", "p", kNode, "", 10, 0};
  rec.payload = EncodeReceipt("op", Digest{}, "m", "ok", {"a", "b", "c"}, {});
  auto r = ReplayFromReceipt("op", rec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->writes.size(), 3u);
  // A receipt is the last record of its batch and stores topics without offsets. The offsets are
  // counted back from its own: with three topics and offset 10 the writes lie at 7, 8 and 9.
  EXPECT_EQ(r->writes[0], (uns::StateWrite{"entities", 7, "a"}));
  EXPECT_EQ(r->writes[2], (uns::StateWrite{"entities", 9, "c"}));
  EXPECT_EQ(r->code, 200);

  struct Case {
    std::string payload;
    uint64_t offset;
    std::string error;
  };
  // A digest has 64 hexadecimal digits. The last row of the table shows that upper case is
  // accepted.
  const std::string upper(64, 'A');
  // An empty digest is reported as a mismatch and a short one as a wrong length. The digest with a
  // g has the right length, so it gets as far as the digit check. In the offset row two topics
  // before offset 2 would put the first write at 0, which is not a valid offset for a record.
  const std::vector<Case> cases = {
      {R"({"id":"other","digest":")" + upper + R"(","message":"m","result":"ok","topics":["a"]})",
       10, "receipt identity or digest does not match its topic"},
      {R"({"id":"op","digest":"","message":"m","result":"ok","topics":["a"]})", 10,
       "receipt identity or digest does not match its topic"},
      {R"({"id":"op","digest":"abc","message":"m","result":"ok","topics":["a"]})", 10,
       "receipt digest has invalid length"},
      {R"({"id":"op","digest":")" + std::string(63, 'a') + "g" +
           R"(","message":"m","result":"ok","topics":["a"]})",
       10, "receipt digest is not hexadecimal"},
      {R"({"id":"op","digest":")" + upper + R"(","message":"m","result":"ok","topics":["a","b"]})",
       2, "receipt offset cannot reconstruct its state writes"},
      {R"({"id":"op","digest":")" + upper + R"(","message":"m","result":"ok","topics":["a"]})", 10,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = ReplayFromReceipt("op", uns::KVRecord{"t", "p", kNode, c.payload, c.offset, 0});
    // An empty error text in a row means that the receipt must be accepted.
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.error);
  }
}

TEST_F(FrameTest, DamagedOrForeignReceipts) {
  // A receipt under a child's node id is not this node's: the edit runs.
  Put("_EditOperation", "_nerra/edit/operations/op", "x");
  // The digest in this receipt is not that of the edit sent below. If the receipt were taken for
  // this node's own, the answer would be a conflict and not 200.
  store_.Put(Topic("_EditOperation", "_nerra/edit/operations/op", "01HQCH1LD00000000000000000"),
             EncodeReceipt("op", Digest{}, "forged", "ok", {"t"}, {}));
  // An empty payload removes the record just stored under this node's own id, so the child's
  // receipt is the only one left for op.
  store_.Put(Topic("_EditOperation", "_nerra/edit/operations/op"), "");
  EXPECT_EQ(Edit("op", kUpdate, Versions()).code, 200);
  // One of this node's that does not name its id blocks the id.
  Put("_EditOperation", "_nerra/edit/operations/bad",
      EncodeReceipt("other", Digest{}, "m", "ok", {"t"}, {}));
  // The topic ends in bad while the payload names other. The executor cannot tell whether bad was
  // already carried out, so it refuses instead of risking a second run.
  EXPECT_ANSWER(Edit("bad", kUpdate, Versions()), 409,
                "edit replay receipt is unreadable: receipt identity or digest does not match its "
                "topic",
                "conflict");
}

// Two payloads count as the same operation when their digests agree. The pairs below show which
// differences in spelling are ignored and which are not.
TEST(Digest, CanonicalForm) {
  // Takes the result without checking it, so the lambda must be given valid JSON.
  auto d = [](std::string_view s) { return DigestHex(*CanonicalDigest(s)); };
  // The order of members, the white space and the choice between a character and its escape do not
  // count.
  EXPECT_EQ(d(R"({"b":1,"a":[true,null,"x<"]})"),
            d(" {\"a\" : [true, null, \"x\\u003c\"],\n\"b\":1} "));
  EXPECT_EQ(d(R"({"a":"\u00e9"})"), d("{\"a\":\"\xC3\xA9\"}"));
  // Numbers are compared by their text and not by their value, so a client that repeats an edit
  // must keep the spelling of its numbers.
  EXPECT_NE(d(R"({"a":1})"), d(R"({"a":1.0})"));
  EXPECT_NE(d(R"({"a":1e3})"), d(R"({"a":1000})"));
  // Of two members with the same key the last one counts.
  EXPECT_EQ(d(R"({"a":1,"a":2})"), d(R"({"a":2})"));
  EXPECT_EQ(CanonicalDigest(R"({"a":1} {"b":2})").error().message(), "multiple JSON values");
}

TEST(OperationID, Rule) {
  // Fills 128 bytes with 64 characters of two bytes each.
  std::string multibyte;
  while (multibyte.size() < 128) multibyte += "\xC3\xA9";
  EXPECT_TRUE(ValidateOperationID(multibyte).ok());
  // This length and the next lie on either side of the limit: 128 is accepted and 129 is not.
  EXPECT_TRUE(ValidateOperationID(std::string(128, 'a')).ok());
  EXPECT_FALSE(ValidateOperationID(std::string(129, 'a')).ok());
  EXPECT_TRUE(ValidateOperationID("a\xFF").ok());  // an invalid byte reads as U+FFFD
  // The control characters include 0x7F and not just those below the blank.
  EXPECT_EQ(ValidateOperationID("a\x7F").error().message(),
            "operation_id contains a control character");
}

TEST(ExpectedVersions, Parse) {
  // Turns the result into one line of text, either the error or the pairs, so that one comparison
  // covers both. The input must be a valid JSON object, since the decoded value is used unchecked.
  auto parse = [](std::string_view obj) -> std::string {
    auto raw = json::DecodeRawObject(obj);
    auto v = ParseExpectedVersions(*raw);
    if (!v.ok()) return v.error().message();
    std::string out;
    for (const auto& [k, n] : *v) out += k + "=" + std::to_string(n) + ";";
    return out;
  };
  // A version may be a number or a string of decimal digits, and leading zeros are dropped: 007 is
  // 7. The value of d is the largest that fits into 64 bits.
  EXPECT_EQ(parse(R"({"a":42,"b":"42","c":"007","d":18446744073709551615})"),
            "a=42;b=42;c=7;d=18446744073709551615;");
  // The value 18446744073709551616 is one above the 64-bit maximum and must be refused, not
  // wrapped to 0. The value 1e3 is a whole number but is not written in plain digits.
  for (const char* bad : {"0", "-1", "1.5", "1e3", "\"0x1\"", "null", "\"\"", "\" 1\"",
                          "18446744073709551616", "true"}) {
    EXPECT_EQ(parse(std::string(R"({"k":)") + bad + "}"),
              "k must be a positive decimal stream offset")
        << bad;
  }
  EXPECT_EQ(parse(R"({"":1})"), "keys must be non-empty");
}

TEST_F(FrameTest, SuppliedVersionsAreAllCompared) {
  // Keeps the offset of the first record. The second seeding at the same path gives E2 a newer
  // one, so this version is stale.
  const uint64_t v2 = Element("E2", "other");
  Element("E2", "other");  // changed since
  EXPECT_ANSWER(Edit("a", kUpdate,
                     fmt::format(R"({{"system-element:E1":{},"system-element:E2":{}}})", v_, v2)),
                409,
                fmt::format("stale_version: system-element:E2 expected {} got {}", v2,
                            VersionAt("_SystemElement", "other")),
                "conflict");
  // None of the three supplied versions can be relied on, but the answer names one. It is the
  // first in key order, resource:x, although it comes last in the payload, so the message does not
  // depend on how the client ordered its members.
  EXPECT_ANSWER(Edit("b", kUpdate, R"({"system-element:E1":1,"signal:gone":5,"resource:x":3})"),
                409, "stale_version: resource:x no longer exists", "conflict");
}

TEST_F(FrameTest, SnapshotProblemsAreConflictsAndReadFailuresErrors) {
  // A record replicated from a child is not this node's.
  store_.Put(Topic("_SystemElement", "plant", "01HQCH1LD00000000000000000"),
             R"({"id":"E1","name":"dup"})");
  // The child's record has the same id and path as E1. If it were counted, E1 would exist twice.
  // This edit also rewrites E1, so the steps below read its version afresh.
  EXPECT_EQ(Edit("ok", kUpdate, Versions()).code, 200);
  // A damaged element the edit reads answers 409 and is not remembered.
  Put("_SystemElement", "plant/x", R"({"name":"no id"})");
  Element("P", "plant/p");
  // A cascading delete of E1 has to read everything below plant, and so it meets the damaged
  // record at plant/x. An update of E1 alone would not read it.
  const std::string move =
      R"({"type":"delete","entity":{"kind":"system-element","id":"E1"},"cascade":true})";
  EXPECT_ANSWER(
      Edit("d", move,
           fmt::format(R"({{"system-element:E1":{}}})", VersionAt("_SystemElement", "plant"))),
      409, "retained _SystemElement at plant/x has no identity", "conflict");
  Put("_Signal", "s", "[1]");
  store_.Put(Topic("_SystemElement", "plant/x"), "");
  store_.FailReads(true);
  // The version sent here is out of date, but the answer is 500 and not a stale version, since the
  // reads fail before anything can be compared. The id d carries a different payload than before
  // and still gives no idempotency conflict, so the earlier 409 left it unspent.
  auto r = Edit("d", kUpdate, Versions());
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.result, "error");
  store_.FailReads(false);
  EXPECT_EQ(Edit("d", kUpdate,
                 fmt::format(R"({{"system-element:E1":{}}})", VersionAt("_SystemElement", "plant")))
                .code,
            409);  // ran: unchanged
}

// An update of one entity must not grow slower with the size of the model. The 50 extra elements
// have nothing to do with E1.
TEST_F(FrameTest, SingleUpdateReadsThroughIndexes) {
  for (int i = 0; i < 50; ++i) Element("X" + std::to_string(i), "area/x" + std::to_string(i));
  // Taken before the first edit. The executor is built during that edit, so neither its start nor
  // its handling of receipts may scan a whole contract.
  const int scans = store_.scans();
  ASSERT_EQ(Edit("a", kUpdate, Versions()).code, 200);
  EXPECT_EQ(store_.scans(), scans);  // no pass over a whole contract
}

TEST_F(FrameTest, FailedCommitLeavesTheIdUnspent) {
  store_.FailWrites(true);
  auto r = Edit("a", kUpdate, Versions());
  // The store's own message is carried along, and the result is an error and not a refusal.
  EXPECT_ANSWER(r, 500, "edit commit failed: fake store: write failed", "error");
  store_.FailWrites(false);
  // The payload is the same as before. Had the failure been remembered, this would repeat the 500
  // instead of writing.
  EXPECT_EQ(Edit("a", kUpdate, Versions()).code, 200);
}

}  // namespace
}  // namespace nerra::edit::testing

namespace nerra::edit::testing {
namespace {

// A store that answers only the required reads: the indexed reads fall back to the port's
// defaults, as before a store keeps the indexes.
class ScanOnlyStore : public uns::EntityStore {
 public:
  // Keeps a reference to the fake, which must outlive this store. Reads and writes go to the same
  // records, so both can be compared directly.
  explicit ScanOnlyStore(uns::testing::FakeEntityStore& inner) : inner_(inner) {}
  // KVScanPath, KVFindID and KVGetRecord are deliberately not overridden. Forwarding them would
  // make the comparison below test the fake against itself.
  Result<std::optional<std::string>> KVGet(std::string_view t) override { return inner_.KVGet(t); }
  Result<std::vector<uns::KVRecord>> KVScan(std::string_view c, std::string_view n) override {
    return inner_.KVScan(c, n);
  }
  Result<std::vector<uns::KVRecord>> KVScanAll(std::string_view c) override {
    return inner_.KVScanAll(c);
  }
  std::string NodeID() const override { return inner_.NodeID(); }
  Result<std::vector<uns::StateWrite>> PublishBatch(
      const std::vector<uns::StateRecord>& r) override {
    return inner_.PublishBatch(r);
  }
  Result<std::optional<std::vector<uns::StateWrite>>> PublishBatchIfUnchanged(
      const std::vector<uns::StateRecord>& r, const std::vector<uns::KVExpectation>& e) override {
    return inner_.PublishBatchIfUnchanged(r, e);
  }
  Result<uns::StateWrite> PublishEvent(const uns::StateRecord& r) override {
    return inner_.PublishEvent(r);
  }
  Result<uns::StateWrite> PublishEventAttributed(const uns::StateRecord& r,
                                                 const Actor& a) override {
    return inner_.PublishEventAttributed(r, a);
  }

 private:
  uns::testing::FakeEntityStore& inner_;
};

// Compares the default reads with the indexed ones over the same records, then runs a whole edit
// on the defaults.
TEST(DefaultReads, AnswerLikeTheIndexes) {
  uns::testing::FakeEntityStore fake(kNode);
  fake.Put(Topic("_SystemElement", "plant"), R"({"id":"P"})");
  fake.Put(Topic("_SystemElement", "plant/l1"), R"({"id":"L1","parent_id":"P"})");
  // The path plant/l10 begins with the text plant/l1 but is not below it, and plant/l is not a
  // stored path at all. Both are there to catch a scan that matches by text where the indexes
  // match by path part.
  fake.Put(Topic("_SystemElement", "plant/l10"), R"({"id":"L10","parent_id":"P"})");
  fake.Put(Topic("_Signal", "plant/l1/t"), R"({"id":"T","system_element_id":"L1"})");
  // A child's copy of L1, which a search limited to kNode must leave out.
  fake.Put(Topic("_SystemElement", "plant/l1", "01HQCH1LD00000000000000000"), R"({"id":"L1"})");
  ScanOnlyStore scan(fake);
  for (const char* path : {"plant/l1", "plant", "plant/l"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(*scan.KVScanPath(kNode, path, {"_SystemElement", "_Signal"}),
              *fake.KVScanPath(kNode, path, {"_SystemElement", "_Signal"}));
  }
  EXPECT_EQ(*scan.KVFindID("_SystemElement", kNode, "L1"),
            *fake.KVFindID("_SystemElement", kNode, "L1"));
  // An empty node id searches across nodes and so finds this node's L1 and the child's.
  EXPECT_EQ(scan.KVFindID("_SystemElement", "", "L1")->size(), 2u);
  EXPECT_EQ(*scan.KVGetRecord(Topic("_Signal", "plant/l1/t")),
            *fake.KVGetRecord(Topic("_Signal", "plant/l1/t")));
  EXPECT_FALSE(scan.KVGetRecord(Topic("_Signal", "plant/none"))->has_value());

  // The executor runs on them alike.
  EditExec exec(EditExec::Ports{&scan});
  uns::Entry person{.ulid = kPerson, .kind = uns::EntryKind::kHuman, .grants = {"cmd:#:configure"}};
  const uint64_t v = (*fake.KVGetRecord(Topic("_SystemElement", "plant/l1")))->offset;
  const uint64_t p = (*fake.KVGetRecord(Topic("_SystemElement", "plant/l10")))->offset;
  // The move shifts T along with L1, so its version is needed beside those of the element and the
  // new parent.
  const uint64_t t = (*fake.KVGetRecord(Topic("_Signal", "plant/l1/t")))->offset;
  auto r = exec.Execute(
      uns::CommandContext{&person}, "_CmdEdit", "apply",
      EditPayload(
          "m",
          R"({"type":"placement","entity":{"kind":"system-element","id":"L1"},"target_parent_id":"L10"})",
          fmt::format(R"({{"system-element:L1":{},"system-element:L10":{},"signal:T":{}}})", v, p,
                      t)));
  EXPECT_ANSWER(r, 200, "moved 2 entities", "ok");
  // L1 keeps its own path part below the new parent: plant/l1 becomes plant/l10/l1, and T follows
  // to plant/l10/l1/t.
  EXPECT_TRUE(fake.KVGet(Topic("_Signal", "plant/l10/l1/t"))->has_value());
}

// With no records there would be no writes for a replay to rebuild, so an empty batch is an error
// and no receipt is made.
TEST(ReceiptBatch, NeedsRecords) {
  ReceiptIndex index;
  EXPECT_EQ(WithDurableReceipt(index, kNode, "op", "m", "ok", Digest{}, {}).error().message(),
            "a successful operation must produce state");
}

}  // namespace
}  // namespace nerra::edit::testing
