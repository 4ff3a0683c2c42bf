// The replication door over loopback HTTPS: child authentication, admission, "POST /replicate"
// and "GET /downlink", with the engine, registry and limiter faked over a real record store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "repl/door_checks.h"
#include "repl/harness.h"
#include "repl/wire.h"

namespace nerra::repl {
namespace {

using testing::Eventually;
using testing::Gathered;
using testing::Skip;

// The one ULID serves as registry key, topic segment, limiter key and cursor suffix, in both
// fixtures of these tests. Changing it in one place alone would make the cursor lookups read a
// name that no poll writes.
constexpr std::string_view kChild = "01CHILD0000000000000000000";

// Runs a real door over loopback with one child enrolled at plant/cell. Requests go through a raw
// client holding the child's key, so a test can send bodies and digests of its own making and look
// at the exact status, headers and text that come back.
class DoorTest : public ::testing::Test {
 protected:
  // The order matters for the parts that depend on each other: the URL exists once the parent is
  // started, and the client is built from the parent's public key. A test that replaces parent_
  // has to repeat the enrolment and rebuild http_ in the same way.
  void SetUp() override {
    parent_ = std::make_unique<testing::Parent>(rt_, dir_, "parent", "01PARENT000000000000000000");
    parent_->Start();
    child_id_ = std::make_unique<identity::Identity>(testing::NewIdentity(dir_, "child"));
    parent_->Enroll(*child_id_, std::string(kChild), "e-cell", "plant/cell");
    http_ = testing::RawClient(rt_, *child_id_, parent_->pub());
  }
  void TearDown() override { parent_.reset(); }

  // A null client means the enrolled child's own. A transport failure is recorded as a test
  // failure and an empty response is returned, so the caller's next checks fail by value instead
  // of dereferencing an error. The URL is read at each call, so it follows a restarted or replaced
  // parent.
  net::ClientResponse Post(const std::string& path, std::string body,
                           net::HttpClient* c = nullptr) {
    net::ClientRequest r{.method = "POST", .url = parent_->url() + path, .body = std::move(body)};
    r.headers.Set("Content-Type", "application/json");
    auto res = (c ? c : http_.get())->Do(r);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : net::ClientResponse{};
  }
  // Falls back like Post on a transport error, so it suits polls expected to complete. A poll that
  // a test means to cut off has to call Do itself.
  net::ClientResponse Get(const std::string& path, net::HttpClient* c = nullptr) {
    auto res = (c ? c : http_.get())->Do({.url = parent_->url() + path});
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : net::ClientResponse{};
  }
  // Builds the JSON by hand: an empty list for "logs" gives {"records":[],"stream":"logs"}. The
  // stream name is not escaped, and the text ends in the closing brace, which the test of resumed
  // pushes relies on to splice in another member.
  static std::string Batch(std::string_view stream, const std::vector<WireRec>& recs) {
    std::string out = "{\"records\":[";
    for (size_t i = 0; i < recs.size(); ++i) out += (i ? "," : "") + EncodeWireRec(recs[i]);
    return out + "],\"stream\":\"" + std::string(stream) + "\"}";
  }
  // Both offset members get the same number, and the time is derived from it, so each record can
  // be recognised after it lands: Rec(1, ...) carries 1700000000001, which the first test reads
  // back from the store.
  static WireRec Rec(uint64_t o, std::string topic, std::string payload = "{\"v\":1}") {
    WireRec r;
    r.o = o;
    r.oo = o;
    r.t = std::move(topic);
    r.p = std::move(payload);
    r.ts = 1700000000000 + static_cast<int64_t>(o);
    r.wb = "svc";
    return r;
  }
  // Gives the topic as the child knows it, without the mount. The door inserts the mount after the
  // ULID, so "m1" under _Metric is stored with the path plant/cell/m1.
  std::string ChildTopic(std::string contract, std::string path) {
    return "nerra/v1/" + contract + "/" + std::string(kChild) + "/" + path;
  }

  // Members are destroyed in reverse order, so the directory and the runtime have to stay declared
  // ahead of the parent and the client that use them.
  test::TempDir dir_{"nerra-repl-door"};
  net::Runtime rt_{{.io_threads = 2, .blocking_threads = 16}};
  std::unique_ptr<testing::Parent> parent_;
  std::unique_ptr<identity::Identity> child_id_;
  std::unique_ptr<net::HttpClient> http_;
};

// Exactly 200 records is the largest batch the door takes; the refusal test shows 201 answered
// with 413. The test then repeats, overlaps and skips offsets against the same parent, so each
// later expectation builds on the mark left by the step before.
TEST_F(DoorTest, PushesLandOnceUnderTheMountAndAnswerTheMark) {
  // A fixed clock lets the whole answer body be compared as text, now_ms included.
  parent_->engine.SetNow(1234);
  std::vector<WireRec> recs;
  for (uint64_t o = 1; o <= 200; ++o)
    recs.push_back(Rec(o, ChildTopic("_Metric", "m" + std::to_string(o))));
  recs[199].p = "";  // the last one removes its last value
  net::ClientResponse r = Post("/replicate", Batch("metrics", recs));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hwm\":200,\"now_ms\":1234}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");

  store::ReadResult got = parent_->st->Read("metrics", 1, 1000, nullptr);
  ASSERT_EQ(got.records.size(), 200u);
  EXPECT_EQ(got.records[0].topic, ChildTopic("_Metric", "plant/cell/m1"));
  EXPECT_EQ(got.records[0].origin_offset, 1u);
  EXPECT_EQ(got.records[0].attribution.written_by, "svc");
  EXPECT_EQ(got.records[0].ts, 1700000000001);
  auto kv = parent_->st->KVScan("plant/cell/m");
  ASSERT_TRUE(kv.ok());
  // The stream keeps all 200 records, the removal among them, while the key-value view holds one
  // value fewer.
  EXPECT_EQ(kv->size(), 199u);  // m200 was removed by its empty payload

