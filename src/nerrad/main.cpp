// nerrad: loads the configuration, starts the node, waits for SIGINT, SIGTERM or SIGHUP, stops the
// node.
//
//   nerrad <config.yaml>     exit 0 after a clean stop, 1 when the configuration or start fails
//   nerrad --version         prints "nerrad <version>"
//   nerrad --help (or -h)    prints the usage on standard output, exit 0
//   anything else            prints the usage on standard error, exit 2
//
// For tests of a tree whose clocks disagree, NERRA_TEST_WALL_CLOCK_SKEW_MS (a signed integer)
// moves the node's wall clock by that many milliseconds; its monotonic clock stays.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "base/time_source.h"
#include "config/config.h"
#include "log/log.h"
#include "net/runtime.h"
#include "node/node.h"

namespace {

int signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // The pipe is non-blocking: a signal that finds it full is dropped, as only the first one acts.
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &b, 1);
  errno = saved;
}

// The signals that stop the node in order. SIGHUP is one of them: a closed terminal or a hook
// that sends it (log rotation, say) must not end the node by the default action, which skips
// the stop and cuts every connection.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// From here on the stop signals no longer end the process by themselves: the first one is queued
// for WaitForSignal, later ones are not acted upon. They are unblocked in this thread, so a mask
// inherited from whoever started the daemon cannot leave it deaf to its stop request.
bool CatchStopSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : kStopSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
    sigaddset(&stop, sig);
  }
  return ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr) == 0;
}

// The first stop signal's name, once one has come.
std::string_view WaitForSignal() {
  int fd = signal_pipe[0];
  // Blocking reads from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  unsigned char b = 0;
  while (::read(fd, &b, 1) < 0 && errno == EINTR) {
  }
  switch (b) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "unknown";
  }
}

// The allocator's settings for a long-running node, unless the environment sets them. glibc
// raises its mapping threshold to the size of every mapped block freed, so after the first
// memtable is flushed the blocks of the next ones come from the heap, spread over one arena per
// thread, and stay there as fragments: RSS would climb with every flush while the heap in use
// stays flat. A fixed threshold keeps large blocks mapped (and given back when freed), and fewer
// arenas than glibc's eight a CPU keep what is free in fewer places. Not fewer than the threads
// that allocate for every message, though: the I/O threads, the store's two commit threads and
// RocksDB's two. A thread that finds every arena taken waits for one, and the threads that free
// what others allocated take those arenas' locks too: with four arenas for eight I/O threads,
// waiting for them was most of what they did at full speed, and held the node to half its
// rate.
void TuneAllocator() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 256 << 10);
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    const size_t io_threads = nerra::net::DefaultIoThreads(nerra::net::UsableCpus());
    mallopt(M_ARENA_MAX, static_cast<int>(2 * (io_threads + 4)));
  }
}

// The system's clocks with the wall clock moved by a fixed amount.
class SkewedTime final : public nerra::TimeSource {
 public:
  explicit SkewedTime(std::chrono::milliseconds skew) : skew_(skew) {}
  nerra::SystemTime SystemNow() const override { return Real().SystemNow() + skew_; }
  nerra::MonotonicTime MonotonicNow() const override { return Real().MonotonicNow(); }

 private:
  const std::chrono::milliseconds skew_;
};

// The wall clock's skew asked for by NERRA_TEST_WALL_CLOCK_SKEW_MS; false for a value that is not
// a whole number.
bool TestClockSkew(std::chrono::milliseconds& skew) {
  const char* v = std::getenv("NERRA_TEST_WALL_CLOCK_SKEW_MS");
  skew = std::chrono::milliseconds(0);
  if (v == nullptr || *v == '\0') return true;
  int64_t ms = 0;
  const char* end = v + std::strlen(v);
  auto [at, ec] = std::from_chars(v, end, ms);
  if (ec != std::errc() || at != end) return false;
  skew = std::chrono::milliseconds(ms);
  return true;
}

