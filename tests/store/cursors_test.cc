// Cursors, high-water marks and the replicated apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "store_fixture.h"

namespace nerra::store::testing {
namespace {

// A cursor that was never stored reads as position 1, so the delete at the end is checked by
// reading 1 again, not by an error.
TEST_F(StoreTest, CursorsOnlyMoveForward) {
  // The clock is set before the store is opened on it, so the first ack is stamped with exactly
  // 1,000,000 ms.
  time_.SetSystemNow(SystemTime(std::chrono::milliseconds(1'000'000)));
  Reopen({.time = &time_});
  EXPECT_EQ(st().CursorGet("m1/cmd", "commands").value(), 1u);

  auto moved = st().CursorAck("m1/cmd", "commands", 5);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(st().CursorGet("m1/cmd", "commands").value(), 5u);
  // A second passes so that a refused ack that stamped its time anyway would show up as 1,001,000
  // ms in last_advance.
  time_.Advance(std::chrono::seconds(1));
  // 5 equals the stored position and 3 lies behind it. Both are refused with an ok status and the
  // value false: not moving is an answer, not an error.
  for (uint64_t pos : {5u, 3u}) {
    auto r = st().CursorAck("m1/cmd", "commands", pos);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << pos;
  }
  auto cs = st().Cursors();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].position, 5u);
  EXPECT_EQ(cs[0].last_advance, Ms(1'000'000));  // untouched by the refused moves

  auto created = st().CursorSetIfAbsent("m1/cmd", "commands", 2);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(*created);
  EXPECT_EQ(st().CursorGet("m1/cmd", "commands").value(), 5u);
  created = st().CursorSetIfAbsent("downlink:C1", "commands", 9);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);

  ASSERT_TRUE(st().CursorDelete("m1/cmd", "commands").ok());
  // Deleting a cursor that was never set succeeds, so a delete can be repeated.
  ASSERT_TRUE(st().CursorDelete("never", "commands").ok());
  EXPECT_EQ(st().CursorGet("m1/cmd", "commands").value(), 1u);
  Reopen();
  EXPECT_EQ(st().CursorGet("downlink:C1", "commands").value(), 9u);
}

