// The node's replication ports over the real engine, registry, blob store and limiter, and the
// downlink through the real engine road end to end.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>

#include "base/crypto.h"
#include "blobstore/blobstore.h"
#include "engine/engine.h"
#include "engine/shorthands.h"
#include "engine/store_port.h"
#include "node/repl_adapters.h"
#include "node/store_adapters.h"
#include "registry/registry.h"
#include "registry/store_port.h"
#include "repl/harness.h"

namespace nerra::repl {
namespace {

using node::DoorEngineOf;
using node::DoorRegistryOf;
using node::LinkEngineOf;
using node::NewDoorLimiter;
using node::ReplBlobsOf;

constexpr const char* kNode = "01HN0DE0000000000000000000";
constexpr const char* kParent = "01HPARENT00000000000000000";
constexpr const char* kEntry = "01HCXD00000000000000000000";

// A node's record store and engine, built as start-up builds them.
struct RealNode {
  // port and repl_port are two views of one store: the engine works through the first and
  // RunDownlink gets the second, so records stored by the engine and cursors read by the link
  // belong together.
  explicit RealNode(const test::TempDir& dir, const std::string& name) {
    st = testing::OpenStore(dir.str() + "/" + name);
    port = node::EngineStoreOf(*st);
    repl_port = node::ReplStoreOf(*st);
    cfg.ulid = kNode;
    eng = engine::Engine::New(port.get(), cfg, nullptr, nullptr, metrics::NullMetrics(),
                              TimeSource::Real(), nullptr);
  }
  // Reads at most 1000 records from offset 1, so the counts taken from it hold only while a stream
  // stays below that.
  std::vector<store::StoredRecord> Stream(std::string_view stream) const {
    return st->Read(stream, 1, 1000, nullptr).records;
  }

  // Members are destroyed from the last to the first, so the engine goes before the port it was
  // given and the store goes last. Keep this order when adding members.
  std::unique_ptr<store::Store> st;
  std::unique_ptr<engine::RecordStore> port;
  std::unique_ptr<RecordStore> repl_port;
  config::Config cfg;
  std::unique_ptr<engine::Engine> eng;
};

// The time is derived from the offset, which lets a test tell the parent's stamp from the node's
// own clock: offset 7 gives 1700000000007.
DownRec Down(uint64_t parent_offset, std::string topic, std::string payload = "{}") {
  return DownRec{
      .parent_offset = parent_offset,
      .topic = std::move(topic),
      .payload = std::move(payload),
      .ts = 1700000000000 + static_cast<int64_t>(parent_offset),
      .attribution = {
          .written_by = kParent,
          .actor = {
              .id = "alice", .label = "Alice", .kind = ActorKind::kHuman, .groups = {"ops"}}}};
}

// The cursor points at the next record wanted, so a record at parent offset 7 moves it to 8. It is
// handed over along with the record, and a refused record must leave it alone.
store::CursorMove Past(const DownRec& r, std::string_view stream = kCommandsParent) {
  return store::CursorMove{"downlink:test", std::string(stream), r.parent_offset + 1};
}

TEST(AdaptersTest, HandedDownRecordsAreTakenOnceWithTheParentsStamp) {
  test::TempDir dir("nerra-repl-adapters");
  RealNode n(dir, "node");
  std::unique_ptr<LinkEngine> link = LinkEngineOf(*n.eng);

  // The payload is not JSON, yet the command is taken: command payloads are not checked here,
  // unlike those of definitions, which can be refused for "validation".
  const DownRec cmd = Down(7, "nerra/v1/_CmdOperate/X/plant/valve", "not json");
  ASSERT_TRUE(link->IngestDownlinkAttributed(cmd, Past(cmd)).ok());
  // Offered again (an answer handed over a second time): taken before, nothing stored.
  ASSERT_TRUE(link->IngestDownlinkAttributed(cmd, Past(cmd)).ok());
  std::vector<store::StoredRecord> cmds = n.Stream(uns::kStreamCommands);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].topic, cmd.topic);
  EXPECT_EQ(cmds[0].ts, cmd.ts);
  EXPECT_EQ(cmds[0].attribution.written_by, kParent);
  EXPECT_EQ(cmds[0].attribution.actor.label, "Alice");
  EXPECT_EQ(cmds[0].attribution.actor.groups, std::vector<std::string>{"ops"});
  // The cursor counts in the parent's offsets: 8 is one past the parent's 7, although this is the
  // only command in the child's own stream.
  EXPECT_EQ(n.st->CursorGet("downlink:test", kCommandsParent).value(), 8u);

