#include "net/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/result.h"
#include "base/sync.h"
#include "net/blocking.h"
#include "net/io_governor.h"
#include "testing/log_capture.h"

namespace nerra::net {
namespace {

namespace asio = boost::asio;

TEST(Runtime, BlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  auto strand = asio::make_strand(rt.io());
  struct Seen {
    bool fn_on_io = true;
    bool on_strand_after = false;
    int value = 0;
    std::string error;
  };
  auto fut = asio::co_spawn(
      strand,
      [strand, &rt]() -> asio::awaitable<Seen> {
        Seen s;
        // A non-default-constructible result type passes through.
        Result<int> r = co_await Blocking([&s, &rt]() -> Result<int> {
          s.fn_on_io = rt.OnIoThread();
          return 42;
        });
        s.on_strand_after = strand.running_in_this_thread();
        s.value = *r;
        Result<int> e = co_await Blocking([]() -> Result<int> { return Error::New("boom"); });
        s.error = e.error().message();
        co_return s;
      },
      asio::use_future);
  Seen s = fut.get();
  EXPECT_FALSE(s.fn_on_io) << "the blocking call ran on an I/O thread";
  EXPECT_TRUE(s.on_strand_after);
  EXPECT_EQ(s.value, 42);
  EXPECT_EQ(s.error, "boom");
}

TEST(Runtime, BlockingRethrowsInTheCoroutineAndDoesNotStallIoThreads) {
  Runtime rt({.io_threads = 1, .blocking_threads = 2});
  std::atomic<bool> release{false};
  // Park the blocking pool's threads; the single I/O thread must stay responsive.
  auto slow = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        co_await Blocking([&] {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
      },
      asio::use_future);
  auto quick = asio::post(rt.io(), asio::use_future([] { return 7; }));
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(quick.get(), 7);
  release = true;
  slow.get();

  auto thrown = asio::co_spawn(
      rt.io(),
      []() -> asio::awaitable<std::string> {
        try {
          co_await Blocking([]() -> int { throw std::runtime_error("from the pool"); });
        } catch (const std::runtime_error& e) {
          co_return std::string(e.what());
        }
        co_return std::string("not thrown");
      },
      asio::use_future);
  EXPECT_EQ(thrown.get(), "from the pool");
}

// The threads that ran `n` handlers posted at once, each doing `work`; every one must know
// itself for an I/O thread.
template <typename Work>
std::set<std::thread::id> RanOn(Runtime& rt, int n, Work work) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < n; ++i) {
    fs.push_back(asio::post(rt.io(), asio::use_future([&] {
                              work();
                              std::lock_guard<std::mutex> l(mu);
                              ids.insert(std::this_thread::get_id());
                              return rt.OnIoThread();
                            })));
  }
  for (auto& f : fs) EXPECT_TRUE(f.get()) << "an I/O thread does not know itself";
  return ids;
}

