// Concurrent writers: appends committed together keep their own consecutive offsets, a failed
// commit fails every append in it without consuming offsets, a writer that fails inside a group
// fails alone, read-modify-write operations stay atomic when they share a commit with others,
// exclusive writers take their turns between groups, every metric takes the replication policy
// in force where it lands, and the append observer fires once per committed group of records.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "store/impl.h"
#include "store_fixture.h"

namespace nerra::store::testing {
namespace {

struct Answer {
  std::string stream;
  uint64_t first, last;
  std::vector<std::string> topics;
};

TEST_F(StoreTest, ConcurrentAppendsTakeDisjointConsecutiveOffsets) {
  // A signal that makes one metric path local: its lookups run inside grouped commits.
  MustAppend("entities", {KVRec("local", "N1", "nerra/v1/_Signal/N1/local",
                                R"({"replication_policy":"source_local_only"})")});
  constexpr int kThreads = 16, kPerThread = 40;
  std::mutex mu;
  std::vector<Answer> answers;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string stream = (i % 2 == 0) ? "metrics" : "audit";
        std::vector<Record> recs;
        for (int k = 0; k <= (t + i) % 3; ++k) {
          std::string path = (k == 1) ? "local" : "p" + std::to_string(t);
          recs.push_back(
              Rec("nerra/v1/_Metric/N1/" + path + "/" + std::to_string(i) + "/" + std::to_string(k),
                  std::string(1 + (t * 7 + i) % 50, 'x')));
          if (k == 1) recs.back().topic = "nerra/v1/_Metric/N1/local";
        }
        auto r = st().Append(stream, recs);
        if (!r.ok()) {
          ++failures;
          continue;
        }
        Answer a{stream, r->first, r->last, {}};
        for (const auto& rec : recs) a.topics.push_back(rec.topic);
        std::lock_guard<std::mutex> l(mu);
        answers.push_back(std::move(a));
      }
    });
  }
  // Cursor writers and replicated applies join the same queue meanwhile.
  threads.emplace_back([&] {
    for (uint64_t c = 1; c <= 100; ++c) {
      ReplRecord rr;
      rr.child_offset = c;
      rr.topic = "child/" + std::to_string(c);
      ASSERT_TRUE(st().ApplyReplicated("C1", "audit", {rr}).ok());
      ASSERT_TRUE(st().CursorAck("reader", "audit", c).ok());
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  for (std::string_view stream : {"metrics", "audit"}) {
    SCOPED_TRACE(stream);
    std::map<uint64_t, std::string> want;
    for (const Answer& a : answers) {
      if (a.stream != stream) continue;
      ASSERT_EQ(a.last - a.first + 1, a.topics.size());
      for (uint64_t o = a.first; o <= a.last; ++o) {
        ASSERT_TRUE(want.emplace(o, a.topics[o - a.first]).second) << "offset given twice: " << o;
      }
    }
    auto recs = All(stream);
    ASSERT_EQ(recs.size() + 1, st().NextOffset(stream));  // no holes
    size_t children = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
      ASSERT_EQ(recs[i].offset, i + 1);
      if (recs[i].topic.rfind("child/", 0) == 0) {
        ++children;
        continue;
      }
      ASSERT_EQ(want[recs[i].offset], recs[i].topic) << recs[i].offset;
      EXPECT_EQ(recs[i].source_local_only,
                stream == "metrics" && recs[i].topic == "nerra/v1/_Metric/N1/local");
    }
    EXPECT_EQ(recs.size(), want.size() + children);
    uint64_t bytes = 0;
    ASSERT_TRUE(st().ScanRecords(stream, 1, ~0ull,
                                 [&](uint64_t, int64_t, uint64_t s) {
                                   bytes += s;
                                   return true;
                                 })
                    .ok());
    EXPECT_EQ(st().StreamBytes(stream), bytes);
  }
  EXPECT_EQ(st().HWMGet("C1", "audit").value(), 100u);
  EXPECT_EQ(st().CursorGet("reader", "audit").value(), 100u);
  const uint64_t next = st().NextOffset("metrics");
  Reopen();
  EXPECT_EQ(st().NextOffset("metrics"), next);
}

TEST_F(StoreTest, FailedCommitFailsEveryAppendAndConsumesNoOffset) {
  MustAppend("logs", {Rec("before", "x")});
  const uint64_t bytes = st().StreamBytes("logs");
  std::atomic<bool> fail{true};
  faults_.commit = [&]() -> Status {
    if (fail.load()) return Error::New("injected sync failure");
    return OkStatus();
  };
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = st().Append("logs", {Rec("a", "1"), Rec("b", "2")});
        if (r.ok()) {
          ++ok;
        } else {
          EXPECT_EQ(r.error().message(), "injected sync failure");
          ++failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 0);
  EXPECT_EQ(failed.load(), 160);
  EXPECT_EQ(st().NextOffset("logs"), 2u);
  EXPECT_EQ(st().StreamBytes("logs"), bytes);
  EXPECT_EQ(All("logs").size(), 1u);

  fail = false;
  auto r = st().Append("logs", {Rec("after", "x")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 2u);
  Reopen();
  EXPECT_EQ(st().NextOffset("logs"), 3u);
}

// Groups on both sides of the size up to which a group's batch buffer is kept for the next one:
// single large records followed by small ones, appends that fill a group to its ceiling, and many
// concurrent writers of half-megabyte records. Every acknowledged record reads back after a
// reopen.
TEST_F(StoreTest, GroupsOfEverySizeAreStoredAndReadableAfterReopen) {
  constexpr size_t kMiB = 1u << 20;
  st().SetMaxRecordBytes(4 * kMiB);
  std::mutex mu;
  std::map<uint64_t, std::string> want;  // offset in "metrics" to payload
  auto append = [&](std::vector<Record> recs) {
    auto r = st().Append("metrics", recs);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::lock_guard<std::mutex> l(mu);
    for (uint64_t o = r->first; o <= r->last; ++o) want[o] = recs[o - r->first].payload;
  };
  auto payload = [](size_t size, int tag) {
    std::string p(size, static_cast<char>('a' + tag % 26));
    p.replace(0, std::min(size, size_t{8}), std::to_string(1000000 + tag).substr(0, 8));
    return p;
  };
  const struct {
    const char* name;
    std::vector<size_t> sizes;  // one append of one record each, in turn
  } kSequences[] = {
      {"1 MiB then small", {kMiB, 10, 10}},
      {"2 MiB then small", {2 * kMiB, 10, 10}},
      {"4 MiB then small", {4 * kMiB, 10, 4 * kMiB, 10}},
      {"just past the kept size", {4 * kMiB - 1, 4 * kMiB, 1, 2 * kMiB, 1}},
  };
  int tag = 0;
  for (const auto& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    for (size_t size : seq.sizes) append({Rec("nerra/v1/_Metric/N1/big", payload(size, tag++))});
  }
  // One append at the group ceiling, then small ones.
  {
    std::vector<Record> full;
    for (int i = 0; i < 4; ++i)
      full.push_back(Rec("nerra/v1/_Metric/N1/full", payload(4 * kMiB, tag++)));
    append(std::move(full));
    append({Rec("nerra/v1/_Metric/N1/full", payload(3, tag++))});
  }
  // Many writers of 500 KB records at once: groups of every size up to the ceiling.
  std::vector<std::thread> threads;
  for (int t = 0; t < 30; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        append({Rec("nerra/v1/_Metric/N1/w" + std::to_string(t), payload(500'000, t * 10 + i))});
      }
    });
  }
  for (auto& th : threads) th.join();
  append({Rec("nerra/v1/_Metric/N1/last", "small")});

  Reopen();
  EXPECT_EQ(st().NextOffset("metrics"), want.size() + 1);
  for (const auto& [offset, p] : want) {
    auto r = st().ReadRecords("metrics", offset, 1, nullptr);
    ASSERT_TRUE(r.status.ok()) << offset << ": " << r.status.error().message();
    ASSERT_EQ(r.records.size(), 1u) << offset;
    EXPECT_EQ(r.records[0].offset, offset);
    EXPECT_TRUE(r.records[0].payload == p) << "payload of offset " << offset;
  }
}

TEST_F(StoreTest, RefusedAppendsDoNotDisturbTheirNeighbours) {
  st().SetMaxRecordBytes(8);
  std::atomic<int> too_large{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const bool big = (t + i) % 3 == 0;
        auto r = st().Append("alarms", {Rec("a", big ? std::string(9, 'x') : "ok")});
        if (big) {
          ASSERT_FALSE(r.ok());
          EXPECT_TRUE(Is(r.error(), ErrRecordTooLarge));
          ++too_large;
        } else {
          ASSERT_TRUE(r.ok()) << r.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto recs = All("alarms");
  EXPECT_EQ(recs.size(), 240u - too_large.load());
  EXPECT_EQ(recs.size() + 1, st().NextOffset("alarms"));
  for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(recs[i].offset, i + 1);
}

// One AppendEach: records of several streams in one synced batch, in the order given, each with
// its own outcome; the refused ones leave no trace and their neighbours take consecutive offsets.
TEST_F(StoreTest, AppendEachAnswersEveryRecordAndRefusesOnlyItsOwn) {
  st().SetMaxRecordBytes(8);
  MustAppend("alarms", {Rec("first", "x")});
  const std::vector<Record> recs = {
      KVRec("p1", "N1", "nerra/v1/_Metric/N1/p1", R"({"v":1})"),
      Rec("alarm-a", "ok"),
      Rec("too-large", std::string(9, 'x')),  // its own refusal
      KVRec("p1", "N1", "nerra/v1/_Metric/N1/p1", R"({"v":2})"),
      Rec(std::string("bad\0name", 8), "ok"),  // a topic with a zero byte
      Rec("alarm-b", "ok"),
  };
  const std::vector<std::string> streams = {"metrics", "alarms", "alarms",
                                            "metrics", "alarms", "alarms"};
  std::vector<StreamRecord> batch;
  for (size_t i = 0; i < recs.size(); ++i) batch.push_back({streams[i], &recs[i]});
  const Record extra = Rec("x", "ok");
  batch.push_back({"no-such-stream", &extra});

  std::vector<Result<uint64_t>> got = st().AppendEach(batch);
  ASSERT_EQ(got.size(), batch.size());
  struct Want {
    std::optional<uint64_t> offset;  // nullopt: refused
  };
  const std::vector<Want> want = {{1}, {2}, {}, {2}, {}, {3}, {}};
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].offset) {
      ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message();
      EXPECT_EQ(*got[i], *want[i].offset) << i;
    } else {
      EXPECT_FALSE(got[i].ok()) << i;
    }
  }
  EXPECT_TRUE(Is(got[2].error(), ErrRecordTooLarge));
  // The stored order is the order given; the last value is the later record's.
  std::vector<std::string> topics;
  for (const auto& r : All("alarms")) topics.push_back(r.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"first", "alarm-a", "alarm-b"}));
  ASSERT_EQ(All("metrics").size(), 2u);
  auto kv = st().KVGet("p1", "N1", "nerra/v1/_Metric/N1/p1");
  ASSERT_TRUE(kv.ok() && kv->has_value());
  EXPECT_EQ((*kv)->payload, R"({"v":2})");
  Reopen();
  EXPECT_EQ(st().NextOffset("alarms"), 4u);
  EXPECT_EQ(st().NextOffset("metrics"), 3u);
}

