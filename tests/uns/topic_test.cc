/*
 * Pins the topic grammar, the class and stream tables and the mount functions to exact results.
 * Parse cuts a topic into its parts, ClassOf turns the contract part into a class, and the class
 * decides the stream, the direction and the state predicates; MatchesUplinkStream is tested over
 * that whole chain. Most tests are tables of input and expected output walked by one loop, so a
 * new case is usually one new row. The topic root is process-wide state shared by the tests, so a
 * test that changes it has to put it back. The last test feeds generated topics through the parser
 * and the mount functions and checks properties rather than fixed answers.
 */
#include "uns/topic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "uns/entry.h"

namespace nerra::uns {
namespace {

// One accepted topic and the parts it must split into, in the order prefix, version, contract,
// node id, path.
struct ParseCase {
  std::string topic;
  Parsed want;
};

// The first four separators cut the topic and the rest is the path verbatim, so "N/a//b/" yields
// node "N" and path "a//b/" with its empty segments kept. Neither the root nor the version is
// compared with the current ones: "x/v9/..." parses. A bare "_" is enough for a contract, and an
// empty node id is accepted. Four segments pass for _TimeSync, while another contract needs the
// fifth, which may be empty as in "nerra/v1/_Metric/N/".
TEST(Parse, AcceptsShapes) {
  const std::vector<ParseCase> cases = {
      {"nerra/v1/_Metric/N/line1/temp", {"nerra", "v1", "_Metric", "N", "line1/temp"}},
      {"nerra/v1/_TimeSync/N", {"nerra", "v1", "_TimeSync", "N", ""}},
      {"nerra/v1/_TimeSync/N/x", {"nerra", "v1", "_TimeSync", "N", "x"}},
      {"x/v9/_Anything/N/a//b/", {"x", "v9", "_Anything", "N", "a//b/"}},
      {"nerra/v1/_Metric/N/", {"nerra", "v1", "_Metric", "N", ""}},
      {"nerra/v1/_Metric//p", {"nerra", "v1", "_Metric", "", "p"}},
      {"nerra/v1/_/N/p", {"nerra", "v1", "_", "N", "p"}},
      {"nerra/v1/_Metric/N/größe/°C", {"nerra", "v1", "_Metric", "N", "größe/°C"}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.topic);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds a
    // value only on success.
    ASSERT_TRUE(got.ok()) << c.topic << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.topic;
  }
}

// The messages are compared whole, so a change of wording breaks this test. An empty topic counts
// as one segment, not zero. The _TimeSync exception is case-sensitive: "_Timesync" with four
// segments is refused by the count. Bytes that are not valid text appear as \x escapes in the
// message. The explicit length 22 keeps the zero byte and the "b" after it, where a plain literal
// would end at the zero. The bytes c0 af are an overlong encoding of '/', which must be refused
// and not taken as a separator.
TEST(Parse, RefusesWithExactMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nerra/v1/_Metric/N", "uns grammar: need >=5 segments, got 4 in \"nerra/v1/_Metric/N\""},
      {"", "uns grammar: need >=5 segments, got 1 in \"\""},
      {"nerra/v1/_TimeSync", "uns grammar: need >=5 segments, got 3 in \"nerra/v1/_TimeSync\""},
      {"nerra/v1/_Timesync/N", "uns grammar: need >=5 segments, got 4 in \"nerra/v1/_Timesync/N\""},
      {"nerra/v1/Metric/N/p", "uns grammar: level 3 must be _Contract, got \"Metric\""},
      {"nerra/v1//N/p", "uns grammar: level 3 must be _Contract, got \"\""},
      {std::string("nerra/v1/_Metric/N/a\0b", 22),
       "uns grammar: topic \"nerra/v1/_Metric/N/a\\x00b\" must be valid UTF-8 without zero bytes"},
      {"nerra/v1/_Metric/N/a\xff",
       "uns grammar: topic \"nerra/v1/_Metric/N/a\\xff\" must be valid UTF-8 without zero bytes"},
      {"nerra/v1/_Metric/\xc0\xafN/a",
       "uns grammar: topic \"nerra/v1/_Metric/\\xc0\\xafN/a\" must be valid UTF-8 without zero "
       "bytes"},
  };
  for (const auto& [topic, msg] : cases) {
    auto got = Parse(topic);
    ASSERT_FALSE(got.ok()) << topic;
    EXPECT_EQ(got.error().message(), msg);
  }
}

