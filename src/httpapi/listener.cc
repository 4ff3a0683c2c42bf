// The HTTPS listener's TLS settings and the server that serves an Api on a bound address.
#include "base/sync.h"
#include "config/config.h"
#include "httpapi/httpapi.h"
#include "net/http_server.h"

namespace nerra::httpapi {

Result<std::shared_ptr<const net::ServerTls>> TLSConfig(const identity::Identity& id,
                                                        std::string_view node_ulid,
                                                        const std::string& cert_file,
                                                        const std::string& key_file) {
  NERRA_ASSIGN_OR_RETURN(identity::CertPair pair,
                         identity::ServerCert(id, node_ulid, cert_file, key_file));
  return net::NewServerTls(net::CertificatePem{pair.cert_pem, pair.key_pem},
                           net::ClientCertMode::kRequest);
}

struct Listener::Impl {
  void CloseAndWait() {
    gate.Stop();
    server->Close();
    running.Wait();
  }

  std::unique_ptr<Api> owned;  // the route table built by Start from Deps
  WaitGroup running;
  net::InflightGate gate{running};      // the listener's own: Close waits for what it admitted
  std::unique_ptr<net::Server> server;  // destroyed first
};

Listener::Listener(std::unique_ptr<Impl> impl, std::string addr)
    : impl_(std::move(impl)), addr_(std::move(addr)) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (impl_ && impl_->server) impl_->CloseAndWait();
}

Result<std::unique_ptr<Listener>> Listener::Start(net::Runtime& rt, Deps deps,
                                                  ListenerOptions options) {
  std::unique_ptr<Api> api = Api::New(std::move(deps), options.local);
  Api& ref = *api;
  return StartServing(rt, ref, std::move(options), std::move(api));
}

Result<std::unique_ptr<Listener>> Listener::Start(net::Runtime& rt, Api& api,
                                                  ListenerOptions options) {
  return StartServing(rt, api, std::move(options), nullptr);
}

Result<std::unique_ptr<Listener>> Listener::StartServing(net::Runtime& rt, Api& api,
                                                         ListenerOptions options,
                                                         std::unique_ptr<Api> owned) {
  const std::string what = options.local ? "local api listen" : "api listen";
  if (options.local && !config::IsLoopbackAddr(options.addr)) {
    return Errorf(
        "{} {}: not a loopback address — the local listener trusts the name a caller "
        "gives itself",
        what, options.addr);
  }
  auto impl = std::make_unique<Impl>();
  impl->owned = std::move(owned);
  // Inside the node's gate, the listener's own, so that Close can wait for the handlers that run
  // on its route table.
  net::Handler handler = net::Admit(impl->gate, api.AsHandler());
  if (options.enter) {
    std::function<void()> leave = options.leave ? options.leave : [] {};
    handler = net::Admit(options.enter, leave, std::move(handler));
  }
  net::ServerOptions so;
  so.tls = options.local ? nullptr : options.tls;
  so.header_timeout_ns = options.header_timeout_ns;
  so.idle_timeout_ns = options.idle_timeout_ns;
  so.body_timeout_ns = options.body_timeout_ns;
  so.on_serve_error = std::move(options.on_serve_error);
  so.max_header_bytes = options.max_header_bytes;
  // The routes that never block (a service's publish) are served on the connection's own
  // thread; every other one on the blocking pool, as before.
  so.io_thread_first = true;
  so.name = options.local ? "api-local" : "api";
  impl->server = std::make_unique<net::Server>(rt, std::move(handler), std::move(so));
  Result<std::string> bound = impl->server->Listen(options.addr);
  if (!bound.ok()) return Wrapf(std::move(bound).error(), "{} {}", what, options.addr);
  impl->server->Start();
  return std::unique_ptr<Listener>(new Listener(std::move(impl), std::move(*bound)));
}

}  // namespace nerra::httpapi
