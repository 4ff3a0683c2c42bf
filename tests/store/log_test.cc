// Stream logs: key layout and encodings, offsets across restarts, the payload limit, last values,
// the metric replication policy, guarded appends, reads and scans, corrupt stored values, the
// deletion of what a killed store left to delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "store_fixture.h"
#include "uns/stream.h"

namespace nerra::store::testing {
namespace {

// Topic of the audit record in the encoding test; it comes back verbatim in the "t" field, so the
// raw value expected there has to change along with it.
constexpr char kAuditTopic[] = "nerra/v1/_AuditEvent/N1/_nerra/audit/e1";

// Pins the stored bytes themselves: records go in through Append, then keys and JSON values are
// compared with literals read straight from the database. A failure here means that stores already
// on disk would be read differently, not just that a format detail moved.
TEST_F(StoreTest, KeyBytesAndValueEncodings) {
  // The record at offset 5 of "audit".
  const std::string want_key("\x73\x00\x61\x75\x64\x69\x74\x00\x00\x00\x00\x00\x00\x00\x00\x05",
                             16);
  // The key is "s", a zero byte, the stream name, a zero byte, then the offset as eight big-endian
  // bytes: 1 + 1 + 5 + 1 + 8 = 16. The literal holds zero bytes, so its length must be given
  // explicitly. Big-endian offsets make the byte order of the keys the order of the records.
  EXPECT_EQ(RecordKey("audit", 5), want_key);

  // Four fillers take offsets 1 to 4, so the fully attributed record below lands on offset 5, the
  // one in want_key.
  for (int i = 0; i < 4; ++i) MustAppend("audit", {Rec("nerra/v1/_AuditEvent/N1/x", "a")});
  Record r = Rec(kAuditTopic, "{}", 1700);
  r.attribution.written_by = "w";
  r.attribution.actor.id = "a";
  r.attribution.actor.label = "l";
  r.attribution.actor.kind = ActorKind::kHuman;
  r.attribution.actor.groups = {"g1", "g2"};
  EXPECT_EQ(MustAppend("audit", {r}).first, 5u);
  Record e = KVRec("line1/pump", "N1", "nerra/v1/_SystemElement/N1/line1/pump", "<x>", 42);
  e.origin_offset = 99;
  e.source_local_only = true;
  MustAppend("entities", {e});

  WithRawDB([&](rocksdb::DB& db) {
    const std::string v5 = RawGet(db, want_key);
    // Payloads are stored in base64, "{}" as "e30=". The record set no origin offset, so "oo"
    // holds its own offset, 5.
    EXPECT_EQ(v5, std::string(R"({"t":"nerra/v1/_AuditEvent/N1/_nerra/audit/e1","p":"e30=",)") +
                      R"("ts":1700,"wb":"w","oo":5,"aid":"a","al":"l","ak":"human",)" +
                      R"("ag":["g1","g2"]})");
    // The "m" counter holds the next offset to give, not the last one given: five records leave 6.
    EXPECT_EQ(RawGet(db, K({"m", "audit"})), BE64(6));
    uint64_t bytes = 0;
    // The "b" counter counts the key as well as the value of each record; 16 is the key length
    // worked out above.
    for (uint64_t o = 1; o <= 5; ++o) bytes += 16 + RawGet(db, RecordKey("audit", o)).size();
    EXPECT_EQ(RawGet(db, K({"b", "audit"})), BE64(bytes));

    // The log record keeps the caller's origin offset 99 although its own offset is 1, and carries
    // "slo" because the flag was set.
    EXPECT_EQ(RawGet(db, RecordKey("entities", 1)),
              R"({"slo":true,"t":"nerra/v1/_SystemElement/N1/line1/pump","p":"PHg+","ts":42,)"
              R"("oo":99})");
    // The last value is stored beside the log record under path, node and topic. It adds "o", the
    // offset of the record that wrote it, and does not carry "slo".
    EXPECT_EQ(RawGet(db, K({"k", "line1/pump", "N1", "nerra/v1/_SystemElement/N1/line1/pump"})),
              R"({"t":"nerra/v1/_SystemElement/N1/line1/pump","p":"PHg+","ts":42,"o":1,"oo":99})");
  });
}

TEST_F(StoreTest, OffsetsAreConsecutiveAcrossRestarts) {
  // Each known stream starts at offset 1 with nothing stored, which leaves 0 free to mean "no such
  // stream", as the check after the loop shows.
  for (std::string_view s : uns::kStreamNames) {
    EXPECT_EQ(st().NextOffset(s), 1u) << s;
    EXPECT_EQ(st().LWM(s), 1u) << s;
    EXPECT_EQ(st().StreamBytes(s), 0u) << s;
  }
  EXPECT_EQ(st().NextOffset("nope"), 0u);

  auto r = MustAppend("logs", {Rec("t/1", "a"), Rec("t/2", "b"), Rec("t/3", "c")});
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(r.last, 3u);
  EXPECT_EQ(MustAppend("logs", {Rec("t/4", "d")}).first, 4u);
  const uint64_t bytes = st().StreamBytes("logs");
  // The next offset and the byte counter must both come back from disk: a counter that restarted
  // would give offsets 1 to 4 a second time and overwrite the records there.
  Reopen();
  EXPECT_EQ(st().NextOffset("logs"), 5u);
  EXPECT_EQ(st().StreamBytes("logs"), bytes);
  r = MustAppend("logs", {Rec("t/5", "e"), Rec("t/6", "f")});
  EXPECT_EQ(r.first, 5u);
  EXPECT_EQ(r.last, 6u);
  ASSERT_EQ(All("logs").size(), 6u);
  EXPECT_EQ(All("logs")[5].topic, "t/6");
  EXPECT_GT(st().DiskMetrics().wal_bytes_written, 0u);
  EXPECT_GT(st().DiskMetrics().disk_usage_bytes, 0u);

  // An empty list is no append at all, even for an unknown stream.
  auto empty = st().Append("nope", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->first, 0u);
  EXPECT_EQ(empty->last, 0u);
  auto bad = st().Append("nope", {Rec("t", "x")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown stream \"nope\"");
}

// Obsolete files are renamed "<name>.trash" and deleted a chunk at a time; what a killed store
// had left of them is deleted once it is opened again, not left taking the disk for good.
TEST_F(StoreTest, FilesAKilledStoreLeftToDeleteAreDeletedAtOpen) {
  MustAppend("logs", {Rec("t/1", "a")});
  // The store is closed before the leftovers are planted, so that they are already in the
  // directory when Reopen starts the next one.
  store_.reset();
  const std::vector<std::filesystem::path> trash = {
      std::filesystem::path(dir_) / "000007.log.trash",
      std::filesystem::path(dir_) / "000008.sst.trash"};
  for (const auto& p : trash) {
    std::ofstream(p, std::ios::binary) << std::string(3 << 20, 'x');
  }
  Reopen();
  // Open may return before the files are gone, so the test polls every 10 ms and gives up after 20
  // s instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto left = [&] {
    return std::count_if(trash.begin(), trash.end(),
                         [](const auto& p) { return std::filesystem::exists(p); });
  };
  while (left() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(left(), 0);
  // The live record is still readable, so the clean-up took only the renamed files and not the
  // store's own log.
  EXPECT_EQ(All("logs").size(), 1u);
}

TEST_F(StoreTest, PayloadLimitRefusesTheWholeAppend) {
  // The limit is inclusive: with 10 set, a payload of 10 bytes is accepted and one of 11 is
  // refused.
  st().SetMaxRecordBytes(10);
  EXPECT_EQ(MustAppend("metrics", {Rec("a", std::string(10, 'x'))}).first, 1u);
  // Only the last record is too large, yet the two before it must not be written either. The
  // message names it by its index in the append, counted from 0, hence "record 2".
  auto r = st().Append("alarms", {Rec("a", "1"), Rec("b", "2"), Rec("c/d", std::string(11, 'x'))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "stream \"alarms\" record 2 (c/d): 11 bytes > 10: record payload exceeds the "
            "configured limit");
  EXPECT_TRUE(Is(r.error(), ErrRecordTooLarge));
  // Callers recognise the error by identity, which has to survive wrapping on the way up.
  EXPECT_TRUE(Is(Wrap(r.error(), "engine: append"), ErrRecordTooLarge));
  EXPECT_EQ(st().NextOffset("alarms"), 1u);
  EXPECT_TRUE(All("alarms").empty());

  // A limit of 0 turns the check off. The record gets offset 1, so the refused append used up no
  // offsets.
  st().SetMaxRecordBytes(0);
  EXPECT_EQ(MustAppend("alarms", {Rec("c", std::string(1000, 'x'))}).first, 1u);
}

TEST_F(StoreTest, LastValuesAreSetAndRemovedWithTheirRecords) {
  const std::string topic = "nerra/v1/_Signal/N1/a/b";
  // Both records project to the same last value within one append: the later one wins, while the
  // log keeps both.
  auto first = MustAppend("entities", {KVRec("a/b", "N1", topic, "{\"v\":1}", 10),
                                       KVRec("a/b", "N1", topic, "{\"v\":2}", 11)});
  auto kv = st().KVScan("a/b");
  ASSERT_TRUE(kv.ok());
  ASSERT_EQ(kv->size(), 1u);
  EXPECT_EQ((*kv)[0].payload, "{\"v\":2}");
  EXPECT_EQ((*kv)[0].offset, first.last);
  EXPECT_EQ((*kv)[0].origin_offset, first.last);
  EXPECT_EQ((*kv)[0].ts, 11);
  EXPECT_EQ(All("entities").size(), 2u);

  // A removal is logged with its payload; only the record's size is counted.
  const uint64_t before = st().StreamBytes("entities");
  // With kv_delete set, the record is still appended to the log, but it removes the last value at
  // its path, node and topic instead of setting it.
  Record del = KVRec("a/b", "N1", topic, "gone");
  del.kv_delete = true;
  auto d = MustAppend("entities", {del});
  kv = st().KVScan("");
  ASSERT_TRUE(kv.ok());
  EXPECT_TRUE(kv->empty());
  auto all = All("entities");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].payload, "gone");
  // The growth must equal one key plus one encoded value ("gone" is "Z29uZQ=="), so neither
  // writing nor removing a last value counts towards the stream's bytes.
  EXPECT_EQ(
      st().StreamBytes("entities") - before,
      RecordKey("entities", d.first).size() +
          std::string(R"({"t":"nerra/v1/_Signal/N1/a/b","p":"Z29uZQ==","ts":1000,"oo":3})").size());
  // Removing a value that does not exist is no error.
  del.topic = "nerra/v1/_Signal/N1/none";
  MustAppend("entities", {del});

  // Origin offsets: 0 means the record's own offset.
  for (int i = 0; i < 2; ++i) MustAppend("entities", {Rec("x", "")});
  auto seven = MustAppend("entities", {KVRec("p", "N1", "nerra/v1/_Signal/N1/p", "{}")});
  ASSERT_EQ(seven.first, 7u);
  EXPECT_EQ(All("entities")[6].origin_offset, 7u);
  kv = st().KVScan("p");
  ASSERT_TRUE(kv.ok());
  ASSERT_EQ(kv->size(), 1u);
  EXPECT_EQ((*kv)[0].origin_offset, 7u);
}

// An append to "metrics" looks up the last value of the signal with the same node and path and
// derives source_local_only from its replication_policy. A missing signal, a null payload or an
// absent field means false; a policy that is present but not one of the two known words fails the
// append.
TEST_F(StoreTest, MetricReplicationPolicyComesFromTheSignal) {
  struct Case {
    const char* name;
    const char* signal;  // payload of the signal's last value, nullptr: no signal
    bool want_slo;
    // nullptr: the append succeeds; an empty string: it fails with whatever message; otherwise the
    // exact message.
    const char* want_error;
  };
  const Case cases[] = {
      {"local", R"({"replication_policy":"source_local_only"})", true, nullptr},
      {"up", R"({"replication_policy":"replicate_to_parents"})", false, nullptr},
      {"unset", R"({"unit":"bar"})", false, nullptr},
      {"nullpayload", "null", false, nullptr},
      {"badutf8", "{\"replication_policy\":\"source_local_only\",\"name\":\"\xff\"}", true,
       nullptr},
      {"nosignal", nullptr, false, nullptr},
      {"other", R"({"replication_policy":"sideways"})", false,
       "invalid signal replication_policy \"sideways\""},
      {"null", R"({"replication_policy":null})", false, "invalid signal replication_policy \"\""},
      {"number", R"({"replication_policy":3})", false, ""},
      {"notjson", "not json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path ties the two topics together: the metric nerra/v1/_Metric/N1/line/up is governed by
    // the signal nerra/v1/_Signal/N1/line/up. A path of its own for each case keeps one signal
    // from deciding another case.
    const std::string path = std::string("line/") + c.name;
    if (c.signal != nullptr) {
      MustAppend("entities", {KVRec(path, "N1", "nerra/v1/_Signal/N1/" + path, c.signal)});
    }
    // Taken before the append, to show that a metric refused for its signal's policy uses up no
    // offset.
    const uint64_t next = st().NextOffset("metrics");
    auto r = st().Append("metrics", {Rec("nerra/v1/_Metric/N1/" + path, "1")});
    if (c.want_error != nullptr) {
      ASSERT_FALSE(r.ok());
      if (*c.want_error != '\0') EXPECT_EQ(r.error().message(), c.want_error);
      EXPECT_EQ(st().NextOffset("metrics"), next);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(All("metrics").back().source_local_only, c.want_slo);
  }
  // The caller's flag is replaced on metrics and kept elsewhere.
  Record m = Rec("nerra/v1/_Metric/N1/line/up", "1");
  // The signal stored for the "up" case above is still in place and says replicate_to_parents, so
  // it overrides the flag set here.
  m.source_local_only = true;
  MustAppend("metrics", {m});
  EXPECT_FALSE(All("metrics").back().source_local_only);
  Record e = Rec("nerra/v1/_Node/N1/x", "{}");
  e.source_local_only = true;
  MustAppend("entities", {e});
  EXPECT_TRUE(All("entities").back().source_local_only);
}

// Changes one signal by each route used here (append, removal, registry put and delete, eviction,
// replication) and appends a metric after each. Whatever the store remembers of a signal's policy
// has to follow all of these routes, or metrics would go on using the old one.
TEST_F(StoreTest, MetricPolicyFollowsEveryChangeOfItsSignal) {
  const std::string path = "line/p", signal = "nerra/v1/_Signal/N1/line/p";
  const std::string local = R"({"replication_policy":"source_local_only"})";
  const std::string up = R"({"replication_policy":"replicate_to_parents"})";
  auto metric_is_local = [&] {
    MustAppend("metrics", {Rec("nerra/v1/_Metric/N1/line/p", "1")});
    return All("metrics").back().source_local_only;
  };
  auto set = [&](const std::string& payload) {
    MustAppend("entities", {KVRec(path, "N1", signal, payload)});
  };
  EXPECT_FALSE(metric_is_local());  // no signal yet
  set(local);
  EXPECT_TRUE(metric_is_local());
  // Asked again with no change in between, so that an answer remembered from the first append is
  // checked too.
  EXPECT_TRUE(metric_is_local());
  set(up);
  EXPECT_FALSE(metric_is_local());

  Record removal = KVRec(path, "N1", signal, "");
  removal.kv_delete = true;
  set(local);
  EXPECT_TRUE(metric_is_local());
  MustAppend("entities", {removal});
  EXPECT_FALSE(metric_is_local());

  // The registry calls write the document and the signal's record together, so they change the
  // last value without going through Append. RegistryDelete removes it although the record passed
  // here does not set kv_delete.
  ASSERT_TRUE(docs().RegistryPut("01ID", "{}", "entities", KVRec(path, "N1", signal, local)).ok());
  EXPECT_TRUE(metric_is_local());
  ASSERT_TRUE(docs().RegistryDelete("01ID", "entities", KVRec(path, "N1", signal, "")).ok());
  EXPECT_FALSE(metric_is_local());

  set(local);
  EXPECT_TRUE(metric_is_local());
  // Eviction drops the last value directly, with no removal record; the metric after it falls back
  // to the default, false.
  auto evicted = st().EvictKV([&](std::string_view topic) { return topic == signal; });
  ASSERT_TRUE(evicted.ok());
  EXPECT_EQ(*evicted, 1u);
  EXPECT_FALSE(metric_is_local());

  // A replicated record names its last value through kv_path and kv_node; with this topic they
  // address the same signal as the local appends above.
  ReplRecord rr;
  rr.child_offset = 1;
  rr.topic = signal;
  rr.payload = local;
  rr.kv_path = path;
  rr.kv_node = "N1";
  ASSERT_TRUE(st().ApplyReplicated("C1", "entities", {rr}).ok());
  EXPECT_TRUE(metric_is_local());

  // A change whose commit failed changed nothing.
  faults_.commit = [] { return Status(Error::New("injected sync failure")); };
  // The refused value would have turned the answer to false, so the true below shows that the
  // earlier policy still holds. The hook is cleared first, because the metric append has to commit
  // as well.
  EXPECT_FALSE(st().Append("entities", {KVRec(path, "N1", signal, up)}).ok());
  faults_.commit = nullptr;
  EXPECT_TRUE(metric_is_local());
  set("not json");
  // An unreadable signal fails the metric append rather than falling back to the default. The
  // state is not sticky: the next valid signal lifts it.
  EXPECT_FALSE(st().Append("metrics", {Rec("nerra/v1/_Metric/N1/line/p", "1")}).ok());
  set(up);
  EXPECT_FALSE(metric_is_local());
}

TEST_F(StoreTest, GuardedAppendWritesOnlyOverTheExpectedValue) {
  const std::string topic = "nerra/v1/_Node/N1/n";
  Record rec = KVRec("n", "N1", topic, "{\"v\":2}");
  // The guard compares the offset of the record's own last value, so a record without a projection
  // has nothing to compare and is refused with an error.
  auto noproj = AppendIfKVUnchanged("entities", Rec(topic, "x"), 1);
  ASSERT_FALSE(noproj.ok());
  EXPECT_EQ(noproj.error().message(), "guarded append requires a KV projection");

  // Expecting offset 1 where no value exists is an ordinary lost race: the call succeeds and
  // reports appended as false. Callers must check both the status and that flag.
  auto absent = AppendIfKVUnchanged("entities", rec, 1);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->appended);

  Record first = KVRec("n", "N1", topic, "{\"v\":1}");
  first.origin_offset = 77;
  MustAppend("entities", {first});
  // Moves the stream on to offset 2 without touching the value, which stays at 1. The guard must
  // therefore fail for 2 and hold for 1: it follows the value's offset, not the end of the stream.
  MustAppend("entities", {Rec("other", "")});
  auto stale = AppendIfKVUnchanged("entities", rec, 2);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->appended);
  EXPECT_EQ(st().NextOffset("entities"), 3u);

  auto ok = AppendIfKVUnchanged("entities", rec, 1);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->appended);
  EXPECT_EQ(ok->offset, 3u);
  // The new record names no origin offset and takes over 77 from the value it replaces, both in
  // the log and in the last value.
  EXPECT_EQ(All("entities")[2].origin_offset, 77u);
  auto kv = st().KVScan("n");
  ASSERT_TRUE(kv.ok());
  ASSERT_EQ(kv->size(), 1u);
  EXPECT_EQ(kv->front().offset, 3u);
  EXPECT_EQ(kv->front().origin_offset, 77u);
  EXPECT_EQ(kv->front().payload, "{\"v\":2}");
}

TEST_F(StoreTest, GuardedAppendFailsOnAnUndecodableValue) {
  const std::string topic = "nerra/v1/_Node/N1/n";
  // The bytes are put under the exact key of the last value. Both guarded forms must then fail
  // with an error instead of treating the value as absent or changed, and write nothing.
  RawPut(K({"k", "n", "N1", topic}), "not a value");
  Reopen();
  auto r = AppendIfKVUnchanged("entities", KVRec("n", "N1", topic, "{}"), 1);
  EXPECT_FALSE(r.ok());
  auto b =
      AppendIfKVsUnchanged("entities", {KVRec("n", "N1", topic, "{}")}, {{"n", "N1", topic, 1}});
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(st().NextOffset("entities"), 1u);
}

TEST_F(StoreTest, GuardedAppendsFailOnAnUnreadableValue) {
  const std::string topic = "nerra/v1/_Node/N1/n";
  MustAppend("entities", {KVRec("n", "N1", topic, "{\"v\":1}")});
  {
    // The fault lasts for this scope only. A failed read says nothing about the value, so it must
    // surface as an error and not as "not appended"; once reads work again, the same call succeeds
    // below.
    FailReadsOf fail(faults_, {K({"k", "n", "N1", topic})});
    auto r = AppendIfKVUnchanged("entities", KVRec("n", "N1", topic, "{}"), 1);
    ASSERT_FALSE(r.ok()) << "appended: " << r->appended;
    EXPECT_EQ(r.error().message(), "IO error: disk read error");
    auto b =
        AppendIfKVsUnchanged("entities", {KVRec("n", "N1", topic, "{}")}, {{"n", "N1", topic, 1}});
    ASSERT_FALSE(b.ok()) << "appended: " << b->appended;
    EXPECT_EQ(b.error().message(), "IO error: disk read error");
  }
  EXPECT_EQ(st().NextOffset("entities"), 2u);
  auto r = AppendIfKVUnchanged("entities", KVRec("n", "N1", topic, "{}"), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->appended);
}

TEST_F(StoreTest, GuardedBatchAppendChecksEveryExpectationInTheSameWrite) {
  const std::string a = "nerra/v1/_Node/N1/a", b = "nerra/v1/_Node/N1/b";
  MustAppend("entities", {KVRec("a", "N1", a, "{\"v\":1}")});  // offset 1
  std::vector<Record> batch = {KVRec("a", "N1", a, "{\"v\":2}"), KVRec("b", "N1", b, "{\"v\":1}")};
  struct Case {
    const char* name;
    // Each expectation is path, node, topic and the offset the value must have; offset 0 means
    // that no value may exist.
    std::vector<KVExpectation> expected;
    bool appended;
    // Index in `expected` of the expectation that did not hold: in "a moved" the one for b holds
    // and the one for a, at index 1, does not.
    size_t changed;
  } cases[] = {
      {"a moved", {{"b", "N1", b, 0}, {"a", "N1", a, 7}}, false, 1},
      {"b not absent any more", {{"b", "N1", b, 1}}, false, 0},
      {"both hold", {{"a", "N1", a, 1}, {"b", "N1", b, 0}}, true, 0},
  };
  // The order matters: the refused cases come first and must leave the next offset at 2, so that
  // the case that holds can take offsets 2 and 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AppendIfKVsUnchanged("entities", batch, c.expected);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->appended, c.appended);
    if (!c.appended) {
      EXPECT_EQ(r->changed, c.changed);
      EXPECT_EQ(st().NextOffset("entities"), 2u);
    } else {
      EXPECT_EQ(r->range.first, 2u);
      EXPECT_EQ(r->range.last, 3u);
    }
  }
  // The values written by the batch now answer expectations by their offsets.
  auto again = AppendIfKVsUnchanged("entities", batch, {{"a", "N1", a, 2}, {"b", "N1", b, 3}});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->appended);
  // Having no expectations does not excuse an unknown stream.
  auto bad = AppendIfKVsUnchanged("nope", batch, {});
  EXPECT_FALSE(bad.ok());
}