TEST(Root, RuleAndMessages) {
  // Accepted edges: one character, a digit first with each punctuation mark after it, and exactly
  // 64 characters. The 65-character root in the next table is the first length refused.
  for (std::string ok :
       {std::string("a"), std::string("0-._z"), std::string("A9"), std::string(64, 'r')}) {
    EXPECT_TRUE(ValidRoot(ok).ok()) << ok;
  }
  const std::string charset_msg =
      ": only letters, digits, '-', '_' and '.' are allowed, starting with a letter or digit";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "topic root must be 1 to 64 characters, got \"\""},
      {std::string(65, 'r'),
       "topic root must be 1 to 64 characters, got \"" + std::string(65, 'r') + "\""},
      // Length is tested before the characters.
      {std::string(65, '/'),
       "topic root must be 1 to 64 characters, got \"" + std::string(65, '/') + "\""},
      {"-a", "topic root \"-a\"" + charset_msg},
      {".a", "topic root \".a\"" + charset_msg},
      {"_a", "topic root \"_a\"" + charset_msg},
      {"a/b", "topic root \"a/b\"" + charset_msg},
      {"a b", "topic root \"a b\"" + charset_msg},
      {"a+", "topic root \"a+\"" + charset_msg},
      {"ä", "topic root \"ä\"" + charset_msg},
  };
  // The two messages tell the rules apart: 65 slashes break both and must report the length, while
  // "-a" and "_a" use allowed characters in a forbidden first place.
  for (const auto& [root, msg] : bad) {
    auto st = ValidRoot(root);
    ASSERT_FALSE(st.ok()) << root;
    EXPECT_EQ(st.error().message(), msg);
  }
}

// The only test that changes the process-wide root; it restores "nerra" at the end.
TEST(Root, SetRootChangesEveryBuiltTopic) {
  EXPECT_EQ(Root(), "nerra");
  EXPECT_EQ(Prefix(), "nerra/v1/");
  // IsUns wants the root followed by a separator. "nerra" alone has none, and "nerrax/..." shares
  // only the leading letters, so a plain prefix comparison would wrongly accept it.
  EXPECT_TRUE(IsUns("nerra/v1/_Metric/N/p"));
  EXPECT_FALSE(IsUns("nerra"));
  EXPECT_FALSE(IsUns("nerrax/v1/_Metric/N/p"));

  // A refused root leaves the current one in force.
  ASSERT_FALSE(SetRoot("bad root").ok());
  EXPECT_EQ(Root(), "nerra");

  ASSERT_TRUE(SetRoot("plant-7").ok());
  EXPECT_EQ(Root(), "plant-7");
  EXPECT_EQ(Prefix(), "plant-7/v1/");
  // The builders must pick up the new root on the next call; a prefix kept from before SetRoot
  // would fail here.
  EXPECT_EQ(TimeSyncTopic("N"), "plant-7/v1/_TimeSync/N");
  EXPECT_EQ(SignalTopicForMetric("N", "a/b"), "plant-7/v1/_Signal/N/a/b");
  // Only the root is looked at, not the grammar: "plant-7/x" has two segments and Parse would
  // refuse it.
  EXPECT_TRUE(IsUns("plant-7/x"));
  EXPECT_FALSE(IsUns("nerra/v1/_Metric/N/p"));
  ASSERT_TRUE(SetRoot("nerra").ok());
  EXPECT_EQ(TimeSyncTopic("N"), "nerra/v1/_TimeSync/N");
}