  // Definitions have their own call and their own cursor stream, so offset 3 is new here even
  // though the command cursor already stands at 8.
  const DownRec def =
      Down(3, std::string("nerra/v1/_Group/") + kParent + "/eng", R"({"id":"eng"})");
  ASSERT_TRUE(link->IngestDownlinkDefinitionAttributed(def, Past(def, kDefinitionsParent)).ok());
  ASSERT_TRUE(link->IngestDownlinkDefinitionAttributed(def, Past(def, kDefinitionsParent)).ok());
  EXPECT_EQ(n.Stream(uns::kStreamDefinitions).size(), 1u);

  // Refusals carry their reason, store nothing and move no cursor; other failures carry none.
  struct Case {
    const char* name;
    DownRec rec;
    bool definition;
    std::string reason;
  };
  // The cursors stand at 8 for commands and 4 for definitions, and the records below use just
  // those offsets. None of them can pass as taken before, so the refusal must come from their
  // content. The last one has the default payload {}, without the id that the accepted group had.
  const std::vector<Case> refusals = {
      {"malformed command", Down(8, "nerra/v1/_CmdOperate/x"), false, "grammar"},
      {"data as a definition", Down(4, std::string("nerra/v1/_Metric/") + kParent + "/m"), true,
       "grammar"},
      {"definition breaking its rule", Down(4, std::string("nerra/v1/_Group/") + kParent + "/g"),
       true, "validation"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string_view stream = c.definition ? kDefinitionsParent : kCommandsParent;
    // A refusal does not step over the record: the cursor stays, and whoever called has to decide
    // how to go on.
    const uint64_t before = n.st->CursorGet("downlink:test", stream).value();
    Status s = c.definition ? link->IngestDownlinkDefinitionAttributed(c.rec, Past(c.rec, stream))
                            : link->IngestDownlinkAttributed(c.rec, Past(c.rec, stream));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(link->RefusalReason(s.error()), c.reason);
    EXPECT_EQ(n.st->CursorGet("downlink:test", stream).value(), before);
  }
  EXPECT_EQ(n.Stream(uns::kStreamCommands).size(), 1u);
  // No reason means that the error is not a verdict on the record, which lets the link tell a
  // failing store from a record that is refused for its content.
  EXPECT_EQ(link->RefusalReason(Error::New("disk gone")), std::nullopt);

  // Position and clock reach the engine.
  link->SetAncestry(uns::Ancestry{{{"e-root", "site"}}});
  // The engine returns the ancestry with a flag, which is true once the link has set a position.
  EXPECT_EQ(n.eng->Ancestry(), (std::pair{uns::Ancestry{{{"e-root", "site"}}}, true}));
}

TEST(AdaptersTest, TheDoorsEngineLandsBatchesAndAuditsFoldedDenials) {
  test::TempDir dir("nerra-repl-adapters");
  RealNode n(dir, "node");
  std::unique_ptr<DoorEngine> door = DoorEngineOf(*n.eng);

  std::vector<store::ReplRecord> batch;
  // Child offsets 1 to 3 in one batch bring the high-water mark to 3. Sent again, all three lie at
  // or below the mark, so the call succeeds with nothing applied, and a child that missed the
  // answer can send the batch once more.
  for (uint64_t o = 1; o <= 3; ++o) {
    store::ReplRecord r;
    r.child_offset = o;
    r.topic = "nerra/v1/_Log/01CHILD0000000000000000000/plant/cell/l" + std::to_string(o);
    r.payload = R"({"msg":"x"})";
    r.ts = 1700000000000;
    r.attribution.written_by = "svc";
    batch.push_back(r);
  }
  auto applied = door->IngestReplicated("01CHILD0000000000000000000", "logs", batch);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(applied->applied, 3u);
  EXPECT_EQ(applied->hwm, 3u);
  applied = door->IngestReplicated("01CHILD0000000000000000000", "logs", batch);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->applied, 0u);  // below the mark: nothing twice