// AppendEachAsync answers what AppendEach answers, once the group committed: each record its own
// outcome, the refused ones leaving no trace; and the records are durable by then.
TEST_F(StoreTest, AppendEachAsyncAnswersAsAppendEachOnceCommitted) {
  st().SetMaxRecordBytes(8);
  MustAppend("alarms", {Rec("first", "x")});
  const std::vector<Record> recs = {
      KVRec("p1", "N1", "nerra/v1/_Metric/N1/p1", R"({"v":1})"),
      Rec("alarm-a", "ok"),
      Rec("too-large", std::string(9, 'x')),
      Rec("alarm-b", "ok"),
  };
  const std::vector<std::string> streams = {"metrics", "alarms", "alarms", "alarms"};
  std::vector<StreamRecord> batch;
  for (size_t i = 0; i < recs.size(); ++i) batch.push_back({streams[i], &recs[i]});
  const Record extra = Rec("x", "ok");
  batch.push_back({"no-such-stream", &extra});
  std::promise<std::vector<Result<uint64_t>>> answered;
  st().AppendEachAsync(
      batch, [&](std::vector<Result<uint64_t>> got) { answered.set_value(std::move(got)); });
  std::vector<Result<uint64_t>> got = answered.get_future().get();
  ASSERT_EQ(got.size(), batch.size());
  const std::vector<std::optional<uint64_t>> want = {1, 2, std::nullopt, 3, std::nullopt};
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i]) {
      ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message();
      EXPECT_EQ(*got[i], *want[i]) << i;
    } else {
      EXPECT_FALSE(got[i].ok()) << i;
    }
  }
  EXPECT_TRUE(Is(got[2].error(), ErrRecordTooLarge));
  Reopen();
  std::vector<std::string> topics;
  for (const auto& r : All("alarms")) topics.push_back(r.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"first", "alarm-a", "alarm-b"}));
  EXPECT_EQ(All("metrics").size(), 1u);
}

