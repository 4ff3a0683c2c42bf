/*
 * Binds TCP and Unix listeners, accepts their connections and gives each one to a handler as a
 * Stream: plain, TLS, or WebSocket through UpgradeAndServe. Listen binds at once, Start spawns the
 * accept loop on the listener's strand, and every accepted socket gets a strand of its own. The
 * streams keep their sockets non-blocking, try an operation first and wait on the socket only when
 * it would block. Closing a stream sets an atomic flag and posts the rest to the socket's
 * executor, where Linger drains what the peer still sends. These closes are counted per
 * io_context, which is how a stopping runtime knows when they are done.
 */
#include "net/stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "log/log.h"
#include "net/address.h"
#include "net/internal.h"
#include "net/runtime.h"
#include "net/tls_internal.h"
#include "net/ws_stream.h"

namespace nerra::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;
// Makes a co_await answer its error code as a value to destructure instead of throwing it, so each
// caller below decides what an error means.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

namespace internal {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  // A dual-stack listener sees IPv4 peers as v4-mapped IPv6 addresses; unmapped, a client reads
  // the same whichever kind of socket accepted it.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  Address out;
  out.host = a.to_string();
  out.port = ep.port();
  return out.ToString();
}

Result<std::unique_ptr<tcp::acceptor>> BindTcp(asio::io_context& io, std::string_view addr) {
  auto parsed = ParseAddress(addr);
  if (!parsed.ok()) return std::move(parsed).error();
  const Address& a = *parsed;
  std::vector<tcp::endpoint> candidates;
  switch (a.kind) {
    case Address::Host::kAny:
      // IPv6 goes first because with v6_only off that one socket takes IPv4 as well; the IPv4
      // candidate is reached only when the first fails at some step, as on a system without IPv6.
      candidates.emplace_back(tcp::v6(), a.port);
      candidates.emplace_back(tcp::v4(), a.port);
      break;
    case Address::Host::kLocalhost:
      candidates.emplace_back(asio::ip::address_v4::loopback(), a.port);
      break;
    case Address::Host::kLiteral:
      candidates.emplace_back(asio::ip::make_address(a.host), a.port);
      break;
    case Address::Host::kName: {
      // This lookup is synchronous and holds the calling thread until it is answered.
      // numeric_service says that the port is a number already, so no service name is looked up.
      boost::system::error_code ec;
      tcp::resolver resolver(io);
      auto results = resolver.resolve(a.host, std::to_string(a.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec) return Errorf("listen tcp {}: {}", addr, ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
      break;
    }
  }
  // Stays as it is only when there was no candidate to try; otherwise the error reported is that
  // of the last candidate, not of the first.
  std::string last = "no address";
  for (const auto& ep : candidates) {
    // A new acceptor for each candidate: one that failed may already be open with another
    // protocol, and dropping it closes its descriptor.
    auto acc = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code ec;
    // Each step runs only while `ec` is clear, so `ec` ends up holding the first failure and no
    // later step overwrites it.
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    // This has to be set before bind, and only for the empty host: an IPv6 literal keeps the
    // system's default.
    if (!ec && ep.protocol() == tcp::v6() && a.kind == Address::Host::kAny) {
      acc->set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acc;
    last = ec.message();
  }
  return Errorf("listen tcp {}: {}", addr, last);
}

Result<std::unique_ptr<unix_proto::acceptor>> BindUnix(asio::io_context& io,
                                                       const std::string& path) {
  std::error_code fec;
  // Bind fails on a path that exists, so the path is cleared first. The result is not looked at: a
  // missing file is the ordinary case, and a file that could not be removed shows up as the bind
  // error below.
  std::filesystem::remove(path, fec);  // a socket left by an earlier run
  auto acc = std::make_unique<unix_proto::acceptor>(io);
  boost::system::error_code ec;
  acc->open(unix_proto(), ec);
  if (!ec) acc->bind(unix_proto::endpoint(path), ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen unix {}: {}", path, ec.message());
  return acc;
}

// AcceptLoop pauses and tries again on these, and ends for good on anything else, so an error
// belongs here only if the acceptor itself still works after it.
bool TransientAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == asio::error::connection_aborted ||
         ec == errc::protocol_error;
}

void LogWarn(std::string_view message, std::string_view key, std::string_view value) {
  log::Default().Warn(message, {{"comp", "net"}, {std::string(key), value}});
}

namespace {

// The graceful closes under way on one loop.
class GracefulCloses final : public asio::execution_context::service {
 public:
  using key_type = GracefulCloses;
  // Asio finds the service by this id and creates it on first use, one for each context, so
  // StartGracefulClose and AwaitGracefulCloses reach the same count without passing it around.
  static inline asio::execution_context::id id;
  explicit GracefulCloses(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}

  // Goes up once for each Linger spawned and down when that Linger has closed its socket.
  WaitGroup open;
};

// How long a closing socket reads what its peer still sends.
constexpr auto kLinger = std::chrono::seconds(2);

// Runs on the socket's executor, as does the timer's handler, so the two never touch the socket at
// the same time on a strand. `owner` is a parameter so that the coroutine frame keeps the socket
// alive; `sock` is only a reference into it.
template <typename Socket>
awaitable<void> Linger(Socket& sock, std::shared_ptr<void> owner, GracefulCloses& closes) {
  asio::steady_timer bound(sock.get_executor(), kLinger);
  // The handler holds `owner` too because it can run after the coroutine has finished: cancelling
  // the timer still delivers the handler, with an error, and one already queued comes without an
  // error. In that case it cancels a closed socket, and the resulting error is ignored.
  bound.async_wait([&sock, owner](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) sock.cancel(ignored);  // ends the wait below
  });
  std::array<uint8_t, 4096> scratch;
  for (;;) {
    auto [ec] = co_await sock.async_wait(Socket::wait_read, kTuple);
    if (ec) break;
    boost::system::error_code rec;
    const size_t n = sock.read_some(asio::buffer(scratch), rec);
    // The sockets of the streams here are non-blocking, so a readiness with nothing behind it
    // answers would_block; that means wait again, not that the peer has ended.
    if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
    if (rec || n == 0) break;  // the peer's end, or a cut
  }
  boost::system::error_code ignored;
  bound.cancel();
  sock.shutdown(asio::socket_base::shutdown_both, ignored);
  sock.close(ignored);
  // Counted down only after the close, so a waiter that sees no close under way knows that the
  // sockets are closed and the loop may stop.
  closes.open.Done();
}

template <typename Socket>
void StartGracefulClose(Socket& sock, std::shared_ptr<void> owner) {
  boost::system::error_code ec;
  // Ends the reads and waits still pending on the socket with an error, so the coroutines of the
  // stream wake and let go of it while Linger takes over the reading.
  sock.cancel(ec);
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  // The send side cannot be shut down when the connection is already gone. There is nothing to
  // linger for then: the socket is closed here and never counted.
  if (ec) {
    sock.close(ec);
    return;
  }
  auto& ctx = asio::query(sock.get_executor(), asio::execution::context);
  GracefulCloses& closes = asio::use_service<GracefulCloses>(ctx);
  // Counted before the spawn: Linger may run on another thread at once, and its Done must not come
  // ahead of this Add.
  closes.open.Add();
  asio::co_spawn(sock.get_executor(), Linger(sock, std::move(owner), closes), asio::detached);
}

}  // namespace

void CloseGracefully(tcp::socket& sock, std::shared_ptr<void> owner) {
  StartGracefulClose(sock, std::move(owner));
}
void CloseGracefully(asio::local::stream_protocol::socket& sock, std::shared_ptr<void> owner) {
  StartGracefulClose(sock, std::move(owner));
}

bool AwaitGracefulCloses(asio::io_context& loop, MonotonicTime deadline) {
  const MonotonicTime now = TimeSource::Real().MonotonicNow();
  // A deadline that has passed becomes a wait of zero instead of a negative one. The caller's
  // thread blocks in WaitFor, so it must not be one the closes need to finish.
  const auto left = deadline > now ? deadline - now : MonotonicTime::duration::zero();
  return asio::use_service<GracefulCloses>(loop).open.WaitFor(left);
}

}  // namespace internal

namespace {

using internal::RunHandler;
using internal::StreamError;
using internal::UpgradeAndServe;

// Plain sockets (TCP, Unix).
template <typename Socket>
class SocketStream final : public Stream,
                           public std::enable_shared_from_this<SocketStream<Socket>> {
 public:
  // Non-blocking, so that a read or write the socket can take at once is made on the spot: an
  // asynchronous one that completes at once still hands its completion to the scheduler, a turn
  // (and often another thread's wake-up) per read and per write.
  SocketStream(Socket sock, ConnInfo info) : sock_(std::move(sock)), info_(std::move(info)) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    // If the mode could not be set, a direct call might block an I/O thread, so reads and writes
    // then go through the asynchronous path alone.
    direct_ = !ec;
  }

  asio::any_io_executor executor() const override {
    return const_cast<Socket&>(sock_).get_executor();
  }
  awaitable<Status> Handshake() override { co_return OkStatus(); }

  // Waits for readiness without taking a buffer, so a caller can leave an idle connection waiting
  // and find a buffer only once there is something to read.
  awaitable<Status> WaitReadable() override {
    if (closed_) co_return ErrStreamClosed;
    auto [ec] = co_await sock_.async_wait(Socket::wait_read, kTuple);
    if (ec) co_return StreamError("read", ec);
    co_return OkStatus();
  }

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return ErrStreamClosed;
    if (direct_ && !buf.empty()) {
      boost::system::error_code ec;
      const size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec) co_return n;
      // Only would_block falls through to the asynchronous read. The peer's end arrives here as an
      // error too (eof), not as a count of 0.
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return StreamError("read", ec);
      }
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    // Bytes that came together with an error are still delivered; a lasting error shows itself
    // again on the next read.
    if (ec && n == 0) co_return StreamError("read", ec);
    co_return n;
  }

  awaitable<Status> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return ErrStreamClosed;
    // Takes what the socket has room for and leaves the rest to async_write. With 10,000 bytes and
    // room for 6,000, the first turn sends 6,000, the second would block, and the last 4,000 are
    // sent as room appears. The bytes are not copied, so they must stay valid until the write
    // completes, and a second write must not start before then or the two could interleave.
    while (direct_ && !data.empty()) {
      boost::system::error_code ec;
      const size_t n = sock_.write_some(asio::buffer(data.data(), data.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return StreamError("write", ec);
      data = data.subspan(n);
    }
    if (data.empty()) co_return OkStatus();
    auto [ec, n] =
        co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return StreamError("write", ec);
    co_return OkStatus();
  }

  void Close() override {
    // Only the first call goes on. It may come from any thread, while the socket belongs to its
    // executor, hence the post; `self` keeps the stream alive until then and is passed on as the
    // owner that Linger holds.
    if (closed_.exchange(true)) return;
    asio::post(sock_.get_executor(),
               [self = this->shared_from_this()] { internal::CloseGracefully(self->sock_, self); });
  }

  const ConnInfo& info() const override { return info_; }

 private:
  Socket sock_;
  ConnInfo info_;
  bool direct_ = false;  // reads and writes try the socket at once
  std::atomic<bool> closed_{false};
};