  // The same denial is recorded twice, the second time with a count of 41 folded ones. Each call
  // writes one audit event; the 41 are told by the number and do not become events of their own.
  Denial d;
  d.operation = "authenticate";
  d.reason_code = "unknown_key";
  d.metadata = {{"door", "repl"}, {"route", "/replicate"}};
  door->RecordDenial(d);
  d.folded = 41;
  door->RecordDenial(d);
  std::vector<store::StoredRecord> audit = n.Stream(uns::kStreamAudit);
  ASSERT_EQ(audit.size(), 2u);
  for (size_t i = 0; i < audit.size(); ++i) {
    SCOPED_TRACE(i);
    boost::json::object ev = boost::json::parse(audit[i].payload).as_object();
    EXPECT_EQ(ev["reason_code"], "unknown_key");
    boost::json::object md = ev["metadata"].as_object();
    EXPECT_EQ(md["door"], "repl");
    EXPECT_EQ(md["route"], "/replicate");
    // Without folded denials the member must be absent, not present as 0.
    EXPECT_EQ(md.contains("folded"), i == 1);
    // to_number converts from whichever number kind the parser chose, so the check does not depend
    // on signed or unsigned storage.
    if (i == 1) EXPECT_EQ(md["folded"].to_number<int64_t>(), 41);
  }
  EXPECT_EQ(door->ClassOf("_CmdOperate"), uns::ClassCmd);
  // Only a lower bound, because the engine runs on the real clock in this test.
  EXPECT_GT(door->AuthoritativeNowMillis(), 1700000000000);
}

TEST(AdaptersTest, RegistryBlobStoreAndLimiter) {
  test::TempDir dir("nerra-repl-adapters");
  RealNode n(dir, "node");
  auto reg_port = node::RegistryStoreOf(*n.st);
  auto mgr = registry::Manager::New(reg_port.get(), kNode, TimeSource::Real());
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();
  // The element must be placed before the enrolment below, which would otherwise fail as an
  // unknown element. The definition goes into the engine, and SetNamespace then gives the registry
  // the engine's elements to look it up in.
  ASSERT_TRUE(IngestDownlink(*n.eng,
                             std::string("nerra/v1/_SystemElement/") + kParent + "/plant/cell",
                             R"({"id":"e-cell"})", 1)
                  .ok());
  (*mgr)->SetNamespace(&n.eng->Elements());
  std::unique_ptr<Registry> reg = DoorRegistryOf(**mgr);
  const identity::Identity child = testing::NewIdentity(dir, "child");
  auto enrolled =
      (*mgr)->Enroll(R"({"ulid":")" + std::string(kEntry) + R"(","pubkey":")" + child.PublicHex() +
                     R"(","kind":"node","name":"cell","element":"e-cell"})");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  // The entry was enrolled through the manager and is found through the adapter, so the adapter
  // works on the manager's live state.
  ASSERT_NE(reg->ByPubkey(child.PublicHex()), nullptr);
  EXPECT_EQ(reg->List().size(), 1u);
  EXPECT_EQ(reg->Revoke(kEntry).value(), RevokeOutcome::kRevoked);
  // The manager reports a second revocation as an error; the adapter turns it into an ordinary
  // outcome, which is why value() can be read here.
  EXPECT_EQ(reg->Revoke(kEntry).value(), RevokeOutcome::kNotEnrolled);
  EXPECT_EQ(reg->Get(kEntry), nullptr);

  // The limit is 16 bytes a blob, and the 17 bytes put below are one too many.
  auto bs = blobstore::Store::Open(dir.str() + "/blobs", 16);
  ASSERT_TRUE(bs.ok());
  std::unique_ptr<BlobStore> blobs = ReplBlobsOf(**bs);
  // Makes a reader over a string: each call copies at most n bytes, drops them from the rest and
  // returns their number, with 0 at the end. The rest sits behind a shared pointer, so copies of
  // the reader share one position.
  auto from = [](std::string text) {
    auto left = std::make_shared<std::string>(std::move(text));
    return [left](char* buf, size_t n) -> Result<size_t> {
      const size_t k = std::min(n, left->size());
      left->copy(buf, k);
      left->erase(0, k);
      return k;
    };
  };
  const std::string sha = Sha256Hex("hello");
  EXPECT_EQ(blobs->Put(from("hello"), sha).value(), 5);
  EXPECT_EQ(blobs->Has(sha), 5);
  auto r = blobs->Get(sha);
  ASSERT_TRUE(r.ok());
  char buf[8];
  EXPECT_EQ((*r)->Read(buf, sizeof buf).value(), 5u);
  auto listed = blobs->List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].sha256, sha);
  EXPECT_GT((*listed)[0].modified_unix_nanos, 0);
  struct Fault {
    const char* name;
    Error err;
    BlobFault want;
  };
  // The calls run while the table is built, so FaultOf is tried on errors the blob store really
  // returns. The mismatch puts "other" under the digest of "hello"; the last error comes from
  // elsewhere and must fall through to kOther.
  const std::vector<Fault> faults = {
      {"bad digest", blobs->Get("ABC").error(), BlobFault::kBadDigest},
      {"absent", blobs->Get(Sha256Hex("nope")).error(), BlobFault::kNoSuchBlob},
      {"too large", blobs->Put(from(std::string(17, 'x')), "").error(), BlobFault::kTooLarge},
      {"mismatch", blobs->Put(from("other"), sha).error(), BlobFault::kDigestMismatch},
      {"other", Error::New("disk gone"), BlobFault::kOther},
  };
  for (const Fault& f : faults) EXPECT_EQ(blobs->FaultOf(f.err), f.want) << f.name;

  // The limiter's place is held until released, once.
  std::unique_ptr<RequestLimiter> lim = NewDoorLimiter(TimeSource::Real());
  // With this policy one request is admitted at a time: the second is turned away for as long as
  // the first holds its place.
  const LimitPolicy one{0, 0, 1, 0};
  Admission a = lim->Acquire("replication", "c", one);
  ASSERT_TRUE(a.admitted);
  EXPECT_FALSE(lim->Acquire("replication", "c", one).admitted);
  a.release();
  a.release();
  // If the second release had given back another place, this request and the one after it would
  // both be admitted.
  Admission b = lim->Acquire("replication", "c", one);
  EXPECT_TRUE(b.admitted);
  EXPECT_FALSE(lim->Acquire("replication", "c", one).admitted);  // the second release did nothing
  b.release();
}

