// Resources, annotations and alarm settings.
#include <fmt/format.h>

#include "fixture.h"

namespace nerra::edit::testing {
namespace {

// Both digests are 64 lowercase hex characters, so they pass the format check on sha256. SetUp
// adds only kSha to the fixture's blobs; kOther stays unheld until a test adds it at the parent,
// so edits naming it get past the format check and turn on whether the blob can be obtained.
const std::string kSha = std::string(64, 'b');
const std::string kOther = std::string(64, 'c');

// The spaces after the opening brace and between members are there for a reason: a record that was
// parsed and written out again in compact form would no longer equal this string, so comparing
// with Res() proves that the bytes were kept.
std::string Res(std::string id, std::string sha = kSha) {
  return fmt::format(
      R"({{ "id":"{}", "system_element_id":"E", "filename":"f.pdf", "content_type":"application/pdf", "size_bytes":10, "sha256":"{}" }})",
      id, sha);
}
// resource and extra are spliced in as raw JSON. An empty resource leaves the member out
// altogether, while the text "null" sends a literal null, and the two are refused with different
// messages. extra lands just before the closing brace, so it must start with its own comma.
std::string ResIntent(std::string action, std::string path, std::string resource = "",
                      std::string extra = "") {
  std::string out = fmt::format(R"({{"type":"resource","action":"{}","path":"{}")", action, path);
  if (!resource.empty()) out += R"(,"resource":)" + resource;
  return out + extra + "}";
}

// Starts each test with element E at plant/line1, one blob in the store and two occupied
// positions: "held" carries the readable resource R2, and "bad" carries a record with nothing but
// an id, which the edit code reports as unreadable. A new resource therefore has to go to some
// other path below plant/line1.
class ResourceTest : public EditTest {
 protected:
  void SetUp() override {
    Element("E", "plant/line1");
    blobs_.Add(kSha);
    Put("_Resource", "plant/line1/held", Res("R2"));
    Put("_Resource", "plant/line1/bad", R"({"id":"x"})");
  }
};

// Each case breaks one rule and is otherwise well formed, so the exact message shows which check
// answered. Malformed intents give 422; clashes with what is stored, such as an occupied position
// or a missing resource, give 409.
TEST_F(ResourceTest, Refusals) {
  struct Case {
    std::string intent;
    int code;
    std::string message;
    // Empty means that the word follows from the code through WordOf. Only the unreachable blob
    // sets it, because that answer shares code 422 with the ordinary refusals but carries a word
    // of its own.
    std::string word = "";
  };
  const std::vector<Case> cases = {
      {ResIntent("move", "p"), 422,
       "resource: action must be create, update or delete, got \"move\""},
      {ResIntent("create", ""), 422, "resource: path is required"},
      {ResIntent("create", "a/+/b"), 422, "resource: path \"a/+/b\" contains an MQTT wildcard"},
      {ResIntent("delete", "plant/line1/none", "", R"(,"entity":{"id":"R1"})"), 409,
       "entity_not_found: resource:R1"},
      {ResIntent("delete", "plant/line1/held", "", R"(,"entity":{"id":"R1"})"), 409,
       "resource: plant/line1/held holds resource R2, not R1"},
      {ResIntent("update", "plant/line1/f"), 422,
       "resource: resource payload is required for update"},
      {ResIntent("create", "plant/line1/f", Res("R1", "ABC")), 422,
       "resource: _Resource: field \"sha256\" must be 64 lowercase hex characters"},
      {ResIntent("create", "plant/line1/f", Res("R1"), R"(,"entity":{"id":"R9"})"), 422,
       "resource: payload is resource R1 but the intent names R9"},
      {ResIntent("create", "plant/line1/held", Res("R1")), 409,
       "resource: plant/line1/held is already resource R2 — two resources cannot share one "
       "position"},
      {ResIntent("create", "plant/line1/bad", Res("R1")), 409,
       "resource: plant/line1/bad is already resource an unreadable retained record — two "
       "resources cannot share one position"},
      {ResIntent("create", "plant/line1/f", Res("R1", kOther)), 422,
       "blob_unreachable: resource R1: blob " + kOther +
           " is not held by this node and could not be fetched: fetch from parent: no such blob",
       "blob_unreachable"},
      {ResIntent("create", "plant/line1/f", Res("R1"), R"(,"from_path":"a//b")"), 422,
       "resource: from_path: path \"a//b\" is not canonical"},
      {ResIntent("create", "plant/line1/f", Res("R1"), R"(,"from_path":"plant/line1/none")"), 409,
       "entity_not_found: resource:R1"},
      {ResIntent("create", "plant/line1/f", Res("R1"), R"(,"from_path":"plant/line1/held")"), 409,
       "resource: plant/line1/held holds resource R2, not R1 — a move must vacate its own "
       "position"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // The counter gives each case its own operation id (r0, r1, ...). A repeated id can be
    // answered from the remembered result of an earlier edit, which would keep the case from being
    // judged by itself.
    EXPECT_ANSWER(Edit("r" + std::to_string(i++), c.intent), c.code, c.message,
                  c.word.empty() ? WordOf(c.code) : c.word);
  }
  // A literal null counts as a supplied payload, so it gets past the "payload is required" check
  // and fails on a field instead. rfind with position 0 is a starts-with test; it leaves open
  // which field is reported first.
  auto r = Edit("null", ResIntent("create", "plant/line1/f", "null"));
  EXPECT_EQ(r.code, 422);
  EXPECT_EQ(r.message.rfind("resource: _Resource: field ", 0), 0u) << r.message;
  // Any version key supplied for a resource names nothing.
  EXPECT_ANSWER(Edit("v", ResIntent("create", "plant/line1/f", Res("R1")), R"({"resource:R1":3})"),
                409, "stale_version: resource:R1 no longer exists", "conflict");
}

TEST_F(ResourceTest, UpsertMoveDeleteAndBlobs) {
  // plant/line1/f is free and kSha is held, so this create has a single write to make. The
  // resource stays in place for the move below, which needs R1 at its from_path.
  auto r = Edit("a", ResIntent("create", "plant/line1/f", Res("R1")));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "upserted 1");
  EXPECT_EQ(Get("_Resource", "plant/line1/f"), Res("R1"));  // the caller's bytes
  // A move: the new position first, then the tombstone of the old one.
  r = Edit("b", ResIntent("update", "plant/line1/g", Res("R1"), R"(,"from_path":"plant/line1/f")"));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "upserted 2");
  ASSERT_EQ(r.writes.size(), 2u);
  // Index 1 has to be the old position: writing the new record before the tombstone means that a
  // reader following the writes in order never sees R1 missing from both places. The message
  // counts both, hence "upserted 2".
  EXPECT_EQ(r.writes[1].topic, Topic("_Resource", "plant/line1/f"));
  EXPECT_FALSE(Get("_Resource", "plant/line1/f").has_value());
  // A blob only the parent holds is fetched first.
  blobs_.AddAtParent(kOther);
  EXPECT_EQ(Edit("c", ResIntent("create", "plant/line1/h", Res("R3", kOther))).code, 200);
  EXPECT_TRUE(blobs_.Has(kOther));
  // Delete without an entity removes whatever is there, an unreadable record included.
  EXPECT_ANSWER(Edit("d", ResIntent("delete", "plant/line1/bad")), 200, "deleted 1", "ok");
  // A node without a blob port cannot write resources.
  EditExec bare(EditExec::Ports{&store_, nullptr, nullptr, &scope_, nullptr});
  auto none = bare.Execute(uns::CommandContext{&person_}, "_CmdEdit", "apply",
                           EditPayload("e", ResIntent("create", "plant/line1/i", Res("R4"))));
  EXPECT_ANSWER(
      none, 422,
      "blob_unreachable: resource R4: blob " + kSha +
          " is not held by this node and could not be fetched: this node has no blob store",
      "blob_unreachable");
  // A resource is authorized at its parent position; a single segment is the empty position.
  person_.grants = {"cmd:E:configure"};
  EXPECT_EQ(Edit("f", ResIntent("create", "plant/line1/j", Res("R5"))).code, 200);
  EXPECT_ANSWER(Edit("g", ResIntent("create", "top", Res("R6"))), 409,
                "entity_not_found: resource:R6", "conflict");
}

// Plain %s markers spare the JSON braces the doubling that fmt would need. The signals are listed
// as S2, S1 on purpose: the derived id must not depend on their order, yet the published event
// must keep it.
const char* kAnnotation =
    R"({"type":"annotation","action":"%s","annotation_type_id":"maint","source":"%s","time_start":12.5,"signal_ids":["S2","S1"],"value":%s%s})";

std::string Annotation(std::string action, std::string source, std::string value = "null",
                       std::string extra = "") {
  std::string s = kAnnotation;
  // Each pass fills the first marker still left, so the order of this list must match the order in
  // the template: action, source, value, extra. An argument that itself contained "%s" would
  // swallow the next value.
  for (const std::string* part : {&action, &source, &value, &extra}) {
    s.replace(s.find("%s"), 2, *part);
  }
  return s;
}

class AnnotationTest : public EditTest {
 protected:
  void SetUp() override {
    Element("E", "plant");
    Signal("S1", "plant/s1", "E");
    Signal("S2", "plant/s2", "E");
  }
};

TEST_F(AnnotationTest, DerivedIDs) {
  const std::string a = DeriveAnnotationID("maint", "user/x", {"S2", "S1"}, 12.5);
  EXPECT_EQ(a, DeriveAnnotationID("maint", "user/x", {"S1", "S2"}, 12.5000001));
  EXPECT_NE(a, DeriveAnnotationID("maint", "user/x", {"S1", "S2"}, 12.500001));
  EXPECT_EQ(DeriveAnnotationID("t", "s", {}, 0.1234567),
            DeriveAnnotationID("t", "s", {}, 0.123457));
  // Guards against formatting by significant digits: with six of them both times would print as
  // 1.23457e+06 and the two annotations would share an id.
  EXPECT_NE(DeriveAnnotationID("t", "s", {}, 1234567.0),
            DeriveAnnotationID("t", "s", {}, 1234568.0));
  EXPECT_EQ(a.size(), 26u);
  // A ULID's 26 base-32 characters could hold 130 bits but carry 128, so the first one can only be
  // 0 to 7.
  EXPECT_NE(std::string("01234567").find(a[0]), std::string::npos);
  // The text hashed is "maint|user/x|12.500000|S1,S2"; its first 16 bytes as a ULID.
  const auto sum = Sha256Sum("maint|user/x|12.500000|S1,S2");
  Result<Ulid> back = Ulid::Parse(a);
  ASSERT_TRUE(back.ok());
  // The range is bounded by the ULID's 16 bytes, so only the first half of the 32-byte digest is
  // compared.
  EXPECT_TRUE(std::equal(back->bytes().begin(), back->bytes().end(), sum.begin()));
}

TEST_F(AnnotationTest, RefusalsAndEvent) {
  const std::string own = "user/" + kPerson;
  struct Case {
    std::string intent;
    int code;
    std::string message;
  };
  // A time_start of null is refused as missing, but 0 is a real time: that case gets as far as the
  // complaint about source. An id is refused on create, where it is derived, and demanded on
  // delete.
  const std::vector<Case> cases = {
      {Annotation("edit", own), 422,
       "annotation: action must be create, update or delete, got \"edit\""},
      {R"({"type":"annotation","action":"create","source":"s","time_start":1})", 422,
       "annotation: annotation_type_id is required"},
      {R"({"type":"annotation","action":"create","annotation_type_id":"t","source":"s","time_start":null})",
       422, "annotation: time_start is required"},
      {R"({"type":"annotation","action":"create","annotation_type_id":"t","time_start":0})", 422,
       "annotation: source is required"},
      {Annotation("create", own, "1", R"(,"annotation_id":"X")"), 409,
       "annotation_id_supplied_on_create: X"},
      {Annotation("delete", own), 422, "annotation: annotation_id is required for delete"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_ANSWER(Edit("a" + std::to_string(i++), c.intent), c.code, c.message, WordOf(c.code));
  }
  // Derived with the signals in the opposite order from the intent, so the create below matches
  // only if the edit code sorts them before hashing.
  const std::string id = DeriveAnnotationID("maint", own, {"S1", "S2"}, 12.5);
  // The value is sent with extra spaces and comes back in the event as {"x":0}, with the event's
  // keys in alphabetical order. Annotations are written out afresh, unlike resources, which keep
  // the caller's bytes.
  auto r = Edit("create", Annotation("create", own, "{ \"x\" : 0 }", R"(,"time_end":13)"));
  ASSERT_EQ(r.code, 200) << r.message;
  EXPECT_EQ(r.message, "annotation created: " + id);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0].stream, "annotations");
  EXPECT_EQ(r.writes[0].topic, Topic("_Annotation", "_nerra/annotations/" + id));
  const auto events = store_.published();
  auto event = std::find_if(events.begin(), events.end(), [&](const uns::StateRecord& e) {
    return e.topic == r.writes[0].topic;
  });
  // Has to be an ASSERT: the next check dereferences the iterator, which would be invalid if no
  // record with that topic had been published.
  ASSERT_NE(event, events.end());
  EXPECT_EQ(
      event->payload,
      R"({"annotation_id":")" + id +
          R"(","annotation_type_id":"maint","deleted":false,"signal_ids":["S2","S1"],"source":")" +
          own + R"(","time_end":13,"time_start":12.5,"value":{"x":0}})");
  // The event is attributed to the person; its receipt lists the event's write.
  ASSERT_FALSE(store_.event_actors().empty());
  EXPECT_EQ(store_.event_actors().back(), (Actor{kPerson, "alice", ActorKind::kHuman, {}}));
  auto receipt = store_.KVGet(Topic("_EditOperation", "_nerra/edit/operations/create"));
  ASSERT_TRUE(receipt.ok() && receipt->has_value());
  EXPECT_NE((*receipt)->find(R"("writes":[{"stream":"annotations")"), std::string::npos);
  // The same payload is answered from memory and, after a restart, from the receipt.
  const size_t published = store_.published().size();
  Restart();
  EXPECT_EQ(Edit("create", Annotation("create", own, "{ \"x\" : 0 }", R"(,"time_end":13)")).writes,
            r.writes);
  EXPECT_EQ(store_.published().size(), published);
  // A delete restates the annotation; without signals the payload lists none.
  r = Edit("del",
           R"({"type":"annotation","action":"delete","annotation_id":")" + id +
               R"(","annotation_type_id":"maint","source":"s","time_start":0,"value":null})");
  ASSERT_EQ(r.code, 200) << r.message;
  const auto after = store_.published();
  EXPECT_EQ(
      after[after.size() - 2].payload,  // the event, then its receipt
      R"({"annotation_id":")" + id +
          R"(","annotation_type_id":"maint","deleted":true,"signal_ids":[],"source":"s","time_start":0})");
  // A failed append is not remembered.
  store_.FailEvents(true);
  EXPECT_ANSWER(Edit("fail", Annotation("create", own, "2")), 500,
                "edit commit failed: fake store: event append failed", "error");
  store_.FailEvents(false);
  // Same operation id and payload as the failed attempt. Had the 500 been remembered, this would
  // repeat it instead of succeeding.
  EXPECT_EQ(Edit("fail", Annotation("create", own, "2")).code, 200);
}

