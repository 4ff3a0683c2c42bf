// Admission, authentication, the route guard and the admin gate.
#include <boost/json/value.hpp>

#include "base/crypto.h"
#include "httpapi/internal.h"
#include "metrics/metrics.h"

namespace nerra::httpapi {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// How long a local service that cannot be enrolled yet is told to wait: a disk gets room when
// someone frees it, and the store takes writes again within about a second of that.
constexpr std::string_view kUnwritableRetryAfter = "5";

// The store's own refusal inside `err` ("store not writable: ..."), whatever context wraps it.
const Error& StoreRefusal(const Error& err) {
  const Error* found = &err;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (Is(*e, store::ErrNotWritable)) found = e;
  }
  return *found;
}

// Go's net.SplitHostPort, for the host part only; nullopt when `addr` is not host:port.
std::optional<std::string_view> HostOf(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    return addr.substr(1, close - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return addr.substr(0, colon);
}

}  // namespace

std::string SourceLimitKey(const net::Request& req) {
  if (auto host = HostOf(req.remote_addr); host && !host->empty()) return std::string(*host);
  if (!req.remote_addr.empty()) return req.remote_addr;
  return "unknown";
}

std::string CallerLimitKey(const Caller& caller) {
  if (caller.admin) return "admin";
  if (caller.human) return "human:" + caller.human->sub;
  if (caller.entry) return fmt::format("{}:{}", caller.entry->KindName(), caller.entry->ulid);
  return "unknown";
}

bool Api::Context::Acquire(net::Response& res, const RouteClass& rc, std::string_view key,
                           httplimit::Release* place) {
  httplimit::Admission a = limiter->Acquire(rc.name, key, rc.policy);
  if (a.admitted) {
    *place = std::move(a.release);
    return true;
  }
  // Whole seconds, rounded up, never 0.
  int64_t secs = (a.retry_after_ns + 999'999'999) / 1'000'000'000;
  if (secs < 1) secs = 1;
  res.headers.Set("Retry-After", std::to_string(secs));
  ReplyError(res, 429, "request limit exceeded");
  d.metrics->HTTPRequestLimited(door, rc.name);
  return false;
}

void Api::Context::AuditAuthentication(const net::Request& req, std::string_view door_label,
                                       std::string_view reason, const uns::Entry* entry) {
  engine::AuditDenial denial;
  denial.operation = "authenticate";
  denial.reason_code = std::string(reason);
  if (entry != nullptr) denial.actor = entry->AuditedActor();
  denial.metadata["door"] = boost::json::string(door_label);
  denial.metadata["route"] = boost::json::string(req.path);
  denial.metadata["method"] = boost::json::string(req.method);
  // RecordDenial logs and counts its own failure; the refusal stands either way.
  (void)d.engine->RecordDenial(denial);
}

std::optional<Caller> Api::Context::OnPool(bool* blocks) {
  *blocks = true;
  return std::nullopt;
}

void Api::Context::LogRefusal(std::string_view path, int status, std::string_view reason,
                              std::string_view who, std::vector<log::Attr> extra) {
  std::vector<log::Attr> attrs{{"status", status},
                               {"reason", reason},
                               {"path", path},
                               {status == 401 ? "remote" : "identity", who}};
  for (log::Attr& a : extra) attrs.push_back(std::move(a));
  refusals->Log(log, log::Level::kWarn, "request refused", std::move(attrs),
                fmt::format("{}|{}|{}", status, reason, who));
}

std::optional<Caller> Api::Context::Refuse(const net::Request& req, std::string_view reason,
                                           const uns::Entry* entry, bool* blocks,
                                           const Error* err) {
  if (blocks != nullptr) return OnPool(blocks);  // the refusal is audited
  d.metrics->AuthReject(door, reason);
  AuditAuthentication(req, door, reason, entry);
  std::vector<log::Attr> extra;
  if (entry != nullptr) extra.emplace_back("ulid", entry->ulid);
  if (err != nullptr) extra.emplace_back("err", *err);
  LogRefusal(req.path, 401, reason, SourceLimitKey(req), std::move(extra));
  return std::nullopt;
}

std::optional<Caller> Api::Context::Bearer(const net::Request& req, std::string_view token,
                                           std::string_view scope) {
  if (d.verifier == nullptr) return Refuse(req, "bad_token", nullptr, nullptr);
  Result<tokenauth::Verified> v = d.verifier->VerifyForScope(token, scope);
  if (!v.ok()) {
    return Refuse(req, tokenauth::ReasonCode(v.error()), nullptr, nullptr, &v.error());
  }
  return Caller::Human(std::move(*v));
}

std::optional<Caller> Api::Context::AuthenticateRemote(const net::Request& req, bool* blocks) {
  // A client certificate decides alone, whatever the headers say.
  if (req.has_peer_cert) {
    if (req.peer_key_hex.empty()) return Refuse(req, "unknown_key", nullptr, blocks);
    registry::EntryPtr e = d.registry->ByPubkey(req.peer_key_hex);
    if (!e) return Refuse(req, "unknown_key", nullptr, blocks);
    if (e->kind != uns::EntryKind::kExternal) return Refuse(req, "kind", e.get(), blocks);
    return Caller{.entry = std::move(e)};
  }
  const std::string_view authz = req.headers.Get("Authorization");
  if (authz.starts_with(kBearer)) {
    if (blocks != nullptr) return OnPool(blocks);  // a token's verification may read the store
    return Bearer(req, authz.substr(kBearer.size()), "broker-http");
  }
  const std::string& token = d.config->api.token;
  if (!token.empty() && ConstantTimeEqual(req.headers.Get("X-Nerra-Token"), token)) {
    return Caller{.admin = true};
  }
  return Refuse(req, "token", nullptr, blocks);
}

