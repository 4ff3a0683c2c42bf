// Many threads through the engine at once: each record gets its own offset, every one is
// delivered, and per-machine replay locks exclude each other.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <set>
#include <thread>

#include "engine/engine_fixture.h"

namespace nerra::engine::testing {
namespace {

TEST_F(EngineTest, ConcurrentIngestsShareTheStoreCorrectly) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  const uns::Entry person = Person({"cmd:#:operate"});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> offsets(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Result<IngestResult> r =
            t % 2 == 0
                ? IngestAdmin(*engine_, T("_Metric", kNode, "p" + std::to_string(t)), R"({"v":1})")
                : IngestHuman(*engine_, person, T("_CmdOperate", kMachine, "v"), Cmd());
        if (!r.ok()) {
          ++failures;
          continue;
        }
        offsets[t].push_back(r->offset);
      }
      // Denials interleave with stores.
      if (IngestHuman(*engine_, person, T("_CmdMaintain", kMachine, "v"), Cmd()).ok()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<uint64_t> metrics, commands;
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t o : offsets[t]) EXPECT_TRUE((t % 2 == 0 ? metrics : commands).insert(o).second);
  }
  const size_t half = kThreads / 2 * kEach;
  EXPECT_EQ(metrics.size(), half);
  EXPECT_EQ(commands.size(), half);
  EXPECT_EQ(*metrics.rbegin(), half);
  EXPECT_EQ(*commands.rbegin(), half);
  EXPECT_EQ(Stream("audit").size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(Deliveries().size(), 2 * half + kThreads);
}

// Two publishers store commands for one machine while it reconnects (replays before and after
// subscribing), released together, many times. Whatever the interleaving, the machine receives
// its commands in stored order (a command may come twice, never after a newer one), and every
// one of them by the time the reconnect's replay and the publishes are done.
TEST_F(EngineTest, LiveDeliveryRacingAReplayKeepsStoredOrder) {
  constexpr int kRuns = 60;
  constexpr int kEach = 5;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string machine = fmt::format("01HRACE{:019d}", run);
    mounts_.Put(uns::Entry{.ulid = machine, .kind = uns::EntryKind::kExternal, .element = "E1"});
    const uns::Entry entry = *mounts_.Get(machine);
    std::barrier start(3);
    auto publish = [&](int who) {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string topic = T("_CmdOperate", machine, fmt::format("p{}/{}", who, i));
        EXPECT_TRUE(IngestAdmin(*engine_, topic, Cmd()).ok());
      }
    };
    std::thread a(publish, 0);
    std::thread b(publish, 1);
    start.arrive_and_wait();
    (void)engine_->ReplayOwedCommands(&entry);  // still offline
    Subscribe(machine);
    (void)engine_->ReplayOwedCommands(&entry);
    a.join();
    b.join();

    std::map<std::string, uint64_t> offset_of;
    for (const store::StoredRecord& r : raw_->ReadRecords("commands", 1, 100000, nullptr).records) {
      offset_of[r.topic] = r.offset;
    }
    uint64_t last = 0;
    std::set<uint64_t> got;
    for (const Delivery& d : Received(machine)) {
      const uint64_t o = offset_of.at(d.topic);
      EXPECT_GE(o, last) << d.topic << " after a newer command";
      last = o;
      got.insert(o);
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(2 * kEach));
    EXPECT_EQ(raw_->CursorGet(entry.CommandCursor(), "commands").value(),
              raw_->NextOffset("commands"));
  }
}

TEST(ReplayLocksTest, OneMachineAtATimeOthersInParallel) {
  ReplayLocks locks;
  Mutex* a = locks.For("A");
  EXPECT_EQ(locks.For("A"), a);
  EXPECT_NE(locks.For("B"), a);
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ReplayLocks::Held held(locks.For("A"));
        int now = ++inside;
        int w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(worst.load(), 1);
  // Another machine's lock is free while A's is held.
  ReplayLocks::Held held(locks.For("A"));
  EXPECT_TRUE(locks.For("B")->try_lock());
  locks.For("B")->unlock();
}

}  // namespace
}  // namespace nerra::engine::testing
