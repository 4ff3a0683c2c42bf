// Internal to the listeners package: Conn implementations over Asio streams and helpers shared
// by the socket listeners.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/log.h"
#include "mqtt/listeners/conn.h"

namespace nerra::mqtt::listeners::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "host:port" (host may be "[v6]", empty for every interface, or "localhost").
Result<tcp::endpoint> ParseEndpoint(const std::string& address);
std::string EndpointText(const tcp::endpoint& ep);
// The address an open acceptor is bound to (its real port when the configured one was 0), else
// the configured address.
// A TCP acceptor listening on `address` ("[::]" also takes IPv4), on a strand of `io`; errors
// read "<label> <address>: <reason>".
Result<std::unique_ptr<tcp::acceptor>> ListenTCP(asio::io_context& io, const std::string& address,
                                                 std::string_view label);
std::string BoundAddress(const tcp::acceptor* acceptor, const std::string& configured);

// The DER of the peer certificate of a TLS stream, if any.
std::optional<std::string> PeerCertDer(SSL* ssl);

// The lowest socket of a stream, plain or TLS.
template <typename S>
auto& Lowest(S& s) {
  return s.lowest_layer();
}

// A Conn over an Asio stream (tcp::socket, local socket, ssl::stream<tcp::socket>).
template <typename Stream>
class StreamConn : public Conn, public std::enable_shared_from_this<StreamConn<Stream>> {
 public:
  StreamConn(Stream stream, std::string remote, std::optional<std::string> peer_cert = {})
      : stream_(std::move(stream)), remote_(std::move(remote)), peer_cert_(std::move(peer_cert)) {}

  asio::any_io_executor executor() const override {
    return const_cast<Stream&>(stream_).get_executor();
  }

  asio::awaitable<size_t> ReadSome(char* buf, size_t n, boost::system::error_code& ec) override {
    size_t got = co_await stream_.async_read_some(asio::buffer(buf, n),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    co_return got;
  }

  asio::awaitable<void> Write(const char* data, size_t n, boost::system::error_code& ec) override {
    co_await asio::async_write(stream_, asio::buffer(data, n),
                               asio::redirect_error(asio::use_awaitable, ec));
  }

  void Close() override {
    asio::post(executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      auto& s = Lowest(self->stream_);
      s.shutdown(asio::socket_base::shutdown_both, ec);
      s.close(ec);
    });
  }

  std::string Remote() const override { return remote_; }
  std::optional<std::string> PeerCertificate() const override { return peer_cert_; }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  std::string remote_;
  std::optional<std::string> peer_cert_;
};

// Runs `fn` (an awaitable) on `ex` and logs an exception that escapes it.
template <typename Awaitable>
void Spawn(asio::any_io_executor ex, Awaitable a, log::Logger logger) {
  asio::co_spawn(ex, std::move(a), [logger](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger.Error("listener task failed", {{"error", ex.what()}});
    }
  });
}

// True for accept failures after which a listener keeps accepting (descriptor exhaustion, an
// aborted handshake of one peer).
bool TransientAcceptError(const boost::system::error_code& ec);

}  // namespace nerra::mqtt::listeners::internal