TEST_F(StoreTest, CursorListingAndStaleness) {
  const int64_t now = 10 * 3'600'000;
  time_.SetSystemNow(SystemTime(std::chrono::milliseconds(now)));
  Reopen({.time = &time_});
  ASSERT_TRUE(st().CursorAck("b", "logs", 3).ok());
  ASSERT_TRUE(st().CursorAck("a", "metrics", 4).ok());
  ASSERT_TRUE(st().CursorAck("a", "logs", 2).ok());
  ASSERT_TRUE(st().CursorAck("up:k", "commands-parent", 7).ok());
  // "c" advanced exactly one hour before the check below, "d" 61 minutes before.
  time_.SetSystemNow(SystemTime(std::chrono::milliseconds(now)) - std::chrono::minutes(60));
  // The manual clock is stepped back instead of the check being moved forward. An ack is stamped
  // with the clock's time at that moment, so "c" and "d" come out older than cursors acked before
  // them.
  ASSERT_TRUE(st().CursorAck("c", "logs", 2).ok());
  time_.SetSystemNow(SystemTime(std::chrono::milliseconds(now)) - std::chrono::minutes(61));
  ASSERT_TRUE(st().CursorAck("d", "logs", 2).ok());
  time_.SetSystemNow(SystemTime(std::chrono::milliseconds(now)));

  auto all = st().Cursors();
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& c : all) keys.emplace_back(c.name, c.stream);
  // The listing is ordered by name and then by stream, not by time of ack: "b" was acked first and
  // a/metrics before a/logs.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{{"a", "logs"},
                                                                    {"a", "metrics"},
                                                                    {"b", "logs"},
                                                                    {"c", "logs"},
                                                                    {"d", "logs"},
                                                                    {"up:k", "commands-parent"}}));

  auto names = [](const std::vector<CursorInfo>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.name);
    return out;
  };
  // A zero duration turns staleness off, so even "d" at 61 minutes is protected. Cursors on other
  // streams, such as a/metrics, do not appear.
  auto off = st().ProtectedCursors("logs", Ms(now), std::chrono::nanoseconds(0));
  EXPECT_EQ(names(off.protected_cursors), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(off.stale_cursors.empty());
  const int64_t hour_ns = 3'600'000'000'000;
  // The limit is inclusive: "c" is 3,600,000 ms old, exactly the hour, and still protected, while
  // "d" at 3,660,000 ms is stale.
  auto hour = st().ProtectedCursors("logs", Ms(now), std::chrono::nanoseconds(hour_ns));
  EXPECT_EQ(names(hour.protected_cursors), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(hour.stale_cursors), (std::vector<std::string>{"d"}));

  // A first sighting is recorded only for a cursor without a time stamp.
  ASSERT_TRUE(st().CursorDelete("a", "logs").ok());
  // Writes the cursor's key directly, with position 2 and no time beside it, because a cursor set
  // through CursorAck would carry a stamp.
  RawPut(K({"c", "e", "logs"}), BE64(2));
  Reopen();
  // The check is made at 72,000,000 ms, ten hours after "b" was acked, so the stamped cursors are
  // all stale. "e" has no stamp to measure an age from and stays protected.
  auto fresh = st().ProtectedCursors("logs", Ms(now + 10 * hour_ns / 1'000'000),
                                     std::chrono::nanoseconds(hour_ns));
  EXPECT_EQ(names(fresh.protected_cursors), (std::vector<std::string>{"e"}));
  // The first mark gives "e" the time 42 and the second finds it already stamped. "b" has had a
  // stamp since its ack, so its time stays at 36,000,000 ms.
  st().CursorMarkSeen("e", "logs", Ms(42));
  st().CursorMarkSeen("e", "logs", Ms(99));
  st().CursorMarkSeen("b", "logs", Ms(99));
  for (const auto& c : st().Cursors()) {
    if (c.name == "e") EXPECT_EQ(c.last_advance, Ms(42));
    if (c.name == "b") EXPECT_EQ(c.last_advance, Ms(10 * 3'600'000));
  }
}

TEST_F(StoreTest, ConcurrentAcksKeepTheHighestPosition) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t acks only positions with remainder t modulo 8, so no two threads share one; the
      // highest is 40 * 8 + 7 = 327. An overtaken ack answers false but ok, hence only ok is
      // asserted. A read and write that were not atomic could let a lower position overwrite a
      // higher one.
      for (uint64_t p = 1; p <= 40; ++p) ASSERT_TRUE(st().CursorAck("x", "logs", p * 8 + t).ok());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(st().CursorGet("x", "logs").value(), 40u * 8 + 7);
}

