// The element, platform-entity and definition verbs.
#include "fixture.h"

namespace nerra::configure::testing {
namespace {

// The entries are pasted in as raw JSON, unescaped and unchecked, so a case can send a malformed
// entry. `[{"path":"a"}]` becomes `{"elements":[{"path":"a"}]}`.
std::string Elements(const std::string& entries) { return R"({"elements":)" + entries + "}"; }

// The table cases share one store and are each refused, so no case changes what the next one sees.
// The accepted upserts come last because they do change it.
TEST_F(ConfigureTest, ElementUpsertChecks) {
  // The three seeds cover three retained states: an element with a usable id, a payload that is
  // not JSON, and an object without an id. The last still holds its position, which is why its
  // conflict message shows an empty id between two spaces.
  store_.Put(Elem("plant"), ElementPayload("P"));
  store_.Put(Elem("junk"), "not json");
  store_.Put(Elem("nameless"), R"({"name":"x"})");
  // Conflicts are looked for in the batch as well as in the store. Nothing is retained at `a`, yet
  // a second entry there with id `e2` is refused because the first entry claimed it for `e1`. The
  // same goes for `e1` sent at both `a` and `b`, while `P` at `b` collides with the seeded record
  // at `plant`.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"([{"element":{"id":"e"}}])", 422, "element/upsert: entry 0 has no path"},
      {R"([{"path":"a"}])", 422, "element/upsert: entry 0 has no element"},
      {R"([{"path":"a","element":{"name":"only"}}])", 422,
       "element/upsert: entry 0 has no element id — a position nothing can name is not "
       "addressable"},
      {R"([{"path":"a","element":{"id":"e","name":3}}])", 422,
       "element/upsert: entry 0 has no element id — a position nothing can name is not "
       "addressable"},
      {R"([{"path":"a","element":{"id":"x:y"}}])", 422,
       "element/upsert: entry 0: element \"x:y\": an element is named by identity, not by path"},
      {R"([{"path":"plant","element":{"id":"Q"}}])", 409,
       "element/upsert: plant is already element P — two elements cannot share one position"},
      {R"([{"path":"nameless","element":{"id":"Q"}}])", 409,
       "element/upsert: nameless is already element  — two elements cannot share one position"},
      {R"([{"path":"a","element":{"id":"e1"}},{"path":"a","element":{"id":"e2"}}])", 409,
       "element/upsert: a is already element e1 — two elements cannot share one position"},
      {R"([{"path":"a","element":{"id":"e1"}},{"path":"b","element":{"id":"e1"}}])", 409,
       "element/upsert: element e1 is already at a — one identity cannot sit at two positions"},
      {R"([{"path":"b","element":{"id":"P"}}])", 409,
       "element/upsert: element P is already at plant — one identity cannot sit at two positions"},
  };
  for (const auto& [entries, code, message] : cases) {
    // The table leaves out the status word because it follows from the code: 409 answers
    // `conflict`, and the other code used here, 422, answers `invalid`.
    EXPECT_ANSWER(Run("element/upsert", Elements(entries)), code,
                  code == 409 ? "conflict" : "invalid", message);
  }
  // Seeding through `Put` does not count as publishing, so an empty list shows that no refused
  // batch wrote anything. That includes batches whose first entry was acceptable by itself, such
  // as `e1` at `a`.
  EXPECT_TRUE(store_.published().empty());
  // An undecodable retained payload is replaced; the same id again is replaced; two entries of
  // one id at one path both enter the batch.
  EXPECT_ANSWER(Run("element/upsert", Elements(R"([{"path":"junk","element":{"id":"J"}}])")), 200,
                "ok", "upserted 1");
  EXPECT_EQ(Held(Elem("junk")), R"({"id":"J"})");
  // The second entry repeats both path and id, so it is no conflict. Both records are written in
  // the order sent, and the later one, named `b`, is what stays retained.
  engine::ExecResult r =
      Run("element/upsert", Elements(R"([{"path":"plant","element":{"id":"P","name":"a"}},
                                                            {"path":"plant","element":{"id":"P","name":"b"}}])"));
  EXPECT_ANSWER(r, 200, "ok", "upserted 2");
  EXPECT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(Held(Elem("plant")), R"({"id":"P","name":"b"})");
}

// The cases run from refusals to one successful delete on the same tree. Each blocker is added,
// seen to refuse the command, then cleared or moved away before the next, so a blocker left behind
// would make the final delete fail.
TEST_F(ConfigureTest, ElementDeleteListsWhatBlocks) {
  store_.Put(Elem("plant"), ElementPayload("P"));
  store_.Put(Elem("plant/line"), ElementPayload("L"));
  // `planter` starts with the text `plant` but is not below it. It catches a subtree test that
  // compares plain prefixes without the `/`: such a test would name `planter` as a blocker too.
  store_.Put(Elem("planter"), ElementPayload("X"));
  store_.Put(Sig("plant/line/speed"), R"({"id":"s1"})");
  const std::string del_plant = R"({"paths":["plant"]})";
  // A child element blocks only while the command does not delete it as well. Here `plant/line` is
  // not among the paths, so `plant` must stay.
  EXPECT_ANSWER(Run("element/delete", del_plant), 409, "conflict",
                "element/delete: plant still holds plant/line");
  // Missing paths are reported before blockers. `plant` is still blocked by `plant/line` here, yet
  // the answer is 404, and it names both missing paths instead of stopping at the first.
  EXPECT_ANSWER(Run("element/delete", R"({"paths":["plant","gone","nope"]})"), 404, "invalid",
                "element/delete: no element at gone, nope");
  // Entries are counted from zero, so the second `plant` is entry 1. The repeat is also reported
  // ahead of the child that would block the delete.
  EXPECT_ANSWER(Run("element/delete", R"({"paths":["plant","plant"]})"), 422, "invalid",
                "element/delete: entry 1 repeats path plant");
  // A resource at the element or below it blocks.
  store_.Put(Topic("_Resource", "plant/line/manual"), ResourcePayload("r2"));
  // This resource sits exactly at the element, the other one two levels below it. They are stored
  // deepest first, but the message lists `plant` before `plant/line/manual`.
  store_.Put(Topic("_Resource", "plant"), ResourcePayload("r1"));
  EXPECT_ANSWER(Run("element/delete", R"({"paths":["plant","plant/line"]})"), 409, "conflict",
                "element/delete: plant still holds plant, plant/line/manual");
  // An empty payload clears a retained record. Both resources have to go before the identity check
  // below, or the answer would name them instead of the identities.
  store_.Put(Topic("_Resource", "plant"), "");
  store_.Put(Topic("_Resource", "plant/line/manual"), "");
  // So does an identity placed at the element.
  EnrollConnector("L");
  // A node placed at the element blocks just as the connector does. Placement is by element id,
  // `L`, while the message reports the path that id sits at, `plant/line`.
  bindings_.Enroll(uns::Entry{.ulid = kOther,
                              .pubkey = std::string(64, 'c'),
                              .kind = uns::EntryKind::kNode,
                              .element = "L"});
  EXPECT_ANSWER(Run("element/delete", R"({"paths":["plant","plant/line"]})"), 409, "conflict",
                "element/delete: plant/line is still bound by " + kConnector + ", " + kOther);
  EXPECT_TRUE(store_.published().empty());
  // Enrolling the same identities again moves them to elements this command does not delete, so
  // they no longer block.
  EnrollConnector("elsewhere");
  bindings_.Enroll(uns::Entry{.ulid = kOther,
                              .pubkey = std::string(64, 'c'),
                              .kind = uns::EntryKind::kNode,
                              .element = "Z"});
  // The element and everything below it in one command; the signal below is left in place.
  engine::ExecResult r = Run("element/delete", R"({"paths":["plant","plant/line"]})");
  EXPECT_ANSWER(r, 200, "ok", "deleted 2");
  EXPECT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(Held(Elem("plant")), "");
  // The sibling with the similar name keeps its record, so the delete took the two named positions
  // and not everything starting with `plant`.
  EXPECT_EQ(Held(Elem("planter")), ElementPayload("X"));
  EXPECT_EQ(Held(Sig("plant/line/speed")), R"({"id":"s1"})");
}

// Walks a path from the root and creates what is missing. `plant` exists with id `P`, so only
// `line1` and `cell` draw new ids, `ID1` and `ID2`, and the answer's message is the id of the last
// segment.
TEST_F(ConfigureTest, ElementAuthorAlongAPath) {
  store_.Put(Elem("plant"), ElementPayload("P", "plant"));
  engine::ExecResult r = Run("element/author", R"({"path":"plant/line1/cell"})");
  EXPECT_ANSWER(r, 200, "ok", "ID2");
  // The elements are committed along the way and are not listed in this command's own result. A
  // caller that needs to see the writes has to look at the store, as the next checks do.
  EXPECT_TRUE(r.writes.empty());
  // Two commits, each named by its segment, id first.
  ASSERT_EQ(store_.published().size(), 2u);
  EXPECT_EQ(store_.published()[0],
            (uns::StateRecord{Elem("plant/line1"), R"({"id":"ID1","name":"line1"})"}));
  EXPECT_EQ(store_.published()[1],
            (uns::StateRecord{Elem("plant/line1/cell"), R"({"id":"ID2","name":"cell"})"}));
  // Again: nothing new, the same id; empty segments do not count.
  EXPECT_ANSWER(Run("element/author", R"({"path":"plant//line1/cell/"})"), 200, "ok", "ID2");
  // A path with no segments left after dropping the empty ones names no element. It is answered
  // 200 with an empty id, so a caller cannot take 200 alone to mean that it got an id.
  EXPECT_ANSWER(Run("element/author", R"({"path":"//"})"), 200, "ok", "");
  EXPECT_EQ(store_.published().size(), 2u);
  // Path rule on the segments.
  EXPECT_ANSWER(Run("element/author", R"({"path":"plant/+"})"), 422, "invalid",
                "element/author: path \"plant/+\" contains an MQTT wildcard");
  // A prefix whose element has no usable id cannot be built upon; what was made above stays.
  store_.Put(Elem("site/bad"), R"({"name":"bad"})");
  // `site` is missing and is created first. `site/bad` is retained without an id, so the walk
  // tries to author it and the inner upsert refuses. That inner conflict comes out as a 500,
  // because it struck partway through and not in the request itself.
  engine::ExecResult bad = Run("element/author", R"({"path":"site/bad/x"})");
  EXPECT_ANSWER(bad, 500, "error",
                "element/author: author element at site/bad: element/upsert: site/bad is already "
                "element  — two elements cannot share one position");
  // The walk is not atomic: `site` stays although the command failed. Its id is `ID3`, so neither
  // the repeated walk nor the refused wildcard path used up an id.
  EXPECT_EQ(Held(Elem("site")), R"({"id":"ID3","name":"site"})");
}

// The function form of the same verb returns the id or an error instead of an answer. On an empty
// store `area` takes `ID1` and `line` takes `ID2`; the second call finds both and returns `ID2`
// again without creating anything.
TEST_F(ConfigureTest, AuthorElementHook) {
  auto id = AuthorElement(*exec_, "area/line");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "ID2");
  auto again = AuthorElement(*exec_, "area/line");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "ID2");
  auto bad = AuthorElement(*exec_, "area/#");
  ASSERT_FALSE(bad.ok());
  // The error puts the requested path in front of the verb's own message, so the path appears
  // twice when the path itself is what was refused.
  EXPECT_EQ(bad.error().message(),
            "author element at area/#: element/author: path \"area/#\" contains an MQTT wildcard");
}

std::string Entities(const std::string& entries) { return R"({"entities":)" + entries + "}"; }

// Refusals come at two depths: the table holds those made by the command's own checks, and the
// later cases pass these and are turned down by the commit, which shows as `rejected:` in the
// message.
TEST_F(ConfigureTest, EntityUpsertChecks) {
  const std::string other = kOther;
  // An entity that is not an object, such as `"r1"`, counts as having no id. The path rule runs on
  // the full path built from contract and id, so id `a/+` is reported as
  // `_nerra/external-references/a/+`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"contract":"_ServiceDetails","entity":{"id":"x"}}])",
       "entity/upsert: entry 0: _ServiceDetails is observed state and has its own writer"},
      {R"([{"contract":"_EnrolledIdentity","entity":{"id":"x"}}])",
       "entity/upsert: entry 0: _EnrolledIdentity is observed state and has its own writer"},
      {R"([{"contract":"_Signal","entity":{"id":"x"}}])",
       "entity/upsert: entry 0: _Signal is not a platform-inventory entity authored by this "
       "command"},
      {R"([{"contract":"_ExternalReference","entity":{"name":"x"}}])",
       "entity/upsert: entry 0 has no id"},
      {R"([{"contract":"_ExternalReference","entity":"r1"}])", "entity/upsert: entry 0 has no id"},
      {R"([{"contract":"_AlarmNotificationConfig","entity":{"id":"cfg"}}])",
       "entity/upsert: entry 0: _AlarmNotificationConfig id must be alarm-notification-config"},
      {R"([{"contract":"_AlarmNotificationConfig","entity":{"id":"alarm-notification-config"}}])",
       "entity/upsert: entry 0: _AlarmNotificationConfig target_node_id is required"},
      {R"([{"contract":"_AlarmNotificationConfig","entity":{"id":"alarm-notification-config","target_node_id":")" +
           other + R"("}}])",
       "entity/upsert: entry 0: _AlarmNotificationConfig target_node_id \"" + other +
           "\" must equal local node \"" + kNode + "\""},
      {R"([{"contract":"_ExternalReference","entity":{"id":"a/+"}}])",
       "entity/upsert: entry 0: path \"_nerra/external-references/a/+\" contains an MQTT wildcard"},
  };
  for (const auto& [entries, message] : cases) {
    EXPECT_ANSWER(Run("entity/upsert", Entities(entries)), 422, "invalid", message);
  }
  // A `target_node_id` of the wrong type is a decoding failure, not a missing field. Just the
  // start of the message is compared, since the rest is the decoder's own wording.
  EXPECT_TRUE(
      Run("entity/upsert",
          Entities(
              R"([{"contract":"_AlarmNotificationConfig","entity":{"id":"alarm-notification-config","target_node_id":1}}])"))
          .message.starts_with("entity/upsert: entry 0: _AlarmNotificationConfig is unreadable: "));
  // Another node's record is refused by the commit.
  engine::ExecResult r = Run(
      "entity/upsert", Entities(R"([{"contract":"_Node","entity":{"id":")" + other + R"("}}])"));
  EXPECT_EQ(r.code, 422);
  EXPECT_TRUE(r.message.starts_with("entity/upsert: rejected: ")) << r.message;
  EXPECT_TRUE(store_.published().empty());

  // A settings record that passes its own checks reaches the commit, which without a contracts
  // bundle knows no rule for the contract.
  r = Run(
      "entity/upsert",
      Entities(
          R"([{"contract":"_AlarmNotificationConfig","entity":{"id":"alarm-notification-config","target_node_id":")" +
          kNode + R"("}}])"));
  EXPECT_TRUE(r.message.starts_with("entity/upsert: rejected: admin state batch record 0"))
      << r.message;

  // An ordinary entity is stored as it was sent: `1.0` stays `1.0` and is not rewritten as `1`.
  r = Run("entity/upsert",
          Entities(R"([{"contract":"_ExternalReference","entity":{"id":"r1","v":1.0}},
                                        {"contract":"_ExternalReference","entity":{"id":"r2"}}])"));
  EXPECT_ANSWER(r, 200, "ok", "upserted 2");
  EXPECT_EQ(Held(Topic("_ExternalReference", "_nerra/external-references/r1")),
            R"({"id":"r1","v":1.0})");
}

