// TCP (plain or TLS) and Unix socket listeners.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "mqtt/listeners/listeners.h"
#include "mqtt/listeners/stream.h"
#include "net/tls.h"

namespace nerra::mqtt::listeners {
namespace internal {

Result<tcp::endpoint> ParseEndpoint(const std::string& address) {
  // The last colon separates the port, so the colons of an IPv6 host stay in the host:
  // "[::1]:1883" splits into "[::1]" and "1883", and the brackets are then stripped.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen: address {} lacks a port", address);
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // The empty check is needed because strtol accepts "" as 0 with end at the terminator. "1883x"
  // leaves end on the x and fails; a number too big for long saturates and fails the range test.
  // Port 0 passes and lets the system choose one.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Errorf("listen: bad port in {}", address);
  }
  asio::ip::address ip;
  if (host.empty()) {
    // The IPv6 wildcard stands for every interface because ListenTCP turns off v6_only for it,
    // letting IPv4 clients in through the same socket.
    ip = asio::ip::address_v6::any();
  } else if (host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    // Only address literals parse here; a host name other than "localhost" is an error, as no
    // lookup is made.
    ip = asio::ip::make_address(host, ec);
    if (ec) return Errorf("listen: bad host in {}", address);
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

Result<std::unique_ptr<tcp::acceptor>> ListenTCP(asio::io_context& io, const std::string& address,
                                                 std::string_view label) {
  NERRA_ASSIGN_OR_RETURN(tcp::endpoint ep, ParseEndpoint(address));
  // The strand serialises the accept loop with the close that another thread posts to it.
  auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(io));
  boost::system::error_code ec;
  acc->open(ep.protocol(), ec);
  // Lets a restarted process bind the port while old connections still sit in TIME_WAIT. Each step
  // from here on runs only if ec is clear, so the first failure is the one reported.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // Has to come before bind. Its failure is dropped by the clear below, leaving an acceptor that
    // may take IPv6 only.
    acc->set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("{} {}: {}", label, address, ec.message());
  return acc;
}

std::string BoundAddress(const tcp::acceptor* acceptor, const std::string& configured) {
  if (acceptor != nullptr && acceptor->is_open()) {
    boost::system::error_code ec;
    auto ep = acceptor->local_endpoint(ec);
    // If the socket cannot be asked for its endpoint, the configured text is the fallback, as it
    // is when there is no open acceptor.
    if (!ec) return EndpointText(ep);
  }
  return configured;
}

std::optional<std::string> PeerCertDer(SSL* ssl) {
  // The get1 form returns a counted reference, which X509_free below gives back.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer; it is copied into out and then freed here. A
  // failed encoding gives n <= 0 and so no certificate.
  int n = i2d_X509(cert, &der);
  std::optional<std::string> out;
  if (n > 0) out.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// An aborted operation is not in this list, so closing the acceptor ends the accept loop instead
// of being retried.
bool TransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == ECONNRESET;
}

}  // namespace internal

namespace {

using namespace internal;

// Shared accept-loop state of the socket listeners.
class SocketListenerBase : public Listener {
 public:
  explicit SocketListenerBase(Config config) : config_(std::move(config)) {}
  std::string ID() const override { return config_.ID; }

 protected:
  Config config_;
  std::atomic<int> end_{0};
  mutable Mutex mu_;
  // Set by Init and dereferenced unchecked by the tasks, so Init must come before any connection
  // is taken.
  std::optional<log::Logger> log_;
  // Written in Serve before the accept loop is spawned; the connection tasks then read it without
  // the lock.
  EstablishFn establish_;

  // The connection task holds a shared reference to conn but a raw pointer to the listener, so the
  // listener must outlive it. Both are passed as parameters, not captures: parameters are copied
  // into the coroutine frame, while the lambda object is gone once the call returns.
  void RunEstablish(std::shared_ptr<Conn> conn) {
    auto self = this;
    Spawn(
        conn->executor(),
        [](SocketListenerBase* self, std::shared_ptr<Conn> conn) -> asio::awaitable<void> {
          Status st = co_await self->establish_(self->config_.ID, conn);
          if (!st.ok()) self->log_->Warn("", {{"error", st.error()}});
          // Closes the stream whether the status was an error or not.
          conn->Close();
        }(self, std::move(conn)),
        *log_);
  }
};

// The accept loop, serving and closing shared by the listeners on a stream-socket acceptor.
// A subclass opens, binds and listens in Init (Adopt), and takes each accepted socket in
// OnAccepted.
template <typename Proto>
class AcceptorListener : public SocketListenerBase {
 public:
  using SocketListenerBase::SocketListenerBase;
  using Acceptor = typename Proto::acceptor;
  using Socket = typename Proto::socket;

  void Serve(EstablishFn establish) override {
    establish_ = std::move(establish);
    Acceptor* acc;
    {
      MutexLock l(mu_);
      acc = acceptor_.get();
    }
    // Nothing was adopted, so there is nothing to accept on; Init did not succeed or was not
    // called.
    if (acc == nullptr) return;
    Spawn(acc->get_executor(), AcceptLoop(acc), *log_);
  }