// Guards do not combine: an append naming more than one, or its own last value for more than one
// record, is refused before anything is written, the cursor it names included.
TEST_F(StoreTest, AnAppendTakesOneGuardAtMost) {
  const std::string a = "nerra/v1/_Node/N1/a", b = "nerra/v1/_Node/N1/b";
  // The move names position 2 while the cursor reads as 1 when it was never set, so a move made
  // despite the refusal would show in the last check of the test.
  const CursorMove cursor{"down:k", "commands-parent", 2};
  const std::vector<Record> one = {KVRec("a", "N1", a, "{}")};
  const std::vector<Record> two = {KVRec("a", "N1", a, "{}"), KVRec("b", "N1", b, "{}")};
  struct Case {
    const char* name;
    AppendGuard guard;
    const std::vector<Record>& records;
    const char* want;
  } cases[] = {
      {"cursor and expectations",
       {.cursor = cursor, .expected = {{"a", "N1", a, 0}}},
       one,
       "store: an append takes one guard at most"},
      {"cursor and own value",
       {.cursor = cursor, .own_value_from = 1},
       one,
       "store: an append takes one guard at most"},
      {"expectations and own value",
       {.expected = {{"a", "N1", a, 0}}, .own_value_from = 1},
       one,
       "store: an append takes one guard at most"},
      {"own value of two records",
       {.own_value_from = 1},
       two,
       "store: an append guarded by its own last value takes one record"},
  };
  // Each case must fail for its combination of guards alone: the value for a is absent as
  // expected, and the records are otherwise valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = st().Append("entities", c.records, c.guard);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(st().NextOffset("entities"), 1u);
  EXPECT_EQ(st().CursorGet("down:k", "commands-parent").value(), 1u);
}

