// The plain parts of replication, without sockets: the wire codec, fitting a batch into the
// request bound, the door's checks, the downlink query, link state, the audit folding, back-off.
#include "repl/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/encoding.h"
#include "repl/client.h"
#include "repl/door_checks.h"
#include "repl/fakes.h"
#include "repl/fold.h"
#include "repl/link.h"

namespace nerra::repl {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::Skip;

store::ReplRecord Rec(uint64_t o, std::string topic, std::string payload) {
  store::ReplRecord r;
  r.child_offset = o;
  r.origin_offset = o;
  r.topic = std::move(topic);
  r.payload = std::move(payload);
  r.ts = 1700000000000;
  return r;
}

TEST(WireTest, RecordsEncodeInKeyOrderAndLeaveOutWhatIsEmpty) {
  WireRec full{0,     7,  5,     "nerra/v1/_Metric/N/a",
               "hi<", 12, "svc", {"u1", "Ann", ActorKind::kHuman, {"g1", "g2"}}};
  EXPECT_EQ(EncodeWireRec(full),
            R"({"o":7,"oo":5,"t":"nerra/v1/_Metric/N/a","p":"aGk8","ts":12,"wb":"svc","aid":"u1",)"
            R"("al":"Ann","ak":"human","ag":["g1","g2"]})");
  WireRec skip = Skip(5, 7);
  EXPECT_EQ(EncodeWireRec(skip), R"({"skip_from":5,"o":7,"t":"","p":"","ts":0})");

  // Round trip through a push body, with unknown keys, null payloads and trailing bytes ignored.
  auto req = DecodeReplicateRequest(
      R"({"stream":"metrics","x":1,"records":[)" + EncodeWireRec(full) +
      R"(,{"o":8,"t":"nerra/v1/_Metric/N/b","p":null,"ts":1,"zz":[1]}]} trailing garbage)");
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->stream, "metrics");
  ASSERT_EQ(req->records.size(), 2u);
  EXPECT_EQ(req->records[0], full);
  EXPECT_EQ(req->records[1].p, "");
  EXPECT_EQ(req->records[1].o, 8u);

  // Bodies that do not decode answer the decoder's message.
  struct Case {
    std::string body;
    std::string want;
  } bad[] = {
      {"[1]", "json: replication request must be an object"},
      {R"({"stream":3})", R"(json: field "stream": want string)"},
      {R"({"records":{}})", R"(json: field "records": want array)"},
      {R"({"records":[{"o":-1}]})", R"(json: records[0]: field "o": want unsigned integer)"},
      {R"({"records":[{"o":1,"p":"***"}]})",
       R"(json: records[0]: field "p": want standard base64)"},
      {R"({"records":[{"o":1,"ag":[1]}]})",
       R"(json: records[0]: field "ag": want array of strings)"},
  };
  for (const Case& c : bad) {
    auto r = DecodeReplicateRequest(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
  EXPECT_FALSE(DecodeReplicateRequest("{\"stream\":").ok());
}

TEST(WireTest, ABatchIsCutToItsLongestFittingPrefix) {
  std::vector<store::ReplRecord> recs;
  for (uint64_t i = 1; i <= 200; ++i)
    recs.push_back(Rec(i, "nerra/v1/_Log/N/x", std::string(300, 'p')));
  const std::string whole = MarshalReplication("logs", recs);
  auto all = FitReplicationBatch("logs", recs, whole.size());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count, 200u);
  EXPECT_EQ(all->body, whole);
  EXPECT_EQ(whole.substr(0, 12), "{\"records\":[");
  EXPECT_EQ(whole.substr(whole.size() - 18), "],\"stream\":\"logs\"}");

  // For every bound the prefix is the longest whose body fits, and its body is the marshalled one.
  for (uint64_t bound : {whole.size() - 1, whole.size() / 2, whole.size() / 7 + 3, uint64_t{900}}) {
    auto fit = FitReplicationBatch("logs", recs, bound);
    ASSERT_TRUE(fit.ok());
    std::vector<store::ReplRecord> prefix(recs.begin(), recs.begin() + fit->count);
    EXPECT_EQ(fit->body, MarshalReplication("logs", prefix));
    EXPECT_LE(fit->body.size(), bound);
    prefix.push_back(recs[fit->count]);
    EXPECT_GT(MarshalReplication("logs", prefix).size(), bound);
  }
  auto none = FitReplicationBatch("logs", recs, 100);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "replicate: one record exceeds the 100-byte request limit");

