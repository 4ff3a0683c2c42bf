// HTTP/1.1 clients: plain and HTTPS, with deadlines, a response size cap and connection reuse.
//
// The key-set fetch uses one with an overall time-out, a response cap and the system's trust
// store (NewVerifyingClientTls); the replication client one with the node's certificate, a
// pinned server key (PinKey) and a deadline per request. The PeerCheck runs after every new TLS
// handshake, before any request byte is written; a refused server never sees the request.
//
// Do blocks the calling thread: call it from the blocking pool or a task thread, never from an
// I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "net/http.h"
#include "net/tls.h"

namespace nerra::net {

class Runtime;

// The response body is larger than max_response_bytes.
inline const Sentinel ErrResponseTooLarge{"http: response body too large"};
// The request's deadline passed.
inline const Sentinel ErrTimeout{"http: request deadline exceeded"};
// The request's cancel signal closed.
inline const Sentinel ErrCancelled{"http: request cancelled"};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "https://127.0.0.1:7443/replicate?x=1"
  Headers headers;  // Host, Content-Length and Connection are set by the client
  std::string body;
  // When set, the request body is streamed from it instead of `body`: it fills at most `n` bytes
  // of `buf` (on the blocking pool) and answers how many; `body_length` bytes in all are sent
  // with that Content-Length. A source that ends early or fails abandons the request. Such a
  // request always takes a new connection and is never retried.
  std::function<Result<size_t>(char* buf, size_t n)> body_source;
  uint64_t body_length = 0;
  // This request's deadline from the start of Do (0: the client's timeout_ns).
  int64_t timeout_ns = 0;
  // When it closes, the request is abandoned with ErrCancelled. Must outlive Do.
  const StopSignal* cancel = nullptr;
  // When set, receives the response body chunk by chunk (on the blocking pool) instead of
  // ClientResponse::body; an error from it abandons the request with that error. The size cap
  // still applies.
  std::function<Status(std::string_view chunk)> on_body;
  // When set, called once the response's status line and headers have arrived, before any of its
  // body is read (on the blocking pool); an error from it abandons the request with that error.
  std::function<Status(int status, const Headers& headers)> on_head;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

struct ClientOptions {
  // Deadline of every request (0: none; ClientRequest::timeout_ns overrides it).
  int64_t timeout_ns = 0;
  // Response body cap (0: none). HEAD answers have no body. Streams (on_body) count too.
  uint64_t max_response_bytes = uint64_t{1} << 30;
  // For https URLs; null means NewVerifyingClientTls().
  std::shared_ptr<const ClientTls> tls;
  // Judges each new TLS connection's server; null accepts what `tls` accepts.
  PeerCheck peer_check;
  int64_t connect_timeout_ns = 10'000'000'000;
  int64_t idle_conn_timeout_ns = 90'000'000'000;
  size_t max_idle_per_host = 4;
  std::string user_agent = "nerra";
};

class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> New(Runtime& rt, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. Any status is a response; errors are transport
  // failures, ErrTimeout, ErrCancelled, ErrResponseTooLarge or the PeerCheck's refusal.
  Result<ClientResponse> Do(ClientRequest request);

  // Drops idle connections.
  void CloseIdle();

  struct Impl;  // internal

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace nerra::net
