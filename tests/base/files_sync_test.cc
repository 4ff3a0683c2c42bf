/*
 * Exercises file writing and reading in a temporary directory, then the primitives threads use to
 * stop, tick and wait for each other. The file tests check content, mode, leftovers and error
 * identity. The thread tests use lower time bounds where a wait must not end early, and atomics
 * for counts shared between threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sync.h"
#include "testing/temp_dir.h"

namespace nerra {
namespace {

using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, which is initialised from it.
  test::TempDir tmp_{"nerra-files"};
  const std::string dir_ = tmp_.str();
};

TEST_F(FilesTest, AtomicReplaceWritesWholeContentWithMode) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer", 0640).ok());
  EXPECT_EQ(*ReadFile(path), "second, longer");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, ExclusiveWriteNeverReplaces) {
  const std::string path = dir_ + "/node.key";
  ASSERT_TRUE(WriteFileExclusive(path, "key one").ok());
  auto again = WriteFileExclusive(path, "key two");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrExist));
  EXPECT_EQ(*ReadFile(path), "key one");
  // No temporary file is left behind.
  int entries = 0;
  for (const char* name : {"node.key"}) entries += FileExists(dir_ + "/" + name);
  EXPECT_EQ(entries, 1);
  // Counts every entry, hidden ones included, so a leftover temporary file shows whatever its
  // name.
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(FilesTest, ReadErrors) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/big", std::string(100, 'x')).ok());
  // The limit is inclusive: 100 bytes are refused at 99 and read at 100.
  EXPECT_FALSE(ReadFile(dir_ + "/big", 99).ok());
  EXPECT_TRUE(ReadFile(dir_ + "/big", 100).ok());
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/no/such/dir/file", "x").ok());
}

TEST(WriteFullyTest, WritesEverythingOrNamesThePath) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(40000, 'x');  // more than one write may take on a small pipe buffer
  std::string got;
  // The pipe must be drained while it is written, or a full buffer would block WriteFully for
  // good. The loop ends when the write end is closed, so the close has to come before the join.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteFully(fds[1], data, "pipe").ok());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);

  // No descriptor is -1, so the write fails; the path serves only the message.
  Status st = WriteFully(-1, "x", "/nowhere/file");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("/nowhere/file"), std::string::npos) << st.error().message();
}

TEST_F(FilesTest, MakeDirsCreatesChainAndRefusesFiles) {
  ASSERT_TRUE(MakeDirs(dir_ + "/a/b/c").ok());
  ASSERT_TRUE(MakeDirs(dir_ + "/a/b/c").ok());
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/a/b/c/f", "x").ok());
  // f is a regular file, so it can be neither the last directory nor a parent.
  EXPECT_FALSE(MakeDirs(dir_ + "/a/b/c/f").ok());
  EXPECT_FALSE(MakeDirs(dir_ + "/a/b/c/f/g").ok());
  EXPECT_TRUE(SyncDir(dir_ + "/a").ok());
}

TEST(StopSignalTest, WakesWaitersAndRunsCallbacksOnce) {
  StopSignal stop;
  EXPECT_FALSE(stop.WaitFor(1ms));
  std::atomic<int> calls{0};
  stop.OnStop([&] { ++calls; });
  // Adds 100 so that a callback run despite Unsubscribe can't be mistaken for a second run of the
  // first one.
  const uint64_t dropped = stop.OnStop([&] { calls += 100; });
  stop.Unsubscribe(dropped);
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      stop.Wait();
      ++woke;
    });
  }
  std::thread stopper([&] { stop.Stop(); });
  stopper.join();
  for (auto& t : waiters) t.join();
  // A second stop must not run the callbacks again: calls stays 1.
  stop.Stop();
  EXPECT_EQ(woke, 4);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stop.stopped());
  EXPECT_TRUE(stop.WaitFor(0ms));
  // A callback registered after the stop runs at once.
  stop.OnStop([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stop.OnStop(nullptr), 0u);  // an empty callback is ignored, not called
}

TEST(StopSignalTest, LongestTimeoutsDoNotOverflow) {
  StopSignal stop;
  std::thread stopper([&] { stop.Stop(); });
  // Added to the current time, this timeout would overflow a 64-bit nanosecond count. A deadline
  // wrapped into the past would make the wait return false before the stop.
  EXPECT_TRUE(stop.WaitFor(std::chrono::nanoseconds::max()));
  stopper.join();
  WaitGroup wg;
  wg.Add();
  std::thread done([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(std::chrono::nanoseconds::max()));
  done.join();
}

TEST(TickerTest, TicksAfterEachIntervalFoldsMissedTicksAndEndsOnStop) {
  StopSignal stop;
  auto ticker = NewTicker(50ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker->Wait(stop));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);  // never before one interval
  // Busy for several intervals: one tick is waiting, the others are gone.
  std::this_thread::sleep_for(180ms);
  const auto busy_end = std::chrono::steady_clock::now();
  // The first wait ended at about 50ms and the sleep at about 230ms, so the ticks of 100, 150 and
  // 200ms have become one, taken without waiting.
  ASSERT_TRUE(ticker->Wait(stop));
  EXPECT_LT(std::chrono::steady_clock::now() - busy_end, 50ms);
  ASSERT_TRUE(ticker->Wait(stop));
  // The next tick is due at 250ms from the start, not 50ms after the late one was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // back on the 50ms grid

  // With an hour to the first tick, only the stop can end this wait soon.
  auto slow = NewTicker(std::chrono::hours(1));
  std::thread stopper([&] { stop.Stop(); });
  EXPECT_FALSE(slow->Wait(stop));
  stopper.join();
  EXPECT_FALSE(ticker->Wait(stop));  // a due tick is not taken once stopped
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  std::atomic<int> done{0};
  std::vector<std::thread> tasks;
  // Added before any thread starts, so Wait can't find the count at zero while tasks are still to
  // come.
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  // Done runs before a thread ends, so the threads must still be joined: destroying a joinable
  // std::thread terminates the process.
  for (auto& t : tasks) t.join();
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(10s));
}

}  // namespace
}  // namespace nerra
