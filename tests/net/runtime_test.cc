#include "net/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/result.h"
#include "base/sync.h"
#include "net/blocking.h"
#include "testing/log_capture.h"

namespace nerra::net {
namespace {

namespace asio = boost::asio;

// The ids of the runtime's I/O threads, learnt by running a task on each loop.
std::set<std::thread::id> IoThreadIds(Runtime& rt) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::future<void>> fs;
  for (size_t i = 0; i < rt.io_threads(); ++i) {
    fs.push_back(asio::post(rt.NextIo(), asio::use_future([&] {
                              std::lock_guard<std::mutex> l(mu);
                              ids.insert(std::this_thread::get_id());
                            })));
  }
  for (auto& f : fs) f.get();
  return ids;
}

TEST(Runtime, BlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  auto io_ids = IoThreadIds(rt);
  auto strand = asio::make_strand(rt.io());
  struct Seen {
    std::thread::id in_fn;
    bool on_strand_after = false;
    int value = 0;
    std::string error;
  };
  auto fut = asio::co_spawn(
      strand,
      [strand]() -> asio::awaitable<Seen> {
        Seen s;
        // A non-default-constructible result type passes through.
        Result<int> r = co_await Blocking([&s]() -> Result<int> {
          s.in_fn = std::this_thread::get_id();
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
  EXPECT_EQ(io_ids.count(s.in_fn), 0u) << "the blocking call ran on an I/O thread";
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

// A handler that throws is logged with what it threw, and the loop serves on.
TEST(Runtime, EachIoThreadRunsALoopOfItsOwnAndConnectionsAreSharedOutAmongThem) {
  Runtime rt({.io_threads = 3, .blocking_threads = 1});
  EXPECT_FALSE(rt.OnIoThread());
  // A loop's work runs on its own thread only, and each of the three has one.
  std::vector<asio::io_context*> loops;
  std::set<asio::io_context*> distinct;
  for (int i = 0; i < 6; ++i) {
    loops.push_back(&rt.NextIo());
    distinct.insert(loops.back());
  }
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(loops[0], loops[3]) << "connections go to each loop in turn";
  std::map<asio::io_context*, std::set<std::thread::id>> ran;
  std::mutex mu;
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < 60; ++i) {
    asio::io_context* loop = loops[i % 3];
    fs.push_back(asio::post(*loop, asio::use_future([&, loop] {
      std::lock_guard<std::mutex> l(mu);
      ran[loop].insert(std::this_thread::get_id());
      return rt.OnIoThread();
    })));
  }
  for (auto& f : fs) EXPECT_TRUE(f.get()) << "an I/O thread does not know itself";
  std::set<std::thread::id> all;
  for (auto& [loop, ids] : ran) {
    EXPECT_EQ(ids.size(), 1u) << "a loop ran on several threads";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3u) << "two loops share a thread";
  // The pool's threads are not I/O threads.
  EXPECT_FALSE(
      asio::post(rt.blocking_pool(), asio::use_future([&] { return rt.OnIoThread(); })).get());
  // Stop stops every loop.
  EXPECT_FALSE(rt.Stopped());
  rt.Stop();
  EXPECT_TRUE(rt.Stopped());
  for (asio::io_context* loop : distinct) EXPECT_TRUE(loop->stopped());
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