// Lookup is by the exact, case-sensitive name including the underscore. The ClassUnknown rows
// guard against looser matching: "_Cm" is a prefix of a known name, "_Metrics" extends one, and
// "_metric" differs only in case. Every command contract needs its own entry, since "_Cmd" does
// not match by prefix.
TEST(ClassOf, BuiltinContracts) {
  const std::vector<std::pair<std::string, Class>> cases = {
      {"_Metric", ClassData},
      {"_EnrolledIdentity", ClassEntity},
      {"_Node", ClassEntity},
      {"_ServiceDetails", ClassEntity},
      {"_SystemElement", ClassEntity},
      {"_Signal", ClassEntity},
      {"_Constant", ClassEntity},
      {"_ExternalReference", ClassEntity},
      {"_Resource", ClassEntity},
      {"_EditOperation", ClassEntity},
      {"_AlarmNotificationConfig", ClassEntity},
      {"_NotificationConfigStatus", ClassEntity},
      {"_AlarmState", ClassEntity},
      {"_Group", ClassDefinition},
      {"_MetadataType", ClassDefinition},
      {"_AnnotationType", ClassDefinition},
      {"_DataModel", ClassDefinition},
      {"_ExternalSystem", ClassDefinition},
      {"_SemanticTag", ClassDefinition},
      {"_PersonalAccessToken", ClassDefinition},
      {"_Cmd", ClassCmd},
      {"_CmdEdit", ClassCmd},
      {"_CmdConfigure", ClassCmd},
      {"_CmdAdmin", ClassCmd},
      {"_CmdParam", ClassCmd},
      {"_Ack", ClassAck},
      {"_StreamGap", ClassStreamGap},
      {"_TimeSync", ClassTimeSync},
      {"_AuditEvent", ClassAudit},
      {"_AlarmStateChange", ClassAlarm},
      {"_NotificationDispatched", ClassAlarm},
      {"_Log", ClassLog},
      {"_Annotation", ClassAnnotation},
      {"_cmdEdit", ClassUnknown},
      {"_Cm", ClassUnknown},
      {"_Metrics", ClassUnknown},
      {"_metric", ClassUnknown},
      {"Cmd", ClassUnknown},
      {"_DataTags", ClassUnknown},
      {"", ClassUnknown},
  };
  for (const auto& [name, cls] : cases) EXPECT_EQ(ClassOf(name), cls) << name;
}

TEST(Classes, StreamsDirectionsAndPredicates) {
  // One class with the answers expected from the lookup functions. The state, owned and cmd_state
  // flags are separate facts: data is owned only, a definition is command-authored only, and an
  // entity is both.
  struct Row {
    Class c;
    std::string_view stream;
    bool up, state, owned, cmd_state, known;
  };
  // A known class need not have a stream: stream gaps and time syncs have an empty name. Commands
  // and acks share "commands" but differ in direction, so the stream name alone does not tell
  // which way a record goes. The value 42 lies outside the listed classes and must answer like
  // ClassUnknown.
  const std::vector<Row> rows = {
      {ClassUnknown, "", false, false, false, false, false},
      {ClassData, "metrics", true, true, true, false, true},
      {ClassEntity, "entities", true, true, true, true, true},
      {ClassDefinition, "definitions", false, true, false, true, true},
      {ClassCmd, "commands", false, false, false, false, true},
      {ClassAck, "commands", true, false, false, false, true},
      {ClassStreamGap, "", true, false, false, false, true},
      {ClassTimeSync, "", false, false, false, false, true},
      {ClassAudit, "audit", true, false, false, false, true},
      {ClassAlarm, "alarms", true, false, false, false, true},
      {ClassLog, "logs", true, false, false, false, true},
      {ClassAnnotation, "annotations", true, false, false, false, true},
      {static_cast<Class>(42), "", false, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.c));
    EXPECT_EQ(StreamFor(r.c), r.stream);
    EXPECT_EQ(FlowsUp(r.c), r.up);
    EXPECT_EQ(IsState(r.c), r.state);
    EXPECT_EQ(IsOwnedState(r.c), r.owned);
    EXPECT_EQ(IsCommandAuthoredState(r.c), r.cmd_state);
    EXPECT_EQ(IsKnown(r.c), r.known);
    // Each of these five predicates holds for exactly one class, so the expected value is computed
    // from the row's class instead of taking a column in the table.
    EXPECT_EQ(IsCommand(r.c), r.c == ClassCmd);
    EXPECT_EQ(IsDefinition(r.c), r.c == ClassDefinition);
    EXPECT_EQ(IsAudit(r.c), r.c == ClassAudit);
    EXPECT_EQ(IsNodeLocal(r.c), r.c == ClassTimeSync);
    EXPECT_EQ(IsCommandAuthoredEvent(r.c), r.c == ClassAnnotation);
  }
  // Every bundle word maps back to its class, and only those nine words exist.
  for (const char* w :
       {"data", "entity", "definition", "cmd", "ack", "audit", "alarm", "log", "annotation"}) {
    auto c = ClassFromManifest(w);
    ASSERT_TRUE(c.has_value()) << w;
    EXPECT_EQ(ClassName(*c), w);
  }
  // Stream gaps and time syncs are known classes, yet have no manifest word. Words are
  // case-sensitive, so "Data" fails where "data" succeeds.
  for (const char* w : {"stream_gap", "time_sync", "unknown", "Data", ""}) {
    EXPECT_FALSE(ClassFromManifest(w).has_value()) << w;
  }
  EXPECT_TRUE(IsMetric("_Metric"));
  EXPECT_FALSE(IsMetric("_Metrics"));
}