// OpenSSL reads and writes the socket itself through this BIO: no buffer between the two, and
// send() without SIGPIPE.
int TlsBioWrite(BIO* b, const char* data, int n) {
  // A retry flag left from an earlier call would make OpenSSL take a real failure for a request to
  // wait.
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t r = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r >= 0) return static_cast<int>(r);
  // An interrupted call counts as a retry as well: SSL_get_error then answers WANT_WRITE, and
  // Drive waits for the socket and repeats the operation.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int TlsBioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t r = ::recv(fd, data, static_cast<size_t>(n), 0);
  // A 0 is the peer's end of the stream. No retry flag is set for it, so OpenSSL reports a failure
  // rather than a wait, and Failure turns it into ErrStreamClosed.
  if (r >= 0) return static_cast<int>(r);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

// Flush must answer 1, since OpenSSL flushes during the handshake and takes anything less for a
// failure; nothing is buffered here, so there is nothing to do. Other commands answer 0, not
// supported.
long TlsBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* TlsSocketBio() {
  // Built once, on first use, and kept for the life of the process. All sessions share it, as the
  // descriptor sits in each BIO and not in the method.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nerra socket");
    BIO_meth_set_write(m, TlsBioWrite);
    BIO_meth_set_read(m, TlsBioRead);
    BIO_meth_set_ctrl(m, TlsBioCtrl);
    return m;
  }();
  return method;
}