  // The same batch again, and an empty one: the mark stands and nothing is applied twice.
  r = Post("/replicate", Batch("metrics", recs));
  EXPECT_EQ(r.body, "{\"hwm\":200,\"now_ms\":1234}\n");
  EXPECT_EQ(Post("/replicate", Batch("metrics", {})).body, "{\"hwm\":200,\"now_ms\":1234}\n");
  // A batch straddling the mark applies only what lies above it.
  std::vector<WireRec> more = {recs[198], Rec(201, ChildTopic("_Metric", "m201"))};
  // recs[198] has offset 199, below the mark of 200, so it is passed over. Offset 201 is applied,
  // which moves the mark to 201 and the stream's next offset to 202.
  EXPECT_EQ(Post("/replicate", Batch("metrics", more)).body, "{\"hwm\":201,\"now_ms\":1234}\n");
  EXPECT_EQ(parent_->st->NextOffset("metrics"), 202u);

  // Skip ranges only raise the mark; _TimeSync records are dropped by the engine.
  EXPECT_EQ(Post("/replicate", Batch("metrics", {Skip(202, 210)})).body,
            "{\"hwm\":210,\"now_ms\":1234}\n");
  // The range 202 to 210 stores no record, so the mark and the stream's own offsets part here: the
  // mark is 210 while the next stored record would still get 202.
  EXPECT_EQ(parent_->st->NextOffset("metrics"), 202u);
  EXPECT_EQ(parent_->st->HWMGet(kChild, "metrics").value(), 210u);
}

TEST_F(DoorTest, RefusalsAnswerTheirTextsAndCodesAndAuditDenials) {
  // The text is given without its line end; the loop adds the newline that the door puts after
  // each refusal.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not json", "{", 400, "json: incomplete JSON"},
      {"201 records", Batch("logs", std::vector<WireRec>(201, Rec(1, ChildTopic("_Log", "x")))),
       413, "replication batch exceeds 200 records"},
      {"a stream that does not flow up", Batch("definitions", {}), 403,
       "stream definitions does not accept replicated records"},
      {"offsets", Batch("logs", {Rec(2, ChildTopic("_Log", "a")), Rec(1, ChildTopic("_Log", "b"))}),
       400, "replication offsets must be positive and increasing"},
      {"skip range off metrics", Batch("logs", {Skip(1, 1)}), 400, "invalid metric skip range"},
      {"direction", Batch("entities", {Rec(1, ChildTopic("_Ack", "x"))}), 403,
       "contract _Ack may not replicate upward on stream entities"},
      {"the parent's own id", Batch("logs", {Rec(1, "nerra/v1/_Log/01PARENT000000000000000000/x")}),
       400,
       "record nerra/v1/_Log/01PARENT000000000000000000/x names this node "
       "01PARENT000000000000000000 \xE2\x80\x94 a child replicates only the records of its own "
       "subtree"},
  };
  // The cases share one parent and their order counts. The definitions case is the first direction
  // refusal and gets its own audit event; the _Ack case comes later within the same minute and is
  // the one folded.
  for (const Case& c : cases) {
    net::ClientResponse r = Post("/replicate", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text + "\n") << c.name;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // Several refused batches hold records that would be valid alone, such as offset 2 ahead of
  // offset 1. A next offset of 1 and a mark of 0 show that a batch is checked as a whole before
  // anything is stored.
  EXPECT_EQ(parent_->st->NextOffset("logs"), 1u);  // nothing of a refused batch landed
  EXPECT_EQ(parent_->st->HWMGet(kChild, "logs").value(), 0u);

  // Direction refusals (and the record naming the parent) are audited with the child as actor;
  // the second direction refusal within a minute is folded into the next event of its kind.
  std::vector<Denial> ds = parent_->engine.Denials();
  // Seven refusals leave two events: malformed or oversized batches are not audited, and of the
  // three that are, the second direction refusal is still waiting in the fold.
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].operation, "replicate");
  EXPECT_EQ(ds[0].reason_code, "direction_denied");
  EXPECT_EQ(ds[0].actor.id, kChild);
  EXPECT_EQ(ds[0].actor.KindName(), "node");
  EXPECT_EQ(ds[0].metadata,
            (std::map<std::string, std::string>{
                {"door", "repl"}, {"route", "/replicate"}, {"stream", "definitions"}}));
  EXPECT_EQ(ds[1].reason_code, "node_id");
  parent_->Advance(std::chrono::seconds(61));
  // The signal is stopped before the ticker gets it, so RunDrainTicker does its one round and
  // returns on this thread instead of blocking the test.
  StopSignal once;
  once.Stop();
  parent_->door->RunDrainTicker(once);  // one round: writes what was folded for a whole minute
  ds = parent_->engine.Denials();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[2].reason_code, "direction_denied");
  EXPECT_EQ(ds[2].metadata.at("contract"), "_Ack");
  // The held refusal is itself the event written, with its own contract in the metadata. Nothing
  // else was folded behind it, hence zero.
  EXPECT_EQ(ds[2].folded, 0);

  // A body over the request bound (through the handler: over a socket the door closes the
  // connection while the client is still writing).
  net::Request huge = net::Request::ForTest("POST", "/replicate", std::string(67108864 + 10, ' '));
  // A request made for the handler has passed through no TLS handshake, so the peer's identity is
  // filled in by hand. Without it authentication would refuse the request before its size
  // mattered.
  huge.tls = true;
  huge.has_peer_cert = true;
  huge.peer_key_hex = child_id_->PublicHex();
  net::Response big;
  parent_->door->HandlerForTesting()(huge, big);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "replication request too large\n");

  // The store failing: 500 with its message, nothing applied.
  parent_->engine.FailIngest(true);
  net::ClientResponse fail = Post("/replicate", Batch("logs", {Rec(1, ChildTopic("_Log", "x"))}));
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(fail.body, "store is failing\n");
}