TEST(Streams, OneTableOfNamesInTheStoresOrder) {
  // The store's fixed order: offsets, counters and per-stream series are laid out by it.
  const std::vector<std::string_view> fixed = {"metrics", "entities", "commands",    "definitions",
                                               "audit",   "alarms",   "annotations", "logs"};
  EXPECT_EQ(AllStreams(), fixed);
  // Checked with ASSERT because the loop indexes fixed by positions in kStreams; a longer kStreams
  // would read past its end.
  ASSERT_EQ(kStreams.size(), fixed.size());
  for (size_t i = 0; i < kStreams.size(); ++i) {
    SCOPED_TRACE(fixed[i]);
    // The index must equal the table position, and the name must parse back to the same enum
    // value. For "audit" that means index 4 in both directions.
    EXPECT_EQ(StreamIndex(kStreams[i]), i);
    EXPECT_EQ(StreamName(kStreams[i]), fixed[i]);
    EXPECT_EQ(kStreamNames[i], fixed[i]);
    EXPECT_EQ(ParseStream(fixed[i]), kStreams[i]);
    EXPECT_TRUE(IsStream(fixed[i]));
    // Definitions are the one stream exempt from pruning, so the pruned list below is the full
    // order with that entry left out.
    EXPECT_EQ(IsPrunedStream(kStreams[i]), fixed[i] != "definitions");
  }
  // Parsing takes the whole name: no trimming ("logs "), no singular form, no prefix match
  // ("commands-parent").
  for (std::string_view bad : {"", "metric", "Metrics", "logs ", "commands-parent"}) {
    EXPECT_FALSE(ParseStream(bad).has_value()) << bad;
    EXPECT_FALSE(IsStream(bad)) << bad;
  }
  EXPECT_EQ(std::vector<std::string_view>(kPrunedStreamNames.begin(), kPrunedStreamNames.end()),
            (std::vector<std::string_view>{"metrics", "entities", "commands", "audit", "alarms",
                                           "annotations", "logs"}));
  for (Stream s : kPrunedStreams) EXPECT_TRUE(IsPrunedStream(s));
  // The text constants and the class-to-stream map name the table's streams.
  EXPECT_EQ(kStreamMetrics, "metrics");
  EXPECT_EQ(kStreamAnnotations, "annotations");
  EXPECT_EQ(StreamFor(ClassAck), StreamName(Stream::kCommands));
  EXPECT_EQ(StreamFor(ClassDefinition), StreamName(Stream::kDefinitions));
}

TEST(Streams, UplinkTablesAndNames) {
  // This list is alphabetical, unlike the store's order above, and leaves out definitions, which
  // do not flow up.
  EXPECT_EQ(UplinkStreams(),
            (std::vector<std::string_view>{"alarms", "annotations", "audit", "commands", "entities",
                                           "logs", "metrics"}));
  EXPECT_TRUE(IsUplinkStream("commands"));
  EXPECT_FALSE(IsUplinkStream("definitions"));
  EXPECT_EQ(NodePrivateStreams(), (std::vector<std::string_view>{"entities"}));
  // Commands fail because the stream also holds downward commands beside the acks, and entities
  // because _EditOperation is node-private. Definitions do not go up at all.
  for (const char* s : {"definitions", "commands", "entities"}) {
    EXPECT_FALSE(UplinkCarriesEveryRecord(s)) << s;
  }
  for (const char* s : {"metrics", "audit", "alarms", "logs", "annotations"}) {
    EXPECT_TRUE(UplinkCarriesEveryRecord(s)) << s;
  }
  EXPECT_TRUE(IsNodePrivate("_EditOperation"));
  EXPECT_FALSE(IsNodePrivate("_Node"));
  // The stream is the last segment, so any path in front of it is ignored.
  EXPECT_EQ(GapStream("metrics"), "metrics");
  EXPECT_EQ(GapStream("a/b/logs"), "logs");
  EXPECT_EQ(UplinkCursor("ab"), "up:ab");
  EXPECT_EQ(DownlinkCursor("ab"), "down:ab");
  EXPECT_EQ(DownlinkDefCursor("ab"), "down-def:ab");
}

