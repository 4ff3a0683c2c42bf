// The executors' EntityStore: retained-state reads, state batches, guarded batches, events and
// the admin-grant rule of committed definitions.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

// Holds the engine's EntityStore for each test. Tests call it directly, outside any command, or
// from the executor hook `exec_.during`, where the author of the running command decides what may
// be committed.
class EntityStoreTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Must come after the base SetUp, because the store is obtained from `engine_`.
    es_ = engine_->EntityStore();
  }
  std::unique_ptr<uns::EntityStore> es_;
};

// An empty batch succeeds with an empty write list. It must not reach the store at all, so neither
// the append count nor the ingest metric moves.
TEST_F(EntityStoreTest, EmptyBatchWritesNothing) {
  auto w = es_->PublishBatch({});
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->empty());
  EXPECT_EQ(store_->appends(), 0);
  EXPECT_EQ(MetricValue(*metrics_, "nerra_ingest_records_total", "stream", "entities"), 0);
}

// Walks a table of batches that must be refused whole. Two cases put a valid `_Signal` in front of
// the bad record, so a batch that committed its good part would show up in the append count at the
// end.
TEST_F(EntityStoreTest, BatchRefusals) {
  // `reason` is the label of the rejection counter that must rise, and `message` is the exact
  // error text, including the zero-based index of the offending record.
  struct Case {
    const char* name;
    std::vector<uns::StateRecord> records;
    std::string reason;
    std::string message;
  };
  // A well-formed topic for this node. It serves as the good first record where the fault must be
  // reported at index 1, and as the topic whose payload alone is at fault in the "payload rule"
  // case.
  const std::string sig = T("_Signal", kNode, "line1/temp");
  const std::vector<Case> cases = {
      {"outside the root",
       {{"x/v1/_Signal/n/p", "{}"}},
       "grammar",
       "admin state batch record 0 must be nerra/#"},
      {"malformed",
       {{"nerra/v1/_Signal", "{}"}},
       "grammar",
       "admin state batch record 0: uns grammar: need >=5 segments, got 3 in "
       "\"nerra/v1/_Signal\""},
      {"registry record",
       {{sig, R"({"id":"s"})"}, {T("_EnrolledIdentity", kNode, "i"), "{}"}},
       "registry_contract",
       "admin state batch record 1 (" + T("_EnrolledIdentity", kNode, "i") +
           "): _EnrolledIdentity is enrollment-door only — use POST /enroll"},
      {"no class",
       {{T("_Nope", kNode, "p"), "{}"}},
       "grammar",
       "admin state batch record 0: unknown contract _Nope"},
      {"time sync",
       {{std::string("nerra/v1/_TimeSync/") + kNode, "{}"}},
       "time_sync",
       "admin state batch record 0 may not publish _TimeSync: ephemeral, "
       "node-local-publish-only"},
      {"a metric",
       {{T("_Metric", kNode, "p"), R"({"v":1})"}},
       "validation",
       "admin state batch record 0 (" + T("_Metric", kNode, "p") +
           "): _Metric is not state a command may author"},
      {"two streams",
       {{sig, R"({"id":"s"})"}, {T("_Group", kNode, "g1"), R"({"id":"g1"})"}},
       "validation",
       "admin state batch record 1 (" + T("_Group", kNode, "g1") +
           ") belongs to stream \"definitions\", not \"entities\" — one command's records "
           "commit as one batch on one stream"},
      {"another node",
       {{T("_Signal", "01HOTHER", "p"), R"({"id":"s"})"}},
       "identity",
       std::string("admin state batch record 0: author \"01HOTHER\" must equal local node \"") +
           kNode + "\""},
      {"payload rule",
       {{sig, R"({"name":"no id"})"}},
       "validation",
       "admin state batch record 0 (" + sig +
           "): _Signal: field \"id\" must be a non-empty string"},
      {"authorship",
       {{T("_Group", kNode, "g1"), R"({"id":"g2"})"}},
       "identity",
       "admin state batch record 0 (" + T("_Group", kNode, "g1") +
           "): _Group path \"g1\" does not name definition id \"g2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is compared as a difference because cases share reasons: "grammar" and
    // "validation" are each expected three times and "identity" twice.
    const double before = Rejected(c.reason);
    auto w = es_->PublishBatch(c.records);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), c.message);
    EXPECT_TRUE(Is(w.error(), uns::ErrCommitRefused));
    EXPECT_TRUE(Is(w.error(), ErrRefused));
    // A refusal at this door matches the commit and engine sentinels but carries no RejectError,
    // so callers cannot read a reason from it as they can from a record refused at ingest.
    EXPECT_EQ(As<RejectError>(w.error()), nullptr);
    EXPECT_EQ(Rejected(c.reason), before + 1);
  }
  EXPECT_EQ(store_->appends(), 0);
  // Offsets start at 1, so a next offset of 1 means the audit stream is still empty: these
  // refusals are counted but not audited, unlike the denied grants tested further down.
  EXPECT_EQ(raw_->NextOffset("audit"), 1u);
}