// One key is tried in three states: unknown, enrolled as a machine, and then the proper child with
// its element taken away. Authentication refuses each with a text of its own.
TEST_F(DoorTest, OnlyEnrolledNodesPlacedHerePassAndRepeatedRefusalsAreFolded) {
  identity::Identity stranger = testing::NewIdentity(dir_, "stranger");
  auto sc = testing::RawClient(rt_, stranger, parent_->pub());
  // The text shows the first eight hex digits of the key and a UTF-8 ellipsis, not the whole key.
  const std::string want = "client key " + stranger.PublicHex().substr(0, 8) +
                           "\xE2\x80\xA6 not enrolled at this node\n";
  for (int i = 0; i < 5; ++i) {
    net::ClientResponse r = Post("/replicate", Batch("logs", {}), sc.get());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, want);
  }
  EXPECT_EQ(Get("/downlink?after=1", sc.get()).status, 401);
  auto head = sc->Do({.method = "HEAD", .url = parent_->url() + "/blobs/" + std::string(64, 'a')});
  ASSERT_TRUE(head.ok());
  // A HEAD from an unknown key is answered 403 where the other routes answer 401. It still counts
  // as the same rejection: five posts, one poll and this request make the seven below.
  EXPECT_EQ(head->status, 403);
  // Every refusal is counted; one audit event stands for them until a minute has passed.
  EXPECT_EQ(Gathered(*parent_->metrics)["nerra_auth_rejections_total{repl,unknown_key}"], 7);
  std::vector<Denial> ds = parent_->engine.Denials();
  // Folding goes across routes: the single event keeps the route of the first refusal, though
  // later ones came through /downlink and /blobs.
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].operation, "authenticate");
  EXPECT_EQ(ds[0].reason_code, "unknown_key");
  // An unknown key maps to no registry entry, so there is no identity to name as the actor.
  EXPECT_EQ(ds[0].actor.id, "");
  EXPECT_EQ(ds[0].metadata.at("route"), "/replicate");

  // A machine's key and a node whose element is not placed here.
  parent_->registry.Put(uns::Entry{
      .ulid = "01MACHINE", .pubkey = stranger.PublicHex(), .kind = uns::EntryKind::kExternal});
  net::ClientResponse kind = Post("/replicate", Batch("logs", {}), sc.get());
  EXPECT_EQ(kind.status, 401);
  EXPECT_EQ(kind.body,
            "identity 01MACHINE is kind \"external\" \xE2\x80\x94 the repl door is for nodes\n");
  // The child stays in the registry with its key; what goes is the place of its element. Without a
  // place there is no mount to put its records under or to pick its commands by, so the door turns
  // it away.
  parent_->elements.Remove("e-cell");
  net::ClientResponse lost = Post("/replicate", Batch("logs", {}));
  EXPECT_EQ(lost.status, 401);
  EXPECT_EQ(lost.body, "identity " + std::string(kChild) +
                           " binds to element e-cell, which is not placed at this node\n");
  ds = parent_->engine.Denials();
  ASSERT_EQ(ds.size(), 3u);
  // The unplaced node is audited under the reason "kind" too, yet it gets an event apart from the
  // machine's refusal just before it, with its own ULID as actor.
  EXPECT_EQ(ds[2].reason_code, "kind");
  EXPECT_EQ(ds[2].actor.id, kChild);
  EXPECT_EQ(ds[2].actor.KindName(), "node");
}

TEST_F(DoorTest, AdmissionRefusalsAnswer429WithRetryAfter) {
  // The forced wait is in nanoseconds and Retry-After is in whole seconds, rounded up: 1.5 s
  // becomes 2, and the single nanosecond forced further down becomes 1. Rounding down would invite
  // a retry too early, or at once.
  parent_->limiter->Force("auth", 1'500'000'000);
  net::ClientResponse r = Post("/replicate", Batch("logs", {}));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "request limit exceeded\n");
  EXPECT_EQ(r.headers.Get("Retry-After"), "2");
  parent_->limiter->Unforce();
  parent_->limiter->Force("replication", 1);
  r = Post("/replicate", Batch("logs", {}));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.Get("Retry-After"), "1");
  auto m = Gathered(*parent_->metrics);
  EXPECT_EQ(m["nerra_http_request_limited_total{repl,auth}"], 1);
  EXPECT_EQ(m["nerra_http_request_limited_total{repl,replication}"], 1);
  parent_->limiter->Unforce();

  // Two requests of one child at a time across replicate and downlink: a third is refused.
  auto c2 = testing::RawClient(rt_, *child_id_, parent_->pub());
  // Three clients share one identity, so the refusal shows that the limit belongs to the child and
  // not to a connection.
  auto c3 = testing::RawClient(rt_, *child_id_, parent_->pub());
  std::thread p1([&] { Get("/downlink?after=1&def_after=1"); });
  std::thread p2([&] { Get("/downlink?after=1&def_after=1", c2.get()); });
  // The third request must arrive while both polls are held. The limiter's call log is the sign
  // that they were admitted, and waiting on it avoids a fixed sleep that might be too short.
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const std::string& c : parent_->limiter->Calls()) n += c.starts_with("replication ");
    return n >= 3;  // the forced refusal above, then the two polls
  }));
  net::ClientResponse third = Post("/replicate", Batch("logs", {}), c3.get());
  EXPECT_EQ(third.status, 429);
  // Both polls have to finish before the last post, since their places are given back when they
  // end. That post then gets 200, which shows that no place leaked.
  p1.join();
  p2.join();
  EXPECT_EQ(Post("/replicate", Batch("logs", {}), c3.get()).status, 200);
  // Keys: the source host before authentication, the child's ULID after.
  std::vector<std::string> calls = parent_->limiter->Calls();
  EXPECT_EQ(calls.front(), "auth 127.0.0.1");
  EXPECT_EQ(calls.back(), "replication " + std::string(kChild));
}