// With only "operate" on E, the source decides: the caller's own "user/<id>" passes for create and
// update, any other source is refused. The refusal names S2, the first signal in the intent, and
// reads like a missing signal.
TEST_F(AnnotationTest, OperateCoversOnlyThePersonsOwnAnnotations) {
  person_.grants = {"cmd:E:operate"};
  const std::string own = "user/" + kPerson;
  EXPECT_EQ(Edit("a", Annotation("create", own)).code, 200);
  // Creating under someone else's source needs "configure".
  EXPECT_ANSWER(Edit("b", Annotation("create", "user/SOMEONE")), 409, "entity_not_found: signal:S2",
                "conflict");
  // The id that the create above was given, since the template, source, signals and time are the
  // same. An update has to name it explicitly.
  const std::string mine = DeriveAnnotationID("maint", own, {"S1", "S2"}, 12.5);
  EXPECT_EQ(Edit("c", Annotation("update", own, "1", R"(,"annotation_id":")" + mine + "\"")).code,
            200);
  const std::string theirs = DeriveAnnotationID("maint", "user/SOMEONE", {"S1", "S2"}, 12.5);
  EXPECT_ANSWER(
      Edit("d", Annotation("delete", "user/SOMEONE", "1", R"(,"annotation_id":")" + theirs + "\"")),
      409, "entity_not_found: signal:S2", "conflict");
  // A service account's source is its name.
  uns::Entry svc{.ulid = "01HQSVC0000000000000000000",
                 .kind = uns::EntryKind::kHuman,
                 .grants = {"cmd:E:operate"},
                 .username = "service-account-etl"};
  // The username prefix decides, not the entry's kind, which is kHuman here. "service-account-etl"
  // gives "service/etl"; a bare prefix leaves no name, so the source falls back to the user's id.
  EXPECT_EQ(AnnotationSource(&svc), "service/etl");
  svc.username = "service-account-";
  EXPECT_EQ(AnnotationSource(&svc), "user/01HQSVC0000000000000000000");
  // Without signals only a zone covering everything passes.
  EXPECT_ANSWER(
      Edit("e", R"({"type":"annotation","action":"create","annotation_type_id":"t","source":")" +
                    own + R"(","time_start":1})"),
      409, "entity_not_found: signal:", "conflict");
}