// TLS over TCP; the handshake runs on first use. OpenSSL works on the socket directly, in
// non-blocking mode, and the stream waits on the socket for what it asks; with its record buffers
// released when empty, an idle connection holds no buffer at all.
class TlsStream final : public Stream, public std::enable_shared_from_this<TlsStream> {
 public:
  TlsStream(tcp::socket sock, asio::ssl::context& ctx, ConnInfo info)
      : sock_(std::move(sock)), info_(std::move(info)), ssl_(SSL_new(ctx.native_handle())) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    // A constructor cannot answer an error, so a missing session is kept as a null ssl_ and
    // Handshake reports it.
    if (ssl_ == nullptr) return;
    // Partial writes let SSL_write answer after a record instead of after the whole buffer, which
    // is why Write loops. The moving-buffer mode lets a repeated write come from another address,
    // as long as the contents are the same.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                           SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* bio = BIO_new(TlsSocketBio());
    if (bio == nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    // The BIO only borrows the descriptor, carried in its data pointer: sock_ remains the owner
    // and is the one to close it.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock_.native_handle())));
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    // One BIO serves both directions. The session takes over its single reference, so SSL_free
    // releases it and nothing else may.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
  }
  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  asio::any_io_executor executor() const override {
    return const_cast<tcp::socket&>(sock_).get_executor();
  }

