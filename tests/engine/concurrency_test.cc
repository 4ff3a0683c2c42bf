// Many threads through the engine at once: each record gets its own offset, every one is
// delivered, and per-machine replay locks exclude each other.
#include <gtest/gtest.h>

#include <atomic>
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
                ? engine_->IngestAdmin(T("_Metric", kNode, "p" + std::to_string(t)), R"({"v":1})")
                : engine_->IngestHuman(person, T("_CmdOperate", kMachine, "v"), Cmd());
        if (!r.ok()) {
          ++failures;
          continue;
        }
        offsets[t].push_back(r->offset);
      }
      // Denials interleave with stores.
      if (engine_->IngestHuman(person, T("_CmdMaintain", kMachine, "v"), Cmd()).ok()) ++failures;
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