TEST_F(StoreTest, AnAppendThatMovesACursorTakesEachPositionOnce) {
  const CursorMove at3{"down:k", "commands-parent", 3};
  // The result has three forms: an error, an ok but empty optional when the position was already
  // taken, or the offsets given to the records. A caller must tell the first two apart, since
  // neither stores anything but only the error leaves the position open.
  auto r = AppendWithCursor("commands", {Rec("t/2", "a")}, at3);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->first, 1u);
  EXPECT_EQ(st().CursorGet("down:k", "commands-parent").value(), 3u);
  // The position was taken: nothing is written, whatever the records.
  auto again = AppendWithCursor("commands", {Rec("t/2", "b")}, at3);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  auto behind = AppendWithCursor("commands", {Rec("t/1", "c")}, {"down:k", "commands-parent", 2});
  ASSERT_TRUE(behind.ok());
  EXPECT_FALSE(behind->has_value());
  EXPECT_EQ(All("commands").size(), 1u);
  // An empty list moves the cursor alone.
  auto bare = AppendWithCursor("commands", {}, {"down:k", "commands-parent", 5});
  ASSERT_TRUE(bare.ok());
  // A value here means that the position was taken, not that a record was stored: NextOffset stays
  // at 2.
  EXPECT_TRUE(bare->has_value());
  EXPECT_EQ(st().CursorGet("down:k", "commands-parent").value(), 5u);
  EXPECT_EQ(st().NextOffset("commands"), 2u);
  EXPECT_TRUE(st().Cursors().front().last_advance.has_value());

  // A failed write keeps neither the record nor the cursor; an unreadable or corrupt cursor is an
  // error, never a position to take.
  faults_.commit = [] { return Status(Error::New("disk full")); };
  EXPECT_FALSE(
      AppendWithCursor("commands", {Rec("t/6", "d")}, {"down:k", "commands-parent", 7}).ok());
  faults_.commit = nullptr;
  {
    // The read fault lasts for this block only; the guard lifts it when it goes out of scope.
    FailReadsOf fail(faults_, {K({"c", "down:k", "commands-parent"})});
    EXPECT_FALSE(
        AppendWithCursor("commands", {Rec("t/6", "d")}, {"down:k", "commands-parent", 7}).ok());
  }
  // An unknown stream refuses the cursor move along with the records, although position 7 is ahead
  // of the stored 5.
  EXPECT_FALSE(AppendWithCursor("nope", {Rec("t/6", "d")}, {"down:k", "commands-parent", 7}).ok());
  // Reopening makes the checks read what was persisted: three refused attempts at position 7 must
  // have left neither a cursor at 7 nor a record.
  Reopen();
  EXPECT_EQ(st().CursorGet("down:k", "commands-parent").value(), 5u);
  EXPECT_EQ(All("commands").size(), 1u);
  RawPut(K({"c", "down:k", "commands-parent"}), "abc");
  Reopen();
  EXPECT_FALSE(
      AppendWithCursor("commands", {Rec("t/6", "d")}, {"down:k", "commands-parent", 7}).ok());
  EXPECT_EQ(All("commands").size(), 1u);
}

TEST_F(StoreTest, RacingConsumersOfOneCursorStoreEveryPositionOnceInOrder) {
  // Eight consumers walk the same positions; the writes of a group see each other's cursor.
  constexpr uint64_t kLast = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Positions start at 2, one past what an unset cursor reads as. A consumer goes on to p + 1
      // only after its call for p was answered, and by then p has been taken by someone, so the
      // records land in order of position.
      for (uint64_t p = 2; p <= kLast; ++p) {
        auto r = AppendWithCursor("commands", {Rec("t/" + std::to_string(p), "x")},
                                  {"down:k", "commands-parent", p});
        ASSERT_TRUE(r.ok()) << r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto recs = All("commands");
  // Eight consumers make 59 calls each, 472 in all, and 59 of them store a record. Position p sits
  // at index p - 2: 2 at index 0, 60 at index 58.
  ASSERT_EQ(recs.size(), kLast - 1);
  for (uint64_t p = 2; p <= kLast; ++p) EXPECT_EQ(recs[p - 2].topic, "t/" + std::to_string(p));
  EXPECT_EQ(st().CursorGet("down:k", "commands-parent").value(), kLast);
}

TEST_F(StoreTest, CorruptCursorIsAnErrorForReadModifyWrite) {
  RawPut(K({"c", "x", "logs"}), "abc");
  Reopen();
  // Unreadable is not "from the start": the reader learns why.
  Result<uint64_t> got = st().CursorGet("x", "logs");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), R"(corrupt cursor "x" on stream "logs": 3 bytes)");
  // An ack has to compare with the stored position, which three bytes do not give, so it fails
  // instead of overwriting them.
  EXPECT_FALSE(st().CursorAck("x", "logs", 5).ok());
  // Creation asks only whether a value exists and does not decode it, so the same corrupt cursor
  // gives an ok answer here.
  auto created = st().CursorSetIfAbsent("x", "logs", 5);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(*created);  // a value of any width exists: never re-seated
  // Deleting works without a readable value and is the way out of the corruption: the next ack
  // finds no cursor and takes 5.
  ASSERT_TRUE(st().CursorDelete("x", "logs").ok());
  EXPECT_TRUE(*st().CursorAck("x", "logs", 5));
  EXPECT_EQ(st().CursorGet("x", "logs").value(), 5u);
}