// What a group's batch holds of last values: each key once, with its last change, after the
// records; a writer rolled back leaves none of its own.
TEST(TxnTest, LastValuesAreSealedOncePerKeyAfterTheRecords) {
  test::TempDir tmp("nerra-txn");
  rocksdb::Options opts;
  opts.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(opts, tmp.str(), &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "k-gone", "old").ok());

  Txn txn(db.get(), Counters{});
  auto record = [&](std::string_view key) {
    const rocksdb::Slice k(key.data(), key.size()), v("r");
    txn.PutRecord(rocksdb::SliceParts(&k, 1), rocksdb::SliceParts(&v, 1));
  };
  txn.BeginWriter();
  for (int i = 1; i <= 3; ++i) {
    record("s" + std::to_string(i));
    txn.PutLastValue("k-a", "a" + std::to_string(i));
  }
  txn.PutLastValue("k-gone", "new");
  txn.DeleteLastValue("k-gone");
  txn.CommitWriter();
  // A writer that fails: neither its record nor its last values stay.
  txn.BeginWriter();
  record("s-failed");
  txn.PutLastValue("k-a", "failed");
  txn.PutLastValue("k-failed", "x");
  txn.RollbackWriter();
  txn.BeginWriter();
  EXPECT_EQ(txn.Get("k-a").value(), std::optional<std::string>("a3"));  // the staged view
  EXPECT_EQ(txn.Get("k-gone").value(), std::nullopt);
  record("s4");
  txn.PutLastValue("k-b", "b");
  txn.CommitWriter();

  struct Ops : rocksdb::WriteBatch::Handler {
    std::vector<std::string> seen;
    rocksdb::Status PutCF(uint32_t, const rocksdb::Slice& k, const rocksdb::Slice& v) override {
      seen.push_back("put " + k.ToString() + "=" + v.ToString());
      return rocksdb::Status::OK();
    }
    rocksdb::Status DeleteCF(uint32_t, const rocksdb::Slice& k) override {
      seen.push_back("delete " + k.ToString());
      return rocksdb::Status::OK();
    }
  } ops;
  ASSERT_TRUE(txn.Sealed()->Iterate(&ops).ok());
  EXPECT_EQ(ops.seen, (std::vector<std::string>{"put s1=r", "put s2=r", "put s3=r", "put s4=r",
                                                "put k-a=a3", "put k-b=b", "delete k-gone"}));
  ASSERT_TRUE(db->Write(rocksdb::WriteOptions(), &txn.batch).ok());
  std::string v;
  EXPECT_TRUE(db->Get(rocksdb::ReadOptions(), "k-gone", &v).IsNotFound());
}

