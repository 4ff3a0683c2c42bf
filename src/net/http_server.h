// The HTTP/1.1 server (plain or TLS 1.3) under the node's APIs and the replication door.
//
//   net::Server srv(rt, router.AsHandler(), {.tls = tls});
//   NERRA_ASSIGN_OR_RETURN(std::string addr, srv.Listen("127.0.0.1:0"));
//   srv.Start();
//   ...
//   srv.Close();
//
// Limits: the TLS handshake and the request headers must arrive within `header_timeout` of the
// connection (of the first byte of a later request on a kept-alive connection); a kept-alive
// connection waits at most `idle_timeout` for its next request; request line and headers are
// capped at `max_header_bytes` (431 beyond); bodies are capped per route (ErrBodyTooLarge) and a
// stalled body read fails after `body_timeout`. No time-out applies to a running handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"

namespace nerra::net {

class Runtime;
class ServerTls;

struct ServerOptions {
  std::shared_ptr<const ServerTls> tls;  // null: plain HTTP
  int64_t header_timeout_ns = 5'000'000'000;
  int64_t idle_timeout_ns = 60'000'000'000;
  int64_t body_timeout_ns = 60'000'000'000;
  size_t max_header_bytes = 65536;
  // The handler is called first on the connection's I/O thread (Request::on_io_thread), where it
  // must not block; what it hands on (Response::blocking) runs on the blocking pool. For a
  // Router, whose routes run on the pool unless marked RouteOptions::io_thread. Otherwise every
  // handler runs on the pool.
  bool io_thread_first = false;
  std::string name = "http";  // for log records
  // Called once when a listener stops accepting for another reason than Close (the node logs
  // "api server stopped"); may run on an I/O thread and must not block.
  std::function<void(const Error&)> on_serve_error;
};

class Server {
 public:
  Server(Runtime& rt, Handler handler, ServerOptions options = {});
  // Closes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a TCP listener ("127.0.0.1:0", ":8443", "[::1]:0") and answers the bound address.
  // May be called more than once (several listeners, one handler). Before Start.
  Result<std::string> Listen(std::string_view addr);
  // Binds a Unix socket listener at `path` (a file left there is removed first).
  Result<std::string> ListenUnix(const std::string& path);
  // Starts accepting on every bound listener; returns at once.
  void Start();
  // Closes the listeners and every idle connection at once; a request being served finishes and
  // writes its answer first (a request that answers later ends unanswered), for up to 2 seconds,
  // then every connection still open closes. Returns once that is done, except on an I/O thread
  // (which must not wait). Idempotent; callable from any thread.
  void Close();

  // The connections of every server in the process whose state is still held: accepted and not
  // yet freed. A closed connection frees its state at once.
  static int64_t LiveConnections();

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nerra::net
