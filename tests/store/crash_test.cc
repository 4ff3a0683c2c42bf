// A writer process killed at a random moment loses no append and no cursor move (synced or not)
// that had returned: the test
// re-executes its own binary in writer mode, reads every returned offset from a pipe, kills the
// writer with SIGKILL and checks the reopened store against what it was told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/memory.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace nerra::store {
namespace {

constexpr int kWriterThreads = 8;
constexpr int kReportFD = 3;
constexpr const char* kDirEnv = "NERRA_STORE_CRASH_DIR";
// Set: the writer's store has the smallest memory budget and its records carry this many bytes
// of padding, so that within a round its memtables fill, are written out and their log files
// replaced, and the log files hold zeros ahead of their records.
constexpr const char* kPadEnv = "NERRA_STORE_CRASH_PAD";
const char* const kWriterStreams[] = {"metrics", "audit", "entities"};

std::string TopicFor(std::string_view stream, int thread) {
  std::string contract = stream == "metrics" ? "_Metric"
                         : stream == "audit" ? "_AuditEvent"
                                             : "_Node";
  return "nerra/v1/" + contract + "/N/w" + std::to_string(thread);
}

std::string PayloadFor(int thread, int seq, uint64_t k, size_t pad) {
  return std::to_string(thread) + "/" + std::to_string(seq) + "/" + std::to_string(k) +
         std::string(pad, 'p');
}

// Writer mode: appends from several threads until killed (or for at most two minutes) and
// reports "<stream> <first> <last> <thread> <seq>" for every append that returned.
TEST(StoreCrash, Writer) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the writer of StoreCrashTest";
  const char* pad_env = std::getenv(kPadEnv);
  const size_t pad = pad_env == nullptr ? 0 : std::strtoul(pad_env, nullptr, 10);
  auto opened = Store::Open(
      dir, {.memory_budget = pad > 0 ? kMinMemoryBudget : 0, .time = &TimeSource::Real()});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Store& st = **opened;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        const std::string stream = kWriterStreams[(t + i) % 3];
        std::vector<Record> recs;
        for (int k = 0; k <= i % 3; ++k) {
          Record r;
          r.topic = TopicFor(stream, t);
          r.payload = PayloadFor(t, i, k, pad);
          r.ts = i;
          if (stream == "entities") {
            r.kv_path = "w" + std::to_string(t);
            r.kv_node = "N";
          }
          recs.push_back(std::move(r));
        }
        auto res = st.Append(stream, recs);
        if (!res.ok()) _exit(3);
        const std::string line = stream + " " + std::to_string(res->first) + " " +
                                 std::to_string(res->last) + " " + std::to_string(t) + " " +
                                 std::to_string(i) + "\n";
        if (write(kReportFD, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          _exit(4);
        }
      }
    });
  }
  // A consumer moving its cursor without waiting for the disk, reported as
  // "cursor <position> <position> -1 0".
  threads.emplace_back([&] {
    for (uint64_t pos = st.CursorGet("reader", "audit").value() + 1;
         std::chrono::steady_clock::now() < until; ++pos) {
      auto moved = st.CursorAckUnsynced("reader", "audit", pos);
      if (!moved.ok() || !*moved) _exit(5);
      const std::string p = std::to_string(pos);
      const std::string line = "cursor " + p + " " + p + " -1 0\n";
      if (write(kReportFD, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        _exit(4);
      }
    }
  });
  for (auto& th : threads) th.join();
}

struct Reported {
  std::string stream;
  uint64_t first, last;
  int thread, seq;
};