// Through the store: the last values a group leaves are those of its last records, also when a
// record of the same writer deletes one and when a writer of the same group fails.
TEST_F(StoreTest, AGroupLeavesTheLastValueOfItsLastRecords) {
  MustAppend("entities", {KVRec("bad", "N1", "nerra/v1/_Signal/N1/bad",
                                R"({"replication_policy":"sideways"})")});
  MustAppend("metrics", {KVRec("p2", "N1", "nerra/v1/_Metric/N1/p2", "before")});
  Record removal = KVRec("p2", "N1", "nerra/v1/_Metric/N1/p2", "");
  removal.kv_delete = true;
  std::vector<Record> recs;
  for (int i = 1; i <= 50; ++i) {
    recs.push_back(KVRec("p1", "N1", "nerra/v1/_Metric/N1/p1", std::to_string(i)));
    if (i == 20) recs.push_back(removal);
  }
  // A writer whose append fails after staging a last value of p1, in the same group or not.
  std::vector<Record> failing = {KVRec("p1", "N1", "nerra/v1/_Metric/N1/p1", "failed"),
                                 KVRec("bad", "N1", "nerra/v1/_Metric/N1/bad", "x")};
  std::thread other([&] { EXPECT_FALSE(st().Append("metrics", failing).ok()); });
  const AppendResult r = MustAppend("metrics", recs);
  other.join();
  auto check = [&] {
    auto p1 = st().KVGet("p1", "N1", "nerra/v1/_Metric/N1/p1");
    ASSERT_TRUE(p1.ok() && p1->has_value());
    EXPECT_EQ((*p1)->payload, "50");
    EXPECT_EQ((*p1)->offset, r.last);
    auto p2 = st().KVGet("p2", "N1", "nerra/v1/_Metric/N1/p2");
    ASSERT_TRUE(p2.ok());
    EXPECT_FALSE(p2->has_value());
  };
  check();
  Reopen();
  check();
}