// The downlink over the real door protocol into the real engine: every command the parent holds
// under the child's mount is stored once, in order, across a restart of the child's link.
TEST(AdaptersTest, TheDownlinkStoresEachCommandOnceThroughTheEngine) {
  test::TempDir dir("nerra-repl-adapters");
  net::Runtime rt({.io_threads = 2, .blocking_threads = 8});
  testing::Parent parent(rt, dir, "parent", "01PARENT000000000000000000");
  parent.Start();
  RealNode child(dir, "child");
  const identity::Identity child_id = testing::NewIdentity(dir, "child-key");
  // Enrolling the child at plant/cell decides what it is handed: only commands below that mount,
  // with the mount cut off, so plant/cell/m/c0 arrives as m/c0.
  parent.Enroll(child_id, "01CHILD0000000000000000000", "e-cell", "plant/cell");
  std::unique_ptr<LinkEngine> link = LinkEngineOf(*child.eng);

  // One life of the child's link: append commands from up to but not including to, connect with a
  // new client, run until caught up, then stop. Store and engine live on outside, so the cursor
  // carries over from one run to the next.
  auto run = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      parent.Append("commands", "nerra/v1/_CmdOperate/X/plant/cell/m/c" + std::to_string(i));
      // Lies outside the mount and must not arrive, though the cursor still has to move past it.
      parent.Append("commands", "nerra/v1/_CmdOperate/X/plant/other/c" + std::to_string(i));
    }
    auto c = Client::New(rt, parent.url(), parent.pub(), child_id, 0,
                         log::Logger(log::NewDiscardHandler()), TimeSource::Real());
    ASSERT_TRUE(c.ok());
    StopSignal stop;
    // RunDownlink runs until it is stopped, so it needs its own thread. The thread refers to
    // locals of this lambda and must be joined before they go.
    std::thread down([&] {
      RunDownlink(**c, *child.repl_port, *link, metrics::NullMetrics(), stop,
                  testing::Child::FastDownlink());
    });
    const std::string cursor = uns::DownlinkCursor((*c)->ParentPub());
    // EXPECT and not ASSERT: an early return would destroy a thread that was not joined, which
    // ends the process. Waiting for the cursor to reach the parent's head as well as for the count
    // shows that the commands of other mounts were passed over and nothing is left to come.
    EXPECT_TRUE(testing::Eventually([&] {
      return child.st->CursorGet(cursor, kCommandsParent).value() ==
                 parent.st->NextOffset("commands") &&
             child.Stream(uns::kStreamCommands).size() == static_cast<size_t>(to);
    }));
    stop.Stop();
    down.join();
  };
  // The first contact seats the cursor at the head: commands from before it never arrive.
  parent.Append("commands", "nerra/v1/_CmdOperate/X/plant/cell/m/early");
  // Appends nothing and only makes the first contact. Without it c0 to c4 would be stored before
  // the cursor is seated, and the next run would wait for them in vain.
  run(0, 0);
  run(0, 5);
  run(5, 9);
  std::vector<store::StoredRecord> got = child.Stream(uns::kStreamCommands);
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, "nerra/v1/_CmdOperate/X/m/c" + std::to_string(i));
    // The child numbers what it stores itself: offsets 1 to 9 without a gap, although on the
    // parent other commands lie in between.
    EXPECT_EQ(got[i].offset, i + 1);
    EXPECT_EQ(got[i].attribution.written_by, "admin");
  }
}

