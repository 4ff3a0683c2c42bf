#include "repl/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace nerra::repl::testing {

namespace {

int ConnectTo(const std::string& hostport) {
  const size_t colon = hostport.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::string upstream) : upstream_(std::move(upstream)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::perror("tcp proxy");
    std::abort();
  }
  addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  CloseAll();
  std::list<std::thread> pumps;
  {
    std::lock_guard<std::mutex> l(mu_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::AcceptLoop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    if (cut_.load()) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string target;
    {
      std::lock_guard<std::mutex> l(mu_);
      target = upstream_;
    }
    int up = ConnectTo(target);
    if (up < 0) {
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      ::close(fd);
      ::close(up);
      return;
    }
    conns_.push_back(Conn{fd, up});
    Conn* c = &conns_.back();
    pumps_.emplace_back([this, c] { Pump(c); });
  }
}

bool TcpProxy::Forward(Conn* c, Direction d) {
  const int from = d == kUp ? c->client : c->server;
  const int to = d == kUp ? c->server : c->client;
  char buf[16384];
  size_t want = sizeof buf;
  if (uint64_t rate = rate_.load(); rate > 0) {
    want = std::max<size_t>(1, std::min<size_t>(want, rate / 20));
  }
  // Up to the freezing mark, then nothing more.
  if (const int64_t mark = freeze_after_.load(); d == kUp && mark >= 0) {
    const uint64_t room = c->up < static_cast<uint64_t>(mark) ? mark - c->up : 0;
    if (room == 0) {
      std::lock_guard<std::mutex> l(mu_);
      c->frozen = true;
      ++frozen_;
      return true;
    }
    want = std::min<size_t>(want, room);
  }
  ssize_t n = ::recv(from, buf, want, 0);
  if (n <= 0) return false;
  size_t send = static_cast<size_t>(n);
  bool cut_now = false;
  int64_t left = cut_after_[d].load();
  if (left >= 0) {
    if (static_cast<int64_t>(send) >= left) {
      send = static_cast<size_t>(left);
      cut_now = true;
      cut_after_[d].store(-1);
    } else {
      cut_after_[d].fetch_sub(static_cast<int64_t>(send));
    }
  }
  if (send > 0 && !WriteAll(to, buf, send)) return false;
  bytes_[d] += send;
  if (d == kUp) c->up += send;
  if (cut_now) {
    Cut();
    return false;
  }
  if (uint64_t rate = rate_.load(); rate > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(send * 1'000'000 / rate));
  }
  return true;
}

void TcpProxy::Pump(Conn* c) {
  while (true) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this, c] { return (!stalled_ && !c->frozen) || stopping_ || cut_.load(); });
      if (stopping_ || cut_.load() || c->client < 0) break;
    }
    // A held direction is not read: its bytes wait in the socket buffers.
    pollfd p[2] = {{c->client, static_cast<short>(held_[kUp].load() ? 0 : POLLIN), 0},
                   {c->server, static_cast<short>(held_[kDown].load() ? 0 : POLLIN), 0}};
    int r = ::poll(p, 2, 20);
    if (r < 0) break;
    if (r == 0) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stalled_ && !cut_.load()) continue;
    }
    bool ok = true;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ok = Forward(c, kUp);
    const bool frozen = [&] {
      std::lock_guard<std::mutex> l(mu_);
      return c->frozen;
    }();
    if (ok && !frozen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) ok = Forward(c, kDown);
    if (!ok) break;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (c->client >= 0) {
    ::shutdown(c->client, SHUT_RDWR);
    ::shutdown(c->server, SHUT_RDWR);
    ::close(c->client);
    ::close(c->server);
    c->client = c->server = -1;
  }
}

void TcpProxy::CloseAll() {
  std::lock_guard<std::mutex> l(mu_);
  // The pumps close the descriptors; a shutdown wakes them from poll and recv.
  for (Conn& c : conns_) {
    if (c.client >= 0) {
      ::shutdown(c.client, SHUT_RDWR);
      ::shutdown(c.server, SHUT_RDWR);
    }
  }
  cv_.notify_all();
}

void TcpProxy::Cut() {
  cut_.store(true);
  CloseAll();
}

void TcpProxy::Restore() { cut_.store(false); }

void TcpProxy::SetUpstream(std::string upstream) {
  std::lock_guard<std::mutex> l(mu_);
  upstream_ = std::move(upstream);
}

void TcpProxy::Stall() {
  std::lock_guard<std::mutex> l(mu_);
  stalled_ = true;
}

void TcpProxy::Resume() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stalled_ = false;
  }
  cv_.notify_all();
}

void TcpProxy::Thaw() {
  {
    std::lock_guard<std::mutex> l(mu_);
    freeze_after_.store(-1);
    for (Conn& c : conns_) c.frozen = false;
  }
  cv_.notify_all();
}

void TcpProxy::Slow(uint64_t bytes_per_second) { rate_.store(bytes_per_second); }

void TcpProxy::CutAfter(Direction d, uint64_t n) { cut_after_[d].store(static_cast<int64_t>(n)); }

}  // namespace nerra::repl::testing
