// A thread that asks for short turns gets them from the kernel, and keeps its nice value.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/sync.h"

namespace nerra {
namespace {

// The kernel's "se.slice" of the calling thread, in ns; -1 where it does not show one.
long long SliceOfThisThread() {
  std::ifstream f("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/sched");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("se.slice", 0) != 0) continue;
    std::istringstream in(line.substr(line.find(':') + 1));
    long long ns = -1;
    in >> ns;
    return ns;
  }
  return -1;
}

TEST(ShortTurnsTest, TheThreadTakesTheSliceAndKeepsItsNiceValue) {
  std::thread([] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);  // this thread alone
    const long long before = SliceOfThisThread();
    if (!TakeShortTurns(std::chrono::microseconds(100))) {
      GTEST_SKIP() << "the kernel refuses a thread's slice here";
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 5);
    // Kernels before 6.12 show a slice but keep their own.
    const long long after = SliceOfThisThread();
    if (before < 0 || after == before) GTEST_SKIP() << "the kernel keeps its own slice here";
    EXPECT_EQ(after, 100'000);
  }).join();
}

}  // namespace
}  // namespace nerra