TEST_F(EntityStoreTest, BatchCommitsInOneAppend) {
  // Pins the fixture's clock so that the stored timestamps can be compared exactly; all three
  // records must carry this one value.
  now_ms_ = 1'900'000'000'000;
  const std::vector<uns::StateRecord> records = {
      {T("_Signal", kNode, "line1/a"), R"({"id":"a"})"},
      {T("_Signal", kNode, "line1/b"), R"({"id":"b"})"},
      {T("_Constant", kNode, "line1/c"), R"({"id":"c","name":"c","data_type":"int64","value":7})"},
  };
  auto w = es_->PublishBatch(records);
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_EQ(w->size(), 3u);
  // Counts append calls, not records: three records must reach the store in a single call, which
  // is what makes the batch commit as one.
  EXPECT_EQ(store_->appends(), 1);
  auto recs = Stream("entities");
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Writes are reported in the order of the input, and offsets start at 1, so record 0 lands at
    // offset 1 and record 2 at offset 3.
    EXPECT_EQ((*w)[i], (uns::StateWrite{"entities", i + 1, records[i].topic}));
    EXPECT_EQ(recs[i].ts, 1'900'000'000'000);
    EXPECT_EQ(recs[i].attribution.written_by, "admin");
    // No command is running, so there is no person or service to name: the writer is "admin" and
    // the actor stays blank.
    EXPECT_EQ(recs[i].attribution.actor.id, "");
    EXPECT_EQ(recs[i].attribution.actor.KindName(), "");
  }
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 3u);
  for (const Delivery& x : d) EXPECT_TRUE(x.retain);

  // A tombstone removes the retained value and still reports where it landed.
  auto tomb = es_->PublishBatch({{records[1].topic, ""}});
  ASSERT_TRUE(tomb.ok()) << tomb.error().message();
  // The three records above took offsets 1 to 3, so the tombstone is the fourth entry in the
  // stream. It is appended like any other record, and only the retained view loses the value.
  EXPECT_EQ((*tomb)[0].offset, 4u);
  EXPECT_EQ(es_->KVGet(records[1].topic).value(), std::nullopt);

  // A store failure is the store's own, not a refusal.
  store_->FailAppends("entities");
  auto failed = es_->PublishBatch({records[0]});
  ASSERT_FALSE(failed.ok());
  // Executors depend on this distinction: a refused commit is answered as the command's fault with
  // 422, a failing store as the node's with 500.
  EXPECT_FALSE(Is(failed.error(), uns::ErrCommitRefused));
  EXPECT_FALSE(Is(failed.error(), ErrRefused));
}