// The steps build on one another, each upsert meeting the record the previous one left. The root
// element goes from `R1` to `R2` and is cleared only in the last step.
TEST_F(ConfigureTest, OwnNodeRecordKeepsItsPosition) {
  const std::string topic = Topic("_Node", "_nerra/nodes/" + kNode);
  auto upsert = [&](const std::string& entity) {
    return Run("entity/upsert", Entities(R"([{"contract":"_Node","entity":)" + entity + "}]"));
  };
  // Nothing stored yet: as sent.
  const std::string first = R"({"id":")" + kNode + R"(","root_system_element_id":"R1","name":"n"})";
  EXPECT_EQ(upsert(first).code, 200);
  EXPECT_EQ(Held(topic), first);
  // Sent without the root element (absent, null, ""): the stored one is kept, keys sorted,
  // numbers as written.
  for (std::string rsei : {std::string(), std::string(R"(,"root_system_element_id":null)"),
                           std::string(R"(,"root_system_element_id":"")")}) {
    // The kept root forces the record to be merged and written anew, which is why the keys come
    // out sorted while `1.50` keeps its trailing zero. From the second pass on, `R1` is taken from
    // a record that was itself merged, so the value must survive repeated merging.
    EXPECT_EQ(upsert(R"({"name":"m","id":")" + kNode + R"(","load":1.50)" + rsei + "}").code, 200);
    EXPECT_EQ(Held(topic),
              R"({"id":")" + kNode + R"(","load":1.50,"name":"m","root_system_element_id":"R1"})");
  }
  // A root element of its own is stored byte for byte.
  const std::string own = R"({"root_system_element_id":"R2", "id":")" + kNode + R"("})";
  EXPECT_EQ(upsert(own).code, 200);
  EXPECT_EQ(Held(topic), own);

  // The node itself, authoring from a known position, may clear it; the flag counts only when
  // the node acts.
  const std::string cleared = R"({"id":")" + kNode + R"(","root_system_element_id":""})";
  // The same clearing body is sent twice with the flag set, differing just in who acts. With an
  // acting entry the stored `R2` is kept; with a null entry, meaning the node itself, the empty
  // root is stored as sent.
  uns::Entry admin;
  admin.ulid = kOther;
  const auto body = Entities(R"([{"contract":"_Node","entity":)" + cleared + "}]");
  EXPECT_EQ(
      exec_->Execute(uns::CommandContext{&admin, true}, kContract, "entity/upsert", body).code,
      200);
  EXPECT_EQ(Held(topic), R"({"id":")" + kNode + R"(","root_system_element_id":"R2"})");
  EXPECT_EQ(
      exec_->Execute(uns::CommandContext{nullptr, true}, kContract, "entity/upsert", body).code,
      200);
  EXPECT_EQ(Held(topic), cleared);
}