// A stopping node must refuse work before it spends anything on it, including the admission check
// made ahead of authentication.
TEST_F(DoorTest, TheInflightGateComesFirst) {
  // The door is already running from SetUp. It is stopped so that the tracker can be put in place
  // before the listener starts again.
  parent_->door->Stop();
  std::atomic<bool> stopping{true};
  parent_->door->SetInflightTracker([&stopping](net::Handler next) {
    return net::Admit([&stopping] { return !stopping.load(); }, [] {}, std::move(next));
  });
  parent_->Start();
  net::ClientResponse r = Post("/replicate", Batch("logs", {}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "node is stopping\n");
  // An empty call log proves the order: had the gate come after admission, there would be an
  // "auth" entry for the refused request.
  EXPECT_TRUE(parent_->limiter->Calls().empty());
  // The predicate is evaluated for each request, so flipping the flag opens the gate without a
  // restart.
  stopping = false;
  EXPECT_EQ(Post("/replicate", Batch("logs", {})).status, 200);
  auto again = parent_->door->Start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "repl server already started");
}

// ---- "GET /downlink" ------------------------------------------------------------------------

TEST_F(DoorTest, FirstContactAnswersTheHeadAndOneDefinition) {
  parent_->Append("definitions", "nerra/v1/_Group/01PARENT000000000000000000/ops", "{\"a\":1}");
  parent_->Append("definitions", "nerra/v1/_Group/01PARENT000000000000000000/eng", "{\"a\":2}");
  // Thirty-nine commands take offsets 1 to 39, so the head is 40. They lie under the child's
  // mount, yet the hello poll sends none of them: it reports the head and leaves next at the
  // position asked for.
  for (int i = 0; i < 39; ++i) parent_->Append("commands", "nerra/v1/_CmdOperate/X/plant/cell/a");
  // The parent's own ancestry ends at "site". The rest of the chain comes from the elements placed
  // along the child's mount: "plant", then "plant/cell". Without this placement the middle link
  // would have no element to name.
  parent_->elements.Place("e-plant", "plant");
  parent_->engine.SetAncestry(uns::Ancestry{{{"e-root", "site"}}});

  net::ClientResponse r = Get("/downlink?after=1&max=1&hello=1&def_after=1");
  ASSERT_EQ(r.status, 200);
  auto a = DecodeDownlinkAnswer(r.body);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->head, 40u);
  EXPECT_EQ(a->next, 1u);
  EXPECT_TRUE(a->records.empty());
  ASSERT_EQ(a->definitions.size(), 1u);
  EXPECT_EQ(a->definitions[0].topic, "nerra/v1/_Group/01PARENT000000000000000000/ops");
  EXPECT_EQ(a->def_next, 2u);
  EXPECT_EQ(a->now_ms, 0);  // first contact carries no clock sample
  ASSERT_TRUE(a->ancestry.has_value());
  EXPECT_EQ(*a->ancestry,
            (uns::Ancestry{{{"e-root", "site"}, {"e-plant", "plant"}, {"e-cell", "cell"}}}));
  // Checked on the raw text as well, because a key renamed in both encoder and decoder would still
  // pass the decoded comparison.
  EXPECT_NE(r.body.find("\"ancestry\":[{\"element\":\"e-root\",\"name\":\"site\"}"),
            std::string::npos);
  // First contact acknowledges no cursor.
  EXPECT_EQ(parent_->st->CursorGet("downlink:" + std::string(kChild), "commands").value(), 1u);
}

// The numbers beside the commands are their offsets, and the polls walk along them. A command that
// is not for the child is stepped over and still moves next forward, so the child does not scan it
// again.
TEST_F(DoorTest, PollsAnswerCommandsUnderTheMountOrWaitAndAcknowledgeTheCursors) {
  const std::string base = "nerra/v1/_CmdOperate/" + std::string(kChild) + "/";
  parent_->Append("commands", base + "plant/cell");             // 1: exactly the mount: not sent
  parent_->Append("commands", base + "plant/cell/valve/open");  // 2
  parent_->Append("commands", "nerra/v1/_Ack/X/plant/cell/x");  // 3: an ack never passes
  parent_->Append("commands", base + "plant/other/x");          // 4: another mount
  parent_->Append("commands", base + "plant/cell/pump");        // 5

  // From offset 1 the scan passes the command at the mount itself, takes offset 2 and stops at the
  // limit of one. Next is therefore 3, and the mount is cut from the topic: plant/cell/valve/open
  // becomes valve/open.
  net::ClientResponse r = Get("/downlink?after=1&def_after=1&max=1");
  auto a = DecodeDownlinkAnswer(r.body);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(a->records[0].topic, base + "valve/open");
  EXPECT_EQ(a->records[0].parent_offset, 2u);
  EXPECT_EQ(a->next, 3u);
  EXPECT_GT(a->now_ms, 0);
  EXPECT_FALSE(a->ancestry.has_value());  // the parent does not know its own position
  EXPECT_EQ(r.body.find("\"oo\""), std::string::npos);

  a = DecodeDownlinkAnswer(Get("/downlink?after=3&def_after=1").body);
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(a->records[0].topic, base + "pump");
  EXPECT_EQ(a->next, 6u);
  // The cursor holds the position the child sent, 3, and not the 6 just offered. Offset 5 counts
  // as taken once the child polls from 6; if this answer were lost, the child could ask for it
  // again.
  EXPECT_EQ(parent_->st->CursorGet("downlink:" + std::string(kChild), "commands").value(), 3u);
  EXPECT_EQ(parent_->st->CursorGet("downlink-def:" + std::string(kChild), "definitions").value(),
            1u);

  // Nothing new: the poll is held, then answers an empty list with the position past the end.
  const auto t0 = std::chrono::steady_clock::now();
  r = Get("/downlink?after=6&def_after=1");
  // The lower bound proves that the poll was held. The checks for a prompt answer in these tests
  // use 500 ms, below this bound, so a held poll cannot pass as an immediate one.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
  a = DecodeDownlinkAnswer(r.body);
  EXPECT_TRUE(a->records.empty());
  EXPECT_EQ(a->next, 6u);
  EXPECT_FALSE(a->gap.has_value());
  EXPECT_EQ(r.body.find("\"gap\""), std::string::npos);
  EXPECT_EQ(a->def_next, 1u);

  // A command arriving while the poll is held is answered at once.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    parent_->Append("commands", base + "plant/cell/late");
  });
  a = DecodeDownlinkAnswer(Get("/downlink?after=6&def_after=1").body);
  later.join();
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(a->records[0].topic, base + "late");

  // Definitions below the head make the answer due at once even with no command pending.
  parent_->Append("definitions", "nerra/v1/_Group/P/ops");
  const auto t1 = std::chrono::steady_clock::now();
  // The late command took offset 6, so 7 is the head and no command is due. A prompt answer can
  // come from the definition alone.
  a = DecodeDownlinkAnswer(Get("/downlink?after=7&def_after=1").body);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
  ASSERT_EQ(a->definitions.size(), 1u);
  EXPECT_EQ(a->def_next, 2u);

  // A child whose mount is empty receives no commands (its element is placed at the root path).
  parent_->elements.Place("e-cell", "");
  // An element at the root path is refused like one that is not placed, so the poll ends at
  // authentication with 401 and no answer is built.
  EXPECT_EQ(Get("/downlink?after=1&def_after=2").status, 401);
}

