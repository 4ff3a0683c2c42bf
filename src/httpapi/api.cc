// The route table of one listener.
#include "config/config.h"
#include "httpapi/internal.h"

namespace nerra::httpapi {

Api::Api() = default;
Api::~Api() = default;

std::unique_ptr<Api> Api::New(Deps deps, bool local) {
  std::unique_ptr<Api> api(new Api());
  // Held on the heap because route handlers capture the context by reference: its address must not
  // change when the Api pointer is handed on.
  api->ctx_ = std::make_unique<Context>();
  api->router_ = std::make_unique<net::Router>();
  Context& c = *api->ctx_;
  c.local = local;
  c.door = local ? "local" : "http";
  const log::Logger base = deps.logger ? *deps.logger : log::Default();
  c.log = base.With({{"comp", "httpapi"}, {"door", std::string(c.door)}});
  c.max_record_bytes = deps.config->limits.EffectiveMaxRecordBytes();
  c.max_blob_bytes = deps.config->limits.EffectiveMaxBlobBytes();
  const TimeSource& time = RequiredTime(deps.time, "http api");
  c.limiter = std::make_unique<httplimit::Limiter>(time);
  c.refusals =
      std::make_unique<log::SuppressionWindow>(log::SuppressionWindow::kDefaultWindow, time);
  c.repeated_failures =
      std::make_unique<log::SuppressionWindow>(log::SuppressionWindow::kDefaultWindow, time);
  // Moved only now, since the lines above still read the logger, the limits and the clock from
  // deps. The mount functions below read c.d, so they must come after it.
  c.d = std::move(deps);

  // In the order of the route table.
  net::Router& r = *api->router_;
  MountNodeRoutes(c, r);
  MountPublishRoute(c, r);
  MountStreamRoutes(c, r);
  MountResourceRoutes(c, r);
  // The listener's kind is fixed here: a route that belongs to the other kind is not registered at
  // all.
  if (local) {
    MountBlobRoutes(c, r);
    MountLocalSecretRoutes(c, r);
    MountLocalNodeRoutes(c, r);
  } else {
    MountAdminSecretRoutes(c, r);
    MountEnrollRoutes(c, r);
  }
  return api;
}

void Api::Serve(net::Request& req, net::Response& res) {
  // Checked on each request before routing, so a refused peer gets the same 403 for known and
  // unknown paths.
  if (ctx_->local && !config::IsLoopbackAddr(req.remote_addr)) {
    // Once a window per peer: anything on the network can ask over and over.
    ctx_->refusals->Log(
        ctx_->log, log::Level::kWarn, "local api refused a peer that is not on a loopback address",
        {{"remote", req.remote_addr}, {"path", req.path}}, "not_loopback|" + SourceLimitKey(req));
    ctx_->ReplyError(res, 403, "the local API serves loopback peers only");
    return;
  }
  router_->Serve(req, res);
}

// The handler holds a bare pointer to this object, so the Api must outlive it.
net::Handler Api::AsHandler() {
  return [this](net::Request& req, net::Response& res) { Serve(req, res); };
}

}  // namespace nerra::httpapi