TEST(Streams, MatchesUplinkStream) {
  struct Case {
    std::string topic;
    std::string_view stream;
    bool want;
  };
  // Sharing a stream is not enough, the class must also flow up: _Ack matches "commands" but
  // _CmdEdit does not, and _Group fails on its own stream. A gap has no stream of its own and
  // matches the one named by its last path segment, so "a/b/metrics" matches and "a/metrics/b"
  // does not.
  const std::vector<Case> cases = {
      {"nerra/v1/_Ack/N/cmd/x", "commands", true},
      {"nerra/v1/_CmdEdit/N/apply", "commands", false},
      {"nerra/v1/_StreamGap/N/metrics", "metrics", true},
      {"nerra/v1/_StreamGap/N/metrics", "logs", false},
      {"nerra/v1/_StreamGap/N/a/b/metrics", "metrics", true},
      {"nerra/v1/_StreamGap/N/a/metrics/b", "metrics", false},
      {"nerra/v1/_Metric/N/p", "metrics", true},
      {"nerra/v1/_Metric/N/p", "entities", false},
      {"nerra/v1/_Group/N/g", "definitions", false},
      {"nerra/v1/_Node/N/p", "entities", true},
      {"nerra/v1/_TimeSync/N", "metrics", false},
      {"nerra/v1/_Unknown/N/p", "metrics", false},
  };
  for (const auto& c : cases) {
    // "_Unknown" passes this step, since the grammar asks only for the underscore; the class
    // lookup is what makes it match nothing.
    auto p = Parse(c.topic);
    ASSERT_TRUE(p.ok()) << c.topic;
    EXPECT_EQ(MatchesUplinkStream(ClassOf(p->contract), c.stream, *p), c.want)
        << c.topic << " on " << c.stream;
  }
}

TEST(Mounts, InsertStripRoundTrip) {
  // The mount goes between node id and path. Stripping needs the mount plus a separator at the
  // start of the path: "site/are" stops inside a segment, so the topic comes back unchanged with
  // false.
  const std::string topic = "nerra/v1/_Metric/N/line/temp";
  const std::string up = MountInsert(topic, "site/area");
  EXPECT_EQ(up, "nerra/v1/_Metric/N/site/area/line/temp");
  EXPECT_EQ(MountStrip(up, "site/area"), std::make_pair(topic, true));
  EXPECT_EQ(MountStrip(up, "site/are"), std::make_pair(up, false));
  EXPECT_EQ(MountStrip(up, "site/area/line/temp"), std::make_pair(up, false));
  // Path equal to the mount is not stripped.
  EXPECT_EQ(MountStrip("nerra/v1/_Cmd/N/site/area", "site/area"),
            std::make_pair(std::string("nerra/v1/_Cmd/N/site/area"), false));
  // Four-segment topics are untouched by both.
  EXPECT_EQ(MountInsert("nerra/v1/_TimeSync/N", "m"), "nerra/v1/_TimeSync/N");
  EXPECT_EQ(MountStrip("nerra/v1/_TimeSync/N", "m"),
            std::make_pair(std::string("nerra/v1/_TimeSync/N"), false));
  // Empty path segments survive the round trip.
  const std::string odd = "nerra/v1/_Metric/N/a//b/";
  EXPECT_EQ(MountStrip(MountInsert(odd, "m"), "m"), std::make_pair(odd, true));
  // An empty mount still adds its separator, turning path "p" into "/p", and stripping removes
  // exactly that one.
  EXPECT_EQ(MountInsert("nerra/v1/_Metric/N/p", ""), "nerra/v1/_Metric/N//p");
  EXPECT_EQ(MountStrip("nerra/v1/_Metric/N//p", ""),
            std::make_pair(std::string("nerra/v1/_Metric/N/p"), true));

  // Works on bare paths and means strictly below the mount. An empty mount has nothing under it,
  // not even "/x", which differs from MountStrip above.
  EXPECT_FALSE(UnderMount("site/area", "site/area"));
  EXPECT_TRUE(UnderMount("site/area/x", "site/area"));
  EXPECT_FALSE(UnderMount("site/area1/x", "site/area"));
  EXPECT_FALSE(UnderMount("site/area/x", ""));
  EXPECT_FALSE(UnderMount("/x", ""));
}