TEST_F(StoreTest, AppendEachFailsEveryRecordOfAFailedCommit) {
  faults_.commit = []() -> Status { return Error::New("injected sync failure"); };
  const Record a = Rec("a", "1"), b = Rec("b", "2");
  std::vector<Result<uint64_t>> got = st().AppendEach({{"logs", &a}, {"alarms", &b}});
  for (const auto& r : got) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "injected sync failure");
  }
  faults_.commit = nullptr;
  EXPECT_EQ(st().NextOffset("logs"), 1u);
  EXPECT_EQ(st().NextOffset("alarms"), 1u);
}

TEST_F(StoreTest, ConcurrentGuardedAppendsReplaceEachValueOnce) {
  const std::string topic = "nerra/v1/_Node/N1/n";
  MustAppend("entities", {KVRec("n", "N1", topic, "0")});
  std::mutex mu;
  std::vector<uint64_t> replaced;  // the expected offsets that won
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto kv = st().KVScan("n");
        ASSERT_TRUE(kv.ok());
        ASSERT_EQ(kv->size(), 1u);
        const uint64_t expected = kv->front().offset;
        auto r = AppendIfKVUnchanged("entities", KVRec("n", "N1", topic, "v"), expected);
        ASSERT_TRUE(r.ok());
        if (r->appended) {
          std::lock_guard<std::mutex> l(mu);
          replaced.push_back(expected);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> unique(replaced.begin(), replaced.end());
  EXPECT_EQ(unique.size(), replaced.size()) << "one value was replaced twice";
  EXPECT_EQ(All("entities").size(), replaced.size() + 1);
  // Each winner replaced the value its predecessor set.
  auto kv = st().KVScan("n");
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(kv->front().offset, replaced.size() + 1);
  EXPECT_EQ(kv->front().origin_offset, 1u);
}

TEST_F(StoreTest, WriterFailingInsideAGroupFailsAloneAndCountersStayExact) {
  // Appends with a metric under "bad" fail in the group's write, after others were staged.
  MustAppend("entities", {KVRec("bad", "N1", "nerra/v1/_Signal/N1/bad",
                                R"({"replication_policy":"sideways"})")});
  constexpr int kThreads = 12, kPerThread = 40;
  const WriteQueueStats before = st().WriteQueueStats();
  std::atomic<int> failed{0}, want_failed{0}, stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const bool bad = (t + i) % 4 == 0;
        const std::string stream = (t + i) % 3 == 0 ? "audit" : "metrics";
        std::vector<Record> recs = {Rec("nerra/v1/_Metric/N1/good/" + std::to_string(t), "x")};
        if (bad) recs.push_back(Rec("nerra/v1/_Metric/N1/bad", "y"));
        const bool fails = bad && stream == "metrics";  // audit records have no policy
        want_failed += fails;
        auto r = st().Append(stream, recs);
        if (!r.ok()) {
          ++failed;
          EXPECT_TRUE(fails) << r.error().message();
          EXPECT_EQ(r.error().message(), "invalid signal replication_policy \"sideways\"");
          continue;
        }
        EXPECT_EQ(r->last - r->first + 1, recs.size());
        stored += static_cast<int>(recs.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), want_failed.load());
  EXPECT_GT(failed.load(), 0);

  const WriteQueueStats after = st().WriteQueueStats();
  // A group whose every writer failed has nothing to sync and is not counted.
  EXPECT_LE(after.writers - before.writers, uint64_t{kThreads * kPerThread});
  EXPECT_GE(after.writers - before.writers, uint64_t{kThreads * kPerThread} - failed.load());
  EXPECT_EQ(after.records - before.records, static_cast<uint64_t>(stored.load()));
  EXPECT_GT(after.syncs, before.syncs);
  EXPECT_LE(after.syncs - before.syncs, after.writers - before.writers);

  std::map<std::string, std::pair<uint64_t, uint64_t>> counters;
  for (std::string_view stream : {"metrics", "audit"}) {
    auto recs = All(stream);
    ASSERT_EQ(recs.size() + 1, st().NextOffset(stream)) << stream;  // no holes
    for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(recs[i].offset, i + 1);
    uint64_t bytes = 0;
    ASSERT_TRUE(st().ScanRecords(stream, 1, ~0ull,
                                 [&](uint64_t, int64_t, uint64_t s) {
                                   bytes += s;
                                   return true;
                                 })
                    .ok());
    EXPECT_EQ(st().StreamBytes(stream), bytes) << stream;
    counters[std::string(stream)] = {st().NextOffset(stream), bytes};
  }
  Reopen();  // the stored counters are the ones in memory
  for (const auto& [stream, c] : counters) {
    EXPECT_EQ(st().NextOffset(stream), c.first) << stream;
    EXPECT_EQ(st().StreamBytes(stream), c.second) << stream;
  }
}