// Each guard pairs a topic with the offset its retained record is expected to have, and 0 means
// that no record is expected there. The batch is committed only if every pair still matches.
TEST_F(EntityStoreTest, GuardedBatchCommitsOnlyWhileItsReadsHold) {
  const std::string a = T("_Signal", kNode, "line1/a");
  ASSERT_TRUE(es_->PublishBatch({{a, R"({"id":"a"})"}}).ok());  // offset 1
  const std::string b = T("_Signal", kNode, "line1/b");

  // All three guards hold: `a` was last written at offset 1, `b` was never written, and a string
  // that is no topic can hold no record, so 0 is true of it as well.
  auto held = es_->PublishBatchIfUnchanged({{a, R"({"id":"a","name":"x"})"}},
                                           {{a, 1}, {b, 0}, {"not a topic", 0}});
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((**held)[0].offset, 2u);

  // The guarded write above moved `a` to offset 2, so a guard of 1 no longer matches. That is a
  // successful call with no value, not an error, so callers must check both levels before they use
  // the writes.
  auto stale = es_->PublishBatchIfUnchanged({{a, R"({"id":"a","name":"y"})"}}, {{a, 1}});
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->has_value());
  // An unparseable topic can never have reached offset 3, so this guard fails in the same quiet
  // way instead of being reported as a grammar error.
  auto never = es_->PublishBatchIfUnchanged({{a, R"({"id":"a"})"}}, {{"not a topic", 3}});
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->has_value());
  // Only the seed and the batch whose guards held were stored and delivered; the two that lost
  // their guards left no trace in either place.
  EXPECT_EQ(Stream("entities").size(), 2u);
  EXPECT_EQ(Deliveries().size(), 2u);
}

TEST_F(EntityStoreTest, Events) {
  const std::string ann = T("_Annotation", kNode, "line1");
  const std::string body = R"({"annotation_id":"a","annotation_type_id":"t","time_start":1})";
  auto alarm = es_->PublishEvent({T("_AlarmStateChange", kNode, "line1"), "{}"});
  ASSERT_FALSE(alarm.ok());
  EXPECT_EQ(alarm.error().message(), "admin event record (" +
                                         T("_AlarmStateChange", kNode, "line1") +
                                         "): _AlarmStateChange is not an event a command may "
                                         "author");
  // An empty payload is how a state batch removes a retained value. An event has no retained value
  // to remove, so it is refused.
  auto empty = es_->PublishEvent({ann, ""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "admin event record (" + ann + "): an event cannot tombstone");
  EXPECT_TRUE(Is(empty.error(), uns::ErrCommitRefused));
  auto other = es_->PublishEvent({T("_Annotation", "01HOTHER", "x"), body});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            std::string("admin event record: author \"01HOTHER\" must equal local node \"") +
                kNode + "\"");

  auto w = es_->PublishEvent({ann, body});
  ASSERT_TRUE(w.ok()) << w.error().message();
  // Offset 1 shows that none of the three refused events above took a place in the stream.
  EXPECT_EQ(*w, (uns::StateWrite{"annotations", 1, ann}));
  EXPECT_EQ(Stream("annotations")[0].attribution.written_by, "admin");
  ASSERT_EQ(Deliveries().size(), 1u);
  // Events are delivered without the retain flag, whereas every record of a state batch is
  // delivered with it.
  EXPECT_FALSE(Deliveries()[0].retain);
}