// entity and snapshot are raw JSON. Passing "{}" as the entity names nothing, which a whole-node
// apply requires and a signal's alarm refuses.
std::string Alarm(std::string type, std::string action, std::string snapshot,
                  std::string entity = R"({"kind":"signal","id":"S1"})") {
  return fmt::format(R"({{"type":"{}","action":"{}","entity":{},"snapshot":{}}})", type, action,
                     entity, snapshot);
}

class AlarmTest : public EditTest {
 protected:
  void SetUp() override {
    // Alarm settings are classed and checked by a contracts bundle, which takes any object here.
    store_.SetPayloadRule([](std::string_view, std::string_view) { return OkStatus(); });
    Element("E", "plant");
    Signal("S1", "plant/s1", "E");
    Signal("S2", "plant/s2", "E");
  }
  // s1 is used twice, as the member S1 and as the level of S1's rule, so changing it touches two
  // places that both belong to that signal. s2 touches only S2's member, and extra adds a
  // top-level member that belongs to neither.
  std::string Doc(std::string s1, std::string s2 = "5", std::string extra = "") {
    return fmt::format(
        R"({{ "id":"alarm-notification-config", "target_node_id":"{}", "signals":{{"S1":{},"S2":{}}}, "rules":[{{"signal_id":"S1","level":{}}}]{} }})",
        kNode, s1, s2, s1, extra);
  }
};

