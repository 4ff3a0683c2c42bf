// Internal: the network side of a Client (outbound queue, writer, deadlines), used by the client
// and the server on the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "mqtt/client.h"

namespace nerra::mqtt {

struct Client::IO {
  explicit IO(std::shared_ptr<listeners::Conn> c)
      : conn(std::move(c)),
        ex(conn->executor()),
        wake(ex, std::chrono::steady_clock::time_point::max()),
        drain(ex, std::chrono::steady_clock::time_point::max()),
        watchdog(ex, std::chrono::steady_clock::time_point::max()),
        closer(ex) {}

  std::shared_ptr<listeners::Conn> conn;
  boost::asio::any_io_executor ex;
  boost::asio::steady_timer wake;      // the writer waits on it for work
  boost::asio::steady_timer drain;     // the reader waits on it for queued bytes to drain
  boost::asio::steady_timer watchdog;  // keep-alive and connect deadline
  boost::asio::steady_timer closer;    // bounds the final flush

  using Item = std::variant<std::string, packets::Packet>;
  // The outbound queue, in blocks of 32 items: no allocation per item, and none of the large
  // contiguous blocks a vector would grow to in front of a stalled peer.
  using Queue = boost::container::deque<
      Item, void, boost::container::deque_options_t<boost::container::block_size<32>>>;
  Mutex mu;
  Queue items GUARDED_BY(mu);
  size_t deliveries GUARDED_BY(mu) = 0;
  bool wake_posted GUARDED_BY(mu) = false;
  std::atomic<size_t> pending_bytes{0};

  // Strand only.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool writer_running = false;

  // Waking the writer from any thread: whoever queued under mu asks whether a wake-up must be
  // posted (which then counts as posted) and posts it after unlocking.
  bool NeedsWake() REQUIRES(mu) { return !std::exchange(wake_posted, true); }
  void PostWake();
};

// Writer wake-ups held back while a reader works through the packets of one socket read, and
// posted together before the reader next waits: each subscriber's writer then takes all the
// deliveries of that read in one write instead of one write per packet. Deliveries and answers
// queued on a thread with a current batch join it; elsewhere they wake the writer at once.
class WakeBatch {
 public:
  WakeBatch() = default;
  ~WakeBatch() { Flush(); }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch of this thread's running reader, or null.
  static WakeBatch* Current();
  void Add(std::shared_ptr<Client> cl) { pending_.push_back(std::move(cl)); }
  // Posts every wake-up held.
  void Flush();

  // Makes `b` the thread's current batch for one synchronous stretch of processing. Out of line
  // on purpose: a coroutine resumed on another thread must not reuse the thread-local address
  // it computed before.
  class Scope {
   public:
    explicit Scope(WakeBatch& b);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WakeBatch* prev_;
  };

 private:
  static thread_local WakeBatch* current_;
  std::vector<std::shared_ptr<Client>> pending_;
};

// The writer task: drains the outbound queue until the session stops, then closes the stream.
boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Client> cl);
// Closes the stream once the deadline passes.
boost::asio::awaitable<void> Watchdog(std::shared_ptr<Client> cl);

}  // namespace nerra::mqtt