TEST(Tables, Constants) {
  for (const char* c : {"param", "operate", "maintain", "configure", "admin"}) {
    EXPECT_TRUE(IsCmdClass(c));
  }
  EXPECT_FALSE(IsCmdClass("read"));
  // Unlisted names give an empty string, not an error. The kind needs its full form, so "node" is
  // unknown, and the type table goes one way: "number" gives "float", but "float" is not a key.
  EXPECT_EQ(KindContract("nerra-node"), "_Node");
  EXPECT_EQ(ContractKind("_ExternalReference"), "external-reference");
  EXPECT_EQ(KindContract("node"), "");
  EXPECT_EQ(DataTypeName("number"), "float");
  EXPECT_EQ(DataTypeName("integer"), "int");
  EXPECT_EQ(DataTypeName("float"), "");
}

}  // namespace
}  // namespace nerra::uns

namespace nerra::uns {
namespace {

// Arbitrary topics built from a small alphabet rich in separators and wildcards: the grammar
// functions never crash, and a mount inserted into any parsable topic strips off again.
TEST(Topics, ArbitraryInputRoundTrips) {
  // The length is given because the alphabet contains a zero byte, which would otherwise end the
  // string after seven characters.
  const std::string alphabet("ab/_+#$\0\xff", 9);
  // A fixed seed makes every run produce the same topics, so a failure repeats. It must not be
  // zero: the shift and xor steps below would then return zero forever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    // Three to seven segments of up to three characters; the third usually a contract.
    std::string topic;
    size_t segments = 3 + next() % 5;
    for (size_t j = 0; j < segments; ++j) {
      if (j > 0) topic.push_back('/');
      if (j == 2 && next() % 5 != 0) topic.push_back('_');
      // The alphabet includes '/', so a drawn character can split a segment and the topic may have
      // more segments than planned. A draw of zero characters leaves an empty segment.
      for (size_t k = next() % 4; k > 0; --k) topic.push_back(alphabet[next() % alphabet.size()]);
    }
    // FixedPathPrefix and GapStream run before the result is checked, so they also see topics the
    // parser refuses; their results are dropped because only returning normally matters.
    auto p = Parse(topic);
    (void)FixedPathPrefix(topic);
    (void)GapStream(topic);
    if (!p.ok()) continue;
    ++parsed;
    // The parts are the topic itself, cut at its separators.
    std::string joined = std::string(p->prefix) + "/" + std::string(p->version) + "/" +
                         std::string(p->contract) + "/" + std::string(p->node_id);
    // An empty path is ambiguous: "…/N" and "…/N/" both give one. Counting separators tells them
    // apart, and only the second gets its trailing slash back.
    if (std::count(topic.begin(), topic.end(), '/') > 3) joined += "/" + std::string(p->path);
    EXPECT_EQ(joined, topic);
    std::string mounted = MountInsert(topic, "m/n");
    auto [back, stripped] = MountStrip(mounted, "m/n");
    // MountInsert returns a topic without a path segment unchanged, and then there is no mount to
    // strip.
    if (mounted != topic) {
      EXPECT_TRUE(stripped) << topic;
      EXPECT_EQ(back, topic);
    }
  }
  // The checks sit behind the continue, so a parser that refused everything would pass the loop
  // without testing anything; this floor catches that.
  EXPECT_GT(parsed, 100);  // the walk reaches the interesting inputs
}

}  // namespace
}  // namespace nerra::uns