// The one seeded entity, `r2`, has to survive the refused batches, because the successful delete
// at the end needs it. The fixed id of the settings record is enforced on delete as well as on
// upsert.
TEST_F(ConfigureTest, EntityDelete) {
  store_.Put(Topic("_ExternalReference", "_nerra/external-references/r2"), R"({"id":"r2"})");
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"([{"contract":"_ExternalReference","id":"r1"}])", 404,
       "entity/delete: no entity at _ExternalReference r1"},
      {R"([{"contract":"_ExternalReference","id":"r2"},{"contract":"_ExternalReference","id":"r2"}])",
       422, "entity/delete: entry 1 repeats _ExternalReference r2"},
      {R"([{"contract":"_ExternalReference"}])", 422, "entity/delete: entry 0 has no id"},
      {R"([{"contract":"_Metric","id":"x"}])", 422,
       "entity/delete: entry 0: _Metric is not a platform-inventory entity authored by this "
       "command"},
      {R"([{"contract":"_AlarmNotificationConfig","id":"cfg"}])", 422,
       "entity/delete: entry 0: _AlarmNotificationConfig id must be alarm-notification-config"},
  };
  for (const auto& [entries, code, message] : cases) {
    // A missing entity answers 404 and a malformed request 422, but both carry the status
    // `invalid`, so only the code tells them apart.
    EXPECT_ANSWER(Run("entity/delete", Entities(entries)), code, "invalid", message);
  }
  EXPECT_ANSWER(Run("entity/delete", Entities(R"([{"contract":"_ExternalReference","id":"r2"}])")),
                200, "ok", "deleted 1");
}