// A read that cannot answer is an error to its caller, whatever the reason; only a missing value
// is the default.
TEST_F(StoreTest, CursorAndMarkReadsReportWhatTheyCannotRead) {
  // Nine bytes, one more than a position takes: a value that is too long has to be refused just
  // like one that is too short.
  RawPut(K({"h", "C1", "logs"}), std::string(9, 'x'));
  Reopen();
  struct Case {
    const char* name;
    Result<uint64_t> got;
  };
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a" and be a valid name.
  const std::string zero("a\0b", 3);
  const Case cases[] = {
      {"cursor name with a zero byte", st().CursorGet(zero, "logs")},
      {"cursor on an invalid stream name", st().CursorGet("x", zero)},
      {"mark of an invalid child name", st().HWMGet(zero, "logs")},
      {"mark of another width", st().HWMGet("C1", "logs")},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.got.ok()) << c.name;
  // The defaults differ: a missing mark reads as 0, nothing applied yet, and a missing cursor as
  // 1.
  EXPECT_EQ(st().HWMGet("C2", "logs").value(), 0u);
  EXPECT_EQ(st().CursorGet("y", "logs").value(), 1u);
}

TEST_F(StoreTest, CursorWriteFailureIsReported) {
  faults_.commit = [] { return Status(Error::New("disk full")); };
  auto r = st().CursorAck("x", "logs", 5);
  ASSERT_FALSE(r.ok());
  // The error of the commit reaches the caller with its message unchanged.
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_FALSE(st().CursorSetIfAbsent("x", "logs", 5).ok());
  faults_.commit = nullptr;
  EXPECT_EQ(st().CursorGet("x", "logs").value(), 1u);
}

TEST_F(StoreTest, AFailedCursorReadNeverReseatsOrMovesTheCursor) {
  ASSERT_TRUE(*st().CursorSetIfAbsent("x", "logs", 7));
  {
    // "x" exists and "y" does not, but with their reads failing the store cannot tell which is
    // which and must refuse both.
    FailReadsOf fail(faults_, {K({"c", "x", "logs"}), K({"c", "y", "logs"})});
    auto set = st().CursorSetIfAbsent("x", "logs", 3);
    // The message dereferences the result only when the assertion fails, which is just when it
    // holds a value.
    ASSERT_FALSE(set.ok()) << "answered " << *set;
    EXPECT_THAT(set.error().message(), ::testing::HasSubstr("disk read error"));
    EXPECT_FALSE(st().CursorAck("x", "logs", 9).ok());
    // An unreadable cursor is not an absent one, whether it exists or not.
    EXPECT_FALSE(st().CursorSetIfAbsent("y", "logs", 3).ok());
  }
  EXPECT_EQ(st().CursorGet("x", "logs").value(), 7u);
  // Only "x" is listed, so the refused creation of "y" left nothing behind. Once reads work again,
  // "y" is known to be absent and can be created.
  ASSERT_EQ(st().Cursors().size(), 1u);
  EXPECT_TRUE(*st().CursorSetIfAbsent("y", "logs", 3));
}

// Builds a plain record or, with skip_from set, a range of child offsets that carries no data.
// RR(11) has topic "t/11" and payload "p"; RR(20, "", 13) stands for 13 to 20 with both empty.
ReplRecord RR(uint64_t child_offset, std::string topic = "", uint64_t skip_from = 0) {
  ReplRecord r;
  r.child_offset = child_offset;
  r.skip_from = skip_from;
  // The default topic is for plain records only: a skip range with a topic is ill-formed and would
  // be refused.
  r.topic = topic.empty() && skip_from == 0 ? "t/" + std::to_string(child_offset) : topic;
  r.payload = skip_from == 0 ? "p" : "";
  r.ts = static_cast<int64_t>(child_offset);
  return r;
}

std::vector<uint64_t> ChildOffsets(const ApplyResult& r) {
  std::vector<uint64_t> out;
  for (const auto& x : r.applied) out.push_back(x.child_offset);
  return out;
}