TEST_F(StoreTest, ReadsSkipHolesAndAdvancePastRejectedRecords) {
  for (int i = 1; i <= 25; ++i) MustAppend("commands", {Rec("t/" + std::to_string(i), "p")});
  // Evict 10..19 to leave a hole.
  auto ev = st().EvictRecords("commands", 10, 100, [](std::string_view t) {
    // Topics are "t/<offset>", so the number after the first two characters tells the predicate
    // which record it sees.
    int n = std::stoi(std::string(t.substr(2)));
    return n >= 10 && n <= 19;
  });
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->removed, 10u);

  // A limit of 0 reads nothing and leaves `next` at the starting offset, so no record is passed
  // over.
  auto none = st().ReadRecords("commands", 4, 0, nullptr);
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.next, 4u);

  // The limit counts records found, not offsets passed: from 8 it takes 8 and 9, crosses the hole
  // and takes 20, which puts `next` at 21.
  auto r = st().ReadRecords("commands", 8, 3, nullptr);
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1].offset, 9u);
  EXPECT_EQ(r.records[2].offset, 20u);
  EXPECT_EQ(r.next, 21u);

  // With every record rejected, `next` still moves past the last one, 25. A reader that pages on
  // it would otherwise go through the same rejects again and again.
  auto rejected = st().ReadRecords("commands", 1, 100, [](const StoredRecord&) { return false; });
  EXPECT_TRUE(rejected.records.empty());
  EXPECT_EQ(rejected.next, 26u);

  auto filtered = st().Read("commands", 1, 100, [](std::string_view t) { return t == "t/22"; });
  ASSERT_EQ(filtered.records.size(), 1u);
  EXPECT_EQ(filtered.records[0].offset, 22u);
  EXPECT_EQ(st().Read("nope", 1, 10, nullptr).records.size(), 0u);

  std::vector<uint64_t> seen;
  uint64_t size_sum = 0;
  // The range is half-open: 5 to 22 yields 21 but not 22, and the equal bounds of the next scan
  // yield nothing.
  ASSERT_TRUE(st().ScanRecords("commands", 5, 22,
                               [&](uint64_t o, int64_t, uint64_t size) {
                                 seen.push_back(o);
                                 size_sum += size;
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 6, 7, 8, 9, 20, 21}));
  seen.clear();
  ASSERT_TRUE(st().ScanRecords("commands", 5, 5,
                               [&](uint64_t o, int64_t, uint64_t) {
                                 seen.push_back(o);
                                 return true;
                               })
                  .ok());
  EXPECT_TRUE(seen.empty());
  // The byte counter is the sum of the live records' sizes.
  uint64_t total = 0;
  ASSERT_TRUE(st().ScanRecords("commands", 1, 100,
                               [&](uint64_t, int64_t, uint64_t size) {
                                 total += size;
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(st().StreamBytes("commands"), total);
}

// A read stops once the records it keeps hold kMaxReadBytes, whatever its record limit: paging
// on `next` reads every record once, in order, and a predicate's rejects cost nothing of it.
TEST_F(StoreTest, ReadsOfLargeRecordsArePagedByTheirBytes) {
  // 2 MiB a record, so that the byte bound and not the limit of 1000 records ends a page; the
  // small record at the end makes 13 offsets.
  const std::string big(2u << 20, 'x');
  for (int i = 1; i <= 12; ++i) MustAppend("audit", {Rec("t/" + std::to_string(i), big)});
  MustAppend("audit", {Rec("t/small", "s")});
  std::vector<uint64_t> all;
  size_t pages = 0, largest = 0;
  // Follows `next` until a page comes back empty. A page must hold at least one record while any
  // are left, even a large one, or the loop would end early.
  for (uint64_t from = 1;;) {
    ReadResult r = st().ReadRecords("audit", from, 1000, nullptr);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    if (r.records.empty()) break;
    ++pages;
    largest = std::max(largest, r.records.size());
    uint64_t payload = 0;
    for (const StoredRecord& rec : r.records) {
      all.push_back(rec.offset);
      payload += rec.payload.size();
    }
    // No more records once the bound was reached: those before the last hold less.
    EXPECT_LT(payload - r.records.back().payload.size(), kMaxReadBytes);
    EXPECT_EQ(r.next, r.records.back().offset + 1);
    from = r.next;
  }
  std::vector<uint64_t> want(13);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(all, want);
  EXPECT_GT(pages, 1u);
  // The record that reaches the bound is still kept, so a page may exceed kMaxReadBytes by at most
  // one record.
  EXPECT_LE(largest * big.size(), kMaxReadBytes + big.size());

  ReadResult kept = st().ReadRecords("audit", 1, 1000, [](const StoredRecord& r) {
    return r.topic != "t/1" && r.topic != "t/2" && r.topic != "t/3";
  });
  ASSERT_TRUE(kept.status.ok());
  // The three rejected records are as large as the others. If they counted towards the bound, this
  // page would hold fewer than the largest one above; instead it starts at 4 and is just as long.
  ASSERT_EQ(kept.records.size(), largest);
  EXPECT_EQ(kept.records.front().offset, 4u);
  EXPECT_EQ(kept.next, 4u + largest);
}

TEST_F(StoreTest, CorruptRecordsAreReportedNotFatal) {
  MustAppend("audit", {Rec("a", "1"), Rec("b", "2"), Rec("c", "3")});
  // "!!" is not base64, so the value is well-formed JSON whose payload cannot be decoded.
  RawPut(RecordKey("audit", 2), R"({"t":"b","p":"!!","ts":1})");
  Reopen();
  // Record 1 decodes, but the result carries no records once the read has failed; `next` points at
  // the offset that could not be decoded.
  auto r = st().ReadRecords("audit", 1, 10, nullptr);
  EXPECT_FALSE(r.status.ok());
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.next, 2u);
  auto scan = st().ScanRecords("audit", 1, 10, [](uint64_t, int64_t, uint64_t) { return true; });
  ASSERT_FALSE(scan.ok());
  // rfind with position 0 tests for a prefix, since the text after it comes from the decoder. The
  // key is printed with its zero bytes escaped, ending in offset 2.
  EXPECT_EQ(scan.error().message().rfind("decode record \"s\\x00audit\\x00\\x00\\x00\\x00\\x00"
                                         "\\x00\\x00\\x00\\x02\" during scan: ",
                                         0),
            0u)
      << scan.error().message();

  const char* bad_values[] = {"{",
                              "[]",
                              R"({"t":5})",
                              R"({"t":"x","ts":1.5})",
                              R"({"t":"x","ts":"1"})",
                              R"({"t":"x","oo":-1})",
                              R"({"t":"x","ag":[1]})"};
  // Each value replaces the record at offset 3, and the read starts there so that it does not fail
  // on the corrupt record 2 first.
  for (const char* v : bad_values) {
    SCOPED_TRACE(v);
    RawPut(RecordKey("audit", 3), v);
    Reopen();
    EXPECT_FALSE(st().ReadRecords("audit", 3, 10, nullptr).status.ok());
  }
  // What a decoder must put up with: a null payload and an unknown field. Without "oo" the origin
  // offset is the record's own, 3.
  RawPut(RecordKey("audit", 3), R"({"t":"x","p":null,"ts":5,"extra":[1,2]})");
  Reopen();
  auto ok = st().ReadRecords("audit", 3, 10, nullptr);
  ASSERT_TRUE(ok.status.ok()) << ok.status.error().message();
  EXPECT_EQ(ok.records[0].origin_offset, 3u);
}

// Open checks the stored counters and refuses on a malformed one: carrying on with a guessed next
// offset could overwrite records. Plain counters are 8 bytes, while a pending refresh is two such
// numbers forming a range that must not be empty, which is why both one number and [9, 9) are
// refused.
TEST_F(StoreTest, OpenRefusesCorruptCounters) {
  struct Case {
    std::string key;
    std::string value;
    const char* want;
  };
  const Case cases[] = {
      {K({"m", "audit"}), "abc", "corrupt meta for stream \"audit\": 3 bytes"},
      {K({"l", "logs"}), std::string(9, 'x'),
       "corrupt low-water mark for stream \"logs\": 9 bytes"},
      {K({"b", "alarms"}), "", "corrupt byte counter for stream \"alarms\": 0 bytes"},
      {K({"rp", "entities"}), BE64(1), "corrupt pending refresh for stream \"entities\": 8 bytes"},
      {K({"rp", "entities"}), BE64(9) + BE64(9),
       "corrupt pending refresh for stream \"entities\": empty range [9, 9)"},
      {K({"j", "metrics"}) + std::string(1, '\0') + "x", "{}",
       "corrupt prune-journal key \"j\\x00metrics\\x00x\" for stream \"metrics\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // One malformed key at a time: it is written, Open must name it, and it is deleted again so
    // that the next case meets only its own. The final Reopen shows that the store opens once they
    // are all gone.
    WithRawDB([&](rocksdb::DB& db) {
      rocksdb::WriteOptions wo;
      ASSERT_TRUE(db.Put(wo, c.key, c.value).ok());
    });
    auto s = Store::Open(dir_, {.time = &TimeSource::Real()});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    WithRawDB(
        [&](rocksdb::DB& db) { ASSERT_TRUE(db.Delete(rocksdb::WriteOptions(), c.key).ok()); });
  }
  Reopen();
}

TEST_F(StoreTest, NamesWithZeroBytesOrInvalidUTF8AreRefused) {
  // The first name needs its length given, or it would end at the zero byte. Zero bytes separate
  // the parts of a key, so a name holding one could be read back as different parts.
  const std::string bad[] = {std::string("a\0b", 3), "a\xff"};
  for (const std::string& name : bad) {
    EXPECT_FALSE(st().Append("logs", {Rec("t/" + name, "x")}).ok());
    EXPECT_FALSE(st().Append("entities", {KVRec(name, "N1", "t", "x")}).ok());
    EXPECT_FALSE(st().Append("entities", {KVRec("p", name, "t", "x")}).ok());
    EXPECT_FALSE(st().CursorAck(name, "logs", 5).ok());
    EXPECT_FALSE(st().CursorSetIfAbsent("c", name, 5).ok());
    EXPECT_FALSE(docs().RegistryPut(name, "{}", "entities", Rec("t", "{}")).ok());
    ReplRecord rr;
    rr.child_offset = 1;
    rr.topic = "t/" + name;
    EXPECT_FALSE(st().ApplyReplicated("C1", "logs", {rr}).ok());
  }
  auto r = st().Append("logs", {Rec(std::string("t\0", 2), "x")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "store: invalid topic \"t\\x00\" — names must be valid UTF-8 without zero bytes");
  // None of the refusals above took an offset or created a cursor, whichever call they came
  // through.
  EXPECT_EQ(st().NextOffset("logs"), 1u);
  EXPECT_EQ(st().NextOffset("entities"), 1u);
  EXPECT_TRUE(st().Cursors().empty());
}

}  // namespace
}  // namespace nerra::store::testing
