/*
 * Exercises the access rules of the namespace from the bottom up: entries are validated and taken
 * through JSON, grant strings are parsed, and then the authorization functions decide reads,
 * writes, subscriptions, commands and the authoring of grants. The decisions combine an entry's
 * kind, its placement and its grants with a scope that maps element ids to current paths. Tests on
 * the fixture get a fresh scope each, but several change it halfway, so their statements cannot be
 * reordered. Many refusals are compared by full message text, so rewording a message in the
 * library means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uns/entry.h"
#include "uns/fakes.h"
#include "uns/groups.h"

namespace nerra::uns {
namespace {

using testing::FakeEntityStore;
using testing::FakeScope;

// Both are well-formed ULIDs that differ in the last character alone, so a check that compares
// less than the whole id would confuse the two identities.
const std::string kU1 = "01HZX3K8M2Q4R5S6T7V8W9XYZA";
const std::string kU2 = "01HZX3K8M2Q4R5S6T7V8W9XYZB";
// The right length and lower-case hex, which is also the spelling that parsing and CanonicalPubkey
// produce, so results can be compared with it directly.
const std::string kKey = std::string(64, 'a');

// Builds an entry that validates as long as the element is a plain id and the grants parse. It has
// no name, and its catalogue name falls back to the ULID.
Entry External(std::string element, std::vector<std::string> grants = {}) {
  return Entry{.ulid = kU1,
               .pubkey = kKey,
               .kind = uns::EntryKind::kExternal,
               .element = std::move(element),
               .grants = std::move(grants)};
}
// The mirror image of External: a name and no key, because a local entry that carries a key is
// refused. An empty element is valid here and means the service is unplaced, which widens its
// rights instead of narrowing them.
Entry Local(std::string element, std::vector<std::string> grants = {}) {
  return Entry{.ulid = kU2,
               .kind = uns::EntryKind::kLocal,
               .name = "svc",
               .element = std::move(element),
               .grants = std::move(grants)};
}
// Shares its ULID and key with External, so where the two get different answers the kind is the
// cause.
Entry ChildNode(std::string element) {
  return Entry{
      .ulid = kU1, .pubkey = kKey, .kind = uns::EntryKind::kNode, .element = std::move(element)};
}

// The path starts at the fifth segment. An empty path still leaves the trailing slash, and that
// topic is accepted as the top of the namespace, whereas a topic ending right after the ULID has
// no path and is refused.
std::string Topic(std::string contract, std::string path) {
  return "nerra/v1/" + contract + "/" + kU1 + "/" + path;
}

// Most broken entries start from a valid one and change a single field, so the expected message
// can come from one check only.
TEST(Entry, Validate) {
  struct Case {
    std::string name;
    Entry e;
    std::string error;
  };
  Entry human{.ulid = "sub", .kind = uns::EntryKind::kHuman};
  Entry short_key = External("E");
  short_key.pubkey = std::string(63, 'a');
  Entry bad_hex = External("E");
  // Keeps the length at 64, so the entry passes the length check and the bad digit is what gets
  // reported.
  bad_hex.pubkey = std::string(63, 'a') + "g";
  Entry upper_hex = External("E");
  upper_hex.pubkey = std::string(64, 'A');
  // Breaks two rules at once to pin the order of checks: the wildcard in the name must be
  // reported, not the key. The next entry has the key alone and gets the key message.
  Entry local_both = Local("");
  local_both.name = "a+b";
  local_both.pubkey = kKey;
  Entry local_keyed = Local("");
  local_keyed.pubkey = kKey;
  Entry draining_ext = External("E");
  draining_ext.status = "draining";
  Entry draining_node = ChildNode("E");
  draining_node.status = "draining";
  Entry bad_status = ChildNode("E");
  bad_status.status = "paused";
  Entry bad_ulid = External("E");
  bad_ulid.ulid = "not-a-ulid";
  Entry odd_kind = External("E");
  // SetKind keeps the word it does not recognise, which is how the error can quote "robot" back.
  odd_kind.SetKind("robot");

  // An empty error marks an entry that must validate. The name with a zero byte is built with an
  // explicit length, since a plain literal would end at that byte and become the valid name "a".
  // Unprintable bytes are expected as escapes such as \x00 and \xff, so they never reach the
  // message raw.
  const std::vector<Case> cases = {
      {"external", External("E", {"read:#", "cmd:E:param,operate"}), ""},
      {"upper-case key", upper_hex, ""},
      {"node", ChildNode("E"), ""},
      {"local unplaced", Local(""), ""},
      {"draining node", draining_node, ""},
      {"no ulid", Entry{.kind = uns::EntryKind::kExternal}, "entry: ulid is required"},
      {"short key", short_key, "entry " + kU1 + ": pubkey must be 64 hex chars (ed25519), got 63"},
      {"human", human,
       "entry sub: humans are tokens, not registry entries — KindHuman cannot be enrolled"},
      {"local nameless", Entry{.ulid = kU2, .kind = uns::EntryKind::kLocal},
       "entry " + kU2 +
           ": a local service needs a name — it is how the local door finds its entry"},
      {"local name and key", local_both,
       "entry " + kU2 + ": local service name \"a+b\" must be one MQTT topic segment"},
      {"local name with zero byte",
       Entry{.ulid = kU2, .kind = uns::EntryKind::kLocal, .name = std::string("a\0", 2)},
       "entry " + kU2 + ": local service name \"a\\x00\" must be one MQTT topic segment"},
      {"local name not UTF-8", Entry{.ulid = kU2, .kind = uns::EntryKind::kLocal, .name = "a\xff"},
       "entry " + kU2 + ": local service name \"a\\xff\" must be one MQTT topic segment"},
      {"local keyed", local_keyed,
       "entry " + kU2 + ": a local service holds no key; the door is its proof"},
      {"kind", odd_kind,
       "entry " + kU1 + ": kind must be \"external\", \"node\" or \"local\", got \"robot\""},
      {"unplaced external", External(""),
       "entry " + kU1 + ": a external must be placed at a system element"},
      {"element as path", External("plant/line1"),
       "entry " + kU1 + ": element \"plant/line1\": an element is named by identity, not by path"},
      {"draining external", draining_ext,
       "entry " + kU1 + ": only kind=\"node\" entries may drain"},
      {"status", bad_status,
       "entry " + kU1 + ": status must be \"active\" or \"draining\", got \"paused\""},
      {"bad grant", External("E", {"read:#", "peek:#"}),
       "entry " + kU1 + ": grant \"peek:#\": verb must be read, write, cmd or admin"},
      {"admin grant", External("E", {"admin:#"}),
       "entry " + kU1 + ": \"admin:#\" — external services and nodes may not hold admin grants"},
      {"ulid", bad_ulid,
       "entry \"not-a-ulid\": ulid is not a valid ULID: invalid ulid \"not-a-ulid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.e.Validate();
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a status that is ok.
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // The hex message wraps the decoder's error.
  Status st = bad_hex.Validate();
  // An assertion and not an expectation, because the next line reads the error and needs one to be
  // there.
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the text belongs to the decoder and is left open.
  EXPECT_EQ(st.error().message().rfind("entry " + kU1 + ": pubkey is not hex: ", 0), 0u);
}

TEST(Entry, JSONRoundTripKeepsOneKeySpelling) {
  // The input has an upper-case key and a field the parser does not know. Parsing succeeds,
  // lower-cases the key and drops the unknown field, so writing the entry again does not give back
  // the input text.
  auto e = ParseEntry("{\"ulid\":\"" + kU1 + "\",\"pubkey\":\"" + std::string(64, 'A') +
                      "\",\"kind\":\"node\",\"element\":\"E\",\"grants\":[\"read:#\"],"
                      "\"future\":{\"x\":1}}");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->pubkey, kKey);
  EXPECT_EQ(CanonicalPubkey(std::string(64, 'A')), kKey);
  EXPECT_EQ(e->ToJSON(), "{\"ulid\":\"" + kU1 + "\",\"pubkey\":\"" + kKey +
                             "\",\"kind\":\"node\",\"element\":\"E\",\"grants\":[\"read:#\"]}");
  Entry local = Local("", {"write:E"});
  // The username is set to show that it stays out of the JSON, while the status beside it is
  // written.
  local.username = "never written";
  local.status = "active";
  auto back = ParseEntry(local.ToJSON());
  ASSERT_TRUE(back.ok());
  // The parsed copy comes back without a username, so the original has to lose its own before the
  // two can be equal.
  local.username.clear();
  EXPECT_EQ(*back, local);
  // An empty pubkey is still written, but the empty element is left out. Fields appear in a fixed
  // order, which matters because the text is compared whole.
  EXPECT_EQ(local.ToJSON(), "{\"ulid\":\"" + kU2 +
                                "\",\"pubkey\":\"\",\"kind\":\"local\",\"name\":\"svc\","
                                "\"grants\":[\"write:E\"],\"status\":\"active\"}");
  // A field of the wrong JSON type fails the parse instead of being ignored, and so does a
  // document that is not an object.
  EXPECT_FALSE(ParseEntry("{\"ulid\":5}").ok());
  EXPECT_FALSE(ParseEntry("{\"grants\":\"read:#\"}").ok());
  EXPECT_FALSE(ParseEntry("[]").ok());
}

// Every kind reads back as the word it was written with, a word outside the four included: such
// an entry is refused naming its word, and re-encodes as it was stored.
TEST(Entry, KindWordsRoundTrip) {
  // Matching is case-sensitive, so "Node" is as foreign as "robot". An empty word is a case of its
  // own, kNone, and not an unlisted one.
  const struct {
    std::string word;
    EntryKind kind;
  } cases[] = {{"external", EntryKind::kExternal},
               {"node", EntryKind::kNode},
               {"local", EntryKind::kLocal},
               {"human", EntryKind::kHuman},
               {"", EntryKind::kNone},
               {"robot", EntryKind::kUnlisted},
               {"Node", EntryKind::kUnlisted}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseEntryKind(c.word), c.kind) << c.word;
    const std::string json =
        "{\"ulid\":\"" + kU1 + "\",\"pubkey\":\"\",\"kind\":\"" + c.word + "\"}";
    auto e = ParseEntry(json);
    // Parsing accepts a foreign kind on purpose of the round trip; the refusal comes from Validate
    // further down. Rejecting it here would make such an entry impossible to re-encode.
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->kind, c.kind) << c.word;
    EXPECT_EQ(e->KindName(), c.word);
    EXPECT_EQ(e->ToJSON(), json);
    if (c.kind == EntryKind::kUnlisted) {
      // The enum value alone cannot say which word was read, so its name is empty. The word lives
      // in the entry, and KindName is the call that returns it.
      EXPECT_EQ(EntryKindName(c.kind), "");
      Status st = e->Validate();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "entry " + kU1 +
                                          ": kind must be \"external\", \"node\" or \"local\", "
                                          "got \"" +
                                          c.word + "\"");
    } else {
      EXPECT_EQ(EntryKindName(c.kind), c.word);
    }
  }
  // The order matters: the unlisted word is set first so that the second call has something to
  // clear. A leftover "robot" would contradict the kind.
  Entry e;
  e.SetKind("robot");
  e.SetKind("local");
  EXPECT_EQ(e.kind, EntryKind::kLocal);
  EXPECT_EQ(e.unlisted_kind, "");  // a listed kind keeps no word
}

TEST(Entry, Predicates) {
  // Holds param in one zone and maintain everywhere but operate nowhere, so HoldsCmdClass must
  // look through the separate grants and still answer no for operate.
  Entry ext = External("E", {"cmd:E:param", "cmd:#:maintain"});
  Entry local = Local("");
  Entry placed_local = Local("E");
  Entry node = ChildNode("E");
  Entry human{.ulid = "alice", .kind = uns::EntryKind::kHuman, .grants = {"admin:#"}};

  EXPECT_EQ(ext.ActsAs(), ActorKind::kService);
  EXPECT_EQ(local.ActsAs(), ActorKind::kService);
  EXPECT_EQ(node.ActsAs(), ActorKind::kNode);
  EXPECT_EQ(human.ActsAs(), ActorKind::kHuman);
  EXPECT_EQ(Entry{}.ActsAs(), ActorKind::kNone);

  // Doors follow the kind: externals come through MQTT and the API, nodes and local services
  // through one of their own. A value outside the enum opens nothing.
  EXPECT_TRUE(ext.MayUseDoor(DoorMQTT));
  EXPECT_TRUE(ext.MayUseDoor(DoorAPI));
  EXPECT_FALSE(ext.MayUseDoor(DoorNode));
  EXPECT_TRUE(node.MayUseDoor(DoorNode));
  EXPECT_FALSE(node.MayUseDoor(DoorMQTT));
  EXPECT_TRUE(local.MayUseDoor(DoorLocal));
  EXPECT_FALSE(local.MayUseDoor(DoorAPI));
  EXPECT_FALSE(human.MayUseDoor(DoorAPI));
  EXPECT_FALSE(ext.MayUseDoor(static_cast<Door>(9)));

  EXPECT_TRUE(human.IsAdmin());
  EXPECT_FALSE(ext.IsAdmin());
  // Even an administrator may not publish this contract as a person, though the edit contract is
  // open to the same entry. Admin rights therefore do not replace the check on the kind.
  EXPECT_FALSE(human.MayPublishContract("_CmdConfigure"));
  EXPECT_TRUE(human.MayPublishContract("_CmdEdit"));
  EXPECT_TRUE(local.MayPublishContract("_CmdConfigure"));
  // Implicit configuring needs three things together: a local service, no placement, and this very
  // contract. The three refusals below each take one of them away.
  EXPECT_TRUE(local.MayImplicitlyConfigure("_CmdConfigure"));
  EXPECT_FALSE(placed_local.MayImplicitlyConfigure("_CmdConfigure"));
  EXPECT_FALSE(local.MayImplicitlyConfigure("_CmdEdit"));
  EXPECT_FALSE(ext.MayImplicitlyConfigure("_CmdConfigure"));
  EXPECT_TRUE(ext.HoldsCmdClass("maintain"));
  EXPECT_FALSE(ext.HoldsCmdClass("operate"));
  EXPECT_TRUE(local.MayPublishAudit());
  EXPECT_FALSE(ext.MayPublishAudit());
  EXPECT_TRUE(node.CanDrain());
  EXPECT_FALSE(ext.CanDrain());
  // Changes the entry in place, so it comes after the checks that need the node in its first
  // state.
  node.MarkDraining();
  EXPECT_TRUE(node.IsDraining());
  EXPECT_EQ(ext.CatalogueName(), kU1);
  EXPECT_EQ(local.CatalogueName(), "svc");
}

TEST(Entry, CursorOwnership) {
  Entry local = Local("");
  Entry ext = External("E");
  // Local services keep their cursors under "c/" and their name, enrolled machines under their
  // ULID. The prefix ends in a slash, without which "c/svc/" would also take in "c/svcx/reader".
  EXPECT_EQ(local.CursorPrefix(), "c/svc/");
  EXPECT_EQ(local.CommandCursor(), "c/svc/cmd");
  EXPECT_EQ(ext.CursorPrefix(), kU1 + "/");
  EXPECT_EQ(ext.CommandCursor(), kU1 + "/cmd");

  struct Case {
    Entry e;
    std::string cursor;
    bool owns;
  };
  // The command cursor lies under the owner's own prefix yet is not the owner's to use. The
  // exclusion is an exact match: "c/svc/cmd" is refused while "c/svc/cmdx" is allowed. For people,
  // the subject "c" would give the prefix "c/", which by text alone matches "c/svc/reader"; that
  // is why subjects of that shape, with a slash, or equal to a ULID own nothing.
  const std::vector<Case> cases = {
      {local, "c/svc/reader", true},
      {local, "c/svc/cmd", false},
      {local, "c/svc/cmdx", true},
      {local, "c/svcx/reader", false},
      {ext, kU1 + "/a", true},
      {ext, kU1 + "/cmd", false},
      {ext, kU2 + "/a", false},
      {Entry{.ulid = "alice", .kind = uns::EntryKind::kHuman}, "alice/feed", true},
      {Entry{.ulid = "alice", .kind = uns::EntryKind::kHuman}, "alice/cmd", false},
      // A subject chosen by a token issuer never reaches a local service's or an enrolled
      // identity's cursors.
      {Entry{.ulid = "c", .kind = uns::EntryKind::kHuman}, "c/svc/reader", false},
      {Entry{.ulid = "c/svc", .kind = uns::EntryKind::kHuman}, "c/svc/reader", false},
      {Entry{.ulid = kU1, .kind = uns::EntryKind::kHuman}, kU1 + "/a", false},
      {Entry{.ulid = kU1 + "/x", .kind = uns::EntryKind::kHuman}, kU1 + "/x/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.OwnsCursor(c.cursor), c.owns) << c.e.ulid << " " << c.cursor;
  }
}

TEST(Grants, Parse) {
  struct Case {
    std::string text;
    std::string verb, zone;
    // The views point at string literals, which live for the whole program, so the table can hold
    // them without owning the text.
    std::vector<std::string_view> classes;
  };
  // A trailing "/#" is dropped, so "read:E" and "read:E/#" give the same zone E. Code that
  // compares zones has one spelling to deal with.
  const std::vector<Case> ok = {
      {"read:E", "read", "E", {}},
      {"read:E/#", "read", "E", {}},
      {"read:#", "read", "#", {}},
      {"write:E", "write", "E", {}},
      {"cmd:E:param,operate", "cmd", "E", {"param", "operate"}},
      {"cmd:#:admin", "cmd", "#", {"admin"}},
      {"admin:#", "admin", "#", {}},
  };
  for (const auto& c : ok) {
    auto g = ParseGrant(c.text);
    ASSERT_TRUE(g.ok()) << c.text << ": " << g.error().message();
    EXPECT_EQ(g->verb, c.verb);
    EXPECT_EQ(g->zone, c.zone);
    EXPECT_EQ(g->ClassList(), c.classes);
  }
  // Only one "/#" is removed: "read:#/#" leaves "#", which is then judged as an element id and
  // refused, and "read:/#" leaves an empty zone. A trailing comma in a class list counts as an
  // empty class, so "cmd:E:param," fails instead of passing as param.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"read:#/#",
       "grant \"read:#/#\": a grant names one system element, not a path (element \"#\": an "
       "element is named by identity, not by path)"},
      {"read:E/x",
       "grant \"read:E/x\": a grant names one system element, not a path (element \"E/x\": an "
       "element is named by identity, not by path)"},
      {"read:/#", "grant \"read:/#\": empty zone"},
      {"read:", "grant \"read:\": empty zone"},
      {"read:E:x", "grant \"read:E:x\": read grant is read:<zone>"},
      {"write", "grant \"write\": write grant is write:<zone>"},
      {"admin:E",
       "grant \"admin:E\": zone-scoped admin is reserved and not implemented — use "
       "admin:#"},
      {"admin:#:x", "grant \"admin:#:x\": admin grant is admin:#"},
      {"cmd:E:param,",
       "grant \"cmd:E:param,\": unknown cmd class \"\" "
       "(param|operate|maintain|configure|admin)"},
      {"cmd:E:Param",
       "grant \"cmd:E:Param\": unknown cmd class \"Param\" "
       "(param|operate|maintain|configure|admin)"},
      {"cmd:#", "grant \"cmd:#\": cmd grant is cmd:<zone>:<class,...>"},
      {"cmd:E:", "grant \"cmd:E:\": cmd grant needs at least one class"},
      {"cmd:E+:param",
       "grant \"cmd:E+:param\": a grant names one system element, not a path "
       "(element \"E+\": an element is named by identity, not by path)"},
      {"Read:#", "grant \"Read:#\": verb must be read, write, cmd or admin"},
      {"", "grant \"\": verb must be read, write, cmd or admin"},
  };
  for (const auto& [text, msg] : bad) {
    auto g = ParseGrant(text);
    ASSERT_FALSE(g.ok()) << text;
    EXPECT_EQ(g.error().message(), msg);
  }
  // An empty id passes, so a caller that requires a placement has to test for that itself, as
  // Validate does for externals. A colon is refused; it is the separator inside a grant.
  EXPECT_TRUE(ValidElementID("").ok());
  EXPECT_FALSE(ValidElementID("a:b").ok());
}

// A namespace with plant (P) > line1 (L1), line10 (L10), and an element A above this node.
class AccessTest : public ::testing::Test {
 protected:
  // The path "plant/line1" is a textual prefix of "plant/line10", so a comparison that ignores
  // segment borders would let line1's holder into line10. A gets no path here and stays unresolved
  // until a test names it as an ancestor.
  void SetUp() override {
    scope_.SetPath("P", "plant");
    scope_.SetPath("L1", "plant/line1");
    scope_.SetPath("L10", "plant/line10");
  }
  // For reads, writes and commands the last argument is a full topic, for ActSubscribe it is a
  // filter.
  bool Can(const Entry& e, Act act, const std::string& topic) {
    return Authorize(&scope_, &e, act, topic);
  }
  FakeScope scope_;
};

TEST_F(AccessTest, ReadAndWriteByKind) {
  struct Case {
    std::string who;
    Entry e;
    std::string path;
    bool read, write;
  };
  // Reading and writing are decided apart. An external at L1 with "write:P/#" may write
  // plant/line10, since that lies below plant, but cannot read it, since its placement reaches no
  // further than plant/line1. One malformed grant is skipped without spoiling the valid ones next
  // to it.
  const std::vector<Case> cases = {
      // A local service placed at no element reads and writes everything.
      {"local unplaced", Local(""), "anything/at/all", true, true},
      {"local unplaced", Local(""), "", true, true},
      // Placed at line1: below line1's path only, plus its grants.
      {"local at L1", Local("L1"), "plant/line1", true, true},
      {"local at L1", Local("L1"), "plant/line1/x", true, true},
      {"local at L1", Local("L1"), "plant/line10/x", false, false},
      {"local at L1", Local("L1"), "plant", false, false},
      {"local at L1 + write:L10", Local("L1", {"write:L10"}), "plant/line10/x", false, true},
      // Machines read by placement but write only through write grants.
      {"external at L1", External("L1"), "plant/line1/x", true, false},
      {"external at L1 + write:L1", External("L1", {"write:L1"}), "plant/line1/x", true, true},
      {"external at L1 + write:P", External("L1", {"write:P/#"}), "plant/line10", false, true},
      {"external at L1 + read:#", External("L1", {"read:#"}), "other", true, false},
      {"external, unknown element", External("GONE", {"write:GONE"}), "plant", false, false},
      {"external, bad grant skipped", External("L1", {"write:a/b", "write:L10"}), "plant/line10",
       false, true},
      {"node at L1", ChildNode("L1"), "plant/line1/x", true, false},
      {"person",
       Entry{.ulid = "alice", .kind = uns::EntryKind::kHuman, .grants = {"read:P", "write:L1"}},
       "plant/line10", true, false},
      {"person",
       Entry{.ulid = "alice", .kind = uns::EntryKind::kHuman, .grants = {"read:P", "write:L1"}},
       "plant/line1/m", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " @ " + c.path);
    EXPECT_EQ(Can(c.e, ActRead, Topic("_Metric", c.path)), c.read);
    EXPECT_EQ(Can(c.e, ActWrite, Topic("_Metric", c.path)), c.write);
  }
  // Nothing without an entry or with a topic that does not parse.
  EXPECT_FALSE(Authorize(&scope_, nullptr, ActRead, Topic("_Metric", "x")));
  // Even the unplaced local service, which may write everywhere, is refused here: the topic has no
  // path segment to decide on.
  EXPECT_FALSE(Can(Local(""), ActWrite, "nerra/v1/_Metric/N"));
  EXPECT_FALSE(Can(Local(""), static_cast<Act>(7), Topic("_Metric", "x")));
  // Without a scope only "#" resolves.
  Entry ext = External("L1", {"write:#"});
  EXPECT_FALSE(Authorize(nullptr, &ext, ActRead, Topic("_Metric", "plant/line1")));
  EXPECT_TRUE(Authorize(nullptr, &ext, ActWrite, Topic("_Metric", "plant/line1")));
}

TEST_F(AccessTest, AncestorZonesCoverEverything) {
  Entry ext = External("L1", {"write:A", "cmd:A:operate"});
  // Before the position is known the zone resolves by PathOf only (and A is no local element).
  EXPECT_FALSE(Can(ext, ActWrite, Topic("_Metric", "plant/x")));
  // From here on A lies above this node, so its zone covers whatever the node holds: an unknown
  // path like "anywhere" and the empty path at the top alike. The write refused just before now
  // passes with the same entry.
  scope_.SetAncestors({"A"});
  EXPECT_TRUE(Can(ext, ActWrite, Topic("_Metric", "plant/x")));
  EXPECT_TRUE(Can(ext, ActWrite, Topic("_Metric", "")));
  EXPECT_TRUE(Can(ext, ActCommand, Topic("_CmdOperate", "anywhere")));
  EXPECT_TRUE(AuthorizeCmdAt(&scope_, &ext, "operate", ""));
}

TEST_F(AccessTest, ChangesCountAtTheNextDecision) {
  Entry ext = External("L1", {"write:L1"});
  const std::string topic = Topic("_Metric", "plant/line1/x");
  EXPECT_TRUE(Can(ext, ActWrite, topic));
  // The entry itself is untouched. Its grant names the element by id, so the right follows the
  // element to site/line1 and leaves the old path at once; a cached path would fail this.
  scope_.SetPath("L1", "site/line1");  // the element moved
  EXPECT_FALSE(Can(ext, ActWrite, topic));
  EXPECT_TRUE(Can(ext, ActWrite, Topic("_Metric", "site/line1/x")));
  // Once the id resolves to nothing, the placement gives no reading right at all, not even at the
  // last known path.
  scope_.Remove("L1");
  EXPECT_FALSE(Can(ext, ActRead, Topic("_Metric", "site/line1/x")));
  // P still lies at plant, so the new grant covers the topic refused after the move. Grants are
  // read at the decision, and adding one needs no refresh.
  ext.grants.push_back("write:P");
  EXPECT_TRUE(Can(ext, ActWrite, topic));
}

TEST_F(AccessTest, Subscribe) {
  Entry everything = External("L1", {"read:#"});
  Entry line1 = External("L1");
  // Its placement resolves nowhere, so everything it may read comes from the grant. It is expected
  // to match the external placed at L1 in each row, which shows that both ways to a reading right
  // weigh the same.
  Entry line1_child = External("GONE", {"read:L1"});
  scope_.SetPath("LA", "plant/line1/a");
  Entry line1a = External("LA");
  struct Case {
    std::string filter;
    bool all, l1, l1a;
  };
  // A filter passes only if everything it could match is readable, judged by the path up to the
  // first wildcard. For "plant/+/a" that is plant, so the holder of line1 is refused although
  // line1/a is its own. Time sync topics and roots outside the namespace are open to all three,
  // whereas filters starting with "$" are closed even to "read:#".
  const std::vector<Case> cases = {
      {"$SYS/#", false, false, false},
      {"$NERRA/quota-exceeded", false, false, false},
      {"nerra/v1/_TimeSync/" + kU1, true, true, true},
      {"nerra/v1/_TimeSync/#", true, true, true},
      {"nerra/v1/_TimeSync", true, true, true},
      {"sensors/#", true, true, true},
      {"#", true, false, false},
      {"+/v1/_Metric/+/plant/line1/#", true, true, false},
      {"nerra/v1/_Metric/+/#", true, false, false},
      {"nerra/v1/+/+/plant/line1/+/temp", true, true, false},
      {"nerra/v1/_Metric/+/plant/line1", true, true, false},
      {"nerra/v1/_Metric/+/plant/line10/#", true, false, false},
      {"nerra/v1/_Metric/+/plant/line1/a/#", true, true, true},
      {"nerra/v1/_Metric/+/plant/+/a", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Can(everything, ActSubscribe, c.filter), c.all);
    EXPECT_EQ(Can(line1, ActSubscribe, c.filter), c.l1);
    EXPECT_EQ(Can(line1_child, ActSubscribe, c.filter), c.l1);
    EXPECT_EQ(Can(line1a, ActSubscribe, c.filter), c.l1a);
  }
  // An unplaced local service reads everything, so it needs no grant for the widest filter.
  EXPECT_TRUE(Can(Local(""), ActSubscribe, "#"));
}

TEST(FixedPathPrefix, Table) {
  // The first four segments are skipped and the path is kept up to the first wildcard:
  // ".../+/a/b/#" gives "a/b". An empty result means the filter may reach the whole namespace, and
  // no value means it cannot match the namespace at all.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"nerra/v1/_Metric/+/line1/+/temp", "line1"},
      {"nerra/v1/_Metric/+/a/b/#", "a/b"},
      {"nerra/v1/_Metric/+/a/b", "a/b"},
      {"nerra/v1/#", ""},
      {"nerra/v1/+/+/+", ""},
      {"#", ""},
      {"+/+/+/+/x", "x"},
      {"nerra/#/_Metric/N/x", ""},
      {"nerra/v1/_Metric/N", ""},
      {"other/v1/_Metric/N/x", std::nullopt},
      {"nerra2/v1/_Metric/N/x", std::nullopt},
  };
  // The two kinds of nothing must stay apart, since a caller treats "" as needing the widest
  // right. The optional comparison does so: an empty view is not equal to nullopt.
  for (const auto& [filter, want] : cases) EXPECT_EQ(FixedPathPrefix(filter), want) << filter;
}

TEST_F(AccessTest, Commands) {
  struct Case {
    std::string who;
    Entry e;
    std::string contract, path;
    bool allowed;
  };
  // One grant has to supply both class and zone. With param at L1 and operate at L10, an operate
  // command at line1 is refused, because neither grant covers it alone. For edits and configuring
  // the path is a verb such as "apply", so it is not looked up as a position; an edit even passes
  // with a zone that resolves nowhere.
  const std::vector<Case> cases = {
      {"operate at L1", External("L1", {"cmd:L1:operate"}), "_CmdOperate", "plant/line1/m", true},
      {"operate at L1", External("L1", {"cmd:L1:operate"}), "_CmdOperate", "plant/line10", false},
      {"operate at L1", External("L1", {"cmd:L1:operate"}), "_CmdParam", "plant/line1", false},
      {"class and zone in one grant", External("L1", {"cmd:L1:param", "cmd:P:operate"}),
       "_CmdOperate", "plant/line1", true},
      {"class and zone in one grant", External("L1", {"cmd:L1:param", "cmd:L10:operate"}),
       "_CmdOperate", "plant/line1", false},
      {"maintain", External("L1", {"cmd:#:maintain"}), "_CmdMaintain", "x", true},
      // Every other command needs "admin".
      {"custom command", External("L1", {"cmd:L1:operate"}), "_CmdReboot", "plant/line1", false},
      {"custom command", External("L1", {"cmd:L1:admin"}), "_CmdReboot", "plant/line1", true},
      {"custom command", External("L1", {"cmd:L1:admin"}), "_Cmd", "plant/line10", false},
      // An edit needs configure or operate, in any zone.
      {"edit", External("L1", {"cmd:L10:operate"}), "_CmdEdit", "apply", true},
      {"edit", External("L1", {"cmd:GONE:configure"}), "_CmdEdit", "apply", true},
      {"edit", External("L1", {"cmd:#:param"}), "_CmdEdit", "apply", false},
      // Configure needs a configure grant over the whole node; the verb is not a position.
      {"configure", External("L1", {"cmd:#:configure"}), "_CmdConfigure", "signal/upsert", true},
      {"configure", External("L1", {"cmd:L1:configure"}), "_CmdConfigure", "plant/line1", false},
      {"configure", External("L1", {"cmd:P:configure"}), "_CmdConfigure", "plant", false},
      {"not a command", External("L1", {"cmd:#:admin", "write:#"}), "_Metric", "x", false},
      {"person", Entry{.ulid = "bob", .kind = uns::EntryKind::kHuman, .grants = {"cmd:P:param"}},
       "_CmdParam", "plant/line10/valve", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.contract + " " + c.path);
    EXPECT_EQ(Can(c.e, ActCommand, Topic(c.contract, c.path)), c.allowed);
  }
  // Configuring needs the whole node, which "#" gives and a zone on the node, even plant, does
  // not. An ancestor's zone counts as well, but only once the scope knows the ancestor, hence the
  // same call before and after.
  Entry ancestor_configure = External("L1", {"cmd:A:configure"});
  EXPECT_FALSE(AuthorizeConfigure(&scope_, &ancestor_configure));
  scope_.SetAncestors({"A"});
  EXPECT_TRUE(AuthorizeConfigure(&scope_, &ancestor_configure));
  EXPECT_FALSE(AuthorizeConfigure(&scope_, nullptr));
  EXPECT_FALSE(AuthorizeCmdAt(&scope_, nullptr, "admin", "x"));
}

// A definition grants only what its author holds; the administrator class only from an
// administrator or the node.
TEST_F(AccessTest, DefinitionsGrantOnlyWhatTheirAuthorHolds) {
  const Entry admin{.ulid = "root", .kind = uns::EntryKind::kHuman, .grants = {"admin:#"}};
  // The three rights differ in reach: configure everywhere, operate and param below plant, reading
  // at line1. Each refusal in the table steps just outside one of them.
  const Entry configurer{.ulid = "bob",
                         .kind = uns::EntryKind::kHuman,
                         .grants = {"cmd:#:configure", "cmd:P:operate,param", "read:L1"}};
  const Entry service{.ulid = "s", .kind = uns::EntryKind::kLocal, .name = "svc"};  // unplaced
  const Entry placed{.ulid = "s2", .kind = uns::EntryKind::kLocal, .name = "svc2", .element = "L1"};
  const Entry machine = External("L1", {"write:L1"});
  struct Case {
    std::string who;
    // Null stands for the node itself, which may grant anything. Otherwise it points at one of the
    // entries above, which outlive the table.
    const Entry* author;
    std::vector<std::string> grants;
    bool allowed;
  };
  // A grant is held if the author's own rights cover its zone and its classes: "cmd:L10:operate"
  // passes because L10 lies below P, "cmd:#:operate" fails because it is wider than P. The list is
  // accepted or refused as a whole, so one grant not held is enough to refuse it.
  const std::vector<Case> cases = {
      {"node", nullptr, {"admin:#", "cmd:#:admin", "write:#"}, true},
      {"administrator", &admin, {"admin:#", "cmd:#:admin", "write:#"}, true},
      // The administrator class: admin:# and any cmd grant listing "admin".
      {"configurer", &configurer, {"admin:#"}, false},
      {"configurer", &configurer, {"cmd:#:configure,admin"}, false},
      {"configurer", &configurer, {"cmd:L1:admin"}, false},
      {"unplaced service", &service, {"cmd:#:admin"}, false},
      {"unplaced service", &service, {"admin:#"}, false},
      // Held grants, narrower zones and fewer classes pass.
      {"configurer", &configurer, {"cmd:#:configure", "cmd:L1:configure"}, true},
      {"configurer", &configurer, {"cmd:L10:operate", "cmd:P:param,operate", "read:L1"}, true},
      {"configurer", &configurer, {"cmd:P:maintain"}, false},
      {"configurer", &configurer, {"cmd:#:operate"}, false},
      {"configurer", &configurer, {"read:P"}, false},
      {"configurer", &configurer, {"write:L1"}, false},
      // A zone that resolves nowhere may come to lie anywhere: only "#" covers it.
      {"configurer", &configurer, {"cmd:GONE:configure"}, true},
      {"configurer", &configurer, {"cmd:GONE:operate"}, false},
      // A local service holds its placement (everything when unplaced) for reading and writing.
      {"unplaced service", &service, {"read:#", "write:#", "write:L10"}, true},
      {"unplaced service", &service, {"cmd:#:configure"}, false},
      {"placed service", &placed, {"write:L1", "read:L1"}, true},
      {"placed service", &placed, {"write:P"}, false},
      // Others read their placement but write only through their grants.
      {"machine", &machine, {"read:L1", "write:L1"}, true},
      {"machine", &machine, {"write:#"}, false},
      {"configurer", &configurer, {"read:#", "admin:E"}, false},  // does not parse: held by none
  };
  for (const Case& c : cases) {
    std::string list;
    for (const std::string& g : c.grants) list += g + " ";
    SCOPED_TRACE(c.who + ": " + list);
    Status st = MayAuthorGrants(&scope_, c.author, c.grants);
    // The message is also printed when a status was ok against expectation, so error() is called
    // only if there is one.
    EXPECT_EQ(st.ok(), c.allowed) << (st.ok() ? "" : st.error().message());
  }
  // The first grant is held, so the error has to name the second and give the reason for its
  // class, not the general one.
  EXPECT_EQ(MayAuthorGrants(&scope_, &configurer, {"read:L1", "cmd:#:admin"}).error().message(),
            "grant \"cmd:#:admin\" is of the administrator class: only an administrator or the "
            "node may grant it");
  // Being unplaced gives this service reading and writing everywhere but no command class, so even
  // param is beyond what it can pass on.
  EXPECT_EQ(MayAuthorGrants(&scope_, &service, {"cmd:P:param"}).error().message(),
            "grant \"cmd:P:param\" is not held by its author: a definition grants only what its "
            "author holds");
}

TEST(Persons, TokenEntries) {
  auto e = TokenEntry("alice", {"read:#", "cmd:E:param"});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->kind, uns::EntryKind::kHuman);
  EXPECT_EQ(e->ulid, "alice");
  EXPECT_EQ(e->grants, (std::vector<std::string>{"read:#", "cmd:E:param"}));
  auto empty = TokenEntry("", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "token entry: empty sub");
  // A bad grant in the token itself fails the whole entry. The same mistake in a group, further
  // down, is merely skipped and reported.
  auto bad = TokenEntry("alice", {"read:#", "read:a/b"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("token entry alice: grant \"read:a/b\": ", 0), 0u);

  FakeEntityStore store;
  store.Put("nerra/v1/_Group/N1/g1", R"({"id":"g1","grants":["read:A","write:B"]})");
  // Repeats write:B from the first group to test merging, and adds a grant that does not parse.
  store.Put("nerra/v1/_Group/N1/g2", R"({"id":"g2","grants":["write:B","cmd:C:param","bogus"]})");
  GroupIndex groups(&store);
  std::vector<Error> problems;
  // The token's own grants come first, then those of the groups in the order named, with repeats
  // dropped, so write:B appears once. The unknown g3 adds no grants but stays in the entry's list
  // of groups.
  auto p = TokenEntryWithGroups("alice", {"read:Z"}, {"g1", "g2", "g3"}, &groups, &problems);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->grants, (std::vector<std::string>{"read:Z", "read:A", "write:B", "cmd:C:param"}));
  EXPECT_EQ(p->groups, (std::vector<std::string>{"g1", "g2", "g3"}));
  ASSERT_EQ(problems.size(), 2u);
  // The missing group is reported before the malformed grant although g3 was named after g2, so
  // problems do not simply follow the order of the groups.
  EXPECT_EQ(problems[0].message(), "group g3: this node holds no such group");
  EXPECT_EQ(problems[1].message(),
            "group grant \"bogus\": grant \"bogus\": verb must be read, write, cmd or admin");

  // A person with group grants is decided by them at once.
  FakeScope scope;
  scope.SetPath("B", "b");
  EXPECT_TRUE(Authorize(&scope, &*p, ActWrite, Topic("_Metric", "b/x")));
  // An empty payload makes the group count as missing: the next entry has no grants and one
  // problem. The index is the same object as before, so it must notice the change in the store by
  // itself.
  store.Put("nerra/v1/_Group/N1/g1", "");  // a changed group counts at the next entry
  std::vector<Error> later;
  auto q = TokenEntryWithGroups("alice", {}, {"g1"}, &groups, &later);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->grants.empty());
  EXPECT_EQ(later.size(), 1u);

  // Without an index the group names are kept and nothing is reported, so callers cannot take an
  // empty problem list as proof that the groups were looked up.
  std::vector<Error> none;
  auto no_index = TokenEntryWithGroups("alice", {}, {"g1"}, nullptr, &none);
  ASSERT_TRUE(no_index.ok());
  EXPECT_EQ(no_index->groups, std::vector<std::string>{"g1"});
  EXPECT_TRUE(none.empty());
}

TEST(OwedCommand, Table) {
  // Expires after the time of 1000 that the loop passes in, while the row with 999 has just run
  // out.
  const std::string live = R"({"correlation_id":"c","expires_at":2000})";
  struct Case {
    std::string topic, payload, ulid;
    bool owed;
  };
  // A command is owed to the ULID in its own topic, so another id or an empty one gets no. An
  // unreadable payload still counts as owed, because only an expiry that can be read and has
  // passed releases it. The last row names a command contract but has no path after the ULID, and
  // that is not enough.
  const std::vector<Case> cases = {
      {Topic("_CmdOperate", "m"), live, kU1, true},
      {Topic("_CmdOperate", "m"), live, kU2, false},
      {Topic("_CmdOperate", "m"), live, "", false},
      {Topic("_CmdOperate", "m"), R"({"expires_at":999})", kU1, false},
      {Topic("_CmdOperate", "m"), "garbage", kU1, true},
      {Topic("_Ack", "m"), live, kU1, false},
      {"nerra/v1/_CmdOperate/" + kU1, live, kU1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwedCommand(c.topic, c.payload, c.ulid, 1000), c.owed) << c.topic << " " << c.payload;
  }
}

}  // namespace
}  // namespace nerra::uns
