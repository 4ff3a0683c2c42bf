// The replication door: construction, start and stop, the chain every request passes (in-flight
// gate, admission before authentication, router), child authentication, audit of refusals and
// the route "POST /replicate".
#include "repl/server.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time_source.h"
#include "json/json.h"
#include "net/http_server.h"
#include "net/tls.h"
#include "repl/door_checks.h"
#include "repl/wire.h"

namespace nerra::repl {

std::string SourceKey(std::string_view remote_addr) {
  std::string_view host;
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    size_t close = remote_addr.find(']');
    if (close != std::string_view::npos && close + 1 < remote_addr.size() &&
        remote_addr[close + 1] == ':') {
      host = remote_addr.substr(1, close - 1);
    }
  } else if (size_t colon = remote_addr.rfind(':');
             colon != std::string_view::npos && remote_addr.find(':') == colon) {
    host = remote_addr.substr(0, colon);
  }
  if (!host.empty()) return std::string(host);
  if (!remote_addr.empty()) return std::string(remote_addr);
  return "unknown";
}

// The initializers read d_ and t_, not the parameters, which are already moved from. Members
// initialize in declaration order, so d_ and t_ must stay declared ahead of the members built from
// them.
Server::Server(ServerDeps deps, ServerTimings timings)
    : d_(std::move(deps)),
      t_(std::move(timings)),
      log_(d_.logger.value_or(log::Default())
               .With({{"node", d_.cfg->ulid}, {"comp", "repl-server"}})),
      replicate_bound_(ReplicationRequestBound(d_.cfg->limits.max_record_bytes)),
      max_blob_bytes_(d_.cfg->limits.EffectiveMaxBlobBytes()),
      folder_(t_.audit_fold_window),
      warnings_(log::SuppressionWindow::kDefaultWindow, RequiredTime(t_.time, "replication door")) {
  // Reads replicate_bound_ and max_blob_bytes_ for the route bounds, so it can run only after the
  // initializers. The first two lambdas below share ownership of the counter instead of using
  // `this`, so they still work once the door is destroyed.
  BuildRouter();
  // A request counts as inside until it ends, long polls through their later steps.
  chain_ = net::Admit([inside = inside_] { return inside->Enter(); },
                      [inside = inside_] { inside->Leave(); },
                      [this](net::Request& req, net::Response& res) { LimitBeforeAuth(req, res); });
}

// The closed check and the count share one lock, so a request is either turned away or seen by a
// Drain that closes.
bool Server::Inside::Enter() {
  MutexLock l(mu);
  if (closed) return false;
  ++active;
  return true;
}

// Must be paired with one successful Enter; an extra call would take the count below zero and hide
// a request still inside.
void Server::Inside::Leave() {
  MutexLock l(mu);
  if (--active == 0) cv.notify_all();
}

void Server::Inside::Drain(bool close) {
  MutexLock l(mu);
  // Closing is permanent: a later Drain(false) does not reopen the door. With `close` false,
  // requests may still enter during the wait and prolong it.
  closed = closed || close;
  while (active > 0) cv.wait(mu);
}

std::unique_ptr<Server> Server::NewServer(ServerDeps deps, ServerTimings timings) {
  return std::unique_ptr<Server>(new Server(std::move(deps), std::move(timings)));
}

Server::~Server() {
  // Stop returns early when nothing is being served, yet a handler from HandlerForTesting may
  // still be running on `this`. The closing drain after it covers that case too.
  Stop();
  inside_->Drain(true);
}

void Server::BuildRouter() {
  router_.Handle("POST /replicate",
                 [this](net::Request& q, net::Response& r) { HandleReplicate(q, r); },
                 {.max_body = replicate_bound_});
  router_.Handle("GET /downlink",
                 [this](net::Request& q, net::Response& r) { HandleDownlink(q, r); });
  router_.Handle("HEAD /blobs/{sha}",
                 [this](net::Request& q, net::Response& r) { HandleBlobHead(q, r); });
  router_.Handle("PUT /blobs/{sha}",
                 [this](net::Request& q, net::Response& r) { HandleBlobPut(q, r); },
                 {.max_body = max_blob_bytes_});
  router_.Handle("GET /blobs/{sha}",
                 [this](net::Request& q, net::Response& r) { HandleBlobGet(q, r); });
}

// Only stores the wrapper. Start applies it while building the handler, so a server already
// running keeps the one it began with.
void Server::SetInflightTracker(std::function<net::Handler(net::Handler)> wrap) {
  MutexLock l(mu_);
  inflight_ = std::move(wrap);
}

void Server::SetUpstream(Client* client) {
  MutexLock l(mu_);
  upstream_client_ = client;
}

Client* Server::upstream() const {
  MutexLock l(mu_);
  return upstream_client_;
}

net::Handler Server::HandlerForTesting() const { return chain_; }

SteadyTime Server::SteadyNow() const {
  return t_.time->MonotonicNow();  // set, as the constructor checked
}

