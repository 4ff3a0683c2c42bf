// Conn: the byte stream of one accepted MQTT connection, whatever carries it (TCP, TLS,
// WebSocket, Unix socket).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace nerra::mqtt::listeners {

// One connection. ReadSome and Write are called only from coroutines running on executor(),
// which is the connection's own strand; at most one ReadSome and one Write are outstanding at a
// time. Close may be called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;

  // The connection's strand: every coroutine that touches the stream runs on it.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Reads at least one byte into buf[0, n); an error (end of stream included) in `ec`.
  virtual boost::asio::awaitable<size_t> ReadSome(char* buf, size_t n,
                                                  boost::system::error_code& ec) = 0;
  // Writes all n bytes; an error in `ec`.
  virtual boost::asio::awaitable<void> Write(const char* data, size_t n,
                                             boost::system::error_code& ec) = 0;

  // Closes the stream; outstanding reads and writes fail. Idempotent, any thread.
  virtual void Close() = 0;

  // The peer's address as text ("127.0.0.1:53122", a socket path, ...).
  virtual std::string Remote() const = 0;
  // The DER of the TLS client certificate the peer presented, if any.
  virtual std::optional<std::string> PeerCertificate() const { return std::nullopt; }
};

}  // namespace nerra::mqtt::listeners