// A node of a tree whose engine is real on both faces: its door lands what its children push, and
// its own link pushes its streams up and takes what its parent hands down.
struct TreeNode {
  // The engine is built inside a callback because it needs the store, which belongs to parent. The
  // callback keeps this, so a TreeNode has to stay at its address.
  TreeNode(net::Runtime& rt, const test::TempDir& dir, const std::string& name,
           const std::string& ulid)
      : parent(rt, dir, name, ulid, testing::FastTimings(), 0,
               [this, ulid](store::Store& st) -> DoorEngine* {
                 // Each step needs the one before: port over store, engine over port, then door
                 // and link over the same engine. What children push and what the parent hands
                 // down thus meet in one store. The returned pointer stays owned by the door
                 // member.
                 port = node::EngineStoreOf(st);
                 cfg.ulid = ulid;
                 eng = engine::Engine::New(port.get(), cfg, nullptr, nullptr,
                                           metrics::NullMetrics(), TimeSource::Real(), nullptr);
                 door = DoorEngineOf(*eng);
                 link = LinkEngineOf(*eng);
                 return door.get();
               }) {
    parent.Start();
  }
  // The tasks use client, link and stop through this, so they must have ended before the first
  // member is destroyed.
  ~TreeNode() {
    stop.Stop();
    for (std::thread& t : tasks) t.join();
  }
  // Links this node to `up`, which enrols it at `mount`, and starts its uplink and downlink.
  void AttachTo(net::Runtime& rt, TreeNode& up, const std::string& mount) {
    // Enrolment comes before the tasks start, so the upper node knows this node's key and mount at
    // first contact.
    up.parent.Enroll(parent.id, parent.cfg.ulid, "e-" + mount, mount);
    auto c = Client::New(rt, up.parent.url(), up.parent.pub(), parent.id, 0,
                         log::Logger(log::NewDiscardHandler()), TimeSource::Real());
    // Must be set before the tasks start, since they read it through this. Call AttachTo at most
    // once for a node: a second call would replace the client under the running tasks.
    client = std::move(*c);
    tasks.emplace_back([this] {
      RunUplink(*client, *parent.port, *link, metrics::NullMetrics(), stop,
                testing::Child::FastUplink());
    });
    tasks.emplace_back([this] {
      RunDownlink(*client, *parent.port, *link, metrics::NullMetrics(), stop,
                  testing::Child::FastDownlink());
    });
  }
  std::vector<store::StoredRecord> Stream(std::string_view stream) const {
    return parent.st->Read(stream, 1, 1000, nullptr).records;
  }

  // These members must stay declared before parent: its constructor is given the callback that
  // assigns them, and they have to exist by then. It also means that door outlives parent, which
  // holds a plain pointer to it.
  std::unique_ptr<engine::RecordStore> port;
  config::Config cfg;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<DoorEngine> door;
  std::unique_ptr<LinkEngine> link;
  testing::Parent parent;
  std::unique_ptr<Client> client;
  StopSignal stop;
  std::vector<std::thread> tasks;
};

