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

// The writer task: drains the outbound queue until the session stops, then closes the stream.
boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Client> cl);
// Closes the stream once the deadline passes.
boost::asio::awaitable<void> Watchdog(std::shared_ptr<Client> cl);

}  // namespace nerra::mqtt