Result<std::string> Server::Start() {
  MutexLock l(mu_);
  // mu_ is held for the whole start, so two starts cannot both pass this check. http_ is set only
  // at the end: a failed certificate, TLS setup or listen leaves it null, and Start can be called
  // again.
  if (http_ != nullptr) return Error::New("repl server already started");
  NERRA_ASSIGN_OR_RETURN(identity::CertPair pair, d_.id->SelfSignedCert(d_.cfg->ulid));
  NERRA_ASSIGN_OR_RETURN(auto tls,
                         net::NewServerTls(net::CertificatePem{pair.cert_pem, pair.key_pem},
                                           net::ClientCertMode::kRequire));
  net::Handler handler = chain_;
  // The gate goes outside chain_, ahead of the Inside count and the admission.
  if (inflight_) handler = inflight_(std::move(handler));
  net::ServerOptions o;
  o.tls = tls;
  o.header_timeout_ns = 5'000'000'000;
  o.idle_timeout_ns = 60'000'000'000;
  o.max_header_bytes = 65536;
  o.name = "repl";
  // Captures a copy of the logger, not `this`, so the callback does not depend on the door's
  // lifetime.
  o.on_serve_error = [lg = log_](const Error& err) {
    lg.Error("repl server stopped", {{"err", err}});
  };
  auto srv = std::make_unique<net::Server>(*d_.runtime, std::move(handler), std::move(o));
  NERRA_ASSIGN_OR_RETURN(std::string addr, srv->Listen(d_.cfg->repl.addr));
  srv->Start();
  http_ = std::move(srv);
  log_.Info("repl server listening", {{"addr", addr}});
  return addr;
}

void Server::Stop() {
  std::unique_ptr<net::Server> srv;
  {
    MutexLock l(mu_);
    // Takes the server out under the lock, then closes and waits without it. A handler calling
    // upstream() needs mu_, and waiting for it with mu_ held would deadlock.
    srv = std::move(http_);
  }
  if (srv == nullptr) return;
  srv->Close();
  // Drains without closing, so that a later Start can serve again.
  inside_->Drain(false);
}

// ---- The chain --------------------------------------------------------------------------------

void Server::LimitBeforeAuth(net::Request& req, net::Response& res) const {
  auto release = AcquireRequest(res, "auth", SourceKey(req.remote_addr), kReplAuthPolicy);
  // The 429 is already written at this point.
  if (!release.has_value()) return;
  auto held = std::make_shared<ReleaseOnExit>();
  held->fn = std::move(*release);
  router_.Serve(req, res);
  // Serve can return before a long poll has answered. Sharing the release with the response keeps
  // the admission place taken until then.
  net::HoldUntilAnswered(res, std::move(held));
}

std::optional<std::function<void()>> Server::AcquireRequest(net::Response& res,
                                                            std::string_view route_class,
                                                            std::string_view key,
                                                            const LimitPolicy& policy) const {
  // Without a limiter the result holds an empty function. Callers must test has_value(), since
  // only nullopt means refused.
  if (d_.limiter == nullptr) return std::function<void()>();
  Admission a = d_.limiter->Acquire(route_class, key, policy);
  if (a.admitted) return std::move(a.release);
  // Whole seconds, a fraction counting as a full one, at least 1.
  int64_t secs = (a.retry_after_ns + 999'999'999) / 1'000'000'000;
  // With 1.2 s left the rounding above gives 2; with 0 left it gives 0, which is raised to 1 here.
  if (secs < 1) secs = 1;
  res.headers.Set("Retry-After", std::to_string(secs));
  res.Text(429, "request limit exceeded");
  d_.metrics->HTTPRequestLimited("repl", route_class);
  return std::nullopt;
}

void Server::AuditDenied(std::string_view who, std::string_view operation, std::string_view reason,
                         const uns::Entry* entry, std::map<std::string, std::string> metadata) {
  Denial d;
  d.operation = std::string(operation);
  d.reason_code = std::string(reason);
  // The actor is known only when the caller matched a registry entry; otherwise it stays unset.
  if (entry != nullptr) d.actor = entry->AuditedActor();
  metadata["door"] = "repl";
  d.metadata = std::move(metadata);
  // A caller refused again and again for one reason is audited at most once a window.
  std::string key = fmt::format("{}\x1f{}\x1f{}", who, operation, reason);
  // The route is not part of the key, so one caller's refusals for the same operation and reason
  // fold together across routes. `who` serves only the key and is not written to the denial.
  std::optional<Denial> write = folder_.Admit(key, std::move(d), SteadyNow());
  if (write.has_value()) d_.engine->RecordDenial(*write);
}

// Writes no response itself: on refusal it fills `refusal` and leaves the status to the handler.
std::optional<uns::Caller> Server::ChildFromReq(const net::Request& req, std::string* refusal) {
  ChildAuth a = CheckChild(req, *d_.registry, *d_.elements);
  if (a.ok()) return std::move(a.caller);
  d_.metrics->AuthReject("repl", a.reason);
  const std::string who =
      req.peer_key_hex.empty() ? SourceKey(req.remote_addr) : std::string(req.peer_key_hex);
  AuditDenied(who, "authenticate", a.reason, a.caller.entry.get(), {{"route", req.path}});
  *refusal = std::move(a.message);
  return std::nullopt;
}