std::optional<Caller> Api::Context::AuthenticateLocal(const net::Request& req, bool* blocks,
                                                      std::optional<Error>* unavailable) {
  const std::string_view authz = req.headers.Get("Authorization");
  if (authz.starts_with(kBearer)) {
    if (blocks != nullptr) return OnPool(blocks);
    return Bearer(req, authz.substr(kBearer.size()), "api");
  }
  const std::string_view name = req.headers.Get("X-Nerra-Service");
  if (name.empty()) return Refuse(req, "no_name", nullptr, blocks);
  if (registry::EntryPtr e = d.registry->Get(name); e && e->kind != uns::EntryKind::kLocal) {
    return Refuse(req, "kind", e.get(), blocks);
  }
  const std::string_view mount = req.headers.Get("X-Nerra-Mount");
  Result<registry::EntryPtr> reg = registry::EntryPtr();
  if (blocks != nullptr) {
    // A service met for the first time is enrolled, on the pool.
    reg = d.registry->Registered(name, mount);
    if (*reg == nullptr) return OnPool(blocks);
  } else {
    reg = d.registry->Register(name, mount);
  }
  if (!reg.ok() && Is(reg.error(), store::ErrNotWritable)) {
    // The node's state, not the caller's credentials: the service may come back once the store
    // takes writes again. Counted and audited as ever; the line is written once a window.
    repeated_failures->Log(
        log, log::Level::kWarn, "local service registration failed: store not writable",
        {{"service", std::string(name)}, {"err", reg.error()}}, "register unwritable");
    if (unavailable != nullptr) *unavailable = StoreRefusal(reg.error());
    return Refuse(req, "register", nullptr, blocks);
  }
  if (!reg.ok()) {
    log.Warn("local service registration failed",
             {{"service", std::string(name)}, {"err", reg.error()}});
    return Refuse(req, "register", nullptr, blocks);
  }
  if (*reg == nullptr || (*reg)->kind != uns::EntryKind::kLocal) {
    return Refuse(req, "kind", reg->get(), blocks);
  }
  return Caller{.entry = std::move(*reg)};
}

std::optional<Caller> Api::Context::Authenticate(const net::Request& req, bool* blocks,
                                                 std::optional<Error>* unavailable) {
  return local ? AuthenticateLocal(req, blocks, unavailable) : AuthenticateRemote(req, blocks);
}

bool Api::Context::MayRead(const Caller& caller, std::string_view topic) const {
  return caller.admin ||
         uns::Authorize(&d.engine->Scope(), caller.entry.get(), uns::ActRead, topic);
}

net::Handler Api::Context::Guard(const RouteClass& rc, RouteHandler h) {
  auto route = std::make_shared<const RouteHandler>(std::move(h));
  return [this, &rc, route](net::Request& req, net::Response& res) {
    httplimit::Release auth_place;
    if (!Acquire(res, kAuthClass, SourceLimitKey(req), &auth_place)) return;
    bool blocks = false;
    std::optional<Error> unavailable;
    std::optional<Caller> caller =
        Authenticate(req, req.on_io_thread() ? &blocks : nullptr, &unavailable);
    if (!blocks) {
      return Admitted(rc, *route, req, res, std::move(auth_place), std::move(caller), unavailable);
    }
    // Authenticated on the pool, in the place taken here.
    auto place = std::make_shared<httplimit::Release>(std::move(auth_place));
    net::OnBlockingPool(req, res, [this, &rc, route, place](net::Request& q, net::Response& s) {
      std::optional<Error> unavailable;
      std::optional<Caller> caller = Authenticate(q, nullptr, &unavailable);
      Admitted(rc, *route, q, s, std::move(*place), std::move(caller), unavailable);
    });
  };
}

void Api::Context::Admitted(const RouteClass& rc, const RouteHandler& h, net::Request& req,
                            net::Response& res, httplimit::Release auth_place,
                            std::optional<Caller> caller, const std::optional<Error>& unavailable) {
  if (!caller && unavailable) {
    res.headers.Set("Retry-After", std::string(kUnwritableRetryAfter));
    ReplyError(res, 503, unavailable->message());
    return;
  }
  if (!caller) {
    ReplyError(res, 401, kAuthFailed);
    return;
  }
  const std::string key = local ? SourceLimitKey(req) : CallerLimitKey(*caller);
  // Released before the "auth" place (a parameter, which outlives the function's own) on
  // every way out.
  httplimit::Release class_place;
  if (!Acquire(res, rc, key, &class_place)) return;
  h(req, res, *caller);
  // A deferred answer keeps both places until it is given, as a request served in full here
  // does until it returns; so does what goes on on the blocking pool, until it returns.
  if (res.deferred || res.blocking) {
    auto places = std::make_shared<std::pair<httplimit::Release, httplimit::Release>>(
        std::move(auth_place), std::move(class_place));
    net::HoldUntilAnswered(res, std::move(places));
  }
}

net::Handler Api::Context::AdminGuard(const RouteClass& rc, RouteHandler h) {
  return Guard(
      rc, [this, h = std::move(h)](net::Request& req, net::Response& res, const Caller& caller) {
        if (caller.admin) return h(req, res, caller);
        if (caller.human && caller.entry->IsAdmin()) {
          log.Info("admin action by human", {{"sub", caller.human->sub},
                                             {"username", caller.human->username},
                                             {"path", req.path},
                                             {"method", req.method}});
          return h(req, res, caller);
        }
        AuditAuthentication(req, "http", "admin_denied", caller.entry.get());
        LogRefusal(req.path, 403, "admin_denied", CallerLimitKey(caller));
        ReplyError(res, 403, kAdminOnly);
      });
}

}  // namespace nerra::httpapi