TEST_F(StoreTest, EveryMetricTakesThePolicyInForceWhereItLands) {
  // Signals and metrics share one stream here, so its order is the order of their writes: a
  // metric must see the signal written before it, whether that one was committed by an earlier
  // group or staged earlier in its own.
  const std::string path = "line/p", signal = "nerra/v1/_Signal/N1/line/p";
  const std::string metric = "nerra/v1/_Metric/N1/line/p";
  const char* const policies[] = {R"({"replication_policy":"source_local_only"})",
                                  R"({"replication_policy":"replicate_to_parents"})", nullptr};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40 || !done.load(); ++i) {
        ASSERT_TRUE(st().Append("metrics", {Rec(metric, "1")}).ok());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      const char* p = policies[i % 3];
      Record r = KVRec(path, "N1", signal, p != nullptr ? p : "");
      r.kv_delete = p == nullptr;
      ASSERT_TRUE(st().Append("metrics", {r}).ok());
      if (i % 7 == 0) {
        ASSERT_TRUE(st().Append("metrics", {Rec(metric, "2"), r, Rec(metric, "3")}).ok());
      }
    }
    done = true;
  });
  for (auto& th : threads) th.join();

  bool local = false;
  size_t metrics = 0, signals = 0;
  for (const StoredRecord& r : All("metrics")) {
    if (r.topic == signal) {
      ++signals;
      local = r.payload == policies[0];
      continue;
    }
    ++metrics;
    ASSERT_EQ(r.source_local_only, local) << "offset " << r.offset;
  }
  EXPECT_EQ(signals, 60u + 9u);
  EXPECT_GE(metrics, 8u * 40u);
}

