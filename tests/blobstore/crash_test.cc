// A process killed in the middle of Put leaves no partial blob: the test re-executes its own
// binary as an uploader, kills it with SIGKILL at each step of Put (held there by the store's
// fault hook) and at random moments of a stream of uploads, then checks the directory: every
// visible blob is whole and matches its name, and the upload files left behind are reclaimed
// once they are an hour old.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "blobstore/blob_test_util.h"
#include "blobstore/blobstore.h"
#include "testing/temp_dir.h"

namespace nerra::blobstore {
namespace {

constexpr int kReportFD = 3;
constexpr const char* kDirEnv = "NERRA_BLOB_CRASH_DIR";
constexpr const char* kPhaseEnv = "NERRA_BLOB_CRASH_PHASE";
constexpr size_t kBlobSize = 3 << 20;

void Report(const std::string& line) {
  const std::string l = line + "\n";
  if (write(kReportFD, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(4);
}

// Uploader mode. With a phase ("create", "write", "fsync", "mkdir", "syncdir-root", "rename",
// "syncdir-shard") it uploads one blob and stops for good just before that step, after
// reporting "at <phase>"; without one ("random") it uploads blobs until killed and reports
// "done <digest>" after each.
TEST(BlobCrash, Uploader) {
  const char* dir = std::getenv(kDirEnv);
  const char* phase_env = std::getenv(kPhaseEnv);
  if (dir == nullptr || phase_env == nullptr) GTEST_SKIP() << "runs only as the crash tests' child";
  auto opened = Store::Open(dir, 0);
  if (!opened.ok()) _exit(3);
  Store& st = **opened;
  const std::string phase = phase_env;
  if (phase == "random") {
    std::mt19937 rng(std::random_device{}());
    for (;;) {
      const size_t size = std::uniform_int_distribution<size_t>(0, 2 << 20)(rng);
      testing::StringSource src{testing::RandomContent(size, rng()), 1 << 16};
      auto put = st.Put(src.Fn());
      if (!put.ok()) _exit(5);
      Report("done " + put->sha256);
    }
  }
  int writes = 0;
  st.SetFaultForTesting([&](std::string_view op, const std::string& path) {
    std::string step(op);
    if (op == "syncdir") step += path == st.dir() ? "-root" : "-shard";
    if (op == "write" && ++writes != 3) return 0;  // the third write lies mid-content
    if (step == phase) {
      Report("at " + step);
      for (;;) pause();
    }
    return 0;
  });
  testing::StringSource src{testing::RandomContent(kBlobSize, 1), 1 << 16};
  (void)st.Put(src.Fn());
  _exit(6);  // the phase was never reached
}

// Starts the uploader for `phase` on `dir`; kills it when it reports `until` (or, when `until`
// is empty, `after` its first report) and returns every line it reported.
std::vector<std::string> RunAndKill(const std::string& dir, const std::string& phase,
                                    const std::string& until, std::chrono::milliseconds after) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with(std::string(kDirEnv) + "=") &&
        !v.starts_with(std::string(kPhaseEnv) + "=")) {
      env_strings.emplace_back(v);
    }
  }
  env_strings.push_back(std::string(kDirEnv) + "=" + dir);
  env_strings.push_back(std::string(kPhaseEnv) + "=" + phase);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "blobstore_crash_test";
  char arg1[] = "--gtest_filter=BlobCrash.Uploader";
  char* argv[] = {arg0, arg1, nullptr};

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], kReportFD);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  std::string buf;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(60);
  bool killed = false;
  char chunk[4096];
  std::optional<std::chrono::steady_clock::time_point> first_report;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!first_report && !buf.empty()) first_report = now;
    const bool reached = until.empty() ? first_report && now - *first_report >= after
                                       : buf.find(until + "\n") != std::string::npos;
    if (!killed && (reached || now > deadline)) {
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;  // every writer end closed: the process is gone
    buf.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "uploader ended on its own with status " << status;
  std::vector<std::string> lines;
  std::istringstream in(buf);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every visible blob is whole; answers the digests.
std::set<std::string> CheckBlobs(const Store& st) {
  auto list = st.List();
  EXPECT_TRUE(list.ok());
  std::set<std::string> out;
  for (const Info& i : list.ok() ? *list : std::vector<Info>{}) {
    auto r = st.Get(i.sha256);
    EXPECT_TRUE(r.ok());
    Sha256 h;
    std::vector<char> buf(1 << 16);
    int64_t total = 0;
    for (;;) {
      auto n = r->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      h.Update(std::string_view(buf.data(), *n));
      total += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(h.FinishHex(), i.sha256) << "a partial blob is visible";
    EXPECT_EQ(total, i.size);
    out.insert(i.sha256);
  }
  return out;
}

// The upload files left behind stay while they are young and go once they are an hour old.
void CheckReclaim(const Store& st, size_t want_temps) {
  const std::vector<std::string> temps = testing::TempFiles(st.dir());
  EXPECT_EQ(temps.size(), want_temps);
  const auto now = std::chrono::system_clock::now();
  ReclaimResult young = st.ReclaimAbandonedTemp(now);
  EXPECT_TRUE(young.status.ok());
  EXPECT_EQ(young.removed, 0u);
  ReclaimResult old = st.ReclaimAbandonedTemp(now + std::chrono::hours(1));
  EXPECT_TRUE(old.status.ok());
  EXPECT_EQ(old.removed, temps.size());
  EXPECT_TRUE(testing::TempFiles(st.dir()).empty());
}

TEST(BlobCrash, KilledAtEveryStepOfPutLeavesNoPartialBlob) {
  const std::string digest = Sha256Hex(testing::RandomContent(kBlobSize, 1));
  struct Step {
    std::string phase;
    size_t temps;  // upload files left
    bool visible;  // the blob is in place
  };
  for (const Step& s : {Step{"create", 0, false}, Step{"write", 1, false}, Step{"fsync", 1, false},
                        Step{"mkdir", 1, false}, Step{"syncdir-root", 1, false},
                        Step{"rename", 1, false}, Step{"syncdir-shard", 0, true}}) {
    SCOPED_TRACE(s.phase);
    const test::TempDir tmp("nerra-blobcrash");
    const std::string dir = tmp.str() + "/blobs";
    RunAndKill(dir, s.phase, "at " + s.phase, {});
    auto opened = Store::Open(dir, 0);
    ASSERT_TRUE(opened.ok());
    const std::set<std::string> blobs = CheckBlobs(**opened);
    EXPECT_EQ(blobs.count(digest), s.visible ? 1u : 0u);
    EXPECT_EQ(blobs.size(), s.visible ? 1u : 0u);
    CheckReclaim(**opened, s.temps);
    // The store works afterwards, also for the same content.
    testing::StringSource src{testing::RandomContent(kBlobSize, 1)};
    auto put = (*opened)->Put(src.Fn(), digest);
    ASSERT_TRUE(put.ok()) << put.error().message();
  }
}

TEST(BlobCrash, KilledAtRandomMomentsLosesNoFinishedBlob) {
  const test::TempDir tmp("nerra-blobcrash");
  const std::string dir = tmp.str() + "/blobs";
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> finished;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(rng));
    for (const std::string& line : RunAndKill(dir, "random", "", after)) {
      if (line.starts_with("done ")) finished.insert(line.substr(5));
    }
    auto opened = Store::Open(dir, 0);
    ASSERT_TRUE(opened.ok());
    const std::set<std::string> blobs = CheckBlobs(**opened);
    for (const std::string& d : finished) EXPECT_EQ(blobs.count(d), 1u) << "lost " << d;
    EXPECT_LE(testing::TempFiles(dir).size(), 1u);
    CheckReclaim(**opened, testing::TempFiles(dir).size());
  }
  EXPECT_FALSE(finished.empty());
}

}  // namespace
}  // namespace nerra::blobstore