  awaitable<Status> Handshake() override {
    // The outcome is kept, so later calls get the same answer and no second handshake is run.
    if (handshake_done_) co_return handshake_status_;
    if (closed_) co_return ErrStreamClosed;
    Result<int> r = ssl_ == nullptr
                        ? Result<int>(Error::New("tls: no session"))
                        : co_await Drive("handshake", [this] { return SSL_do_handshake(ssl_); });
    handshake_done_ = true;
    if (!r.ok()) {
      // Drive answers ErrStreamClosed (or wraps it) when the peer went away.
      const bool gone = Is(r.error(), ErrStreamClosed);
      // Both outcomes keep the message and differ in what they wrap: ErrPeerGone when the stream
      // ended under the handshake, ErrStreamClosed when the handshake itself failed, so a caller
      // can tell a client that left from one that could not agree on TLS.
      handshake_status_ =
          Error::Wrapping(r.error().message(), gone ? ErrPeerGone : ErrStreamClosed);
      Close();
    } else {
      internal::FillPeer(ssl_, info_);
    }
    co_return handshake_status_;
  }

  awaitable<Status> WaitReadable() override {
    if (closed_) co_return ErrStreamClosed;
    // Answers at once in two cases where waiting on the socket could hang. Before the handshake
    // the caller has to go on to ReadSome, which runs it; and bytes that OpenSSL has already taken
    // off the socket no longer make it readable.
    if (!handshake_done_ || SSL_has_pending(ssl_) == 1) co_return OkStatus();
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return StreamError("read", ec);
    co_return OkStatus();
  }

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (!handshake_done_) {
      Status s = co_await Handshake();
      if (!s.ok()) co_return std::move(s).error();
    }
    // SSL_read counts in int, so a larger buffer is offered 1 << 30 bytes (1,073,741,824) at most.
    const int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    Result<int> n =
        co_await Drive("read", [this, &buf, want] { return SSL_read(ssl_, buf.data(), want); });
    if (!n.ok()) co_return std::move(n).error();
    // A read decrypts one record; the records that came with it are taken too, while they are
    // there without waiting for the peer, so that the reader processes, and answers, what arrived
    // together at once. Whatever stops it (nothing more yet, an error) is for the next read.
    size_t got = static_cast<size_t>(*n);
    // Calls SSL_read directly, since Drive would wait for the peer. With three records of 100
    // bytes waiting and a buffer of 4,096, the read above gives 100, two turns here add 200, the
    // next finds nothing, and 300 are returned.
    while (got < buf.size() && !closed_) {
      ERR_clear_error();
      const int more = static_cast<int>(std::min<size_t>(buf.size() - got, 1 << 30));
      const int r = SSL_read(ssl_, buf.data() + got, more);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    // The error queue belongs to the thread, not to the session; what the last attempt left there
    // could be taken for an error of another connection served next on this thread.
    ERR_clear_error();
    co_return got;
  }

