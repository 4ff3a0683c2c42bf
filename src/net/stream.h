// Byte streams and the listeners that accept them (MQTT over TCP, TLS, WebSocket, Unix socket).
//
//   NERRA_ASSIGN_OR_RETURN(auto ln, net::StreamListener::Listen(rt, {.kind = Kind::kTls,
//                                   .address = "127.0.0.1:0", .tls = tls}));
//   ln->Start([](std::shared_ptr<net::Stream> s) -> boost::asio::awaitable<void> { ... });
//   ...
//   ln->Close();
//
// Every accepted connection becomes one `Stream` and runs the handler coroutine on the stream's
// own strand (`executor()`). A TLS stream completes its handshake on first use (`Handshake`,
// or implicitly in the first ReadSome/Write), so the caller's own deadline covers it: arm a
// timer on `executor()` and call `Close()` when it fires.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace nerra::net {

class Runtime;
class ServerTls;

// The peer closed the stream (end of file), or the stream was closed locally.
inline const Sentinel ErrStreamClosed{"stream closed"};
// A TLS handshake that failed because the peer went away (closed or reset the connection, or cut
// it without a TLS close); other handshake failures wrap ErrStreamClosed.
inline const Sentinel ErrPeerGone{"the peer went away"};
// A WebSocket message that is not binary; the stream is no longer usable.
inline const Sentinel ErrNotBinary{"message type not binary"};

// What is known about one connection. Immutable once the handshake (if any) is done.
struct ConnInfo {
  std::string transport;    // "tcp", "tls", "ws", "wss" or "unix"
  std::string remote_addr;  // "host:port" ("[v6]:port"); "@" for a Unix socket peer
  std::string local_addr;
  // TLS only, after the handshake: the client certificate's Ed25519 key in lower-case hex; empty
  // when the client sent no certificate or its key is not Ed25519 (see peer_key_error).
  std::string peer_key_hex;
  bool has_peer_cert = false;
  std::string peer_key_error;  // PeerPubHex's message when has_peer_cert and no key hex
  std::string peer_cert_der;   // the client's leaf certificate (DER) when it sent one
  std::string ws_subprotocol;  // "mqtt" or "mqttv3.1" as named in the upgrade answer, else empty
};

// A connected byte stream. At most one ReadSome and one Write may be pending at a time, both
// started from coroutines running on `executor()`. Close may be called from any thread.
class Stream {
 public:
  virtual ~Stream() = default;

  // The stream's strand; spawn the reader and writer coroutines on it.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Completes the TLS handshake (no-op for plain streams and after the first call). Fills the
  // peer fields of info().
  virtual boost::asio::awaitable<Status> Handshake() = 0;

  // Reads at least one byte (at most buf.size()). ErrStreamClosed at end of stream or after
  // Close. A WebSocket read never spans two messages; a non-binary message is ErrNotBinary.
  virtual boost::asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;

  // Waits until ReadSome would not wait, without reading: a reader that keeps no buffer while
  // its peer is silent waits here. Streams that buffer data of their own (TLS, WebSocket) return
  // at once; a failure or close is ReadSome's to report, but may show here first.
  virtual boost::asio::awaitable<Status> WaitReadable() { co_return OkStatus(); }

  // Writes all of `data` (on a WebSocket: as one binary message).
  virtual boost::asio::awaitable<Status> Write(std::span<const uint8_t> data) = 0;

  // Closes the underlying connection at once; pending operations fail with ErrStreamClosed.
  // Idempotent, thread-safe.
  virtual void Close() = 0;

  // Valid for the stream's life; the peer fields are filled by the handshake.
  virtual const ConnInfo& info() const = 0;
};

using StreamHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Stream>)>;

struct ListenerConfig {
  enum class Kind { kTcp, kWebSocket, kUnix };
  Kind kind = Kind::kTcp;
  // "host:port" (port 0 picks one; "[::1]:0" for IPv6) or, for kUnix, a file path (any file
  // left at the path is removed first).
  std::string address;
  // With kTcp: TLS ("tls"); with kWebSocket: wss. Its ClientCertMode decides about client
  // certificates.
  std::shared_ptr<const ServerTls> tls;
  // WebSocket only: time allowed for the TLS handshake and the upgrade request (seconds).
  int ws_upgrade_timeout_s = 60;
  // Admission, for servers that cap connections not yet serving (both optional). `on_accept`
  // runs on an I/O thread for each accepted connection before any handshake or upgrade;
  // answering false closes the connection at once. An admitted connection is then handed to the
  // handler, or, when it ends before that (a WebSocket upgrade that fails or times out),
  // reported once to `on_abandon`. Both must not block and may run after Close.
  std::function<bool()> on_accept;
  std::function<void()> on_abandon;
};

// A bound listener. Start hands every accepted connection to the handler; Close stops
// accepting. Connections already handed over are the handler's to end.
class StreamListener {
 public:
  // Binds (and listens) at once; bind failures are returned.
  static Result<std::unique_ptr<StreamListener>> Listen(Runtime& rt, ListenerConfig config);

  virtual ~StreamListener() = default;
  // The bound address ("127.0.0.1:41234"; the path for a Unix socket).
  virtual std::string Address() const = 0;
  // "tcp", "tls", "ws", "wss" or "unix".
  virtual std::string Protocol() const = 0;
  // Starts the accept loop on the runtime's I/O threads; returns at once. Called once.
  // A handler coroutine that throws is logged and its stream closed.
  virtual void Start(StreamHandler handler) = 0;
  // Stops accepting: no connection is handed over after Close returns. Idempotent, callable
  // from any thread (an I/O thread included); does not wait for the accept loop's coroutine.
  virtual void Close() = 0;
};

}  // namespace nerra::net