// Each thread's own cache of freed blocks (glibc's tcache) keeps them from the heap for as long
// as the thread lives: with the runtime's many threads each serving connections, the blocks of
// every size up to a KiB they cache after a burst of connections are spread over the whole heap,
// and hold the pages of the memory the connections freed, which then never goes back to the
// system. Without any cache, though, every allocation and free of a message's small strings and
// keys takes an arena's lock, contended between the I/O threads that allocate them and the commit
// thread that frees them: a tenth of the CPU a message costs at a steady rate. So each thread
// caches only blocks of up to 256 bytes (seven of each size, glibc's count): a few kilobytes a
// thread at most, too few to hold a burst's memory. The cache can only be set at the process's
// start: the process starts itself again, once, with it set, unless the environment sets the
// allocator's tunables itself.
constexpr std::string_view kThreadCache = "glibc.malloc.tcache_max=256";

void StartWithSmallThreadCache(char** argv) {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr &&
      std::string_view(tunables).find("glibc.malloc.tcache") != std::string_view::npos) {
    return;
  }
  std::string set = tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" : "";
  set += kThreadCache;
  if (::setenv("GLIBC_TUNABLES", set.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted: the node runs with glibc's own cache, as before.
#else
  (void)argv;
#endif
}

constexpr const char* kUsage = "usage: nerrad <config.yaml>\n       nerrad --version\n";

void Usage() { std::fputs(kUsage, stderr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    Usage();
    return 2;
  }
  std::string_view arg = argv[1];
  if (arg == "--help" || arg == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (arg == "--version" || arg == "-version") {
    std::printf("nerrad %.*s\n", static_cast<int>(nerra::node::kVersion.size()),
                nerra::node::kVersion.data());
    return 0;
  }

  StartWithSmallThreadCache(argv);
  // Started again through /proc/self/exe, the process would be called "exe" by ps, top and
  // pkill: it takes the name it was started by.
  if (const std::string name = std::filesystem::path(argv[0]).filename().string(); !name.empty()) {
    nerra::NameThisThread(name);
  }
  // Everything the node creates is its own: the stores' files (RocksDB's included) come out 0600
  // and its directories 0700, whatever umask it was started under.
  ::umask(077);
  TuneAllocator();
  auto cfg = nerra::config::Load(argv[1]);
  if (!cfg.ok()) {
    // One "config:" in front, whether or not the error names the configuration itself.
    const std::string& why = cfg.error().message();
    std::fprintf(stderr, "%s%s\n", why.starts_with("config: ") ? "" : "config: ", why.c_str());
    return 1;
  }
  // Until the node is up, the stop signals end the process by their default action; from the
  // moment it reports itself started, the first one stops it cleanly.
  bool caught = false;
  nerra::node::StartHooks hooks;
  std::chrono::milliseconds skew{0};
  if (!TestClockSkew(skew)) {
    std::fputs("start: NERRA_TEST_WALL_CLOCK_SKEW_MS must be a whole number of milliseconds\n",
               stderr);
    return 1;
  }
  static const SkewedTime skewed(skew);
  const nerra::TimeSource& time =
      skew.count() != 0 ? static_cast<const nerra::TimeSource&>(skewed) : nerra::TimeSource::Real();
  hooks.before_started = [&caught] { caught = CatchStopSignals(); };
  auto node = nerra::node::Start(std::move(cfg).value(), time, hooks);
  if (!node.ok()) {
    std::fprintf(stderr, "start: %s\n", node.error().message().c_str());
    return 1;
  }
  if (!caught) {
    std::fputs("start: cannot catch SIGINT, SIGTERM and SIGHUP\n", stderr);
    (*node)->Stop();
    return 1;
  }
  const std::string_view sig = WaitForSignal();
  nerra::log::Default().Info("nerra node stopping", {{"signal", sig}});
  (*node)->Stop();
  nerra::log::Default().Info("nerra node stopped", {{"signal", sig}});
  return 0;
}