TEST_F(StoreTest, AFailedHighWaterMarkReadReappliesNothing) {
  ASSERT_TRUE(st().ApplyReplicated("C1", "logs", {RR(1), RR(2)}).ok());
  const uint64_t next = st().NextOffset("logs");
  const uint64_t bytes = st().StreamBytes("logs");
  {
    FailReadsOf fail(faults_, {K({"h", "C1", "logs"})});
    // The mark stands at 2. If the failed read were taken for a missing mark, 0, records 1 and 2
    // would be stored a second time.
    auto r = st().ApplyReplicated("C1", "logs", {RR(1), RR(2), RR(3)});
    ASSERT_FALSE(r.ok()) << "applied " << r->applied.size() << " record(s)";
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("disk read error"));
  }
  EXPECT_EQ(st().NextOffset("logs"), next);
  EXPECT_EQ(st().StreamBytes("logs"), bytes);
  EXPECT_EQ(st().HWMGet("C1", "logs").value(), 2u);
  // The refused batch can be sent again as it is: 1 and 2 are dropped as duplicates and only 3 is
  // stored.
  auto r = st().ApplyReplicated("C1", "logs", {RR(1), RR(2), RR(3)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ChildOffsets(*r), (std::vector<uint64_t>{3}));
}

TEST_F(StoreTest, ChildBatchIsAppliedExactlyOnce) {
  EXPECT_EQ(st().HWMGet("C1", "alarms").value(), 0u);
  // A local record takes offset 1 first, so child and parent offsets differ: child record 10 lands
  // at 2, and 11 and 12 of the batch at 3 and 4.
  MustAppend("alarms", {Rec("local", "x")});
  ASSERT_TRUE(st().ApplyReplicated("C1", "alarms", {RR(10)}).ok());
  const uint64_t next = st().NextOffset("alarms");

  // 9 was never sent before but lies below the mark of 10, so it is dropped like the repeated 10:
  // the mark is all that is compared.
  const std::vector<ReplRecord> batch = {RR(9), RR(10), RR(11), RR(12)};
  auto r = st().ApplyReplicated("C1", "alarms", batch);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ChildOffsets(*r), (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(r->hwm, 12u);
  EXPECT_EQ(r->first, next);
  EXPECT_EQ(st().NextOffset("alarms"), next + 2);
  auto recs = All("alarms");
  EXPECT_EQ(recs[recs.size() - 2].topic, "t/11");
  EXPECT_EQ(recs.back().topic, "t/12");
  EXPECT_EQ(recs.back().origin_offset, 12u);
  const uint64_t bytes = st().StreamBytes("alarms");

  auto again = st().ApplyReplicated("C1", "alarms", batch);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->hwm, 12u);
  EXPECT_EQ(st().NextOffset("alarms"), next + 2);
  EXPECT_EQ(st().StreamBytes("alarms"), bytes);

  // The mark rises within the batch: once 14 is applied, 13 is behind it and is dropped. A child
  // must therefore send its records in ascending order.
  auto reversed = st().ApplyReplicated("C1", "alarms", {RR(14), RR(13)});
  ASSERT_TRUE(reversed.ok());
  EXPECT_EQ(ChildOffsets(*reversed), (std::vector<uint64_t>{14}));
  Reopen();
  EXPECT_EQ(st().HWMGet("C1", "alarms").value(), 14u);
  EXPECT_EQ(st().HWMGet("C2", "alarms").value(), 0u);
  // Marks are kept per child and stream, and reading the missing mark of C2 did not create one.
  auto hwms = st().HWMs();
  ASSERT_EQ(hwms.size(), 1u);
  EXPECT_EQ(hwms[0].child, "C1");
  EXPECT_EQ(hwms[0].stream, "alarms");
  EXPECT_EQ(hwms[0].hwm, 14u);
}