// ---- "POST /replicate" ------------------------------------------------------------------------

void Server::HandleReplicate(net::Request& req, net::Response& res) {
  std::string refusal;
  std::optional<uns::Caller> child = ChildFromReq(req, &refusal);
  if (!child.has_value()) {
    res.Text(401, refusal);
    return;
  }
  // Borrowed from `child`, which must stay in scope for the rest of the handler.
  const uns::Entry& entry = *child->entry;
  // A second admission, taken while the "auth" place is still held. The ULID key makes a child
  // share one allowance whatever host it connects from.
  auto release = AcquireRequest(res, "replication", entry.ulid, kReplReplicationPolicy);
  if (!release.has_value()) return;
  ReleaseOnExit guard{std::move(*release)};

  req.SetBodyLimit(replicate_bound_);
  Result<std::string> body = req.ReadAll();
  if (!body.ok()) {
    if (Is(body.error(), net::ErrBodyTooLarge)) {
      res.Text(413, "replication request too large");
    } else {
      res.Text(400, body.error().message());
    }
    return;
  }
  Result<ReplicateRequest> decoded = DecodeReplicateRequest(*body);
  body->clear();
  if (!decoded.ok()) {
    res.Text(400, decoded.error().message());
    return;
  }
  // Counted now because the records are moved into CheckPush below.
  const size_t received = decoded->records.size();
  PushKnowledge known;
  known.child = entry.ulid;
  known.known_identity = [this](std::string_view ulid) {
    return d_.registry->Get(ulid) != nullptr;
  };
  known.held_elsewhere = [this](std::string_view contract, std::string_view id,
                                std::string_view topic) {
    return d_.engine->IDHeldElsewhere(contract, id, topic);
  };
  CheckedPush push = CheckPush(
      decoded->stream, std::move(decoded->records), child->mount, d_.cfg->ulid,
      [this](std::string_view c) { return d_.engine->ClassOf(c); }, known);
  if (push.refusal.has_value()) {
    const PushRefusal& r = *push.refusal;
    // An empty audit reason means the push is refused without an audit event.
    if (!r.audit_reason.empty()) {
      std::map<std::string, std::string> meta{{"route", req.path}, {"stream", decoded->stream}};
      if (!r.contract.empty()) meta["contract"] = r.contract;
      AuditDenied(entry.pubkey, "replicate", r.audit_reason, &entry, std::move(meta));
    }
    res.Text(r.status, r.message);
    return;
  }
  // Zero means the child named no resume point, as in its empty probe, so there is no hole to
  // judge. The ingest of no records below is used to read the current mark.
  if (decoded->from > 0) {
    // A child resuming past what this node holds (this node was restored from an older copy) is
    // told what it holds instead, and sends again from there: records applied above the hole
    // would raise the mark past it for good.
    Result<ReplApplied> held = d_.engine->IngestReplicated(entry.ulid, decoded->stream, {});
    if (!held.ok()) {
      res.Text(500, held.error().message());
      return;
    }
    // With a mark of 40, a push from 41 continues and one from 30 overlaps; both go on. One from
    // 45 would leave 41 to 44 missing, so nothing is applied.
    if (decoded->from > held->hwm + 1) {
      warnings_.Log(log_, log::Level::kWarn,
                    "child resumes past what this node holds of its stream \xE2\x80\x94 this node "
                    "was restored from an older copy or lost records; the child is asked to send "
                    "again from what it holds",
                    {{"child", entry.ulid},
                     {"stream", decoded->stream},
                     {"holds", held->hwm},
                     {"child_from", decoded->from}},
                    "resume-past-hwm:" + entry.ulid + ":" + decoded->stream);
      // Answered as an ordinary mark, not an error. The child sees 40 + 1 < 45 and moves its
      // cursor back to 41.
      WriteJSONAnswer(res, EncodeReplicateAnswer(
                               {.hwm = held->hwm, .now_ms = d_.engine->AuthoritativeNowMillis()}));
      return;
    }
  }
  Result<ReplApplied> applied =
      d_.engine->IngestReplicated(entry.ulid, decoded->stream, push.records);
  if (!applied.ok()) {
    // The child keeps its cursor on this answer and offers the batch again.
    res.Text(500, applied.error().message());
    return;
  }
  log_.Debug("replicate", {{"child", entry.ulid},
                           {"stream", decoded->stream},
                           {"received", received},
                           {"applied", applied->applied},
                           {"hwm", applied->hwm}});
  // The child moves its cursor only if this mark reaches the end of its batch, and uses now_ms as
  // a clock sample.
  WriteJSONAnswer(res, EncodeReplicateAnswer(
                           {.hwm = applied->hwm, .now_ms = d_.engine->AuthoritativeNowMillis()}));
}

}  // namespace nerra::repl