// A path qualifies when the mount is followed by a slash and at least one more segment, and when
// no mount nested inside it covers the path. Comparing plain prefixes would give site/a30/valve to
// site/a3 and would wrongly withhold site/a3/subway/valve because of site/a3/sub.
TEST(AddressedTo, MatchesWholeSegmentsAndLeavesInnerMountsToTheirChildren) {
  const std::vector<std::string> none;
  const std::vector<std::string> inner = {"site/a3/sub"};
  // The case refers to its list of inner mounts without copying it, so the vectors above must
  // outlive the loop.
  struct Case {
    std::string_view path, mount;
    const std::vector<std::string>& inner;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"site/a3/valve", "site/a3", none, true},
           {"site/a3/x/y", "site/a3", none, true},
           {"site/a30/valve", "site/a3", none, false},  // a sibling sharing the prefix
           {"site/a3x", "site/a3", none, false},
           {"site/a3", "site/a3", none, false},  // exactly the mount
           {"site/a", "site/a3", none, false},
           {"site/a3/valve", "", none, false},  // no mount, no commands
           {"site/a3/sub/valve", "site/a3", inner, false},
           {"site/a3/sub", "site/a3", inner, false},
           {"site/a3/subway/valve", "site/a3", inner, true},
           {"site/a3/valve", "site/a3", inner, true},
       }) {
    EXPECT_EQ(AddressedTo(c.path, c.mount, c.inner), c.want) << c.path << " at " << c.mount;
  }
}

TEST_F(DoorTest, CommandsGoOnlyToTheChildTheyAreAddressedTo) {
  // Children placed beside and inside this one, as a registry enrolled before such places were
  // refused may still hold them.
  identity::Identity beside = testing::NewIdentity(dir_, "beside");
  identity::Identity inside = testing::NewIdentity(dir_, "inside");
  parent_->Enroll(beside, "01BESIDE000000000000000000", "e-cellar", "plant/cellar");
  parent_->Enroll(inside, "01INSIDE000000000000000000", "e-sub", "plant/cell/sub");
  const std::string base = "nerra/v1/_CmdOperate/" + std::string(kChild) + "/";
  parent_->Append("commands", base + "plant/cellar/valve");    // 1
  parent_->Append("commands", base + "plant/cell/sub/valve");  // 2
  parent_->Append("commands", base + "plant/cell/valve");      // 3
  // Each call polls from 1 again, which acknowledges nothing beyond the start, so the same
  // commands can be fetched a second time for the offset check.
  auto topics = [&](net::HttpClient* c) {
    auto a = DecodeDownlinkAnswer(Get("/downlink?after=1&def_after=1", c).body);
    EXPECT_TRUE(a.ok());
    std::vector<std::string> out;
    for (const DownRec& r : a->records) out.push_back(r.topic);
    return out;
  };
  EXPECT_EQ(topics(nullptr), std::vector<std::string>{base + "valve"});
  auto to_beside = testing::RawClient(rt_, beside, parent_->pub());
  EXPECT_EQ(topics(to_beside.get()), std::vector<std::string>{base + "valve"});
  auto to_inside = testing::RawClient(rt_, inside, parent_->pub());
  EXPECT_EQ(topics(to_inside.get()), std::vector<std::string>{base + "valve"});
  // With the mounts cut off, all three children see the same topic, "valve", so topics alone could
  // not reveal a mix-up. The parent offsets tell the commands apart: 3 for the child, 1 for the
  // one beside it and 2 for the one inside.
  std::vector<uint64_t> offsets;
  for (net::HttpClient* c : {http_.get(), to_beside.get(), to_inside.get()}) {
    auto a = DecodeDownlinkAnswer(Get("/downlink?after=1&def_after=1", c).body);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a->records.size(), 1u);
    offsets.push_back(a->records[0].parent_offset);
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{3, 1, 2}));
}