TEST_F(EntityStoreTest, Reads) {
  // The paths are picked to catch plain prefix matching: "line10" begins with "line1" but is its
  // sibling, while "line1/a" is its child.
  ASSERT_TRUE(es_->PublishBatch({{T("_Signal", kNode, "line1"), R"({"id":"p"})"},
                                 {T("_Signal", kNode, "line1/a"), R"({"id":"a"})"},
                                 {T("_Signal", kNode, "line10"), R"({"id":"t"})"}})
                  .ok());
  // Goes through the admin ingest because PublishBatch refuses a record whose author is another
  // node.
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Signal", "01HOTHER", "line1"), R"({"id":"o"})").ok());
  // Another contract at the same path, which the `_Signal` reads below must not pick up.
  ASSERT_TRUE(IngestAdmin(*engine_, T("_Metric", kNode, "line1"), R"({"v":1})").ok());

  EXPECT_EQ(es_->KVGet(T("_Signal", kNode, "line1")).value(), R"({"id":"p"})");
  EXPECT_EQ(es_->KVGet(T("_Signal", "01HOTHER", "line1")).value(), R"({"id":"o"})");
  EXPECT_EQ(es_->KVGet(T("_Signal", kNode, "line2")).value(), std::nullopt);
  // A string that does not parse as a topic reads as absent, not as an error.
  EXPECT_EQ(es_->KVGet("garbage").value(), std::nullopt);

  auto mine = es_->KVScan("_Signal", kNode);
  ASSERT_TRUE(mine.ok());
  // Three, because the other node's "line1" is left out. The expected order is also the byte order
  // of the paths, since '/' sorts before '0'.
  ASSERT_EQ(mine->size(), 3u);
  EXPECT_EQ((*mine)[0].path, "line1");
  EXPECT_EQ((*mine)[1].path, "line1/a");
  EXPECT_EQ((*mine)[2].path, "line10");
  EXPECT_EQ((*mine)[0].node_id, kNode);
  EXPECT_EQ((*mine)[0].offset, 1u);
  EXPECT_EQ((*mine)[0].origin_offset, 1u);
  auto all = es_->KVScanAll("_Signal");
  ASSERT_TRUE(all.ok());
  // The three records of this node plus the one from 01HOTHER.
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(es_->NodeID(), kNode);

  // A failed read is an error, never "absent".
  store_->FailKVScans(true);
  // The scan failure switch makes single-key reads fail too. Returning nullopt here would let a
  // caller take a broken store for a missing record and act on it.
  EXPECT_FALSE(es_->KVGet(T("_Signal", kNode, "line1")).ok());
  EXPECT_FALSE(es_->KVScanAll("_Signal").ok());
  EXPECT_FALSE(engine_->ScanContractAll("_Signal").ok());
  store_->FailKVScans(false);
  EXPECT_EQ(engine_->ScanContractAll("_Signal")->size(), 4u);

  // The indexed reads agree with the scans: one record by topic, a path and its subtree only
  // ("line10" is not below "line1"), this node only, the contracts asked for only.
  auto one = es_->KVGetRecord(T("_Signal", kNode, "line1/a"));
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->payload, R"({"id":"a"})");
  EXPECT_EQ((*one)->offset, 2u);
  EXPECT_EQ(es_->KVGetRecord(T("_Signal", kNode, "line2")).value(), std::nullopt);
  auto below = es_->KVScanPath(kNode, "line1", {"_Signal"});
  ASSERT_TRUE(below.ok());
  ASSERT_EQ(below->size(), 2u);
  EXPECT_EQ((*below)[0].path, "line1");
  EXPECT_EQ((*below)[1].path, "line1/a");
  EXPECT_EQ(es_->KVScanPath(kNode, "line1", {"_Constant"})->size(), 0u);
  store_->FailKVScans(true);
  EXPECT_FALSE(es_->KVGetRecord(T("_Signal", kNode, "line1")).ok());
  EXPECT_FALSE(es_->KVScanPath(kNode, "line1", {"_Signal"}).ok());
  store_->FailKVScans(false);
}

TEST_F(EntityStoreTest, AttributedEventsCarryTheActor) {
  const std::string ann = T("_Annotation", kNode, "line1");
  // The attribution has two parts: `written_by` stays "admin" as for any write through this store,
  // while the actor is filled from the argument.
  auto w = es_->PublishEventAttributed(
      {ann, R"({"annotation_id":"a","annotation_type_id":"t","time_start":1})"},
      {"u1", "Ada", ActorKind::kHuman, {"ops"}});
  ASSERT_TRUE(w.ok()) << w.error().message();
  const auto rec = Stream("annotations").at(0);
  EXPECT_EQ(rec.attribution.written_by, "admin");
  EXPECT_EQ(rec.attribution.actor.id, "u1");
  EXPECT_EQ(rec.attribution.actor.label, "Ada");
  EXPECT_EQ(rec.attribution.actor.KindName(), "human");
  EXPECT_EQ(rec.attribution.actor.groups, std::vector<std::string>{"ops"});
}