TEST_F(StoreTest, ExclusiveWritersTakeTheirTurnsBetweenGroups) {
  constexpr int kThreads = 8, kPerThread = 50;
  std::atomic<bool> appending{true};
  std::atomic<uint64_t> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = st().Append("logs", {Rec("t/" + std::to_string(t), "x", i)});
        ASSERT_TRUE(r.ok()) << r.error().message();
      }
    });
  }
  std::thread pruner([&] {
    while (appending.load()) {
      auto n = st().Prune("logs", st().NextOffset("logs"), {}, nullptr);
      ASSERT_TRUE(n.ok()) << n.error().message();
      removed += *n;
      auto c = st().Compact("definitions");
      ASSERT_TRUE(c.ok()) << c.error().message();
    }
  });
  for (auto& th : threads) th.join();
  appending = false;
  pruner.join();

  auto live = All("logs");
  EXPECT_EQ(removed.load() + live.size(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(st().NextOffset("logs"), uint64_t{kThreads * kPerThread} + 1);
  for (size_t i = 0; i < live.size(); ++i) ASSERT_EQ(live[i].offset, st().LWM("logs") + i);
  uint64_t bytes = 0;
  ASSERT_TRUE(st().ScanRecords("logs", 1, ~0ull,
                               [&](uint64_t, int64_t, uint64_t s) {
                                 bytes += s;
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(st().StreamBytes("logs"), bytes);
  Reopen();
  EXPECT_EQ(st().NextOffset("logs"), uint64_t{kThreads * kPerThread} + 1);
  EXPECT_EQ(st().LWM("logs") + All("logs").size(), st().NextOffset("logs"));
}

TEST_F(StoreTest, TheAppendObserverFiresOncePerCommittedGroupOfRecords) {
  std::atomic<int> calls{0};
  std::atomic<uint64_t> seen_head{0};
  // It runs outside the store's locks: reading the store from it cannot deadlock.
  st().SetAppendObserver([&] {
    ++calls;
    seen_head = st().NextOffset("logs");
  });

  MustAppend("logs", {Rec("a", "1"), Rec("b", "2")});
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen_head.load(), 3u) << "the new head is visible when the observer runs";

  // Writes that store no record, and a commit that fails, call nothing.
  ASSERT_TRUE(st().CursorAck("reader", "logs", 2).ok());
  ASSERT_TRUE(st().CursorSetIfAbsent("other", "logs", 1).ok());
  ASSERT_TRUE(st().Prune("logs", 2, {}, nullptr).ok());
  ReplRecord skip;
  skip.skip_from = 1;
  skip.child_offset = 4;
  ASSERT_TRUE(st().ApplyReplicated("C1", "metrics", {skip}).ok());
  EXPECT_EQ(calls.load(), 1);
  faults_.commit = []() -> Status { return Error::New("injected sync failure"); };
  EXPECT_FALSE(st().Append("logs", {Rec("c", "3")}).ok());
  faults_.commit = nullptr;
  EXPECT_EQ(calls.load(), 1);

  // A replicated apply that lands records is an append like any other.
  ReplRecord r;
  r.child_offset = 1;
  r.topic = "t/1";
  r.payload = "p";
  ASSERT_TRUE(st().ApplyReplicated("C1", "logs", {r}).ok());
  EXPECT_EQ(calls.load(), 2);

  // Concurrent appends share commits: one call per sync, however many writers each carried.
  const WriteQueueStats before = st().WriteQueueStats();
  const int calls_before = calls.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(st().Append("audit", {Rec("x", "y")}).ok());
    });
  }
  for (auto& th : threads) th.join();
  const WriteQueueStats after = st().WriteQueueStats();
  EXPECT_EQ(after.writers - before.writers, 200u);
  EXPECT_EQ(static_cast<uint64_t>(calls.load() - calls_before), after.syncs - before.syncs);

  st().SetAppendObserver(nullptr);
  MustAppend("logs", {Rec("d", "4")});
  EXPECT_EQ(static_cast<uint64_t>(calls.load() - calls_before), after.syncs - before.syncs);
}

}  // namespace
}  // namespace nerra::store::testing