TEST_F(DoorTest, APollPastTheHeadIsAnsweredAtOnceWithTheHeadAndHoldsTheCursorThere) {
  const std::string base = "nerra/v1/_CmdOperate/" + std::string(kChild) + "/plant/cell/";
  // Offsets 1 to 3 are used, so the head is 4 and a poll from 10 lies beyond it. Held like an idle
  // poll, the child would keep waiting at 10 while new commands were stored from 4 on; the head in
  // the answer tells it where this parent stands.
  for (int i = 0; i < 3; ++i) parent_->Append("commands", base + "c" + std::to_string(i));
  // A child that took commands up to 9 from this node before it was restored from a copy.
  const auto t0 = std::chrono::steady_clock::now();
  net::ClientResponse r = Get("/downlink?after=10&def_after=1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  auto a = DecodeDownlinkAnswer(r.body);
  ASSERT_TRUE(a.ok()) << r.body;
  EXPECT_EQ(a->head, 4u);
  EXPECT_TRUE(a->records.empty());
  // Keeping the 10 would mark offsets 4 to 9 as taken before any command has them.
  EXPECT_EQ(parent_->st->CursorGet("downlink:" + std::string(kChild), "commands").value(), 4u);
  // At or below the head a poll carries no head.
  r = Get("/downlink?after=1&def_after=1");
  EXPECT_EQ(r.body.find("\"head\""), std::string::npos) << r.body;
}

TEST_F(DoorTest, APushResumingPastWhatThisNodeHoldsAppliesNothingAndAnswersTheMark) {
  parent_->engine.SetNow(1234);
  // Here "from" is the position the child resumes at and "first" the first record it sends. They
  // differ when the child left out records in between.
  auto batch = [&](uint64_t first, uint64_t last, uint64_t from) {
    std::vector<WireRec> recs;
    for (uint64_t o = first; o <= last; ++o)
      recs.push_back(Rec(o, ChildTopic("_Metric", "m" + std::to_string(o))));
    std::string body = Batch("metrics", recs);
    // The last character is the closing brace, so inserting one before the end adds a member to
    // the same object.
    body.insert(body.size() - 1, ",\"from\":" + std::to_string(from));
    return body;
  };
  EXPECT_EQ(Post("/replicate", batch(1, 10, 1)).body, "{\"hwm\":10,\"now_ms\":1234}\n");
  // The child pushed up to 20 to a copy of this node that is gone: it resumes from 21.
  EXPECT_EQ(Post("/replicate", batch(21, 30, 21)).body, "{\"hwm\":10,\"now_ms\":1234}\n");
  // The mark is 10, so a push may resume at 11 at the latest. With 21 the door cannot know what 11
  // to 20 held. It stores nothing and answers 10, whereas accepting the batch would raise the mark
  // to 30 and lose those ten records for good.
  EXPECT_EQ(parent_->st->NextOffset("metrics"), 11u);
  // Sent again from what this node holds, everything lands in order.
  EXPECT_EQ(Post("/replicate", batch(11, 30, 11)).body, "{\"hwm\":30,\"now_ms\":1234}\n");
  // The next push sends 35 and 36 with a "from" of 31, exactly one past the mark, so the hole from
  // 31 to 34 is known to be the child's own and is accepted.
  EXPECT_EQ(parent_->st->NextOffset("metrics"), 31u);
  // A child resuming past records it left out itself (they never travel) is taken as ever.
  EXPECT_EQ(Post("/replicate", batch(35, 36, 31)).body, "{\"hwm\":36,\"now_ms\":1234}\n");
  // Without "from" (an older child) the push lands above the mark as before.
  std::vector<WireRec> old = {Rec(40, ChildTopic("_Metric", "m40"))};
  // The mark is 36 and offset 40 is taken without complaint: with no "from" there is nothing to
  // compare, so a hole goes unnoticed.
  EXPECT_EQ(Post("/replicate", Batch("metrics", old)).body, "{\"hwm\":40,\"now_ms\":1234}\n");
  // A "from" that is not a number is refused like any malformed body.
  EXPECT_EQ(Post("/replicate", R"({"records":[],"stream":"metrics","from":"x"})").status, 400);
}

// Twelve commands are stored and those below 10 pruned, leaving 10 to 12. A child at 3 must learn
// that 3 to 9 are gone, both ends included, and still get the next surviving command in the same
// answer instead of asking for the hole again.
TEST_F(DoorTest, PollsBehindThePrunedRangeGetTheGapAndMovePastIt) {
  const std::string base = "nerra/v1/_CmdOperate/" + std::string(kChild) + "/plant/cell/";
  for (int i = 0; i < 12; ++i) parent_->Append("commands", base + "c" + std::to_string(i));
  auto pruned = parent_->st->Prune("commands", 10, {},
                                   [](const store::PruneSpan&) { return store::PruneOutcome{}; });
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  net::ClientResponse r = Get("/downlink?after=3&def_after=1&max=1");
  auto a = DecodeDownlinkAnswer(r.body);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->gap.has_value());
  EXPECT_EQ(a->gap->stream, "commands");
  EXPECT_EQ(a->gap->from_offset, 3u);
  EXPECT_EQ(a->gap->to_offset, 9u);
  EXPECT_GE(a->next, 10u);
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(a->records[0].parent_offset, 10u);
  EXPECT_EQ(Gathered(*parent_->metrics)["nerra_gap_served_total{commands,downlink}"], 1);
}

// The three records share one topic, so compaction can leave holes in the offsets. A child
// advanced by counting the records received would stop at such a hole; def_next has to step over
// it.
TEST_F(DoorTest, CompactedDefinitionsDoNotHoldAChildOnAHole) {
  parent_->Append("definitions", "nerra/v1/_Group/P/ops", "{\"a\":1}");
  parent_->Append("definitions", "nerra/v1/_Group/P/ops", "{\"a\":2}");
  parent_->Append("definitions", "nerra/v1/_Group/P/ops", "");  // tombstone
  auto c = parent_->st->Compact("definitions");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto a = DecodeDownlinkAnswer(Get("/downlink?after=1&def_after=1").body);
  ASSERT_TRUE(a.ok());
  // Whatever compaction kept, the answer moves the child to the head.
  uint64_t want = parent_->st->NextOffset("definitions");
  // The test does not depend on which records compaction keeps. With none left, the first answer
  // must already reach the head; otherwise the second poll, resumed from def_next, has to get
  // there.
  if (a->definitions.empty()) EXPECT_EQ(a->def_next, want);
  a = DecodeDownlinkAnswer(Get("/downlink?after=1&def_after=" + std::to_string(a->def_next)).body);
  EXPECT_EQ(a->def_next, want);
}

