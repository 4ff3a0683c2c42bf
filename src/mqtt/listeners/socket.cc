// TCP (plain or TLS), WebSocket (plain or TLS) and Unix socket listeners, over
// net::StreamListener.
#include "base/sync.h"
#include "mqtt/listeners/listeners.h"
#include "net/runtime.h"
#include "net/stream.h"

namespace nerra::mqtt::listeners {
namespace {

using Kind = net::ListenerConfig::Kind;

// What the accept side of a listener shares with its callbacks, which may outlive it.
struct Handoff {
  Mutex mu;
  Establish establish GUARDED_BY(mu);

  bool Admit() EXCLUDES(mu) {
    std::function<bool()> admit;
    {
      MutexLock l(mu);
      admit = establish.admit;
    }
    return !admit || admit();
  }
  void Abandon() EXCLUDES(mu) {
    std::function<void()> abandon;
    {
      MutexLock l(mu);
      abandon = establish.abandon;
    }
    if (abandon) abandon();
  }
};

class SocketListener : public Listener {
 public:
  SocketListener(Config config, Kind kind, std::string protocol)
      : config_(std::move(config)), kind_(kind), protocol_(std::move(protocol)) {}

  std::string ID() const override { return config_.ID; }
  std::string Protocol() const override { return protocol_; }

  std::string Address() const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (kind_ == Kind::kUnix || !listener_) return config_.Address;
    return listener_->Address();
  }

  Status Init(log::Logger logger, net::Runtime& rt) override EXCLUDES(mu_) {
    net::ListenerConfig cfg{.kind = kind_, .address = config_.Address, .tls = config_.TLSConfig};
    cfg.ws_upgrade_timeout_s = config_.HandshakeTimeout;
    auto handoff = handoff_;
    cfg.on_accept = [handoff] { return handoff->Admit(); };
    cfg.on_abandon = [handoff] { handoff->Abandon(); };
    NERRA_ASSIGN_OR_RETURN(auto ln, net::StreamListener::Listen(rt, std::move(cfg)));
    MutexLock l(mu_);
    listener_ = std::move(ln);
    return OkStatus();
  }

  void Serve(Establish establish) override EXCLUDES(mu_) {
    EstablishFn run = establish.run;
    {
      MutexLock l(handoff_->mu);
      handoff_->establish = std::move(establish);
    }
    MutexLock l(mu_);
    if (!listener_ || end_.load() != 0) return;
    // Each connection's task is the broker's own coroutine: nothing of the listener stays on the
    // path of a running connection.
    listener_->Start(
        [run, id = config_.ID](std::shared_ptr<net::Stream> s) { return run(id, std::move(s)); });
  }

  // The close callback runs on the first close only for TCP and Unix sockets, on every close for
  // a WebSocket listener.
  void Close(const CloseFn& close) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    const bool first = end_.exchange(1) == 0;
    if ((first || kind_ == Kind::kWebSocket) && close) close(config_.ID);
    if (listener_) listener_->Close();
  }

 private:
  const Config config_;
  const Kind kind_;
  const std::string protocol_;
  const std::shared_ptr<Handoff> handoff_ = std::make_shared<Handoff>();
  std::atomic<int> end_{0};
  mutable Mutex mu_;
  std::unique_ptr<net::StreamListener> listener_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Listener> NewTCP(Config config) {
  return std::make_shared<SocketListener>(std::move(config), Kind::kTcp, "tcp");
}

std::shared_ptr<Listener> NewUnixSock(Config config) {
  return std::make_shared<SocketListener>(std::move(config), Kind::kUnix, "unix");
}

std::shared_ptr<Listener> NewWebsocket(Config config) {
  std::string protocol = config.TLSConfig ? "wss" : "ws";
  return std::make_shared<SocketListener>(std::move(config), Kind::kWebSocket, std::move(protocol));
}

}  // namespace nerra::mqtt::listeners