TEST_F(AlarmTest, Refusals) {
  const std::string doc = Doc("1");
  struct Case {
    std::string intent;
    std::string message;
  };
  // Every refusal here is 422, so the cases carry no code. The snapshot checks run in sequence: a
  // wrong id is reported before the missing node, while an absent id passes and leaves the node to
  // be judged. A null snapshot is treated like an empty object and stops at target_node_id.
  const std::vector<Case> cases = {
      {Alarm("alarm", "acknowledge", doc),
       "alarm: action must be create, update or delete, got \"acknowledge\""},
      {Alarm("alarm_acknowledgement", "create", doc),
       "alarm_acknowledgement: action must be acknowledge, silence or unsilence, got \"create\""},
      {Alarm("alarm", "create", doc, R"({"kind":"constant","id":"S1"})"),
       "alarm: entity must name the signal the alarm is about"},
      {Alarm("alarm_acknowledgement", "silence", doc, "{}"),
       "alarm: entity must name the signal the alarm is about"},
      {R"({"type":"alarm","action":"create","entity":{"kind":"signal","id":"S1"}})",
       "alarm: snapshot is required"},
      {Alarm("alarm", "update", "[1]"),
       "alarm: snapshot is unreadable: json: cannot unmarshal array into an object"},
      {Alarm("alarm", "update", R"({"id":"cfg"})"),
       "alarm: snapshot id must be alarm-notification-config, got \"cfg\""},
      {Alarm("alarm", "update", "null"), "alarm: snapshot target_node_id is required"},
      {Alarm("alarm", "update", R"({"target_node_id":"OTHER"})"),
       "alarm: snapshot target_node_id \"OTHER\" must equal local node \"" + kNode + "\""},
      {Alarm("notification_config", "set", doc, "{}"),
       "notification_config: action must be apply, got \"set\""},
      {Alarm("notification_config", "apply", doc),
       "notification_config: a whole-node apply names no entity; the snapshot's target_node_id "
       "says which node"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_ANSWER(Edit("a" + std::to_string(i++), c.intent), 422, c.message, "invalid");
  }
}

// A snapshot is always the whole document, so the right to send it depends on what differs from
// the stored one. Each step therefore builds on the last accepted edit: S2 stays at 5 throughout,
// and a Doc call with another s2 counts as a change to S2.
TEST_F(AlarmTest, OnlyTheNamedSignalsSectionMayChange) {
  // The whole node's settings need "configure" everywhere.
  ASSERT_EQ(Edit("init", Alarm("notification_config", "apply", Doc("1"), "{}")).code, 200);
  EXPECT_EQ(
      Get("_AlarmNotificationConfig", "_nerra/alarm-notification-config/alarm-notification-config"),
      Doc("1"));  // stored as sent
  person_.grants = {"cmd:E:configure"};
  EXPECT_ANSWER(Edit("nc", Alarm("notification_config", "apply", Doc("1", "6"), "{}")), 409,
                "entity_not_found: nerra-node:" + kNode, "conflict");
  // S1's alarm may change its own sections (the member named S1, the rule for S1)...
  EXPECT_EQ(Edit("s1", Alarm("alarm", "update", Doc("2"))).code, 200);
  // ...but not S2's, nor anything else of the document.
  EXPECT_ANSWER(Edit("s2", Alarm("alarm", "update", Doc("3", "6"))), 409,
                "entity_not_found: nerra-node:" + kNode, "conflict");
  EXPECT_ANSWER(Edit("x", Alarm("alarm", "update", Doc("3", "5", R"(,"channels":["mail"])"))), 409,
                "entity_not_found: nerra-node:" + kNode, "conflict");
  // "operate" acknowledges an alarm but does not change its settings.
  person_.grants = {"cmd:E:operate"};
  EXPECT_EQ(Edit("ack", Alarm("alarm_acknowledgement", "acknowledge", Doc("4"))).code, 200);
  // Differs from the stored document only in S1's sections, just as the acknowledgement did, so
  // the intent's type and not the content of the snapshot is what calls for "configure". This
  // refusal names the signal.
  EXPECT_ANSWER(Edit("set", Alarm("alarm", "delete", Doc("5"))), 409, "entity_not_found: signal:S1",
                "conflict");
}

}  // namespace
}  // namespace nerra::edit::testing