// The hold is set to 30 s and the test allows 5 s, so a poll that merely ran out cannot pass for
// one ended by Stop.
TEST_F(DoorTest, StoppingTheDoorEndsAHeldPoll) {
  ServerTimings t = testing::FastTimings();
  t.poll_hold = std::chrono::seconds(30);
  // The old parent is torn down before the new one is built, since both take the same ULID. The
  // client is rebuilt further down because the URL and key it was made for went with the old
  // parent.
  parent_.reset();
  parent_ =
      std::make_unique<testing::Parent>(rt_, dir_, "parent2", "01PARENT000000000000000000", t);
  parent_->Start();
  parent_->Enroll(*child_id_, std::string(kChild), "e-cell", "plant/cell");
  http_ = testing::RawClient(rt_, *child_id_, parent_->pub());
  std::atomic<bool> done{false};
  std::thread poll([&] {
    // Calls Do directly because Stop may break the connection, which Get would record as a
    // failure. A transport error and any status other than 200 are both accepted.
    auto r = http_->Do({.url = parent_->url() + "/downlink?after=1&def_after=1"});
    EXPECT_FALSE(r.ok() && r->status == 200);
    done = true;
  });
  // Two limiter entries, one before and one after authentication, show that the poll was admitted
  // before the door is stopped.
  ASSERT_TRUE(Eventually([&] { return parent_->limiter->Calls().size() >= 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  parent_->door->Stop();
  poll.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(DoorTest, HeldPollsHoldNoThread) {
  // One blocking thread at the parent: two polls held open leave it free for another child's
  // push, and a command stored meanwhile still reaches a held poll at its next look.
  net::Runtime one{{.io_threads = 1, .blocking_threads = 1}};
  // The parent runs on a runtime local to this test, and TearDown would destroy it too late. This
  // guard is declared after the runtime, so it goes first, also when an assertion returns early.
  struct Reset {
    std::unique_ptr<testing::Parent>& p;
    ~Reset() { p.reset(); }  // before its runtime
  } reset{parent_};
  ServerTimings t = testing::FastTimings();
  t.poll_hold = std::chrono::seconds(30);
  parent_.reset();
  parent_ =
      std::make_unique<testing::Parent>(one, dir_, "parent3", "01PARENT000000000000000000", t);
  parent_->Start();
  parent_->Enroll(*child_id_, std::string(kChild), "e-cell", "plant/cell");
  const identity::Identity other = testing::NewIdentity(dir_, "other");
  const std::string other_ulid = "01OTHER0000000000000000000";
  parent_->Enroll(other, other_ulid, "e-line", "plant/line");
  http_ = testing::RawClient(rt_, *child_id_, parent_->pub());
  auto c2 = testing::RawClient(rt_, *child_id_, parent_->pub());
  // The push comes from a second child because the first has both of its request places taken by
  // the polls.
  auto oc = testing::RawClient(rt_, other, parent_->pub());

  std::atomic<int> answered{0};
  net::ClientResponse first;
  std::thread p1([&] {
    first = Get("/downlink?after=1&def_after=1");
    answered++;
  });
  std::thread p2([&] {
    Get("/downlink?after=1&def_after=1", c2.get());
    answered++;
  });
  // An expectation and not an assertion: an early return here would destroy threads that are still
  // joinable, which terminates the process. The fatal checks come after both joins.
  EXPECT_TRUE(Eventually([&] {
    int n = 0;
    for (const std::string& c : parent_->limiter->Calls()) n += c.starts_with("replication ");
    return n >= 2;
  }));
  net::ClientRequest push{.method = "POST",
                          .url = parent_->url() + "/replicate",
                          .body = "{\"records\":[],\"stream\":\"logs\"}"};
  push.headers.Set("Content-Type", "application/json");
  // Had a held poll kept the single blocking thread, this push would wait for as long as 30 s. Its
  // 200, with answered still at 0, shows that the polls wait without a thread.
  auto pushed = oc->Do(push);
  EXPECT_TRUE(pushed.ok() && pushed->status == 200);
  EXPECT_EQ(answered, 0);  // both polls still held

  // The ULID segment is X, not the child's, and the command still reaches it: what decides is the
  // path below the mount.
  const uint64_t o = parent_->Append("commands", "nerra/v1/_CmdOperate/X/plant/cell/a");
  EXPECT_TRUE(Eventually([&] { return answered == 2; }));
  p1.join();
  p2.join();
  auto a = DecodeDownlinkAnswer(first.body);
  ASSERT_TRUE(a.ok()) << first.body;
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(a->records[0].parent_offset, o);
}

}  // namespace
}  // namespace nerra::repl

namespace nerra::repl {
namespace {

// The move-drain, evaluated directly (no socket needed).
class DrainTest : public ::testing::Test {
 protected:
  // The door is not started: the drain methods are called directly on this thread, so each
  // evaluation happens when the test asks for it. The clock is fixed at 1,000,000, which the
  // expiry times are measured against.
  void SetUp() override {
    parent_ = std::make_unique<testing::Parent>(rt_, dir_, "parent", "01PARENT000000000000000000");
    child_id_ = std::make_unique<identity::Identity>(testing::NewIdentity(dir_, "child"));
    parent_->Enroll(*child_id_, std::string(kChild), "e-cell", "plant/cell");
    parent_->engine.SetNow(1'000'000);
  }
  // Changes a copy of the entry and puts it back, so the child has to be enrolled when this is
  // called.
  void Drain() {
    uns::Entry e = *parent_->registry.Get(kChild);
    e.MarkDraining();
    parent_->registry.Put(e);
  }
  uint64_t Command(std::string path, std::string payload) {
    return parent_->Append("commands", "nerra/v1/_CmdOperate/X/" + path, payload);
  }
  double Metric(const std::string& key) { return testing::Gathered(*parent_->metrics)[key]; }
  // A completed drain revokes the child, so a missing registry entry is the sign that it ended.
  bool Enrolled() { return parent_->registry.Get(kChild) != nullptr; }

  test::TempDir dir_{"nerra-repl-drain"};
  net::Runtime rt_{{.io_threads = 1, .blocking_threads = 4}};
  std::unique_ptr<testing::Parent> parent_;
  std::unique_ptr<identity::Identity> child_id_;
};

// The outcome follows from the scan of the commands: none seen gives "delivered", some seen but
// none live gives "expired", and a pruned range gives "gapped". Both commands here expire far in
// the future, so counting either one by mistake would keep the child enrolled.
TEST_F(DrainTest, AChildWithNothingOwedIsRetiredAsDelivered) {
  Command("plant/cell", R"({"expires_at":9999999})");  // exactly at the mount: not the child's
  Command("plant/other/x", R"({"expires_at":9999999})");
  ASSERT_TRUE(parent_->st->CursorAck("downlink:" + std::string(kChild), "commands", 1).ok());
  parent_->door->EvaluateAllDrains();
  EXPECT_TRUE(Enrolled());  // not draining: nothing happens
  Drain();
  Server::Scan s = parent_->door->DrainPendingCommands(*parent_->registry.Get(kChild));
  EXPECT_EQ(s.seen, 0);
  EXPECT_FALSE(s.gapped);
  parent_->door->EvaluateAllDrains();
  EXPECT_FALSE(Enrolled());
  EXPECT_EQ(Metric("nerra_drains_completed_total{delivered}"), 1);
  // The downlink cursor goes with the revocation.
  EXPECT_EQ(parent_->st->CursorGet("downlink:" + std::string(kChild), "commands").value(), 1u);
  parent_->door->EvaluateDrain(kChild);  // already gone: silent, no second outcome
  EXPECT_EQ(Metric("nerra_drains_completed_total{delivered}"), 1);
}

// At 1,000,000 the first command has expired and the second has not, so one is pending. The
// fraction in 2000000.9 is dropped, and at 2,000,001 nothing live is left. The result is "expired"
// because commands were seen and not fetched.
TEST_F(DrainTest, LiveCommandsHoldTheDrainUntilTheyExpire) {
  Drain();
  Command("plant/cell/a", R"({"expires_at":500000})");     // expired
  Command("plant/cell/b", R"({"expires_at":2000000.9})");  // live until 2000000
  parent_->door->EvaluateDrain(kChild);
  EXPECT_TRUE(Enrolled());
  EXPECT_EQ(Metric("nerra_drain_pending_commands{" + std::string(kChild) + "}"), 1);
  parent_->engine.SetNow(2'000'001);
  parent_->door->EvaluateDrain(kChild);
  EXPECT_FALSE(Enrolled());
  EXPECT_EQ(Metric("nerra_drains_completed_total{expired}"), 1);
}

// The string "500" would be long past if it were read as a number. Counting it as live errs
// towards keeping the child, since retiring it could drop a command that still matters.
TEST_F(DrainTest, ExpiriesThatCannotBeReadCountAsLive) {
  Drain();
  Command("plant/cell/a", R"({"expires_at":"500"})");
  parent_->door->EvaluateDrain(kChild);
  EXPECT_TRUE(Enrolled());
  Command("plant/cell/b", "not json");
  Server::Scan s = parent_->door->DrainPendingCommands(*parent_->registry.Get(kChild));
  EXPECT_EQ(s.live, 2);
}

TEST_F(DrainTest, APrunedRangeEndsTheDrainAsGapped) {
  for (int i = 0; i < 5; ++i) Command("plant/cell/c", R"({"expires_at":1})");
  ASSERT_TRUE(
      parent_->st
          ->Prune("commands", 4, {}, [](const store::PruneSpan&) { return store::PruneOutcome{}; })
          .ok());
  Drain();
  Server::Scan s = parent_->door->DrainPendingCommands(*parent_->registry.Get(kChild));
  // Commands 1 to 3 are gone and the child had not fetched them, so nobody can tell whether one
  // was still live. That is why the outcome is "gapped" and not "expired", although both survivors
  // have expired.
  EXPECT_TRUE(s.gapped);
  EXPECT_EQ(s.seen, 2);  // offsets 4 and 5 survive
  EXPECT_EQ(s.live, 0);
  parent_->door->EvaluateDrain(kChild);
  EXPECT_FALSE(Enrolled());
  EXPECT_EQ(Metric("nerra_drains_completed_total{gapped}"), 1);
}

// Each failure in turn must leave the child enrolled, and the last evaluation, with all of them
// cleared, must complete the drain.
TEST_F(DrainTest, FailuresKeepTheChildDraining) {
  Drain();
  parent_->elements.Remove("e-cell");
  Server::Scan s = parent_->door->DrainPendingCommands(*parent_->registry.Get(kChild));
  // The stream is empty, but without a place for the element there is no mount to match commands
  // against. The scan reports one live command, so an unknown state cannot be taken for "nothing
  // owed".
  EXPECT_EQ(s.seen, 1);
  EXPECT_EQ(s.live, 1);
  parent_->door->EvaluateAllDrains();
  EXPECT_TRUE(Enrolled());
  parent_->elements.Place("e-cell", "plant/cell");
  // A failed revocation is retried at the next evaluation.
  parent_->registry.FailRevoke(true);
  parent_->door->EvaluateDrain(kChild);
  EXPECT_TRUE(Enrolled());
  parent_->registry.FailRevoke(false);
  // A scan that cannot read the stream never completes a drain.
  Command("plant/cell/x", R"({"expires_at":1})");
  // A record key ends in its eight-byte offset. Cutting that off leaves the prefix shared by the
  // records of this stream, so the fault hits them and other reads go on working.
  std::string prefix = store::RecordKey("commands", 0);
  prefix.resize(prefix.size() - 8);
  parent_->faults.read = [prefix](std::string_view key) -> Status {
    return key.starts_with(prefix) ? Error::New("disk error") : OkStatus();
  };
  parent_->door->EvaluateDrain(kChild);
  parent_->faults.read = nullptr;
  EXPECT_TRUE(Enrolled());
  parent_->door->EvaluateDrain(kChild);
  EXPECT_FALSE(Enrolled());
  // A count of one shows that the failed evaluations recorded no outcome under this label. It is
  // "expired" because the command added above is seen once the stream can be read.
  EXPECT_EQ(Metric("nerra_drains_completed_total{expired}"), 1);
}

}  // namespace
}  // namespace nerra::repl