  EXPECT_EQ(ReplicationRequestBound(0), 67108864u);
  EXPECT_EQ(ReplicationRequestBound(33521664), 67108864u);  // exactly 64 MiB
  EXPECT_EQ(ReplicationRequestBound(33521665), 67108866u);
}

TEST(WireTest, DownlinkAnswersRoundTripWithTheirKeysInOrder) {
  DownlinkReply r;
  r.ancestry = uns::Ancestry{{{"e1", "plant"}, {"", "line<1>"}}};
  r.has_definitions = true;
  r.def_next = 9;
  WireRec def;
  def.o = 8;
  def.t = "nerra/v1/_Group/R/g";
  def.p = "{}";
  def.ts = 3;
  r.definitions.push_back(def);
  r.gap = store::GapSpan{"commands", 2, 5, 10, 20, true};
  r.next = 12;
  r.now_ms = 777;
  WireRec cmd = def;
  cmd.o = 11;
  cmd.t = "nerra/v1/_CmdOperate/C/x";
  cmd.ts = 4;
  cmd.wb = "admin";
  r.records.push_back(cmd);
  const std::string body = EncodeDownlinkReply(r);
  EXPECT_EQ(body.back(), '\n');
  const char* keys[] = {"\"ancestry\"", "\"def_next\"", "\"definitions\"", "\"gap\"",
                        "\"next\"",     "\"now_ms\"",   "\"records\""};
  size_t at = 0;
  for (const char* k : keys) {
    size_t p = body.find(k, at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
  EXPECT_NE(body.find("line\\u003c1\\u003e"), std::string::npos);
  EXPECT_NE(body.find(R"("gap":{"stream":"commands","from_offset":2,"to_offset":5,"first_ts":10,)"
                      R"("last_ts":20,"approx":true})"),
            std::string::npos);

  auto a = DecodeDownlinkAnswer(body);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(a->ancestry.has_value());
  EXPECT_EQ(*a->ancestry, *r.ancestry);
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(a->records[0].parent_offset, 11u);
  EXPECT_EQ(a->records[0].attribution.written_by, "admin");
  EXPECT_EQ(a->next, 12u);
  EXPECT_EQ(a->def_next, 9u);
  ASSERT_TRUE(a->gap.has_value());
  EXPECT_EQ(a->gap->to_offset, 5u);
  EXPECT_EQ(a->now_ms, 777);

  // Left-out keys read as empty.
  auto bare = DecodeDownlinkAnswer(R"({"records":[],"next":3})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->ancestry.has_value());
  EXPECT_FALSE(bare->gap.has_value());
  EXPECT_EQ(bare->def_next, 0u);
  EXPECT_EQ(bare->head, 0u);
}

// ---- The door's checks --------------------------------------------------------------------------

const ClassOfFn kBuiltIn = [](std::string_view c) { return uns::ClassOf(c); };

WireRec W(uint64_t o, std::string t, std::string p = "{}") {
  WireRec r;
  r.o = o;
  r.oo = o;
  r.t = std::move(t);
  r.p = std::move(p);
  r.ts = 5;
  return r;
}

TEST(DoorChecksTest, PushesAreRefusedWithTheirExactAnswers) {
  WireRec skip = Skip(3, 4);
  WireRec skip_with_ts = skip;
  skip_with_ts.ts = 1;
  WireRec skip_with_topic = skip;
  skip_with_topic.t = "nerra/v1/_Metric/C/a";
  WireRec skip_with_groups = skip;
  skip_with_groups.actor.groups = {"g"};
  struct Case {
    std::string name;
    std::string stream;
    std::vector<WireRec> recs;
    int status;
    std::string message;
    std::string audit;
  } cases[] = {
      {"a stream that does not flow up",
       "definitions",
       {},
       403,
       "stream definitions does not accept replicated records",
       "direction_denied"},
      {"an unknown stream",
       "bogus",
       {},
       403,
       "stream bogus does not accept replicated records",
       "direction_denied"},
      {"offset 0",
       "logs",
       {W(0, "nerra/v1/_Log/C/x")},
       400,
       "replication offsets must be positive and increasing",
       ""},
      {"offsets not increasing",
       "logs",
       {W(4, "nerra/v1/_Log/C/x"), W(4, "nerra/v1/_Log/C/y")},
       400,
       "replication offsets must be positive and increasing",
       ""},
      {"a skip range off metrics", "logs", {skip}, 400, "invalid metric skip range", ""},
      {"a skip range with a time stamp",
       "metrics",
       {skip_with_ts},
       400,
       "invalid metric skip range",
       ""},
      {"a skip range with a topic",
       "metrics",
       {skip_with_topic},
       400,
       "invalid metric skip range",
       ""},
      {"a skip range with groups",
       "metrics",
       {skip_with_groups},
       400,
       "invalid metric skip range",
       ""},
      {"a skip range from the previous offset",
       "metrics",
       {W(3, "nerra/v1/_Metric/C/a"), Skip(3, 5)},
       400,
       "invalid metric skip range",
       ""},
      {"a topic that does not parse",
       "logs",
       {W(1, "nerra/v1/_Log")},
       400,
       "uns grammar: need >=5 segments, got 3 in \"nerra/v1/_Log\"",
       ""},
      {"an ack on entities",
       "entities",
       {W(1, "nerra/v1/_Ack/C/x")},
       403,
       "contract _Ack may not replicate upward on stream entities",
       "direction_denied"},
      {"a command upward",
       "commands",
       {W(1, "nerra/v1/_CmdOperate/C/x")},
       403,
       "contract _CmdOperate may not replicate upward on stream commands",
       "direction_denied"},
      {"time sync",
       "metrics",
       {W(1, "nerra/v1/_TimeSync/C/x")},
       403,
       "contract _TimeSync may not replicate upward on stream metrics",
       "direction_denied"},
      {"a gap record of another stream",
       "logs",
       {W(1, "nerra/v1/_StreamGap/C/audit")},
       403,
       "contract _StreamGap may not replicate upward on stream logs",
       "direction_denied"},
      {"a record naming the parent itself",
       "logs",
       {W(1, "nerra/v1/_Log/PARENT/x")},
       400,
       "record nerra/v1/_Log/PARENT/x names this node PARENT \xE2\x80\x94 a child replicates only "
       "the records of its own subtree",
       "node_id"},
  };
  for (Case& c : cases) {
    CheckedPush p = CheckPush(c.stream, c.recs, "area/cell", "PARENT", kBuiltIn);
    ASSERT_TRUE(p.refusal.has_value()) << c.name;
    EXPECT_EQ(p.refusal->status, c.status) << c.name;
    EXPECT_EQ(p.refusal->message, c.message) << c.name;
    EXPECT_EQ(p.refusal->audit_reason, c.audit) << c.name;
    EXPECT_TRUE(p.records.empty()) << c.name;
  }
  std::vector<WireRec> many(201, W(1, "nerra/v1/_Log/C/x"));
  CheckedPush big = CheckPush("logs", many, "m", "P", kBuiltIn);
  ASSERT_TRUE(big.refusal.has_value());
  EXPECT_EQ(big.refusal->status, 413);
  EXPECT_EQ(big.refusal->message, "replication batch exceeds 200 records");
}

TEST(DoorChecksTest, AcceptedPushesGetTheMountAndTheirLastValueFields) {
  std::vector<WireRec> recs = {
      Skip(1, 2),  // skip range 1..2, valid from the start
      W(3, "nerra/v1/_Metric/C/temp", "21.5"),
      W(4, "nerra/v1/_Metric/C/gone", ""),
      Skip(5, 5),
      W(6, "nerra/v1/_Metric/C/x"),
  };
  recs[1].wb = "svc";
  recs[1].actor.groups = {"ops"};
  CheckedPush p = CheckPush("metrics", recs, "plant/line", "P", kBuiltIn);
  ASSERT_FALSE(p.refusal.has_value()) << p.refusal->message;
  ASSERT_EQ(p.records.size(), 5u);
  EXPECT_EQ(p.records[0].skip_from, 1u);
  EXPECT_EQ(p.records[0].child_offset, 2u);
  EXPECT_TRUE(p.records[0].topic.empty());
  EXPECT_EQ(p.records[1].topic, "nerra/v1/_Metric/C/plant/line/temp");
  EXPECT_EQ(p.records[1].kv_path, "plant/line/temp");
  EXPECT_EQ(p.records[1].kv_node, "C");
  EXPECT_FALSE(p.records[1].kv_delete);
  EXPECT_EQ(p.records[1].attribution.written_by, "svc");
  EXPECT_EQ(p.records[1].attribution.actor.groups, std::vector<std::string>{"ops"});
  EXPECT_TRUE(p.records[2].kv_delete);  // an empty payload removes the last value
  EXPECT_EQ(p.records[3].skip_from, 5u);

  // Acks and gap records travel on their streams; a contract the parent does not know passes.
  EXPECT_FALSE(CheckPush("commands", {W(1, "nerra/v1/_Ack/C/x")}, "m", "P", kBuiltIn).refusal);
  EXPECT_FALSE(
      CheckPush("audit", {W(1, "nerra/v1/_StreamGap/C/audit")}, "m", "P", kBuiltIn).refusal);
  CheckedPush unknown = CheckPush("logs", {W(1, "nerra/v1/_Future/C/x")}, "m", "P", kBuiltIn);
  ASSERT_FALSE(unknown.refusal);
  EXPECT_TRUE(unknown.records[0].kv_path.empty());  // not data or entity: no last value
  EXPECT_FALSE(CheckPush("logs", {}, "m", "P", kBuiltIn).refusal);

  // A bundle's class wins: a contract it calls data may land on metrics.
  ClassOfFn bundle = [](std::string_view c) {
    return c == "_Reading" ? uns::ClassData : uns::ClassOf(c);
  };
  CheckedPush reading = CheckPush("metrics", {W(1, "nerra/v1/_Reading/C/x")}, "m", "P", bundle);
  ASSERT_FALSE(reading.refusal);
  EXPECT_EQ(reading.records[0].kv_path, "m/x");
}

// What the parent knows refuses records under its identities, outside the root, or taking an id
// held at another path; a child's own ids, its subtree's and a cleared move pass.
TEST(DoorChecksTest, AChildPushesOnlyUnderItsOwnIdsAndTheRoot) {
  PushKnowledge known;
  known.child = "C";
  known.known_identity = [](std::string_view ulid) { return ulid == "M" || ulid == "C"; };
  // el-a is held at the parent's plant/a, el-c at the child's cell (mounted at area/cell).
  known.held_elsewhere = [](std::string_view contract, std::string_view id,
                            std::string_view topic) -> Result<std::optional<std::string>> {
    if (contract == "_SystemElement" && id == "el-a") return std::optional<std::string>("plant/a");
    if (contract == "_SystemElement" && id == "el-c" &&
        topic != "nerra/v1/_SystemElement/C/area/cell/cell") {
      return std::optional<std::string>("area/cell/cell");
    }
    if (id == "boom") return Error::New("scan failed");
    return std::optional<std::string>();
  };
  const std::string el = R"({"id":"el-c","name":"x"})";
  struct Case {
    std::string name;
    std::string stream;
    std::vector<WireRec> recs;
    int status;  // 0: accepted
    std::string audit;
  };
  const std::vector<Case> cases = {
      {"its own id", "logs", {W(1, "nerra/v1/_Log/C/x")}, 0, ""},
      {"an id of its subtree", "logs", {W(1, "nerra/v1/_Log/GRANDCHILD/x")}, 0, ""},
      {"a machine's id", "entities", {W(1, "nerra/v1/_Signal/M/x")}, 400, "node_id"},
      {"outside the root", "logs", {W(1, "other/v1/_Log/C/x")}, 400, "grammar"},
      {"an element of the parent's",
       "entities",
       {W(1, "nerra/v1/_SystemElement/C/y", R"({"id":"el-a","name":"y"})")},
       400,
       "identity"},
      {"its element where it stands",
       "entities",
       {W(1, "nerra/v1/_SystemElement/C/cell", el)},
       0,
       ""},
      {"its element moved, the old position cleared",
       "entities",
       {W(1, "nerra/v1/_SystemElement/C/cell", ""), W(2, "nerra/v1/_SystemElement/C/cell2", el)},
       0,
       ""},
      {"its element cleared after the move",
       "entities",
       {W(1, "nerra/v1/_SystemElement/C/cell2", el), W(2, "nerra/v1/_SystemElement/C/cell", "")},
       0,
       ""},
      {"its element copied",
       "entities",
       {W(1, "nerra/v1/_SystemElement/C/cell2", el)},
       400,
       "identity"},
      {"a failed lookup",
       "entities",
       {W(1, "nerra/v1/_SystemElement/C/z", R"({"id":"boom","name":"z"})")},
       500,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedPush p = CheckPush(c.stream, c.recs, "area/cell", "PARENT", kBuiltIn, known);
    if (c.status == 0) {
      EXPECT_FALSE(p.refusal.has_value()) << p.refusal->message;
      EXPECT_EQ(p.records.size(), c.recs.size());
      continue;
    }
    ASSERT_TRUE(p.refusal.has_value());
    EXPECT_EQ(p.refusal->status, c.status) << p.refusal->message;
    EXPECT_EQ(p.refusal->audit_reason, c.audit);
    EXPECT_TRUE(p.records.empty());
  }
  // Without that knowledge only the parent's own id and the root refuse.
  EXPECT_FALSE(CheckPush("entities", {W(1, "nerra/v1/_Signal/M/x")}, "m", "P", kBuiltIn).refusal);
  EXPECT_TRUE(CheckPush("logs", {W(1, "x/v1/_Log/C/x")}, "m", "P", kBuiltIn).refusal);
}

TEST(DoorChecksTest, ChildrenAreJudgedByTheirCertificateKey) {
  testing::FakeRegistry reg;
  testing::FakeElements el;
  el.Place("e-cell", "plant/cell");
  const std::string key(64, 'a');
  reg.Put(uns::Entry{
      .ulid = "01CHILD", .pubkey = key, .kind = uns::EntryKind::kNode, .element = "e-cell"});
  reg.Put(uns::Entry{.ulid = "01MACH",
                     .pubkey = std::string(64, 'b'),
                     .kind = uns::EntryKind::kExternal,
                     .name = "m"});
  reg.Put(uns::Entry{.ulid = "01LOST",
                     .pubkey = std::string(64, 'c'),
                     .kind = uns::EntryKind::kNode,
                     .element = "e-gone"});
  auto req = [](bool tls, bool cert, std::string hex, std::string err = "") {
    net::Request r = net::Request::ForTest("POST", "/replicate");
    r.tls = tls;
    r.has_peer_cert = cert;
    r.peer_key_hex = std::move(hex);
    r.peer_key_error = std::move(err);
    return r;
  };
  struct Case {
    net::Request r;
    std::string reason, message, entry;
  } cases[] = {
      {req(false, false, ""), "unknown_key", "no client certificate", ""},
      {req(true, false, ""), "unknown_key", "no client certificate", ""},
      {req(true, true, "", "peer key is not ed25519"), "unknown_key", "peer key is not ed25519",
       ""},
      {req(true, true, std::string(64, 'd')), "unknown_key",
       "client key dddddddd\xE2\x80\xA6 not enrolled at this node", ""},
      {req(true, true, std::string(64, 'b')), "kind",
       "identity 01MACH is kind \"external\" \xE2\x80\x94 the repl door is for nodes", "01MACH"},
      {req(true, true, std::string(64, 'c')), "kind",
       "identity 01LOST binds to element e-gone, which is not placed at this node", "01LOST"},
  };
  for (Case& c : cases) {
    ChildAuth a = CheckChild(c.r, reg, el);
    EXPECT_EQ(a.reason, c.reason) << c.message;
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(a.caller.entry ? a.caller.entry->ulid : "", c.entry) << c.message;
  }
  ChildAuth ok = CheckChild(req(true, true, key), reg, el);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.caller.entry->ulid, "01CHILD");
  EXPECT_EQ(ok.caller.mount, "plant/cell");
}

TEST(DoorChecksTest, QueryParametersAndBlobAnswers) {
  struct Off {
    std::string text;
    uint64_t want;
  } offs[] = {{"", 1},
              {"0", 1},
              {"abc", 1},
              {"12x", 1},
              {"+5", 1},
              {"7", 7},
              {"-3", 1},
              {"18446744073709551616", UINT64_MAX},
              {"99999999999999999999999", UINT64_MAX}};
  for (const Off& o : offs) EXPECT_EQ(ParseOffsetParam(o.text), o.want) << o.text;
  struct Max {
    std::string text;
    int64_t want;
  } maxes[] = {{"", 200},    {"0", 200},  {"501", 200}, {"abc", 200}, {"1", 1},
               {"500", 500}, {"-4", 200}, {"+7", 7},    {"--1", 200}, {"+-5", 200}};
  for (const Max& m : maxes) EXPECT_EQ(ParseMaxParam(m.text), m.want) << m.text;
  net::Request r = net::Request::ForTest("GET", "/downlink?after=0&def_after=9&max=501&hello=1");
  DownlinkQuery q = ParseDownlinkQuery(r);
  EXPECT_EQ(q.after, 1u);
  EXPECT_EQ(q.def_after, 9u);
  EXPECT_EQ(q.max, 200);
  EXPECT_TRUE(q.hello);
  EXPECT_FALSE(ParseDownlinkQuery(net::Request::ForTest("GET", "/downlink?hello=true")).hello);

  EXPECT_EQ(HopBudget(""), 8);
  EXPECT_EQ(HopBudget("x"), 8);
  EXPECT_EQ(HopBudget("1"), 1);
  EXPECT_EQ(HopBudget("-2"), -2);
  EXPECT_EQ(HopBudget("--3"), 8);
  EXPECT_EQ(HopBudget("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(HopBudget("--9223372036854775808"), 8);
  EXPECT_EQ(HopBudget("9223372036854775808"), 8);

  BlobPutOutcome big =
      BlobPutOutcomeOf(Wrap(net::ErrBodyTooLarge, "blobstore"), BlobFault::kOther, 10);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.reason, "too_large");
  EXPECT_EQ(big.text, "blob exceeds 10 bytes");
  Error mismatch =
      Error::New("blobstore: computed x, expected y: blob content does not match its digest");
  BlobPutOutcome mm = BlobPutOutcomeOf(mismatch, BlobFault::kDigestMismatch, 10);
  EXPECT_EQ(mm.status, 400);
  EXPECT_EQ(mm.reason, "digest_mismatch");
  EXPECT_EQ(mm.text, mismatch.message());
  EXPECT_EQ(BlobPutOutcomeOf(Error::New("x"), BlobFault::kBadDigest, 10).text,
            "not a sha-256 hex digest");
  BlobPutOutcome other = BlobPutOutcomeOf(Error::New("disk full"), BlobFault::kOther, 10);
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.reason, "");
}

// ---- Link state ---------------------------------------------------------------------------------

TEST(LinkTest, ParentRefusalsExplainTheirStatus) {
  Error e =
      MakeReplError("replicate to https://p:1", 413, "  replication batch exceeds 200 records\n");
  EXPECT_EQ(
      e.message(),
      "replicate to https://p:1: http 413 \xE2\x80\x94 the batch exceeded the parent's request "
      "bound \xE2\x80\x94 the parent's answer: replication batch exceeds 200 records");
  ASSERT_NE(AsReplError(e), nullptr);
  EXPECT_TRUE(AsReplError(e)->Refused());
  EXPECT_EQ(MakeReplError("downlink from u", 503, " \n").message(),
            "downlink from u: http 503 \xE2\x80\x94 the parent failed to serve the request");
  EXPECT_EQ(ReplicationStatusMeaning(418), "http 418");
  EXPECT_FALSE(AsReplError(MakeReplError("r", 500, ""))->Refused());
  EXPECT_EQ(ReadReason(std::string(600, 'x')).size(), 512u);
  EXPECT_TRUE(BacksOff(MakeReplError("r", 401, "")));
  EXPECT_TRUE(BacksOff(MakeReplError("r", 403, "")));
  EXPECT_FALSE(BacksOff(MakeReplError("r", 429, "")));
  EXPECT_FALSE(BacksOff(Error::New("connection refused")));
}

TEST(LinkTest, ALastingOutageIsLoggedAtItsStartThenEveryFiveMinutes) {
  LinkState s;
  const SteadyTime t0{};
  int logged = 0;
  LinkState::Report last;
  for (auto t = t0; t <= t0 + minutes(12); t += std::chrono::milliseconds(150)) {
    last = s.Failed("uplink:logs", t);
    if (last.log) {
      ++logged;
      EXPECT_TRUE(t == t0 || t - t0 >= minutes(5)) << (t - t0).count();
    }
  }
  EXPECT_EQ(logged, 3);  // at 0, 5 and 10 minutes
  LinkState::Report rec = s.Recovered("uplink:logs", t0 + minutes(12) + seconds(1));
  EXPECT_TRUE(rec.log);
  EXPECT_EQ(rec.attempts, last.attempts);
  EXPECT_EQ(RoundSeconds(rec.since_first), seconds(721));
  EXPECT_FALSE(s.Recovered("uplink:logs", t0).log);  // a success on a healthy lane logs nothing
  EXPECT_TRUE(s.Failed("uplink:logs", t0).log);      // a new outage is a new run
  EXPECT_TRUE(s.Failed("hello", t0).log);            // lanes are independent
}

TEST(LinkTest, BackoffDoublesWithJitterUpToItsCap) {
  Backoff b(std::chrono::milliseconds(500), minutes(5));
  std::chrono::nanoseconds prev_max = std::chrono::milliseconds(500);
  for (int i = 0; i < 20; ++i) {
    auto d = b.Next();
    std::chrono::nanoseconds cap = std::min<std::chrono::nanoseconds>(
        std::chrono::milliseconds(500) * (1LL << std::min(i, 20)), minutes(5));
    EXPECT_GE(d, cap / 2) << i;
    EXPECT_LE(d, cap) << i;
    prev_max = cap;
  }
  EXPECT_EQ(prev_max, minutes(5));
  b.Reset();
  EXPECT_LE(b.Next(), std::chrono::milliseconds(500));
}

TEST(LinkTest, ARetryAfterIsWholeSecondsFromOneToAMinute) {
  struct Case {
    std::string_view header;
    int64_t secs;
  };
  for (const Case& c : std::vector<Case>{{"1", 1},
                                         {"2", 2},
                                         {"60", 60},
                                         {"0", 1},
                                         {"", 1},
                                         {"61", 60},
                                         {"86400", 60},
                                         {"99999999999999999999999", 60},
                                         {"-5", 1},
                                         {"1.5", 1},
                                         {" 5", 1},
                                         {"soon", 1},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 1}}) {
    EXPECT_EQ(RetryAfterOf(c.header), seconds(c.secs)) << c.header;
  }
}

TEST(LinkTest, AfterRefusalsTheLinkNeverWaitsLongerThanHalfAMinute) {
  // The back-offs as the uplink, the downlink and the blob pass build them by default.
  const UplinkOptions up;
  const DownlinkOptions down;
  for (Backoff b : {Backoff(up.backoff_base, up.backoff_cap), Backoff(down.rest, down.backoff_cap),
                    Backoff()}) {
    // However long the refusals last, the next try comes within half a minute (and, jittered,
    // no sooner than a quarter minute once the waits have grown).
    for (int i = 0; i < 40; ++i) {
      const std::chrono::nanoseconds d = b.Next();
      EXPECT_LE(d, seconds(30)) << i;
      if (i >= 10) EXPECT_GE(d, seconds(15)) << i;
    }
  }
}

TEST(FoldTest, RepeatedRefusalsAreAuditedOnceAWindowWithTheirCount) {
  DenialFolder f(minutes(1), 3);
  const SteadyTime t0{};
  auto d = [](std::string reason) {
    return Denial{.operation = "authenticate", .reason_code = reason};
  };
  ASSERT_TRUE(f.Admit("k1|unknown_key", d("unknown_key"), t0).has_value());
  int written = 0;
  for (int i = 1; i <= 100; ++i) {
    if (f.Admit("k1|unknown_key", d("unknown_key"), t0 + seconds(i) / 4)) ++written;
  }
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(f.Admit("k1|kind", d("kind"), t0).has_value());  // another reason is its own kind
  // After the window the next refusal is written with the count of those folded.
  auto next = f.Admit("k1|unknown_key", d("unknown_key"), t0 + minutes(1));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->folded, 100);
  // Folded refusals that no later refusal carries are written by a flush once their window passed.
  for (int i = 0; i < 5; ++i)
    f.Admit("k1|unknown_key", d("unknown_key"), t0 + minutes(1) + seconds(i));
  EXPECT_TRUE(f.Flush(t0 + minutes(1) + seconds(30)).empty());
  auto flushed = f.Flush(t0 + minutes(2));
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].reason_code, "unknown_key");
  EXPECT_EQ(flushed[0].folded, 4);  // the event stands for one, the count for the other four
  // Beyond the followed callers, new ones share one entry instead of flooding the stream.
  EXPECT_TRUE(f.Admit("k2", d("unknown_key"), t0 + minutes(3)).has_value());
  EXPECT_TRUE(f.Admit("k3", d("unknown_key"), t0 + minutes(3)).has_value());
  int flood = 0;
  for (int i = 0; i < 50; ++i) {
    if (f.Admit("x" + std::to_string(i), d("unknown_key"), t0 + minutes(3))) ++flood;
  }
  EXPECT_LE(flood, 2);
}

}  // namespace
}  // namespace nerra::repl
