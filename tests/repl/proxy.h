// A small TCP proxy for the fault tests: it stands between a child and its parent on loopback and
// can cut the link (open connections closed, new ones refused), stall it (connections stay open
// but no byte moves), hold one direction, slow it, and cut it once a given number of bytes has
// passed in one direction (mid-request, mid-answer). Plain sockets and one thread per connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace nerra::repl::testing {

class TcpProxy {
 public:
  enum Direction { kUp = 0, kDown = 1 };  // up: client to server; down: server to client

  // Listens on 127.0.0.1 (a free port) and forwards every connection to `upstream`
  // ("127.0.0.1:port"). Aborts the test program when it cannot listen.
  explicit TcpProxy(std::string upstream);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // "127.0.0.1:port".
  std::string addr() const { return addr_; }
  // Connections made from now on go to `upstream` (a restarted server on a new port).
  void SetUpstream(std::string upstream);

  // Closes every open connection and refuses new ones (accepted and closed at once) until Restore.
  void Cut();
  void Restore();
  // Stops moving bytes until Resume; connections stay open.
  void Stall();
  void Resume();
  // Holds the bytes of direction `d` (an answer on its way) until Release; the other direction
  // keeps moving.
  void Hold(Direction d) { held_[d].store(true); }
  void Release(Direction d) { held_[d].store(false); }
  // At most `bytes_per_second` in each direction of each connection; 0 lifts the limit.
  void Slow(uint64_t bytes_per_second);
  // Cuts (as Cut) once `n` more bytes have passed in direction `d`: the chunk that crosses the
  // mark is forwarded only up to it.
  void CutAfter(Direction d, uint64_t n);
  // Freezes every connection that has carried `n` bytes upwards (a large upload on its way; the
  // chunk that crosses the mark is forwarded up to it): no byte of it moves any more, in either
  // direction, until Thaw. The other connections move on.
  void FreezeAfter(uint64_t n) { freeze_after_.store(static_cast<int64_t>(n)); }
  void Thaw();
  // The connections frozen so far.
  int Frozen() const { return frozen_.load(); }

  uint64_t Bytes(Direction d) const { return bytes_[d].load(); }
  int Accepted() const { return accepted_.load(); }
  bool cut() const { return cut_.load(); }

 private:
  struct Conn {
    int client = -1;
    int server = -1;
    uint64_t up = 0;      // bytes carried upwards
    bool frozen = false;  // guarded by mu_
  };
  void AcceptLoop();
  void Pump(Conn* c);
  // Forwards one chunk of `c` in direction `d`; false when the connection ends.
  bool Forward(Conn* c, Direction d);
  void CloseAll();

  std::string upstream_;  // guarded by mu_
  std::string addr_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Conn> conns_;
  std::list<std::thread> pumps_;
  bool stalled_ = false;
  bool stopping_ = false;

  std::atomic<bool> cut_{false};
  std::atomic<bool> held_[2] = {false, false};
  std::atomic<uint64_t> rate_{0};
  std::atomic<int64_t> cut_after_[2] = {-1, -1};
  std::atomic<int64_t> freeze_after_{-1};
  std::atomic<int> frozen_{0};
  std::atomic<uint64_t> bytes_[2] = {0, 0};
  std::atomic<int> accepted_{0};
};

}  // namespace nerra::repl::testing