// Starts the writer on `dir`, kills it after `lines` reports of appends (or at a deadline) and
// returns every report, including those still in the pipe when it died.
std::vector<Reported> RunAndKill(const std::string& dir, size_t lines, size_t pad) {
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed in a multi-threaded process.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (var.rfind(std::string(kDirEnv) + "=", 0) != 0 &&
        var.rfind(std::string(kPadEnv) + "=", 0) != 0) {
      env_strings.push_back(*e);
    }
  }
  env_strings.push_back(std::string(kDirEnv) + "=" + dir);
  if (pad > 0) env_strings.push_back(std::string(kPadEnv) + "=" + std::to_string(pad));
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "store_crash_test";
  char arg1[] = "--gtest_filter=StoreCrash.Writer";
  char* argv[] = {arg0, arg1, nullptr};

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], kReportFD);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  std::string buf;
  size_t appends = 0, counted = 0;  // the reports of appends in buf[0, counted)
  auto count = [&] {
    for (size_t nl; (nl = buf.find('\n', counted)) != std::string::npos; counted = nl + 1) {
      if (buf.compare(counted, 7, "cursor ") != 0) ++appends;
    }
    return appends;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool killed = false;
  char chunk[4096];
  while (true) {
    if (!killed && (count() >= lines || std::chrono::steady_clock::now() > deadline)) {
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;  // every writer end closed: the process is gone
    buf.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << "writer failed with status " << status;

  std::vector<Reported> out;
  std::istringstream in(buf);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    Reported r;
    ls >> r.stream >> r.first >> r.last >> r.thread >> r.seq;
    EXPECT_FALSE(ls.fail()) << line;
    out.push_back(r);
  }
  return out;
}

struct CrashCase {
  const char* name;
  size_t pad;  // see kPadEnv
  size_t min_lines, max_lines;
};

// Small appends into a fresh store; and appends of 2 KiB records into a store whose memtables
// are small, killed once several memtables have been written out and their log files replaced.
const CrashCase kCrashCases[] = {
    {"SmallAppends", 0, 1, 400},
    {"ManyLogFiles", 2048, 2000, 4000},
};

class StoreCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(StoreCrashTest, KilledWriterLosesNothing) {
  const CrashCase& c = GetParam();
  const test::TempDir tmp("nerra-crash");
  const std::string dir = tmp.str();
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t lines = std::uniform_int_distribution<size_t>(c.min_lines, c.max_lines)(rng);
    std::vector<Reported> reported = RunAndKill(dir, lines, c.pad);
    EXPECT_FALSE(reported.empty()) << "the writer reported no append";

    auto opened = Store::Open(dir, {.time = &TimeSource::Real()});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& st = **opened;
    std::map<std::string, std::vector<StoredRecord>> logs;
    for (const char* stream : kWriterStreams) {
      // Read in pages: a read stops at a bound of stored bytes.
      ReadResult r;
      for (uint64_t from = 1; from < st.NextOffset(stream);) {
        ReadResult page = st.ReadRecords(stream, from, 1 << 30, nullptr);
        ASSERT_TRUE(page.status.ok()) << page.status.error().message();
        if (page.records.empty()) break;
        from = page.next;
        std::move(page.records.begin(), page.records.end(), std::back_inserter(r.records));
      }
      // No holes below the next offset.
      ASSERT_EQ(r.records.size() + 1, st.NextOffset(stream)) << stream;
      for (size_t i = 0; i < r.records.size(); ++i) ASSERT_EQ(r.records[i].offset, i + 1);
      uint64_t bytes = 0;
      ASSERT_TRUE(st.ScanRecords(stream, 1, ~0ull, [&](uint64_t, int64_t, uint64_t s) {
                      bytes += s;
                      return true;
                    }).ok());
      EXPECT_EQ(st.StreamBytes(stream), bytes) << stream;
      logs[stream] = std::move(r.records);
    }
    // Every append that returned is there, whole, at its offsets; the cursor stands at least
    // where its last returned move put it.
    uint64_t cursor = 1;
    for (const Reported& rep : reported) {
      if (rep.stream == "cursor") {
        cursor = std::max(cursor, rep.last);
        continue;
      }
      const auto& recs = logs[rep.stream];
      ASSERT_EQ(rep.last - rep.first, static_cast<uint64_t>(rep.seq % 3));
      ASSERT_LE(rep.last, recs.size()) << rep.stream << " lost offset " << rep.last;
      for (uint64_t o = rep.first; o <= rep.last; ++o) {
        const StoredRecord& r = recs[o - 1];
        EXPECT_EQ(r.topic, TopicFor(rep.stream, rep.thread));
        EXPECT_EQ(r.payload, PayloadFor(rep.thread, rep.seq, o - rep.first, c.pad));
      }
    }
    EXPECT_GE(st.CursorGet("reader", "audit").value(), cursor);
    // Each last value is that of the latest record of its topic.
    std::map<std::string, const StoredRecord*> latest;
    for (const auto& r : logs["entities"]) latest[r.topic] = &r;
    auto kv = st.KVScan("");
    ASSERT_TRUE(kv.ok());
    EXPECT_EQ(kv->size(), latest.size());
    for (const KVEntry& e : *kv) {
      ASSERT_TRUE(latest.count(e.topic)) << e.topic;
      EXPECT_EQ(e.offset, latest[e.topic]->offset);
      EXPECT_EQ(e.payload, latest[e.topic]->payload);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, StoreCrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nerra::store
