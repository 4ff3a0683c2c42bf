// nerrad: loads the configuration, starts the node, waits for SIGINT or SIGTERM, stops the node.
//
//   nerrad <config.yaml>     exit 0 after a clean stop, 1 when the configuration or start fails
//   nerrad --version         prints "nerrad <version>"
//   anything else            prints the usage, exit 2
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// Each thread's own cache of freed small blocks (glibc's tcache) keeps them from the heap for as
// long as the thread lives: with the runtime's many threads each serving connections, the blocks
// they cache after a burst of connections are spread over the whole heap, and hold the pages of
// the memory the connections freed, which then never goes back to the system. The cache can only
// be turned off at the process's start: the process starts itself again, once, with it off,
// unless the environment sets the allocator's tunables itself.
void StartWithoutThreadCache(char** argv) {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr &&
      std::string_view(tunables).find("glibc.malloc.tcache") != std::string_view::npos) {
    return;
  }
  std::string set = tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" : "";
  set += "glibc.malloc.tcache_count=0";
  if (::setenv("GLIBC_TUNABLES", set.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted: the node runs with the cache, as before.
#else
  (void)argv;
#endif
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

  StartWithoutThreadCache(argv);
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