  awaitable<Status> Write(std::span<const uint8_t> data) override {
    if (!handshake_done_) {
      Status s = co_await Handshake();
      if (!s.ok()) co_return s;
    }
    while (!data.empty()) {
      const int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      // OpenSSL wants a write that had to wait repeated with the same data and length. `data`
      // moves on only after a success, so every retry inside Drive meets that. A record carries
      // 16,384 bytes at most, so 40,000 bytes can take three turns: 16,384, 16,384 and 7,232.
      // After an error, earlier turns may already have been sent.
      Result<int> n = co_await Drive(
          "write", [this, &data, want] { return SSL_write(ssl_, data.data(), want); });
      if (!n.ok()) co_return std::move(n).error();
      data = data.subspan(static_cast<size_t>(*n));
    }
    co_return OkStatus();
  }

  void Close() override {
    // A coroutine waiting in Drive is woken by the cancel of the graceful close. The `self` passed
    // as owner keeps ssl_ and its BIO as well as the socket until Linger has ended.
    if (closed_.exchange(true)) return;
    asio::post(sock_.get_executor(),
               [self = shared_from_this()] { internal::CloseGracefully(self->sock_, self); });
  }

  const ConnInfo& info() const override { return info_; }

 private:
  // Runs `op` (one OpenSSL call on ssl_) until it makes progress, waiting on the socket for
  // what it asks for. The peer's end of the stream, and a cut, are ErrStreamClosed.
  template <typename Op>
  awaitable<Result<int>> Drive(std::string_view what, Op op) {
    for (;;) {
      // Looked at on every turn, not just the first, so that a close made during a wait stops the
      // operation before OpenSSL is called again.
      if (closed_) co_return ErrStreamClosed;
      // SSL_get_error consults the thread's error queue, and Failure reads errno, so both start
      // out empty. No co_await may come between here and the reading of the error: the coroutine
      // could resume on another I/O thread, where both are different.
      ERR_clear_error();
      errno = 0;
      const int r = op();
      if (r > 0) co_return r;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // The direction follows what OpenSSL asks for, not the operation: a read may have to send
        // first, and a handshake goes both ways.
        auto [ec] = co_await sock_.async_wait(
            e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, kTuple);
        if (ec) co_return StreamError(what, ec);
        continue;
      }
      co_return Failure(what, e);
    }
  }

  Error Failure(std::string_view what, int e) {
    if (e == SSL_ERROR_ZERO_RETURN) return ErrStreamClosed;
    if (e == SSL_ERROR_SYSCALL) {
      // Drive set errno to 0 before the call, so a value here comes from the failed operation, and
      // 0 means that no system call failed.
      const int err = errno;
      if (err == 0) return ErrStreamClosed;  // the peer left without close_notify
      return StreamError(what, boost::system::error_code(err, boost::system::system_category()));
    }
    const unsigned long code = ERR_peek_last_error();
    // Some OpenSSL releases report an end without close_notify as a protocol error with this
    // reason instead of as a system error; it is the same event as the errno 0 case above.
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return ErrStreamClosed;
    boost::system::error_code ec(static_cast<int>(code), asio::error::get_ssl_category());
    if (what == "handshake") return Error::New(internal::TlsErrorText(ec));
    return StreamError(what, ec);
  }

  tcp::socket sock_;
  ConnInfo info_;
  // Owned, and null when the session or its BIO could not be made.
  SSL* ssl_;
  bool handshake_done_ = false;
  Status handshake_status_;
  std::atomic<bool> closed_{false};
};

