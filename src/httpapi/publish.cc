// "POST /publish": one record into the ingest engine, by the road the caller's kind decides.
#include "httpapi/internal.h"
#include "metrics/metrics.h"

namespace nerra::httpapi {

namespace {

inline const Sentinel ErrUnstatedFallback{
    "actor_groups attests a person without their token: state fallback_reason, or forward their "
    "Bearer instead"};

struct PublishRequest {
  std::string topic;
  std::string payload;
  Attribution attribution;  // `written_by` and the `actor_*` members, as the caller stated them
  std::string fallback_reason;
};

Result<PublishRequest> DecodePublish(std::string_view raw) {
  NERRA_ASSIGN_OR_RETURN(ObjectReader obj, ObjectReader::Of(raw));
  PublishRequest p;
  NERRA_RETURN_IF_ERROR(obj.String("topic", &p.topic));
  if (auto payload = obj.RawValue("payload")) p.payload = std::string(*payload);
  NERRA_RETURN_IF_ERROR(obj.String("written_by", &p.attribution.written_by));
  NERRA_RETURN_IF_ERROR(obj.String("actor_id", &p.attribution.actor.id));
  NERRA_RETURN_IF_ERROR(obj.String("actor_label", &p.attribution.actor.label));
  std::string kind;
  NERRA_RETURN_IF_ERROR(obj.String("actor_kind", &kind));
  p.attribution.actor.SetKind(kind);
  NERRA_RETURN_IF_ERROR(obj.StringList("actor_groups", &p.attribution.actor.groups));
  NERRA_RETURN_IF_ERROR(obj.String("fallback_reason", &p.fallback_reason));
  return p;
}

std::string Stored(const engine::IngestResult& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("stream", r.stream).Member("offset", r.offset).Member("topic", r.topic);
  if (r.command) w.Key("command").Raw(r.command->ToJSON());
  w.EndObject();
  return out;
}

// The answer to an ingest's outcome; a refusal is logged under the caller.
void Answer(Api::Context& c, net::Response& res, const Result<engine::IngestResult>& out,
            std::string_view topic, const Caller& caller) {
  if (!out.ok()) {
    const Error& err = out.error();
    if (Is(err, ErrUnstatedFallback)) return c.ReplyError(res, 400, err.message());
    if (Is(err, store::ErrRecordTooLarge)) return c.ReplyError(res, 413, err.message());
    const engine::RejectError* rej = As<engine::RejectError>(err);
    if (Is(err, engine::ErrDenied)) {
      c.LogRefusal("/publish", 403, rej ? rej->reason : "", CallerLimitKey(caller),
                   {{"topic", topic}, {"err", err}});
      return c.Reply(
          res, 403,
          JsonMap().Str("error", err.message()).Str("reason", rej ? rej->reason : "").Encode());
    }
    if (Is(err, engine::ErrRefused)) {
      c.LogRefusal("/publish", 422, rej ? rej->reason : "", CallerLimitKey(caller),
                   {{"topic", topic}, {"err", err}});
      return c.ReplyError(res, 422, err.message());
    }
    // A store that takes no writes logged so itself, once.
    if (!Is(err, store::ErrNotWritable)) {
      c.log.Error("publish failed", {{"topic", topic}, {"err", err}});
    }
    return c.ReplyError(res, c.WriteFailureStatus(err, 500), err.message());
  }
  if (!out->persisted) {
    c.LogRefusal("/publish", 422, "not_persisted", CallerLimitKey(caller), {{"topic", topic}});
    return c.ReplyError(res, 422, fmt::format("topic outside {}/# is not persisted", uns::Root()));
  }
  c.Reply(res, 200, Stored(*out));
}

// The answer of an asynchronous ingest, given by whichever thread finishes it.
std::function<void(Result<engine::IngestResult>)> Answering(Api::Context& c,
                                                            std::shared_ptr<net::Responder> r,
                                                            std::string topic, Caller caller) {
  return [&c, r = std::move(r), topic = std::move(topic),
          caller = std::move(caller)](Result<engine::IngestResult> out) {
    net::Response answer;
    Answer(c, answer, out, topic, caller);
    r->Answer(std::move(answer));
  };
}

// Whether the publish takes the client road: a machine's or local service's own record.
bool ClientRoad(const Api::Context& c, const Caller& caller, const PublishRequest& p) {
  return !caller.admin && !caller.human && !(c.local && !p.attribution.actor.id.empty());
}

// The decoded publish by the caller's road, on the blocking pool.
void Ingest(Api::Context& c, net::Request& req, net::Response& res, const Caller& caller,
            const PublishRequest& p) {
  // A service's own publish: the append is handed to the store's write queue and the request
  // answered from its commit, with no thread waiting for the disk meanwhile.
  if (ClientRoad(c, caller, p)) {
    c.d.engine->IngestClientAsync(caller.entry->ulid, p.topic, p.payload,
                                  Answering(c, net::Defer(res), p.topic, caller));
    return;
  }
  Result<engine::IngestResult> out = [&]() -> Result<engine::IngestResult> {
    if (caller.admin) {
      Attribution who = p.attribution;
      if (who.written_by.empty()) who.written_by = std::string(req.headers.Get("X-Nerra-Service"));
      if (who.written_by.empty()) who.written_by = "admin";
      // No groups on this road: `actor_groups` is ignored.
      who.actor.groups.clear();
      if (who.actor.id.empty()) who.actor.id = who.written_by;
      if (who.actor.label.empty()) who.actor.label = who.actor.id;
      if (who.actor.kind == ActorKind::kNone) who.actor.kind = ActorKind::kSystem;
      return c.d.engine->IngestAdminAttributed(p.topic, p.payload, who);
    }
    if (caller.human) {
      const std::string& label =
          caller.human->username.empty() ? caller.human->sub : caller.human->username;
      return c.d.engine->IngestHumanAttributed(*caller.entry, label, p.topic, p.payload);
    }
    if (!p.attribution.actor.groups.empty()) {
      if (p.fallback_reason.empty()) return Error(ErrUnstatedFallback);
      c.log.Warn(
          "publish: local service attests a person's groups instead of forwarding their "
          "token",
          {{"service", caller.entry->name},
           {"actor", p.attribution.actor.id},
           {"groups", p.attribution.actor.groups.size()},
           {"fallback_reason", p.fallback_reason},
           {"topic", p.topic}});
    }
    Attribution who;
    who.actor = p.attribution.actor;
    return c.d.engine->IngestLocalAttributed(caller.entry->ulid, p.topic, p.payload, who);
  }();
  Answer(c, res, out, p.topic, caller);
}

// Runs first on the connection's I/O thread: a body that came with the headers is read and
// decoded there, and a metric of the client road whose way into the store needs nothing that
// may block is handed to the store's write queue from there, its answer made beside the write
// of it. Everything else goes on on the blocking pool, where nothing of it has happened yet but
// the reading of the body, whose decoded value goes along.
void Publish(Api::Context& c, net::Request& req, net::Response& res, const Caller& caller) {
  if (req.on_io_thread() && !req.BodyInMemory()) {
    return net::OnBlockingPool(
        req, res, [&c, caller](net::Request& q, net::Response& s) { Publish(c, q, s, caller); });
  }
  const uint64_t cap = 2 * c.max_record_bytes + 4096;
  BodyReader body(req, cap);
  Result<std::string> raw = ReadFirstValue(body);
  Result<PublishRequest> decoded =
      raw.ok() ? DecodePublish(*raw) : Result<PublishRequest>(raw.error());
  if (!decoded.ok()) {
    if (Is(decoded.error(), net::ErrBodyTooLarge)) {
      c.d.metrics->RecordRejected("too_large");
      return c.ReplyError(res, 413, fmt::format("request body exceeds {} bytes", cap));
    }
    return c.ReplyError(res, 400, decoded.error().message());
  }
  if (!req.on_io_thread()) return Ingest(c, req, res, caller, *decoded);
  const PublishRequest& p = *decoded;
  if (ClientRoad(c, caller, p)) {
    std::shared_ptr<net::Responder> responder = net::Defer(res);
    if (c.d.engine->TryIngestClientAsync(caller.entry->ulid, p.topic, p.payload,
                                         Answering(c, responder, p.topic, caller), req.Poster())) {
      return;
    }
    res.deferred.reset();  // never answered: the request is not deferred after all
  }
  auto rest = std::make_shared<const PublishRequest>(std::move(*decoded));
  net::OnBlockingPool(req, res, [&c, caller, rest](net::Request& q, net::Response& s) {
    Ingest(c, q, s, caller, *rest);
  });
}

}  // namespace

void MountPublishRoute(Api::Context& c, net::Router& r) {
  r.Handle("POST /publish",
           c.Guard(kWriteClass, [&c](net::Request& req, net::Response& res,
                                     const Caller& caller) { Publish(c, req, res, caller); }),
           {.io_thread = true});
}

}  // namespace nerra::httpapi
