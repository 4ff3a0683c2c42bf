// Pruning with its journal, gaps, the policy walk and the pending refresh; compaction and
// eviction with their refusals of concurrent changes.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace nerra::store::testing {
namespace {

// Appends n records of topic t/<i> with time stamps 100*i.
void Fill(StoreTest* t, Store& st, std::string_view stream, int n) {
  // The topic and time stamp come from the store's next offset, not from i, so record 7 is "t/7"
  // at 700. The tests below read offsets back from these values.
  for (int i = 0; i < n; ++i) {
    const uint64_t o = st.NextOffset(stream);
    auto r = st.Append(stream, {Rec("t/" + std::to_string(o), "payload", 100 * o)});
    ASSERT_TRUE(r.ok());
  }
}

// Adds up the sizes a full scan reports, as an independent count to hold against the StreamBytes
// counter. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
uint64_t LiveBytes(Store& st, std::string_view stream) {
  uint64_t total = 0;
  EXPECT_TRUE(st.ScanRecords(stream, 1, ~0ull, [&](uint64_t, int64_t, uint64_t size) {
                  total += size;
                  return true;
                }).ok());
  return total;
}

// Twelve records take offsets 1 to 12, so the next offset is 13. The bound of a prune is
// exclusive: 1 removes nothing, 13 may empty the stream and 14 is refused.
TEST_F(StoreTest, PruneBoundsAndCursorClamp) {
  Fill(this, st(), "logs", 12);
  auto none = st().Prune("logs", 1, {}, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  auto beyond = st().Prune("logs", 14, {}, nullptr);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "prune \"logs\" up to 14: beyond next offset 13");
  EXPECT_EQ(st().Prune("nope", 3, {}, nullptr).error().message(), "unknown stream \"nope\"");

  // Only the first cursor is on "logs". The other two stand at 2 on other streams, so a result of
  // 6 removed records also shows that they do not hold this stream back.
  ASSERT_TRUE(st().CursorAck("reader", "logs", 7).ok());
  ASSERT_TRUE(st().CursorAck("other", "metrics", 2).ok());
  ASSERT_TRUE(st().CursorAck("down:k", "commands-parent", 2).ok());
  auto n = st().Prune("logs", 10, {}, nullptr);
  ASSERT_TRUE(n.ok());
  // The bound 10 is lowered to the cursor's 7. Offsets 1 to 6 go, and record 7 itself stays.
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(st().LWM("logs"), 7u);
  EXPECT_EQ(All("logs").front().offset, 7u);
  auto journal = st().PruneJournal("logs");
  // One entry only: the prune that removed nothing and the refused one left no trace in the
  // journal.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].from, 1u);
  EXPECT_EQ(journal[0].to, 6u);
  EXPECT_EQ(journal[0].first_ts, 100);
  EXPECT_EQ(journal[0].last_ts, 600);
  EXPECT_EQ(st().StreamBytes("logs"), LiveBytes(st(), "logs"));

  // Ignored, the cursor holds nothing back; up to the next offset empties the stream.
  n = st().Prune("logs", 13, {"reader"}, nullptr);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(st().LWM("logs"), 13u);
  EXPECT_TRUE(All("logs").empty());
  EXPECT_EQ(st().StreamBytes("logs"), 0u);
  // With no record left to derive them from, the low-water mark and next offset must come from
  // stored state. Otherwise new appends would reuse old offsets.
  Reopen();
  EXPECT_EQ(st().LWM("logs"), 13u);
  EXPECT_EQ(st().NextOffset("logs"), 13u);
  EXPECT_EQ(st().PruneJournal("logs").size(), 2u);
}

TEST_F(StoreTest, PruneAppendsGapRecordsAndMergesRefreshInOneBatch) {
  Fill(this, st(), "entities", 10);
  PruneSpan seen;
  // The callback sees the span being removed, here 1 to 4, and its answer can add gap records and
  // a refresh range to the same prune.
  auto first = st().Prune("entities", 5, {}, [&](const PruneSpan& span) {
    seen = span;
    PruneOutcome o;
    o.refresh = RefreshRange{5, 9};
    return o;
  });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(seen.from, 1u);
  EXPECT_EQ(seen.to, 4u);
  EXPECT_FALSE(seen.coalesced);
  EXPECT_GT(seen.shed, 0u);

  const uint64_t bytes_before = st().StreamBytes("entities");
  PruneSpan second_span;
  auto second = st().Prune("entities", 7, {}, [&](const PruneSpan& span) {
    second_span = span;
    PruneOutcome o;
    Record gap = KVRec("_gap/entities", "N1", "nerra/v1/_StreamGap/N1/entities", "{}");
    o.gap_records.push_back(gap);
    o.refresh = RefreshRange{3, 7};
    return o;
  });
  ASSERT_TRUE(second.ok());
  // The count covers only removed records, 5 and 6. The gap record appended by the same prune is
  // not set against it.
  EXPECT_EQ(*second, 2u);
  auto recs = All("entities");
  ASSERT_FALSE(recs.empty());
  // The gap record takes the next free offset after 10, like any append.
  EXPECT_EQ(recs.back().offset, 11u);
  EXPECT_EQ(recs.back().topic, "nerra/v1/_StreamGap/N1/entities");
  EXPECT_EQ(st().NextOffset("entities"), 12u);
  // The expected size is built by hand as key length plus the length of the stored JSON text, so a
  // change to the record encoding has to be matched here.
  const uint64_t gap_size = RecordKey("entities", 11).size() +
                            std::string(R"({"t":"nerra/v1/_StreamGap/N1/entities","p":"e30=",)"
                                        R"("ts":1000,"oo":11})")
                                .size();
  EXPECT_EQ(st().StreamBytes("entities"), bytes_before - second_span.shed + gap_size);
  EXPECT_EQ(st().StreamBytes("entities"), LiveBytes(st(), "entities"));
  // The gap record carries a path and node, so it also becomes a last value that a scan by path
  // prefix finds.
  EXPECT_EQ(st().KVScan("_gap/")->size(), 1u);
  // The pending 5 to 9 and the new 3 to 7 merge into the range covering both: the lower start 3
  // and the higher end 9.
  EXPECT_EQ(st().RefreshPending("entities"), (RefreshRange{3, 9}));

  Reopen();  // the pending refresh survives
  EXPECT_EQ(st().RefreshPending("entities"), (RefreshRange{3, 9}));
  ASSERT_TRUE(st().ClearRefreshPending("entities").ok());
  // Clearing again with nothing pending still succeeds.
  ASSERT_TRUE(st().ClearRefreshPending("entities").ok());
  EXPECT_FALSE(st().RefreshPending("entities").has_value());
  EXPECT_FALSE(st().RefreshPending("metrics").has_value());
}

TEST_F(StoreTest, JournalKeepsSixtyFourSpansAndGapsReportThem) {
  Fill(this, st(), "audit", 70);
  // Each step removes one record, so the bound 65 completes the 64th prune and fills the journal.
  // The 65th, with bound 66, has to make room.
  for (uint64_t up = 2; up <= 66; ++up) {
    ASSERT_TRUE(st().Prune("audit", up, {}, nullptr).ok()) << up;
    if (up == 65) {
      auto j = st().PruneJournal("audit");
      ASSERT_EQ(j.size(), 64u);
      EXPECT_FALSE(j[0].coalesced);
    }
  }
  auto j = st().PruneJournal("audit");
  ASSERT_EQ(j.size(), 64u);
  // The two oldest spans, 1 to 1 and 2 to 2, became one span with the first time stamp of the one
  // and the last of the other. Later spans stay exact.
  EXPECT_EQ(j[0].from, 1u);
  EXPECT_EQ(j[0].to, 2u);
  EXPECT_TRUE(j[0].coalesced);
  EXPECT_EQ(j[0].first_ts, 100);
  EXPECT_EQ(j[0].last_ts, 200);
  EXPECT_FALSE(j[1].coalesced);
  EXPECT_EQ(j[1].from, 3u);
  // Merging must leave no hole: each span starts right after the one before it.
  for (size_t i = 1; i < j.size(); ++i) EXPECT_EQ(j[i].from, j[i - 1].to + 1);

  struct Case {
    uint64_t from;
    bool missed;
    uint64_t want_from;
    int64_t first_ts;
    bool approx;
  };
  // The low-water mark is 66, so readers from 66 on missed nothing. A start of 0 is raised to 1. A
  // start of 2 falls inside the merged span, which no longer knows record 2's own time, so the
  // answer is 100 and approximate; 3 begins an exact span and gets 300.
  const Case cases[] = {{0, true, 1, 100, true},  {2, true, 2, 100, true},
                        {3, true, 3, 300, false}, {65, true, 65, 6500, false},
                        {66, false, 0, 0, false}, {70, false, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto g = st().Gap("audit", c.from);
    ASSERT_EQ(g.has_value(), c.missed);
    if (!g) continue;
    EXPECT_EQ(g->from_offset, c.want_from);
    EXPECT_EQ(g->to_offset, 65u);
    EXPECT_EQ(g->first_ts, c.first_ts);
    EXPECT_EQ(g->last_ts, 6500);
    EXPECT_EQ(g->approx, c.approx);
  }
  EXPECT_EQ(st().Gap("audit", 3)->ToJSON(),
            R"({"stream":"audit","from_offset":3,"to_offset":65,"first_ts":300,)"
            R"("last_ts":6500,"approx":false})");
  // A stream from which nothing was pruned and an unknown stream both answer no gap rather than an
  // error.
  EXPECT_FALSE(st().Gap("logs", 0).has_value());
  EXPECT_FALSE(st().Gap("nope", 1).has_value());
}

TEST_F(StoreTest, PolicyPruneTarget) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(st().Append("alarms", {Rec("t", std::string(10, 'x'), 1000 * i)}).ok());
  }
  // Topic and payload lengths match, and the time stamps 1000 to 5000 all have four digits, so
  // dividing the total by five is exact.
  const uint64_t size = st().StreamBytes("alarms") / 5;  // all records have one size
  const int64_t ms = 1'000'000;
  struct Case {
    const char* name;
    int64_t now_ms;
    int64_t max_age_ns;
    uint64_t max_bytes;
    uint64_t stream_bytes;
    uint64_t floor;
    uint64_t cap;
    struct {
      uint64_t target;
      bool clamped, capped;
    } want;
  };
  // The target is the first offset to keep. At 3500 with an age of 1000 the cutoff is 2500, so 1
  // and 2 go and the target is 3. At 3000 the cutoff equals record 2's time, which stays. A cap of
  // 2 stops after two records, and a limit of three record sizes sheds two of five.
  const Case cases[] = {
      {"no policy", 10'000, 0, 0, 0, 100, 0, {1, false, false}},
      {"age", 3'500, 1000 * ms, 0, 0, 100, 0, {3, false, false}},
      {"cutoff equal is kept", 3'000, 1000 * ms, 0, 0, 100, 0, {2, false, false}},
      {"floor clamps", 10'000, 1000 * ms, 0, 0, 1, 0, {1, true, false}},
      {"floor mid-way", 10'000, 1000 * ms, 0, 0, 3, 0, {3, true, false}},
      {"cap", 10'000, 1000 * ms, 0, 0, 100, 2, {3, false, true}},
      {"bytes", 0, 0, 3 * size, 5 * size, 100, 0, {3, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyTarget r =
        st().PolicyPruneTarget("alarms", 1, 6, Ms(c.now_ms), std::chrono::nanoseconds(c.max_age_ns),
                               c.max_bytes, c.stream_bytes, c.floor, c.cap);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(r.target, c.want.target);
    EXPECT_EQ(r.clamped, c.want.clamped);
    EXPECT_EQ(r.capped, c.want.capped);
  }

  // A walk that fails answers the failure and the target it had reached.
  FailReadsOf fail(faults_, {RecordKey("alarms", 4)});
  // The cutoff is 9000, so every record is old enough. The walk passes 1 to 3, fails on reading 4
  // and reports 4, which still covers only records it has judged.
  PolicyTarget r = st().PolicyPruneTarget("alarms", 1, 6, Ms(10'000),
                                          std::chrono::nanoseconds(1000 * ms), 0, 0, 100, 0);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "IO error: disk read error");
  EXPECT_EQ(r.target, 4u);
}

TEST_F(StoreTest, ByteCounterNeverWrapsBelowZero) {
  Fill(this, st(), "logs", 4);
  // Plants a count of 10, less than the two pruned records take up, so a plain unsigned
  // subtraction would wrap to a huge number. RawPut leaves the store closed, hence the Reopen
  // before the next use.
  RawPut(K({"b", "logs"}), BE64(10));
  Reopen();
  ASSERT_TRUE(st().Prune("logs", 3, {}, nullptr).ok());
  EXPECT_EQ(st().StreamBytes("logs"), 0u);
}

TEST_F(StoreTest, PruneAndEvictionRefuseAConcurrentPrune) {
  Fill(this, st(), "logs", 10);
  bool nested = false;
  faults_.scan = [&](std::string_view op) {
    // The nested prune scans too and calls this hook again; the flag stops it from recursing
    // without end.
    if (nested) return;
    nested = true;
    ASSERT_TRUE(st().Prune("logs", st().LWM("logs") + 1, {}, nullptr).ok());
  };
  auto p = st().Prune("logs", 5, {}, nullptr);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "concurrent prune on stream \"logs\"");
  // Only the nested prune took effect, removing record 1. The refused one changed nothing.
  EXPECT_EQ(st().LWM("logs"), 2u);

  // Arms the hook once more. It now moves the mark from 2 to 3 during the eviction, which leaves
  // records 3 to 10.
  nested = false;
  auto e = st().EvictRecords("logs", 0, 100, [](std::string_view) { return true; });
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "concurrent prune on stream \"logs\" during eviction");
  EXPECT_EQ(All("logs").size(), 8u);
}

TEST_F(StoreTest, CompactionKeepsTheLatestRecordPerTopic) {
  auto put = [&](const std::string& topic, const std::string& payload) {
    return MustAppend("definitions", {Rec(topic, payload)}).first;
  };
  put("other/1", "x");  // 1
  put("other/2", "x");  // 2
  put("A", "a1");       // 3
  put("B", "b1");       // 4
  put("A", "");         // 5: A's tombstone
  put("B", "b2");       // 6
  // Of these three cursors only the first is on "definitions". It stands at the tombstone's own
  // offset, so the tombstone has to stay for that reader.
  ASSERT_TRUE(st().CursorAck("downlink-def:C1", "definitions", 5).ok());
  ASSERT_TRUE(st().CursorAck("down-def:k", "definitions-parent", 1).ok());
  ASSERT_TRUE(st().CursorAck("x", "commands", 1).ok());

  auto c = st().Compact("definitions");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->superseded, 2u);  // 3 and 4
  EXPECT_EQ(c->tombstones, 0u);  // 5 waits for the cursor at 5
  EXPECT_GT(c->bytes, 0u);
  std::vector<uint64_t> offs;
  for (const auto& r : All("definitions")) offs.push_back(r.offset);
  EXPECT_EQ(offs, (std::vector<uint64_t>{1, 2, 5, 6}));
  EXPECT_EQ(st().StreamBytes("definitions"), LiveBytes(st(), "definitions"));

  // Past offset 5 the cursor no longer needs the tombstone, and A disappears entirely.
  ASSERT_TRUE(st().CursorAck("downlink-def:C1", "definitions", 10).ok());
  c = st().Compact("definitions");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->superseded, 0u);
  EXPECT_EQ(c->tombstones, 1u);
  offs.clear();
  for (const auto& r : All("definitions")) offs.push_back(r.offset);
  EXPECT_EQ(offs, (std::vector<uint64_t>{1, 2, 6}));

  c = st().Compact("definitions");  // nothing left to do: no write
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->superseded + c->tombstones + c->bytes, 0u);
  EXPECT_EQ(st().Compact("nope").error().message(), "unknown stream \"nope\"");

  // An append between the two passes refuses the compaction.
  put("B", "b3");
  bool nested = false;
  faults_.scan = [&](std::string_view op) {
    if (nested) return;
    nested = true;
    put("C", "c");
  };
  c = st().Compact("definitions");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "concurrent write on stream \"definitions\" during compaction");
  // Records 1, 2, 6, 7 and 8: the superseded 6 is still there because the refused compaction
  // removed nothing.
  EXPECT_EQ(All("definitions").size(), 5u);
}

TEST_F(StoreTest, EvictionSweepsInBoundedSteps) {
  Fill(this, st(), "entities", 5);
  ASSERT_TRUE(st().Prune("entities", 2, {}, nullptr).ok());
  // Fill ends each topic with its offset, so for these single digits an odd last character means
  // an odd offset.
  auto pick_odd = [](std::string_view t) { return (t.back() - '0') % 2 == 1; };
  auto e = st().EvictRecords("entities", 0, 3, pick_odd);  // starts at the low-water mark 2
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->removed, 1u);  // 3
  EXPECT_FALSE(e->done);
  // The limit counts records looked at, not removed: 2, 3 and 4 were scanned, so the next step
  // resumes at 5.
  EXPECT_EQ(e->resume, 5u);
  e = st().EvictRecords("entities", e->resume, 3, pick_odd);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->removed, 1u);  // 5
  EXPECT_TRUE(e->done);
  EXPECT_EQ(e->resume, 6u);
  std::vector<uint64_t> offs;
  for (const auto& r : All("entities")) offs.push_back(r.offset);
  EXPECT_EQ(offs, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(st().StreamBytes("entities"), LiveBytes(st(), "entities"));
  EXPECT_EQ(st().EvictRecords("entities", 0, 0, pick_odd).error().message(),
            "evict \"entities\": maxScan must be positive");
  e = st().EvictRecords("entities", 100, 3, pick_odd);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->done);
  // A start beyond the end is already done and answers the next offset, 6, instead of the 100
  // passed in.
  EXPECT_EQ(e->resume, 6u);

  // Last values are picked by the topic in their key, not by path or node.
  MustAppend("entities", {KVRec("keep", "N1", "nerra/v1/_Node/N1/drop", "{}"),
                          KVRec("drop", "N1", "nerra/v1/_Node/N1/keep", "{}")});
  auto kv = st().EvictKV([](std::string_view t) { return t == "nerra/v1/_Node/N1/drop"; });
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(*kv, 1u);
  auto left = st().KVScan("");
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().path, "drop");
}

}  // namespace
}  // namespace nerra::store::testing