// The acceptor is used by the accept loop on strand_, and a close is posted there too, so the two
// never overlap. The accept loop holds a plain pointer to the listener, so running_ tells the
// destructor when it has ended. The runtime must outlive the listener.
template <typename Acceptor>
class Listener final : public StreamListener {
 public:
  Listener(Runtime& rt, ListenerConfig config, std::unique_ptr<Acceptor> acceptor)
      : rt_(rt),
        config_(std::move(config)),
        strand_(asio::make_strand(rt.io())),
        acceptor_(std::move(acceptor)) {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      // Read back from the socket, not from the configuration, so that a listener asked for port 0
      // reports the port the system chose.
      address_ = internal::FormatEndpoint(acceptor_->local_endpoint(ec));
    } else {
      address_ = config_.address;
    }
  }
  ~Listener() override {
    Close();
    // The accept loop holds a pointer to this listener; wait until it has let go.
    std::unique_lock<Mutex> l(mu_);
    // On a stopped runtime the accept loop never resumes, so nothing would clear running_ and the
    // wait would just run out its five seconds.
    if (!rt_.Stopped()) {
      cv_.wait_for(l, std::chrono::seconds(5),
                   [this]() NO_THREAD_SAFETY_ANALYSIS { return !running_; });
    }
  }

  std::string Address() const override { return address_; }
  std::string Protocol() const override {
    switch (config_.kind) {
      case ListenerConfig::Kind::kTcp:
        return config_.tls ? "tls" : "tcp";
      case ListenerConfig::Kind::kWebSocket:
        return config_.tls ? "wss" : "ws";
      case ListenerConfig::Kind::kUnix:
        return "unix";
    }
    return "";
  }

  void Start(StreamHandler handler) override {
    {
      MutexLock l(mu_);
      // A second Start, or one after Close, does nothing, so there is at most one accept loop on
      // the acceptor.
      if (closed_ || running_) return;
      running_ = true;
    }
    // The completion handler runs however the loop ends, by a close, a failed acceptor or an
    // exception, so the destructor is released in each case.
    asio::co_spawn(strand_, AcceptLoop(std::move(handler)), [this](std::exception_ptr) {
      MutexLock l(mu_);
      running_ = false;
      // Notified with mu_ still held: otherwise the destructor could see running_ false and
      // destroy cv_ before this call reaches it.
      cv_.notify_all();
    });
  }

  void Close() override {
    {
      MutexLock l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // Set before the acceptor is closed, so that the loop, woken by the aborted accept, finds
    // closed() true and ends quietly.
    closed_flag_ = true;
    // Nothing posted to a stopped loop would run, and no accept loop is running beside this call,
    // so the acceptor is closed right here.
    if (rt_.Stopped()) {
      boost::system::error_code ec;
      acceptor_->close(ec);
      return;
    }
    // Shared with the posted handler, which may run after the wait below has timed out and this
    // call has returned; the promise it sets must still exist then.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(strand_, [this, done] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      done->set_value();
    });
    // When called on the strand itself the post above runs later; never wait there.
    if (!rt_.OnIoThread()) fut.wait_for(std::chrono::seconds(5));
  }

 private:
  // `handler` is a parameter by value, so it lives in this coroutine's frame, which lasts until
  // the inner loop ends; the lambda can therefore refer to it.
  awaitable<void> AcceptLoop(StreamHandler handler) {
    co_await internal::AcceptLoop(
        *acceptor_, rt_, [this] { return closed_flag_.load(); },
        [this, &handler](typename Acceptor::protocol_type::socket sock) {
          // Without an on_accept every connection is let in; when it answers false the socket is
          // closed at once and the handler never hears of it.
          if (config_.on_accept && !config_.on_accept()) {
            boost::system::error_code ignored;
            sock.close(ignored);
            return;
          }
          Handoff(handler, std::move(sock));
        },
        [](const boost::system::error_code&) {});
  }

  void Handoff(const StreamHandler& handler, typename Acceptor::protocol_type::socket sock) {
    ConnInfo info;
    info.transport = Protocol();
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      // A peer may have left by now. With `ec` passed, that gives an empty endpoint instead of an
      // exception that would end the accept loop.
      info.remote_addr = internal::FormatEndpoint(sock.remote_endpoint(ec));
      info.local_addr = internal::FormatEndpoint(sock.local_endpoint(ec));
      // Sends small writes at once instead of holding them back until earlier data is
      // acknowledged.
      sock.set_option(tcp::no_delay(true), ec);
      if (config_.kind == ListenerConfig::Kind::kWebSocket) {
        // Taken before the socket is moved from: the arguments of co_spawn have no fixed order, so
        // asking the socket there could come too late.
        auto ex = sock.get_executor();
        int timeout = config_.ws_upgrade_timeout_s;
        if (config_.tls) {
          asio::ssl::stream<tcp::socket> next(std::move(sock), internal::Native(*config_.tls));
          // Spawned and not awaited, so a client slow to finish its upgrade does not hold up the
          // accept loop.
          asio::co_spawn(ex,
                         UpgradeAndServe(std::move(next), std::move(info), handler, timeout,
                                         config_.on_abandon),
                         asio::detached);
        } else {
          asio::co_spawn(ex,
                         UpgradeAndServe(std::move(sock), std::move(info), handler, timeout,
                                         config_.on_abandon),
                         asio::detached);
        }
        return;
      }
      if (config_.tls) {
        // No TLS bytes have been exchanged yet: the handshake runs on the stream's first
        // Handshake, ReadSome or Write, outside the accept loop.
        RunHandler(handler, std::make_shared<TlsStream>(
                                std::move(sock), internal::Native(*config_.tls), std::move(info)));
        return;
      }
      RunHandler(handler,
                 std::make_shared<SocketStream<tcp::socket>>(std::move(sock), std::move(info)));
    } else {
      // A client of a Unix socket usually has no address of its own, so a fixed mark stands in for
      // it, and the local side is the configured path.
      info.remote_addr = "@";
      info.local_addr = config_.address;
      RunHandler(handler, std::make_shared<SocketStream<unix_proto::socket>>(std::move(sock),
                                                                             std::move(info)));
    }
  }

  Runtime& rt_;
  ListenerConfig config_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<Acceptor> acceptor_;
  std::string address_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  // Mirrors closed_ for the accept loop, which checks it after each accept without taking mu_.
  std::atomic<bool> closed_flag_{false};
};

}  // namespace

// A failure to bind is answered here, before any thread is involved. The socket already listens
// when this returns, so clients that connect before Start wait in the system's queue.
Result<std::unique_ptr<StreamListener>> StreamListener::Listen(Runtime& rt, ListenerConfig config) {
  if (config.kind == ListenerConfig::Kind::kUnix) {
    if (config.tls) return Error::New("listen unix: TLS is not offered on Unix sockets");
    NERRA_ASSIGN_OR_RETURN(auto acc, internal::BindUnix(rt.io(), config.address));
    return std::unique_ptr<StreamListener>(
        new Listener<unix_proto::acceptor>(rt, std::move(config), std::move(acc)));
  }
  NERRA_ASSIGN_OR_RETURN(auto acc, internal::BindTcp(rt.io(), config.address));
  return std::unique_ptr<StreamListener>(
      new Listener<tcp::acceptor>(rt, std::move(config), std::move(acc)));
}

}  // namespace nerra::net
