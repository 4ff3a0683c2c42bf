// Internal: the network side of a Client (outbound queue, writer, deadlines, read buffer), used
// by the client and the server on the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/time_source.h"
#include "mqtt/client.h"
#include "net/stream.h"

namespace nerra::mqtt {

// What a reader holds between reads: bytes of an unfinished packet. Empty (no storage at all)
// while the peer is silent.
struct ReadBuffer {
  std::string data;
  size_t begin = 0;     // first unread byte
  size_t end = 0;       // end of the bytes read
  size_t need = 0;      // bytes the unfinished packet needs in all (0: unknown yet)
  bool filled = false;  // the last read filled the free space: more is likely waiting

  std::string_view Unread() const { return std::string_view(data).substr(begin, end - begin); }
  bool Empty() const { return begin == end; }
  // Drops the storage; only when nothing is unread.
  void Release();
  // Room for the next read: the unread bytes moved to the front, then at least `chunk` bytes
  // of space (more for a large packet, growing by doubling as its bytes arrive, never to a size
  // the peer merely announced), the storage shrunk back when it is far larger than needed.
  std::span<uint8_t> Room(size_t chunk);
  // Counts `n` bytes read into a room of `room` bytes.
  void Filled(size_t n, size_t room) {
    end += n;
    filled = n == room;
    const auto now = TimeSource::Real().MonotonicNow();
    busy = now - last_read < kBusyGap;
    last_read = now;
  }
  // True while reads come close together: the peer is busy, more is on its way.
  bool Busy() const { return busy; }

  static constexpr std::chrono::milliseconds kBusyGap{5};
  std::chrono::steady_clock::time_point last_read;
  bool busy = false;
};

struct Client::IO {
  explicit IO(std::shared_ptr<net::Stream> s) : stream(std::move(s)), timer(stream->executor()) {}

  std::shared_ptr<net::Stream> stream;
  // On the connection's strand (its executor is the strand's). The keep-alive (and connect)
  // deadline while the session runs; after Stop it bounds the final flush.
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timer_armed = false;
  ReadBuffer rb;
  system::Traffic received;
  // Made when the reader first waits for the writer (back-pressure, final flush).
  std::unique_ptr<boost::asio::steady_timer> drain;

  // A queued write: an encoded answer, or a delivery encoded by the writer.
  using Item = std::variant<std::string, Delivery>;
  Mutex mu;
  std::vector<Item> items GUARDED_BY(mu);
  size_t deliveries GUARDED_BY(mu) = 0;          // queued deliveries
  size_t delivery_bytes GUARDED_BY(mu) = 0;      // their payload and topic bytes
  bool writer_scheduled GUARDED_BY(mu) = false;  // a writer runs or is about to
  bool writer_parked GUARDED_BY(mu) = false;     // the writer waits on `wake` for work
  std::atomic<size_t> pending_bytes{0};          // encoded answers queued
  // Notified, while someone waits for it (WaitForRoom), when the writer takes the queued
  // deliveries and when the client stops.
  std::condition_variable_any room;
  int room_waiters GUARDED_BY(mu) = 0;
  void RoomMade() REQUIRES(mu) {
    if (room_waiters > 0) room.notify_all();
  }
  // Strand only: what the writer waits on while it is parked with nothing to write; it exists
  // while the writer does.
  std::unique_ptr<boost::asio::steady_timer> wake;
  // When the writer parked (steady clock, ms), 0 while it is not parked.
  std::atomic<int64_t> parked_since_ms{0};

  // Whoever queued under mu asks what the writer needs (which then counts as done) and does it
  // after unlocking: nothing, a start, or a wake-up from its park.
  enum class Writer { kRunning, kStart, kWake };
  Writer NeedsWriter() REQUIRES(mu) {
    if (!std::exchange(writer_scheduled, true)) return Writer::kStart;
    if (std::exchange(writer_parked, false)) return Writer::kWake;
    return Writer::kRunning;
  }
  // Wakes a reader waiting on `drain`.
  void WakeDrain() {
    if (drain) drain->cancel();
  }
};

// Writer starts held back while a reader works through the packets of one socket read, and
// started together before the reader next waits: each subscriber's writer then takes all the
// deliveries of that read in one go instead of one start per packet. Deliveries and answers
// queued on a thread with a current batch join it; elsewhere they start the writer at once.
class WakeBatch {
 public:
  WakeBatch() = default;
  ~WakeBatch() { Flush(); }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch of this thread's running reader, or null.
  static WakeBatch* Current();
  void Add(std::shared_ptr<Client> cl, Client::IO::Writer need) {
    pending_.emplace_back(std::move(cl), need);
  }
  // Starts every writer held.
  void Flush();
  // Forgets every writer held, starting none.
  void Drop() { pending_.clear(); }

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
  std::vector<std::pair<std::shared_ptr<Client>, Client::IO::Writer>> pending_;
};

// Closes the stream once the deadline passes (re-arming itself while it moves); strand only.
void ArmWatchdog(const std::shared_ptr<Client>& cl);

}  // namespace nerra::mqtt