std::string Definitions(const std::string& entries) { return R"({"definitions":)" + entries + "}"; }

// The default is a token that passes its checks once given valid scopes: 64 characters `A` are a
// well-formed SHA-256 digest in upper-case hex. `scopes` is raw JSON, and `extra` must begin with
// a comma because it is appended straight after it, as in `,"expires_at":"tomorrow"`.
std::string Token(const std::string& scopes, const std::string& extra = "") {
  return R"({"id":"t1","hashed_secret":")" + std::string(64, 'A') +
         R"(","owner_sub":"alice","scopes":)" + scopes + extra + "}";
}

TEST_F(ConfigureTest, DefinitionChecks) {
  // In the raw string `a\tb` is a JSON escape, so the id really holds a tab, which the message
  // prints escaped again. The token with secret `abc` also lacks scopes, yet the digest is what
  // gets reported, so that check comes first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"definition":{"id":"g"}}])", "definition/upsert: entry 0 has no contract"},
      {R"([{"contract":"_Signal","definition":{"id":"g"}}])",
       "definition: entry 0 names _Signal, which is not a definition — this door authors "
       "definitions, and they are the records that descend the tree"},
      {R"([{"contract":"_Group"}])", "definition/upsert: entry 0 has no definition"},
      {R"([{"contract":"_Group","definition":{"name":"g"}}])",
       "definition/upsert: entry 0 has no id — a definition's id is its address, and one without "
       "an id cannot be reached"},
      {R"([{"contract":"_Group","definition":{"id":"a/b"}}])",
       "definition/upsert: entry 0: definition id \"a/b\": a definition has no position, so its "
       "id is one segment and never a path"},
      {R"([{"contract":"_Group","definition":{"id":"a\tb"}}])",
       "definition/upsert: entry 0: path \"a\\tb\" contains a control character"},
      {R"([{"contract":"_PersonalAccessToken","definition":)" + Token(R"(["api","admin"])") + "}]",
       "definition/upsert: _PersonalAccessToken t1: unknown scope \"admin\""},
      {R"([{"contract":"_PersonalAccessToken","definition":)" + Token("[]") + "}]",
       "definition/upsert: _PersonalAccessToken t1: scopes must not be empty"},
      {R"([{"contract":"_PersonalAccessToken","definition":{"id":"t1","hashed_secret":"abc"}}])",
       "definition/upsert: _PersonalAccessToken t1: hashed_secret must be a SHA-256 hex digest"},
      {R"([{"contract":"_PersonalAccessToken","definition":)" +
           Token(R"(["api"])", R"(,"expires_at":"tomorrow")") + "}]",
       "definition/upsert: _PersonalAccessToken t1: expires_at must be RFC3339"},
      {R"([{"contract":"_Group","definition":{"id":"g","grants":["read:a/b"]}}])",
       "definition/upsert: _Group g: grant \"read:a/b\": a grant names one system element, not a "
       "path (element \"a/b\": an element is named by identity, not by path)"},
  };
  for (const auto& [entries, message] : cases) {
    EXPECT_ANSWER(Run("definition/upsert", Definitions(entries)), 422, "invalid", message);
  }
  EXPECT_TRUE(Run("definition/upsert",
                  Definitions(R"([{"contract":"_Group","definition":{"id":"g","grants":"x"}}])"))
                  .message.starts_with("definition/upsert: _Group g: unreadable group: "));
  EXPECT_TRUE(store_.published().empty());
  // Upper-case hex passes; an id may hold ":"; a definition sits at its id on `definitions`.
  engine::ExecResult r =
      Run("definition/upsert",
          Definitions(R"([{"contract":"_PersonalAccessToken","definition":)" + Token(R"(["api"])") +
                      R"(},{"contract":"_SemanticTag","definition":{"id":"iso:1"}}])"));
  EXPECT_ANSWER(r, 200, "ok", "upserted 2");
  // This must stop the test on failure, since the next lines index into the list.
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].stream, "definitions");
  EXPECT_EQ(r.writes[0].topic, Topic("_PersonalAccessToken", "t1"));
  EXPECT_EQ(Held(Topic("_SemanticTag", "iso:1")), R"({"id":"iso:1"})");
}

