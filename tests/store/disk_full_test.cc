// The store on a small file system of the test's own that fills and frees again and again while
// writers of every kind (synced appends, batched appends of many records, appends answered from
// the commit thread) and readers run: each time writes stop, are refused, and resume by themselves
// once there is room, readers keep reading through the change of database, the close ends, and
// after a reopen every acknowledged record is stored once at offsets without a hole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_fixture.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace nerra::store::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Waits until `done` holds or `deadline` passes, doing `meanwhile` between looks.
template <typename Done, typename Meanwhile>
bool Until(Done done, milliseconds deadline, Meanwhile meanwhile) {
  for (auto end = steady_clock::now() + deadline; !done();) {
    if (steady_clock::now() >= end) return false;
    meanwhile();
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(DiskFullTest, WritesResumeAfterEveryFullDiskWhileReadersRead) {
  ::nerra::test::TempDir tmp("nerra-store-disk");
  ::nerra::test::SmallDisk disk(tmp.path() / "disk", "48m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const fs::path dir = tmp.path() / "disk" / "data";
  auto opened = Store::Open(dir.string(), {.memory_budget = 32ull << 20,
                                           .time = &TimeSource::Real()});  // the smallest memtables
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::unique_ptr<Store> st = std::move(opened).value();

  std::mutex mu;
  std::set<std::string> acked;
  std::atomic<uint64_t> refused{0};
  std::atomic<bool> stop{false};
  const std::string pad(60, 'p');
  auto note = [&](bool ok, const std::string& payload) {
    if (!ok) {
      ++refused;
      return;
    }
    std::lock_guard l(mu);
    EXPECT_TRUE(acked.insert(payload).second) << payload;
  };
  std::vector<std::thread> threads;
  // Stops and joins every thread, also when an assertion ends the test early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() { Join(); }
    void Join() {
      stop = true;
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{stop, threads};
  // Synced appends of one record at a time.
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; !stop; ++i) {
        const std::string payload = "a" + std::to_string(w) + "-" + std::to_string(i) + pad;
        auto r = st->Append("logs", {Rec("t/a", payload)});
        note(r.ok(), payload);
        if (!r.ok()) std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  // Batches of records from many callers in one commit, as the MQTT road writes them.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; !stop; i += 8) {
        std::vector<Record> recs;
        for (uint64_t k = 0; k < 8; ++k) {
          recs.push_back(Rec("t/e", "e" + std::to_string(w) + "-" + std::to_string(i + k) + pad));
        }
        std::vector<StreamRecord> batch;
        for (const Record& r : recs) batch.push_back({"logs", &r});
        std::vector<Result<uint64_t>> out = st->AppendEach(batch);
        bool any_refused = false;
        for (size_t k = 0; k < out.size(); ++k) {
          note(out[k].ok(), recs[k].payload);
          any_refused = any_refused || !out[k].ok();
        }
        if (any_refused) std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  // Appends answered from the commit thread, a few in flight, as the HTTP road writes them.
  threads.emplace_back([&] {
    std::atomic<int> inflight{0};
    for (uint64_t i = 0; !stop; ++i) {
      while (inflight.load() >= 8 && !stop) std::this_thread::sleep_for(milliseconds(1));
      ++inflight;
      std::string payload = "s-" + std::to_string(i) + pad;
      st->AppendAsync("logs", {Rec("t/s", payload)}, [&, payload](Result<AppendResult> r) {
        note(r.ok(), payload);
        --inflight;
      });
    }
    while (inflight.load() > 0) std::this_thread::sleep_for(milliseconds(1));
  });
  // Readers of every kind, through every change of database.
  std::atomic<uint64_t> reads{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const uint64_t next = st->NextOffset("logs");
        ReadResult got = st->ReadRecords("logs", next > 50 ? next - 50 : 1, 50, nullptr);
        EXPECT_TRUE(got.status.ok()) << got.status.error().message();
        (void)st->Cursors();
        (void)st->KVScan("");
        (void)st->Memory();
        if (++reads % 64 == 0) (void)st->DiskMetrics();
      }
    });
  }

  auto count_acked = [&] {
    std::lock_guard l(mu);
    return acked.size();
  };
  auto no_trash = [&] {
    for (const auto& f : fs::directory_iterator(dir)) {
      if (f.path().extension() == ".trash") return false;
    }
    return true;
  };
  ASSERT_TRUE(Until([&] { return count_acked() > 1000; }, seconds(30), [] {}));
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    (void)Until(no_trash, seconds(10), [] {});
    ASSERT_TRUE(Until([&] { return !st->Writable(); }, seconds(30), [&] { disk.Fill(); }));
    ASSERT_TRUE(st->WriteRefusal().has_value());
    EXPECT_TRUE(Is(*st->WriteRefusal(), ErrNotWritable)) << st->WriteRefusal()->message();
    const uint64_t refusals = refused.load();
    ASSERT_TRUE(Until([&] { return refused.load() > refusals; }, seconds(10), [] {}));
    disk.Free();
    ASSERT_TRUE(Until([&] { return st->Writable(); }, seconds(20), [] {}));
    const size_t before = count_acked();
    ASSERT_TRUE(Until([&] { return count_acked() > before + 500; }, seconds(20), [] {}));
  }
  joiner.Join();
  EXPECT_GT(reads.load(), 0u);
  ASSERT_TRUE(st->Close().ok());
  st.reset();

  opened = Store::Open(dir.string(), {.memory_budget = 32ull << 20, .time = &TimeSource::Real()});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  st = std::move(opened).value();
  const uint64_t next = st->NextOffset("logs");
  std::set<std::string> stored;
  uint64_t expect = 1;
  for (uint64_t from = 1; from < next;) {
    ReadResult page = st->ReadRecords("logs", from, 1 << 20, nullptr);
    ASSERT_TRUE(page.status.ok()) << page.status.error().message();
    ASSERT_FALSE(page.records.empty());
    for (const StoredRecord& r : page.records) {
      ASSERT_EQ(r.offset, expect++);
      EXPECT_TRUE(stored.insert(r.payload).second) << "stored twice: " << r.payload;
    }
    from = page.next;
  }
  size_t missing = 0;
  for (const std::string& p : acked) missing += stored.contains(p) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged records";
}

}  // namespace
}  // namespace nerra::store::testing