// Drops the value and keeps only the outcome, so results can be stored and compared as plain
// Status. The result is taken by value so that its error can be moved out.
template <typename T>
Status StatusOf(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return OkStatus();
}

// The same four batches are tried under different authors. `exec_.during` runs while a command is
// being executed, so each PublishBatch inside it is judged by the grants of whoever sent that
// command.
TEST_F(EntityStoreTest, GrantsOnlyWhatTheAuthorHolds) {
  const std::vector<uns::StateRecord> elevating = {
      {T("_Group", kNode, "root"), R"({"id":"root","grants":["admin:#"]})"}};
  const std::vector<uns::StateRecord> held = {
      {T("_Group", kNode, "ops"), R"({"id":"ops","grants":["cmd:#:configure"]})"}};
  const std::vector<uns::StateRecord> unheld = {
      {T("_Group", kNode, "ro"), R"({"id":"ro","grants":["read:#"]})"}};
  const std::vector<uns::StateRecord> token = {
      {T("_PersonalAccessToken", kNode, "t1"),
       R"({"id":"t1","hashed_secret":"00","owner_sub":"bob","grants":["cmd:#:admin"]})"}};
  struct Outcome {
    Status elevating, held, unheld, token;
  };
  Outcome got{};
  // Installed once and run again for each command ingested below, overwriting `got` each time. The
  // batches are published separately so that one refusal cannot hide the outcome of another.
  exec_.during = [&](const uns::CommandContext&) {
    got.elevating = StatusOf(es_->PublishBatch(elevating));
    got.held = StatusOf(es_->PublishBatch(held));
    got.unheld = StatusOf(es_->PublishBatch(unheld));
    got.token = StatusOf(es_->PublishBatch(token));
  };

  // A configurer hands out what it holds, never the administrator class.
  uns::Entry configurer = Person({"cmd:#:configure"});
  ASSERT_TRUE(IngestHuman(*engine_, configurer, T("_CmdEdit", kNode, "apply"), Cmd()).ok());
  for (const Status* refused : {&got.elevating, &got.unheld, &got.token}) {
    ASSERT_FALSE(refused->ok());
    EXPECT_TRUE(Is(refused->error(), uns::ErrCommitDenied));
    // A denial is also a refusal, so code that only tests for ErrCommitRefused handles it too.
    EXPECT_TRUE(Is(refused->error(), uns::ErrCommitRefused));
  }
  EXPECT_TRUE(got.held.ok());
  // One count each for the `admin:#` group, the `read:#` group and the token with `cmd:#:admin`.
  // The group granting `cmd:#:configure` passes because the configurer holds exactly that.
  EXPECT_EQ(Rejected("write_denied"), 3);
  auto audits = Stream("audit");
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_NE(audits[0].payload.find(R"("reason_code":"write_denied")"), std::string::npos);
  EXPECT_NE(audits[0].payload.find(R"("entity_type":"_Group")"), std::string::npos);
  // The audit record names the person who sent the command, not the node that ran it.
  EXPECT_EQ(audits[0].attribution.actor.id, kPerson);

  // An administrator may, and so may the node itself (no command, or the admin road).
  uns::Entry admin = Person({"admin:#", "cmd:#:configure"});
  ASSERT_TRUE(IngestHuman(*engine_, admin, T("_CmdEdit", kNode, "apply"), Cmd()).ok());
  EXPECT_TRUE(got.elevating.ok());
  // `read:#` is not among this person's listed grants; holding `admin:#` is enough to hand it out.
  EXPECT_TRUE(got.unheld.ok());
  EXPECT_TRUE(got.token.ok());
  got = {};
  ASSERT_TRUE(IngestAdmin(*engine_, T("_CmdConfigure", kNode, "x"), Cmd()).ok());
  EXPECT_TRUE(got.elevating.ok());
  // Called outside any command, so there is no author whose grants could limit the batch.
  EXPECT_TRUE(es_->PublishBatch(elevating).ok());
}

// An element or resource id held at another path moves only with its old position cleared in the
// same batch, or by the administrator or the node.
TEST_F(EntityStoreTest, AnIDMovesOnlyWithItsOldPositionCleared) {
  // 64 hex digits, the length of a SHA-256 digest written in hex.
  const std::string sha(64, 'a');
  auto resource = [&](const std::string& id) {
    return R"({"id":")" + id +
           R"(","system_element_id":"e","filename":"f","content_type":"text/plain",)"
           R"("size_bytes":1,"sha256":")" +
           sha + R"("})";
  };
  // Seeded outside any command, as the node itself. From here on `el-a` sits at plant/a and
  // `res-a` at plant/a/r.
  ASSERT_TRUE(es_->PublishBatch({{T("_SystemElement", kNode, "plant/a"), R"({"id":"el-a"})"},
                                 {T("_Resource", kNode, "plant/a/r"), resource("res-a")}})
                  .ok());
  struct Case {
    std::string name;
    std::vector<uns::StateRecord> batch;
    bool stored;
  };
  // The order matters, since all cases share one store. The refused ones and the rewrite leave
  // `el-a` at plant/a, which "an element moved" then clears. Clearing plant/x does not help
  // because `el-a` is not there. The resource case puts its tombstone last, so the rule has to
  // consider the whole batch and not just the records before the new position.
  const std::vector<Case> cases = {
      {"an element id taken", {{T("_SystemElement", kNode, "plant/b"), R"({"id":"el-a"})"}}, false},
      {"a resource id taken", {{T("_Resource", kNode, "plant/b/r"), resource("res-a")}}, false},
      {"its own position rewritten",
       {{T("_SystemElement", kNode, "plant/a"), R"({"id":"el-a"})"}},
       true},
      {"another element's position cleared",
       {{T("_SystemElement", kNode, "plant/x"), ""},
        {T("_SystemElement", kNode, "plant/b"), R"({"id":"el-a"})"}},
       false},
      {"an element moved",
       {{T("_SystemElement", kNode, "plant/a"), ""},
        {T("_SystemElement", kNode, "plant/b"), R"({"id":"el-a"})"}},
       true},
      {"a resource moved",
       {{T("_Resource", kNode, "plant/b/r"), resource("res-a")},
        {T("_Resource", kNode, "plant/a/r"), ""}},
       true},
  };
  Status got;
  // The hook is installed once and reads the batch through this pointer, so it must be set to the
  // current case before each ingest.
  const std::vector<uns::StateRecord>* batch = nullptr;
  exec_.during = [&](const uns::CommandContext&) { got = StatusOf(es_->PublishBatch(*batch)); };
  uns::Entry configurer = Person({"cmd:#:configure"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batch = &c.batch;
    // The ingest itself succeeds even when the batch is denied, because the hook keeps the error
    // in `got` and does not fail the command.
    ASSERT_TRUE(IngestHuman(*engine_, configurer, T("_CmdEdit", kNode, "apply"), Cmd()).ok());
    EXPECT_EQ(got.ok(), c.stored) << (got.ok() ? "" : got.error().message());
    if (!got.ok()) EXPECT_TRUE(Is(got.error(), uns::ErrCommitDenied));
  }
  // The element index reflects the one accepted move; the refused attempts did not disturb it.
  EXPECT_EQ(engine_->PathOf("el-a"), "plant/b");
  // The node moves it back without clearing anything.
  ASSERT_TRUE(
      es_->PublishBatch({{T("_SystemElement", kNode, "plant/c"), R"({"id":"el-a"})"}}).ok());
  // The record at plant/b was not cleared, yet the id resolves to the position written last.
  EXPECT_EQ(engine_->PathOf("el-a"), "plant/c");
}

}  // namespace
}  // namespace nerra::engine::testing
