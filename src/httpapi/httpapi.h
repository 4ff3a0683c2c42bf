// The node's HTTP API: the route tables of the HTTPS listener (machines by client certificate,
// people by bearer token, the operator by the static administrator token) and of the plain local
// listener (local services by the name they give, people by a forwarded bearer token).
//
// `Api::New` builds the route table of one listener over the node's ports: every route except
// the health and metrics pages passes the route guard (admission of the source, authentication,
// admission of the caller in the route's class), and the administrator routes of the HTTPS
// listener also pass the admin gate. `Listener::Start` builds the route table of one listener
// and serves it on a bound address behind the node's in-flight gate.
//
//   auto tls = httpapi::TLSConfig(identity, cfg.ulid, cfg.tls.cert_file, cfg.tls.key_file);
//   auto ln = httpapi::Listener::Start(rt, deps, {.addr = cfg.api.addr, .tls = *tls,
//                                                 .enter = gate_enter, .leave = gate_leave});
//   ...
//   (*ln)->Close();  // or destroy it: no handler runs once it returns
//
// Thread safety: the route table is read-only once built; requests run concurrently on the HTTP
// server's blocking-pool tasks and meet only the listener's request limiter and the ports, which
// keep their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "base/time_source.h"
#include "config/config.h"
#include "httpapi/ports.h"
#include "identity/identity.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "net/http.h"
#include "net/tls.h"

namespace nerra::net {
class Runtime;
}
namespace nerra::secretstore {
class Store;
}

namespace nerra::httpapi {

// What the routes work on. The pointers must outlive the Api; the optional ones switch routes
// off when absent.
struct Deps {
  Engine* engine = nullptr;                // required
  const config::Config* config = nullptr;  // required; read-only
  Registry* registry = nullptr;            // required
  RecordStore* store = nullptr;            // required
  TokenVerifier* verifier = nullptr;       // none without an `auth` block: bearer tokens refused
  metrics::Metrics* metrics = &metrics::NullMetrics();  // never null
  // The exposition behind "GET /metrics"; empty: no such route.
  metrics::HandlerFunc metrics_page;
  BlobStore* blobs = nullptr;             // none: no blob and resource-file routes
  secretstore::Store* secrets = nullptr;  // none: no secret routes
  Uplink* uplink = nullptr;               // none on a root or standalone node
  std::string node_pubkey;                // the node's Ed25519 key, 64 lower-case hex
  // The routes' logger ("comp"="httpapi" is added); the default logger when absent.
  std::optional<log::Logger> logger;
  // Where the time is read: the secret routes' wall clock and the request limiter's monotonic
  // clock. Required (RequiredTime); must outlive the API.
  const TimeSource* time = nullptr;
};

class Api {
 public:
  // The route table of the HTTPS listener (`local` false, door "http") or of the local listener
  // (`local` true, door "local"), with its own request limiter.
  static std::unique_ptr<Api> New(Deps deps, bool local);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Answers one request. On the local listener a peer that is not on a loopback address is
  // refused (403) before anything else.
  void Serve(net::Request& req, net::Response& res);
  // Serve as the HTTP server's handler; the Api must outlive it.
  net::Handler AsHandler();

  struct Context;  // internal

 private:
  Api();
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<net::Router> router_;
};

// The TLS settings of the HTTPS listener: TLS 1.3 only, one certificate (the pair in the two
// files, or a self-signed one named by the node's ULID when both are empty), a client certificate
// requested but neither required nor verified (the authenticator judges it by its key).
Result<std::shared_ptr<const net::ServerTls>> TLSConfig(const identity::Identity& id,
                                                        std::string_view node_ulid,
                                                        const std::string& cert_file,
                                                        const std::string& key_file);

struct ListenerOptions {
  std::string addr;  // "127.0.0.1:8443"; port 0 picks one
  // The local listener: `addr` must be a loopback address.
  bool local = false;
  std::shared_ptr<const net::ServerTls> tls;  // the HTTPS listener's settings; null on local
  // The node's in-flight gate: `enter` answers false once the node is stopping (the request is
  // then answered 503 "node is stopping"); `leave` ends an admitted request. Empty: no gate.
  std::function<bool()> enter;
  std::function<void()> leave;
  int64_t header_timeout_ns = 5'000'000'000;
  int64_t idle_timeout_ns = 60'000'000'000;
  int64_t body_timeout_ns = 60'000'000'000;
  size_t max_header_bytes = 65536;
  // Called once when the listener stops accepting for another reason than Close; may run on an
  // I/O thread and must not block.
  std::function<void(const Error&)> on_serve_error;
};

// One bound listener serving an Api.
class Listener {
 public:
  // Builds the route table over `deps` (the listener's own, HTTPS or local by `options.local`),
  // binds and starts serving. Failures read "api listen <addr>: ..." ("local api listen ..." for
  // the local listener). `rt` and the ports in `deps` must outlive the listener.
  static Result<std::unique_ptr<Listener>> Start(net::Runtime& rt, Deps deps,
                                                 ListenerOptions options);
  // Serves an Api built by the caller, which must outlive the listener, as must `rt`.
  static Result<std::unique_ptr<Listener>> Start(net::Runtime& rt, Api& api,
                                                 ListenerOptions options);
  // Closes.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address ("127.0.0.1:41234").
  const std::string& Address() const { return addr_; }
  // Stops accepting, closes every connection and waits for the handlers still running to end
  // (their reads and writes fail once the connection is closed); a request that reaches the
  // route table afterwards is answered 503 "node is stopping" without touching it.
  // Idempotent; never call it from a handler.
  void Close();

  struct Impl;

 private:
  Listener(std::unique_ptr<Impl> impl, std::string addr);
  static Result<std::unique_ptr<Listener>> StartServing(net::Runtime& rt, Api& api,
                                                        ListenerOptions options,
                                                        std::unique_ptr<Api> owned);
  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace nerra::httpapi