TEST_F(StoreTest, ChildSkipRangesRaiseTheMarkWithoutOffsets) {
  ASSERT_TRUE(st().ApplyReplicated("C1", "metrics", {RR(12)}).ok());
  // A parent-side signal that would make the metric local must not matter for a child's record.
  MustAppend("entities", {KVRec("a", "C1", "nerra/v1/_Signal/C1/a",
                                R"({"replication_policy":"source_local_only"})")});
  ReplRecord metric = RR(21, "nerra/v1/_Metric/C1/a");
  // The range 13 to 20 follows on from the mark of 12, and 21 follows the range. Both count as
  // applied and raise the mark, but only the metric is stored.
  auto r = st().ApplyReplicated("C1", "metrics", {RR(20, "", 13), metric});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ChildOffsets(*r), (std::vector<uint64_t>{20, 21}));
  EXPECT_EQ(r->applied[0].skip_from, 13u);
  EXPECT_EQ(r->hwm, 21u);
  EXPECT_EQ(r->first, 2u);  // the skip range takes no offset
  EXPECT_EQ(st().NextOffset("metrics"), 3u);
  auto recs = All("metrics");
  // The parent's signal for this path says source_local_only, yet the record stays unmarked: the
  // local policy is not applied to what a child sends.
  EXPECT_FALSE(recs.back().source_local_only);
  EXPECT_EQ(recs.back().origin_offset, 21u);

  ReplRecord with_origin = RR(42);
  // An origin offset that the record already carries is kept. Without one, the child offset is
  // filled in, as with 21 above.
  with_origin.origin_offset = 7;
  auto o = st().ApplyReplicated("C1", "metrics", {with_origin});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->applied[0].origin_offset, 7u);

  struct Bad {
    const char* name;
    std::string stream;
    ReplRecord rec;
  };
  ReplRecord with_topic = RR(50, "", 45);
  with_topic.topic = "x";
  ReplRecord with_payload = RR(50, "", 45);
  with_payload.payload = "x";
  // The last case ends at 5, far below the mark of 42, and is still an error: the form of a range
  // is checked before duplicates are dropped.
  const Bad bad[] = {{"not metrics", "entities", RR(50, "", 45)},
                     {"topic", "metrics", with_topic},
                     {"payload", "metrics", with_payload},
                     {"reversed", "metrics", RR(44, "", 45)},
                     {"duplicate but ill-formed", "metrics", RR(5, "", 6)}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // The valid record 60 comes first to show that a batch is refused whole: had it been applied,
    // the mark would read 60 and not 42.
    auto res = st().ApplyReplicated("C1", b.stream, {RR(60), b.rec});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "invalid metric skip range");
  }
  EXPECT_EQ(st().HWMGet("C1", "metrics").value(), 42u);
  EXPECT_EQ(st().HWMGet("C1", "entities").value(), 0u);
  // Offsets 1 to 3 went to child records 12, 21 and 42; the refused batches used none.
  EXPECT_EQ(st().NextOffset("metrics"), 4u);

  auto unknown = st().ApplyReplicated("C1", "nope", {RR(1)});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown stream \"nope\"");
}

TEST_F(StoreTest, ReplicatedApplyKeepsLastValuesOfTheChild) {
  ReplRecord set = RR(3, "nerra/v1/_Node/C1/line/n");
  set.kv_path = "line/n";
  set.kv_node = "C1";
  ASSERT_TRUE(st().ApplyReplicated("C1", "entities", {set}).ok());
  auto kv = st().KVScan("line/n");
  ASSERT_TRUE(kv.ok());
  ASSERT_EQ(kv->size(), 1u);
  // The last value keeps the child's offset 3, although the record is the first in the parent's
  // stream.
  EXPECT_EQ(kv->front().origin_offset, 3u);
  // The removal copies the set so that topic, path and node name the same value. It needs a higher
  // child offset, because at 3 it would be dropped as a duplicate and the value would stay.
  ReplRecord del = set;
  del.child_offset = 4;
  del.payload.clear();
  del.kv_delete = true;
  ASSERT_TRUE(st().ApplyReplicated("C1", "entities", {del}).ok());
  EXPECT_TRUE(st().KVScan("line/n")->empty());
}

TEST_F(StoreTest, CorruptHighWaterMarkRefusesTheApply) {
  RawPut(K({"h", "C1", "logs"}), "xyz");
  Reopen();
  EXPECT_FALSE(st().HWMGet("C1", "logs").ok());
  // The mark cannot be decoded, so the store cannot know whether record 1 was applied before. It
  // refuses the batch instead of starting again from 0.
  auto r = st().ApplyReplicated("C1", "logs", {RR(1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(st().NextOffset("logs"), 1u);
}

}  // namespace
}  // namespace nerra::store::testing