  void Close(const CloseFn& close) override {
    MutexLock l(mu_);
    // The exchange lets only the first Close run the callback, even with several threads closing
    // at once. Later calls just post another close.
    if (end_.exchange(1) == 0 && close) close(config_.ID);
    if (acceptor_) {
      // Acceptors are not thread-safe, so the close runs on the strand of the accept loop. It
      // cancels the pending accept, whose error then makes the loop return. The handler holds a
      // raw pointer, so the acceptor must live until it has run.
      asio::post(acceptor_->get_executor(), [acc = acceptor_.get()] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
  }

  // The accept loop holds a raw pointer to the acceptor: it must have ended (the io_context
  // stopped or the acceptor closed and its loop returned) before the listener goes.
  ~AcceptorListener() override = default;

 protected:
  void Adopt(std::unique_ptr<Acceptor> acc) {
    MutexLock l(mu_);
    acceptor_ = std::move(acc);
  }
  // Runs on the acceptor's strand for every connection accepted while the listener is open.
  virtual void OnAccepted(Socket sock) = 0;

  std::unique_ptr<Acceptor> acceptor_;
  // Set by Init; the accept loop makes the strand of each new socket from it.
  asio::io_context* io_ = nullptr;

 private:
  asio::awaitable<void> AcceptLoop(Acceptor* acc) {
    for (;;) {
      boost::system::error_code ec;
      // Each socket gets a strand of its own, so connections can run in parallel with each other
      // and with the accept loop.
      Socket sock = co_await acc->async_accept(asio::make_strand(*io_),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (end_.load() == 0 && TransientAcceptError(ec)) {
          // When descriptors run out, the waiting connection stays queued and accept would fail
          // again at once. The 50 ms pause keeps the loop from spinning until some are freed.
          asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(50));
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        co_return;
      }
      // An accept can complete between Close setting end_ and the posted close running. Such a
      // socket is dropped, and the next accept ends the loop.
      if (end_.load() != 0) {
        sock.close(ec);
        continue;
      }
      OnAccepted(std::move(sock));
    }
  }
};

class TCPListener : public AcceptorListener<tcp> {
 public:
  using AcceptorListener::AcceptorListener;

  std::string Address() const override {
    MutexLock l(mu_);
    return BoundAddress(acceptor_.get(), config_.Address);
  }

  std::string Protocol() const override { return "tcp"; }

  Status Init(log::Logger logger, asio::io_context& io) override {
    log_ = logger;
    io_ = &io;
    NERRA_ASSIGN_OR_RETURN(auto acc, ListenTCP(io, config_.Address, "listen tcp"));
    Adopt(std::move(acc));
    return OkStatus();
  }

 private:
  void OnAccepted(tcp::socket sock) override {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    std::string remote;
    // Fails if the peer has already gone; the connection then goes on with an empty remote text,
    // and its first read or write reports the loss.
    auto rep = sock.remote_endpoint(ec);
    if (!ec) remote = EndpointText(rep);
    if (config_.TLSConfig) {
      Spawn(sock.get_executor(), Handshake(std::move(sock), std::move(remote)), *log_);
    } else {
      RunEstablish(std::make_shared<StreamConn<tcp::socket>>(std::move(sock), remote));
    }
  }

  asio::awaitable<void> Handshake(tcp::socket sock, std::string remote) {
    auto* ctx = static_cast<asio::ssl::context*>(config_.TLSConfig->native());
    using TlsStream = asio::ssl::stream<tcp::socket>;
    TlsStream tls(std::move(sock), *ctx);
    asio::steady_timer deadline(tls.get_executor(), std::chrono::seconds(config_.HandshakeTimeout));
    // Shared with the timer handler, which may already be queued when cancel is called and then
    // runs after this coroutine has ended. The flag tells it not to touch tls, which is captured
    // by reference.
    auto done = std::make_shared<bool>(false);
    // On expiry, closing the socket makes the pending handshake complete with an error. The timer
    // and the handshake use the same strand, so the flag needs no lock.
    deadline.async_wait([&tls, done](boost::system::error_code ec) {
      if (!ec && !*done) {
        boost::system::error_code ignored;
        tls.lowest_layer().close(ignored);
      }
    });
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
    *done = true;
    deadline.cancel();
    if (ec) {
      log_->Debug("tls handshake failed", {{"remote", remote}, {"error", ec.message()}});
      co_return;
    }
    // Read before tls is moved into the connection on the next line.
    auto cert = PeerCertDer(tls.native_handle());
    RunEstablish(std::make_shared<StreamConn<TlsStream>>(std::move(tls), remote, std::move(cert)));
  }
};

class UnixListener : public AcceptorListener<asio::local::stream_protocol> {
 public:
  using AcceptorListener::AcceptorListener;
  using unix_proto = asio::local::stream_protocol;

  std::string Address() const override { return config_.Address; }
  std::string Protocol() const override { return "unix"; }

  // A socket file left at the path would make bind fail with "address in use", so the path is
  // unlinked first; the result is ignored because there may be no such file.
  Status Init(log::Logger logger, asio::io_context& io) override {
    log_ = logger;
    io_ = &io;
    ::unlink(config_.Address.c_str());
    auto acc = std::make_unique<unix_proto::acceptor>(asio::make_strand(io));
    boost::system::error_code ec;
    acc->open(unix_proto(), ec);
    if (!ec) acc->bind(unix_proto::endpoint(config_.Address), ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen unix {}: {}", config_.Address, ec.message());
    Adopt(std::move(acc));
    return OkStatus();
  }

 private:
  void OnAccepted(unix_proto::socket sock) override {
    // Clients of a Unix socket usually have no address of their own, so the listener's path serves
    // as the remote text.
    RunEstablish(
        std::make_shared<StreamConn<unix_proto::socket>>(std::move(sock), config_.Address));
  }
};

}  // namespace

std::shared_ptr<Listener> NewTCP(Config config) {
  return std::make_shared<TCPListener>(std::move(config));
}

std::shared_ptr<Listener> NewUnixSock(Config config) {
  return std::make_shared<UnixListener>(std::move(config));
}

}  // namespace nerra::mqtt::listeners
