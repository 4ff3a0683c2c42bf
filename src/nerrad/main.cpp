// nerrad: loads the configuration, starts the node, waits for SIGINT or SIGTERM, stops the node.
//
//   nerrad <config.yaml>     exit 0 after a clean stop, 1 when the configuration or start fails
//   nerrad --version         prints "nerrad <version>"
//   anything else            prints the usage, exit 2
//
// For tests of a tree whose clocks disagree, NERRA_TEST_WALL_CLOCK_SKEW_MS (a signed integer)
// moves the node's wall clock by that many milliseconds; its monotonic clock stays.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/time_source.h"
#include "config/config.h"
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

// From here on SIGINT and SIGTERM no longer end the process by themselves: the first one is
// queued for WaitForSignal, later ones are not acted upon. Both are unblocked in this thread, so a
// mask inherited from whoever started the daemon cannot leave it deaf to its stop request.
bool CatchStopSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    return false;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr) == 0;
}

void WaitForSignal() {
  int fd = signal_pipe[0];
  // Blocking reads from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  unsigned char b = 0;
  while (::read(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

// The allocator's settings for a long-running node, unless the environment sets them. glibc
// raises its mapping threshold to the size of every mapped block freed, so after the first
// memtable is flushed the blocks of the next ones come from the heap, spread over one arena per
// thread, and stay there as fragments: RSS would climb with every flush while the heap in use
// stays flat. A fixed threshold keeps large blocks mapped (and given back when freed), and a few
// arenas keep what is free in few places (each thread caches its small blocks anyway).
void TuneAllocator() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 256 << 10);
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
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

void Usage() { std::fputs("usage: nerrad <config.yaml>\n       nerrad --version\n", stderr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    Usage();
    return 2;
  }
  std::string_view arg = argv[1];
  if (arg == "--version" || arg == "-version") {
    std::printf("nerrad %.*s\n", static_cast<int>(nerra::node::kVersion.size()),
                nerra::node::kVersion.data());
    return 0;
  }

  TuneAllocator();
  auto cfg = nerra::config::Load(argv[1]);
  if (!cfg.ok()) {
    std::fprintf(stderr, "config: %s\n", cfg.error().message().c_str());
    return 1;
  }
  // Until the node is up, SIGINT and SIGTERM end the process by their default action; from the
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
  if (skew.count() != 0) hooks.time = &skewed;
  hooks.before_started = [&caught] { caught = CatchStopSignals(); };
  auto node = nerra::node::Start(std::move(cfg).value(), hooks);
  if (!node.ok()) {
    std::fprintf(stderr, "start: %s\n", node.error().message().c_str());
    return 1;
  }
  if (!caught) {
    std::fputs("start: cannot catch SIGINT and SIGTERM\n", stderr);
    (*node)->Stop();
    return 1;
  }
  WaitForSignal();
  (*node)->Stop();
  return 0;
}