TEST(AdaptersTest, AThreeLevelTreeCarriesRecordsUpAndCommandsDownOnce) {
  test::TempDir dir("nerra-repl-tree");
  net::Runtime rt({.io_threads = 2, .blocking_threads = 16});
  const std::string cell_ulid = "01HCE11000000000000000000C";
  // Destroyed in the opposite order, cell first and root last, so a node's links stop while the
  // node above is still there.
  TreeNode root(rt, dir, "root", "01HR00T000000000000000000R");
  TreeNode area(rt, dir, "area", "01HAREA000000000000000000A");
  TreeNode cell(rt, dir, "cell", cell_ulid);
  // The mounts add up along the chain: the cell is at cell for the area and at area/cell for the
  // root.
  area.AttachTo(rt, root, "area");
  cell.AttachTo(rt, area, "cell");
  // Commands stored before a link's first contact never travel it: probes go down until one
  // arrives, and every command after that one must arrive.
  int probes = 0;
  // Every attempt sends a probe with a new number and gives it 100 ms. Several may reach the cell
  // in the end, so the checks on commands below look at the tail and not at fixed positions.
  ASSERT_TRUE(testing::Eventually([&] {
    root.parent.Append("commands",
                       "nerra/v1/_CmdOperate/X/area/cell/m/probe" + std::to_string(probes++));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !cell.Stream("commands").empty();
  }));

  // Published at the cell: reaches the root under both mounts, once, in order.
  std::vector<store::Record> recs;
  // Written straight to the cell's store, so the uplink has to pick them up from the stream. The
  // ULID in the topic stays while the path grows at each mount: line/s0 becomes area/cell/line/s0
  // at the root.
  for (int i = 0; i < 50; ++i) {
    recs.push_back(
        store::Record{.topic = "nerra/v1/_Metric/" + cell_ulid + "/line/s" + std::to_string(i),
                      .payload = R"({"v":1})",
                      .ts = 1700000000000 + i,
                      .attribution = {.written_by = "collector"}});
  }
  ASSERT_TRUE(cell.parent.st->Append("metrics", recs).ok());
  // Waits for at least 50 and asserts exactly 50 afterwards, so that a record carried twice shows
  // as a wrong count or a shifted offset.
  ASSERT_TRUE(testing::Eventually([&] { return root.Stream("metrics").size() >= 50; }));
  std::vector<store::StoredRecord> at_root = root.Stream("metrics");
  ASSERT_EQ(at_root.size(), 50u);
  for (size_t i = 0; i < at_root.size(); ++i) {
    EXPECT_EQ(at_root[i].topic,
              "nerra/v1/_Metric/" + cell_ulid + "/area/cell/line/s" + std::to_string(i));
    EXPECT_EQ(at_root[i].offset, i + 1);
  }
  EXPECT_EQ(area.Stream("metrics").size(), 50u);

  // Commands from the root: each reaches the cell once, in order, under the cell's own paths.
  for (int i = 0; i < 5; ++i) {
    // Each link cuts off its own mount on the way down: area/cell/m/c0 at the root is cell/m/c0 at
    // the area and m/c0 at the cell.
    root.parent.Append("commands", "nerra/v1/_CmdOperate/X/area/cell/m/c" + std::to_string(i));
  }
  // Waits for the last command and not for a total, since the number of probes that arrive is not
  // known. The size test comes first and keeps back() from being called on an empty list.
  auto tail_ok = [&] {
    std::vector<store::StoredRecord> got = cell.Stream("commands");
    return got.size() >= 5 && got.back().topic == "nerra/v1/_CmdOperate/X/m/c4";
  };
  ASSERT_TRUE(testing::Eventually(tail_ok));
  std::vector<store::StoredRecord> at_cell = cell.Stream("commands");
  std::set<std::string> seen;
  // Every probe and command has its own number, so a topic met twice means that one record was
  // stored twice.
  for (const store::StoredRecord& r : at_cell) EXPECT_TRUE(seen.insert(r.topic).second) << r.topic;
  // At least one probe plus the five commands.
  ASSERT_GE(at_cell.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    // Counted from the end: with 7 records stored, indexes 2 to 6 must be c0 to c4.
    EXPECT_EQ(at_cell[at_cell.size() - 5 + i].topic,
              "nerra/v1/_CmdOperate/X/m/c" + std::to_string(i));
  }
  std::vector<store::StoredRecord> at_area = area.Stream("commands");
  // Whatever the cell has went through the area first. The area can hold more: probes that came
  // before the cell's link made contact stay there.
  ASSERT_GE(at_area.size(), at_cell.size());
  EXPECT_EQ(at_area.back().topic, "nerra/v1/_CmdOperate/X/cell/m/c4");
}

}  // namespace
}  // namespace nerra::repl
