// The HTTP health check and the HTTP statistics page, over net::Server.
#include "mqtt/listeners/listeners.h"
#include "mqtt/system/info.h"
#include "net/http_server.h"

namespace nerra::mqtt::listeners {
namespace {

// Init builds the server, Serve binds and starts it, and Close shuts it; mu_ serialises the three.
// The two factories below differ only in the handler and in whether a bind failure is logged.
class HttpListener : public Listener {
 public:
  // `log_failures`: a serving failure is logged (the statistics page) or not (the health check).
  HttpListener(Config config, net::Handler handler, bool log_failures)
      : config_(std::move(config)), handler_(std::move(handler)), log_failures_(log_failures) {}

  std::string ID() const override { return config_.ID; }
  // The bound address once serving (binding happens in Serve), else the configured one.
  std::string Address() const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    return bound_.empty() ? config_.Address : bound_;
  }
  std::string Protocol() const override { return config_.TLSConfig ? "https" : "http"; }

  Status Init(log::Logger logger, net::Runtime& rt) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    log_ = std::move(logger);
    net::ServerOptions opts;
    opts.tls = config_.TLSConfig;
    // The timeouts are in nanoseconds, so 5'000'000'000 is 5 s for each phase of a request.
    opts.header_timeout_ns = 5'000'000'000;
    opts.idle_timeout_ns = 5'000'000'000;
    opts.body_timeout_ns = 5'000'000'000;
    opts.name = config_.ID;
    server_ = std::make_unique<net::Server>(rt, handler_, std::move(opts));
    return OkStatus();
  }

  // Binds here, not in Init.
  void Serve(Establish) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Without a prior Init there is no server to bind, and after Close the listener stays shut:
    // end_ is set under mu_, so a Close that gets the lock first keeps this from binding.
    if (!server_ || end_.load() != 0) return;
    auto bound = server_->Listen(config_.Address);
    // Serve returns no status, so a failed bind shows only in the log, if at all; bound_ stays
    // empty and Address() keeps giving the configured address.
    if (!bound.ok()) {
      if (log_failures_) {
        log_->Error("failed to serve.", {{"error", bound.error()}, {"listener", config_.ID}});
      }
      return;
    }
    bound_ = *bound;
    server_->Start();
  }

  void Close(const CloseFn& close) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    end_.store(1);
    if (server_) server_->Close();
    // Runs on each Close, not just the first, and with mu_ held, so the callback must not call
    // Address() or another method that takes mu_.
    if (close) close(config_.ID);
  }

 private:
  const Config config_;
  const net::Handler handler_;
  const bool log_failures_;
  std::atomic<int> end_{0};
  mutable Mutex mu_;
  std::optional<log::Logger> log_ GUARDED_BY(mu_);
  std::unique_ptr<net::Server> server_ GUARDED_BY(mu_);
  std::string bound_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Listener> NewHTTPHealthCheck(Config config) {
  return std::make_shared<HttpListener>(
      std::move(config),
      [](net::Request& req, net::Response& res) {
        // The path is tested before the method: POST /other gives 404, POST /healthcheck gives
        // 405.
        if (req.path != "/healthcheck") {
          res.Text(404, "404 page not found");
          return;
        }
        res.status = req.method == "GET" ? 200 : 405;
      },
      false);
}

std::shared_ptr<Listener> NewHTTPStats(Config config, const system::Info* info) {
  return std::make_shared<HttpListener>(
      std::move(config),
      [info](net::Request&, net::Response& res) {
        res.status = 200;
        res.headers.Set("Content-Type", "application/json");
        // The JSON is built afresh from a clone for each request.
        res.body = info->Clone().ToJSON(true);
      },
      true);
}

}  // namespace nerra::mqtt::listeners
