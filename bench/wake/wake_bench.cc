// wake_bench: what this machine charges for the two things every message at a steady, moderate
// rate pays whatever the server does with it: waking a thread that sleeps, and a small message
// over loopback TCP to a peer asleep in epoll_wait. Each case runs paced (the rate given, spread
// evenly), so that every wake finds its thread idle, as a steady rate does; back-to-back
// ping-pong would keep both CPUs awake and hide the cost.
//
//   wake_bench [--seconds S] [--rate R]
//
// Cases (CPU from each thread's own clock, per message):
//   pace    the pacing alone (a timed sleep until each tick): what the other cases' first thread
//           pays for its own ticks.
//   futex   one thread rings, the other sleeps in FUTEX_WAIT until rung: waker_us, woken_us.
//   tcp     the client sends 64 bytes, the server (asleep in epoll_wait) reads them and answers
//           4 bytes, which wakes the client: server_us is what a server handling one message
//           alone on a wake pays at least, before any work of its own.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(int64_t ns) {
  timespec ts{.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

long Futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "wake_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A paced loop of `n` ticks, one every `period_ns`, each running `tick`.
template <typename F>
void Paced(int64_t n, int64_t period_ns, F&& tick) {
  const int64_t start = MonoNs();
  for (int64_t i = 0; i < n; ++i) {
    SleepUntil(start + i * period_ns);
    tick();
  }
}

void PaceCase(int64_t n, int64_t period_ns) {
  const int64_t c0 = ThreadCpuNs();
  Paced(n, period_ns, [] {});
  std::printf("pace   msgs=%lld tick_us=%.1f\n", static_cast<long long>(n),
              (ThreadCpuNs() - c0) / 1e3 / n);
}

void FutexCase(int64_t n, int64_t period_ns) {
  std::atomic<uint32_t> bell{0};
  std::atomic<bool> done{false};
  std::atomic<int64_t> woken_cpu{0};
  std::thread sleeper([&] {
    const int64_t c0 = ThreadCpuNs();
    while (!done.load(std::memory_order_acquire)) {
      if (bell.exchange(0, std::memory_order_acq_rel) != 0) continue;
      Futex(&bell, FUTEX_WAIT_PRIVATE, 0);
    }
    woken_cpu.store(ThreadCpuNs() - c0);
  });
  SleepUntil(MonoNs() + 50'000'000);
  const int64_t c0 = ThreadCpuNs();
  Paced(n, period_ns, [&] {
    bell.store(1, std::memory_order_release);
    Futex(&bell, FUTEX_WAKE_PRIVATE, 1);
  });
  const int64_t waker = ThreadCpuNs() - c0;
  done.store(true, std::memory_order_release);
  bell.store(1);
  Futex(&bell, FUTEX_WAKE_PRIVATE, 1);
  sleeper.join();
  std::printf("futex  msgs=%lld waker_us=%.1f woken_us=%.1f\n", static_cast<long long>(n),
              waker / 1e3 / n, woken_cpu.load() / 1e3 / n);
}

void TcpCase(int64_t n, int64_t period_ns) {
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  if (lfd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(lfd, 1) != 0) Die("listen");
  if (getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
  const int cfd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  const int sfd = accept(lfd, nullptr, nullptr);
  if (sfd < 0) Die("accept");
  const int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::atomic<int64_t> server_cpu{0};
  std::thread server([&] {
    const int ep = epoll_create1(0);
    epoll_event ev{.events = EPOLLIN, .data = {.fd = sfd}};
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev) != 0) Die("epoll");
    const int64_t c0 = ThreadCpuNs();
    char buf[4096];
    const char answer[4] = {0x40, 0x02, 0x00, 0x01};
    for (;;) {
      epoll_event got{};
      if (epoll_wait(ep, &got, 1, -1) < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait");
      }
      const ssize_t r = recv(sfd, buf, sizeof buf, 0);
      if (r <= 0) break;
      for (ssize_t k = 0; k < r / 64; ++k) {
        if (send(sfd, answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) Die("send");
      }
    }
    server_cpu.store(ThreadCpuNs() - c0);
    close(ep);
  });
  char msg[64] = {0x32};
  const int64_t c0 = ThreadCpuNs();
  Paced(n, period_ns, [&] {
    if (send(cfd, msg, sizeof msg, MSG_NOSIGNAL) != sizeof msg) Die("send");
    char ack[4];
    size_t have = 0;
    while (have < sizeof ack) {
      const ssize_t r = recv(cfd, ack + have, sizeof ack - have, 0);
      if (r <= 0) Die("recv");
      have += static_cast<size_t>(r);
    }
  });
  const int64_t client = ThreadCpuNs() - c0;
  shutdown(cfd, SHUT_WR);
  server.join();
  close(cfd);
  close(sfd);
  close(lfd);
  std::printf("tcp    msgs=%lld server_us=%.1f client_us=%.1f\n", static_cast<long long>(n),
              server_cpu.load() / 1e3 / n, client / 1e3 / n);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  double rate = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: wake_bench [--seconds S] [--rate R]\n");
      return 2;
    }
  }
  if (seconds <= 0 || rate <= 0) {
    std::fprintf(stderr, "wake_bench: --seconds and --rate must be positive\n");
    return 2;
  }
  const auto n = static_cast<int64_t>(seconds * rate);
  const auto period = static_cast<int64_t>(1e9 / rate);
  std::printf("rate=%.0f/s (paced, one at a time)\n", rate);
  PaceCase(n, period);
  FutexCase(n, period);
  TcpCase(n, period);
  return 0;
}