// The first I/O thread alone serves the loop while one can carry its load; under more, every
// thread serves it, and once the load is gone the first alone again.
TEST(Runtime, OneIoThreadServesTheLoopUntilItsLoadNeedsThemAll) {
  Runtime rt({.io_threads = 3, .blocking_threads = 1});
  EXPECT_FALSE(rt.OnIoThread());
  EXPECT_EQ(rt.serving_io_threads(), 1u);
  EXPECT_EQ(RanOn(rt, 50, [] {}).size(), 1u) << "a quiet loop is served by several threads";

  // Handlers that spin, 20 ms of them queued at once, keep the first thread from keeping up: the
  // others join and take their share.
  const auto spin = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  std::set<std::thread::id> busy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (busy.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const auto ids = RanOn(rt, 20, spin);
    busy.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(busy.size(), 3u) << "the threads did not join a saturated loop";

  // Quiet again: the first alone serves, and what is posted runs on one thread.
  while (rt.serving_io_threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rt.serving_io_threads(), 1u) << "the threads stayed once the load was gone";
  // (a thread let go leaves within its pause for a handler)
  size_t quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    quiet = RanOn(rt, 50, [] {}).size();
    if (quiet == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(quiet, 1u);

  // The pool's threads are not I/O threads.
  EXPECT_FALSE(
      asio::post(rt.blocking_pool(), asio::use_future([&] { return rt.OnIoThread(); })).get());
  // Stop stops the loop and lets every thread go, the waiting ones too.
  EXPECT_FALSE(rt.Stopped());
  rt.Stop();
  EXPECT_TRUE(rt.Stopped());
  EXPECT_TRUE(rt.io().stopped());
}

// The governor's decisions, tick by tick (ticks of 1/128 s, so that their sums are exact; the
// busy figure is in cores).
TEST(IoGovernor, JoinsAllOnSaturationAndLeavesOnTrial) {
  constexpr double kTick = 1.0 / 128;
  struct Step {
    double busy;
    int ticks;
    size_t serving;   // after those ticks
    double late = 0;  // seconds each tick came after it was due
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Four threads at most: back to one below 0.7 x 4 = 2.8 cores over a hold (64 ticks at first,
  // doubling to 1024), watched for 64 ticks after.
  // A tick behind 20 ms of queued work: the one thread does not keep up.
  const Step join = {1.0, 1, 4, 0.02};
  const std::vector<Case> cases = {
      {"a thread that keeps up serves alone", {{0.94, 500, 1, 0.005}}},
      {"a tick late behind the queued work has them all join",
       {{0.5, 100, 1, 0.009}, {0.5, 1, 4, 0.011}}},
      {"so do saturated ticks in a row", {{0.99, 2, 1}, {0.5, 1, 1}, {0.99, 2, 1}, {0.99, 1, 4}}},
      {"all stay while the load lasts, unsaturated as each may be", {join, {3.0, 500, 4}}},
      {"a light load over a hold lets them go", {join, {1.2, 63, 4}, {1.2, 1, 1}, {0.5, 500, 1}}},
      {"a drop the load proves wrong doubles the next hold",
       {join, {1.2, 64, 1}, join /* within the watch */, {1.2, 127, 4}, {1.2, 1, 1}}},
      {"a drop that held brings the first hold back",
       {join,
        {1.2, 64, 1},
        join,
        {1.2, 128, 1},
        {0.5, 70, 1},  // past the watch
        join,
        {1.2, 64, 1}}},
      {"the hold doubles up to its last",
       {join,
        {1.2, 64, 1},
        join,
        {1.2, 128, 1},
        join,
        {1.2, 256, 1},
        join,
        {1.2, 512, 1},
        join,
        {1.2, 1024, 1},
        join,
        {1.2, 1023, 4},
        {1.2, 1, 1}}},
  };
  for (const Case& c : cases) {
    IoGovernor g(4, {});
    int at = 0;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.ticks; ++i) g.Tick(s.busy, kTick, s.late);
      at += s.ticks;
      EXPECT_EQ(g.serving(), s.serving) << c.name << ", after tick " << at;
    }
  }
  // One thread at most never asks for more.
  IoGovernor one(1, {});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(one.Tick(1.0, kTick, 0.1), 1u);
}

// A process held to some CPUs (taskset, a cpuset) sizes its loops for those CPUs alone.
TEST(Runtime, LoopsAreSizedForTheCpusTheProcessMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCpus(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const size_t usable = UsableCpus();
  size_t loops = 0;
  {
    Runtime rt;  // its threads inherit the mask, as a process's do
    loops = rt.io_threads();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(loops, DefaultIoThreads(1));
}

// A handler that throws is logged with what it threw, and the loop serves on.
TEST(Runtime, AHandlerThatThrowsIsLoggedAndTheLoopGoesOn) {
  test::LogCapture logs;
  const log::Logger before = log::Default();
  log::SetDefault(log::Logger(logs.handler()));
  {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    asio::post(rt.io(), [] { throw std::runtime_error("handler broke"); });
    asio::post(rt.io(), [] { throw 7; });
    auto after = asio::post(rt.io(), asio::use_future([] { return 7; }));
    ASSERT_EQ(after.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(after.get(), 7);
  }
  log::SetDefault(before);
  const auto threw = logs.With(log::Level::kError, "network handler threw; the I/O loop goes on");
  ASSERT_EQ(threw.size(), 1u);
  EXPECT_EQ(threw[0].Attr("err"), "handler broke");
  EXPECT_EQ(logs.With(log::Level::kError,
                      "network handler threw a non-standard exception; the I/O loop goes on")
                .size(),
            1u);
}

TEST(Runtime, StopSignalStopsTheRuntime) {
  StopSignal stop;
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  rt.StopOn(stop);
  EXPECT_FALSE(rt.io().stopped());
  stop.Stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rt.io().stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(rt.io().stopped());
  rt.Stop();  // joins; a second stop is harmless
  rt.Stop();
}

}  // namespace
}  // namespace nerra::net