// What a definition grants its author must hold: the commit judges it (the engine, against the
// acting entry and the namespace), and its refusal is answered 403 with nothing written.
TEST_F(ConfigureTest, GrantingDefinitionsRefusedByTheCommit) {
  // The author may configure anything but holds no `admin` grant, while both definitions below
  // would hand out `admin:#`.
  const uns::Entry person{
      .ulid = "alice", .kind = uns::EntryKind::kHuman, .grants = {"cmd:#:configure"}};
  const std::string group = Definitions(
      R"([{"contract":"_Group","definition":{"id":"ops","grants":["read:#","admin:#"]}}])");
  const std::string token = Definitions(R"([{"contract":"_PersonalAccessToken","definition":)" +
                                        Token(R"(["api"])", R"(,"grants":["admin:#"])") + "}]");
  // The fake store now refuses commits with this text. The command passes the reason on after
  // `denied:`, so the 403 comes from the commit and not from a check of its own.
  store_.DenyCommits("grant \"admin:#\" is of the administrator class");
  EXPECT_ANSWER(Run("definition/upsert", group, &person), 403, "denied",
                "definition/upsert: denied: grant \"admin:#\" is of the administrator class");
  EXPECT_EQ(Run("definition/upsert", token, &person).code, 403);
  EXPECT_TRUE(store_.published().empty());
  // An empty reason lifts the refusal. The same two bodies then succeed, which shows that the
  // commit was the only thing standing in their way.
  store_.DenyCommits("");
  EXPECT_EQ(Run("definition/upsert", group, nullptr).code, 200);
  EXPECT_EQ(Run("definition/upsert", token, nullptr).code, 200);
}

TEST_F(ConfigureTest, DefinitionDelete) {
  store_.Put(Topic("_Group", "ops"), R"({"id":"ops"})");
  // In the last case `ops` exists and `dev` does not, and the whole batch is refused. `ops` must
  // still be there afterwards, or the delete below would answer 404.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"([{"id":"ops"}])", 422, "definition/upsert: entry 0 has no contract"},
      {R"([{"contract":"_Node","id":"ops"}])", 422,
       "definition: entry 0 names _Node, which is not a definition — this door authors "
       "definitions, and they are the records that descend the tree"},
      {R"([{"contract":"_Group"}])", 422, "definition/delete: entry 0 has no id"},
      {R"([{"contract":"_Group","id":"ops"},{"contract":"_Group","id":"ops"}])", 422,
       "definition/delete: entry 1 repeats _Group ops"},
      {R"([{"contract":"_Group","id":"ops"},{"contract":"_Group","id":"dev"}])", 404,
       "definition/delete: no definition at _Group dev"},
  };
  for (const auto& [entries, code, message] : cases) {
    EXPECT_ANSWER(Run("definition/delete", Definitions(entries)), code, "invalid", message);
  }
  engine::ExecResult r =
      Run("definition/delete", Definitions(R"([{"contract":"_Group","id":"ops"}])"));
  EXPECT_ANSWER(r, 200, "ok", "deleted 1");
  // The removal has to go to the stream that upserts of definitions use. The emptied record at the
  // topic is what marks the definition as gone.
  EXPECT_EQ(r.writes[0].stream, "definitions");
  EXPECT_EQ(Held(Topic("_Group", "ops")), "");
}

}  // namespace
}  // namespace nerra::configure::testing
