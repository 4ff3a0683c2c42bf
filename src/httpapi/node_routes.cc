// The health and metrics pages (both listeners, no authentication) and, on the local listener,
// a service's self-description and the completion of a standalone node's retirement.
#include "httpapi/internal.h"

namespace nerra::httpapi {

namespace {

// {"writable":true}, or {"writable":false,"error":...} while the store refuses writes; with
// "corrupt":true and "corruption" (RocksDB's error) once a read met corrupt data.
std::string StoreJSON(const Api::Context& c) {
  // A null store counts as neither refusing writes nor corrupt, so the page then shows only
  // "writable":true.
  std::optional<Error> refusal = c.d.store != nullptr ? c.d.store->WriteRefusal() : std::nullopt;
  std::optional<store::Corruption> corrupt =
      c.d.store != nullptr ? c.d.store->ReadCorruption() : std::nullopt;
  JsonMap m;
  // Refusal and corruption are independent: a store that met corrupt data but still takes writes
  // yields "writable":true together with "corrupt":true.
  m.Bool("writable", !refusal);
  if (refusal) m.Str("error", refusal->message());
  if (corrupt) m.Bool("corrupt", true).Str("corruption", corrupt->error);
  return m.Encode();
}

std::string UplinkJSON(const Api::Context& c) {
  // Both an uplink object and a configured parent are needed; otherwise the state is "none" and
  // "since" is left out, as there is no link whose change could be dated.
  if (c.d.uplink == nullptr || !c.d.config->parent.has_value()) {
    return JsonMap().Str("state", "none").Encode();
  }
  const LinkStatus s = c.d.uplink->Status();
  return JsonMap().Str("state", s.state).Str("since", FormatRFC3339(s.since_unix_ns)).Encode();
}

void Self(Api::Context& c, net::Response& res, const Caller& caller) {
  const uns::Entry& e = *caller.entry;
  std::string mount;
  // An empty element leaves the mount empty. A bound element that the engine can't resolve is
  // answered with 409, so an empty mount in a reply always means that no element is bound.
  if (!e.element.empty()) {
    std::optional<std::string> path = c.d.engine->ElementPathOf(e.element);
    if (!path) {
      return c.ReplyError(res, 409,
                          "the local service's bound element is not present in this node's "
                          "namespace");
    }
    mount = std::move(*path);
  }
  std::optional<store::StandaloneState> state;
  // The journal is read only in standalone mode. There, a failed read and a missing state both
  // give 503; otherwise the state stays empty and the reply carries 0, false and null.
  if (c.d.config->standalone) {
    auto got = c.d.store->StandaloneGet();
    if (!got.ok() || !got->has_value()) {
      return c.ReplyError(res, 503, "standalone journal unavailable");
    }
    // The first dereference opens the Result, the second the optional; both were checked above.
    state = std::move(**got);
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Member("ulid", e.ulid)
      .Member("name", e.name)
      .Member("node", c.d.config->ulid)
      .Member("standalone_since", state ? state->since : int64_t{0})
      .Member("standalone_ready", state ? state->ready : false);
  w.Key("standalone_former_ancestors");
  // An empty ancestor list is written as null, the same as no state, so a reader never sees an
  // empty array.
  if (state && !state->former_ancestors.empty()) {
    w.BeginArray();
    for (const std::string& a : state->former_ancestors) w.String(a);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Member("element", e.element).Member("mount", mount);
  w.Key("limits")
      .BeginObject()
      .Member("max_record_bytes", c.max_record_bytes)
      .Member("max_blob_bytes", c.max_blob_bytes)
      .EndObject();
  w.EndObject();
  c.Reply(res, 200, std::move(out));
}

void CompleteStandalone(Api::Context& c, net::Response& res, const Caller& caller) {
  // Being a local entry is not enough: the node must be in standalone mode and the caller must not
  // be a person.
  if (!c.d.config->standalone || caller.human || caller.entry->kind != uns::EntryKind::kLocal) {
    return c.ReplyError(res, 403, "local standalone controller only");
  }
  Result<store::StandaloneState> st = c.d.store->CompleteStandalone();
  // The store's error goes to the log only; the caller gets a fixed text with the 409.
  if (!st.ok()) {
    c.log.Warn("standalone completion refused", {{"err", st.error()}});
    return c.ReplyError(res, 409, "standalone retirement is incomplete");
  }
  c.Reply(
      res, 200,
      JsonMap().Int("standalone_since", st->since).Bool("standalone_ready", st->ready).Encode());
}

}  // namespace

void MountNodeRoutes(Api::Context& c, net::Router& r) {
  // The handlers keep a reference to the context, so it must outlive the router. The answer is 200
  // with "ok":true even while the store refuses writes; a monitor must look at "store" for that.
  r.Handle("GET /healthz", [&c](net::Request& req, net::Response& res) {
    httplimit::Release place;
    if (!c.Acquire(res, kHealthClass, SourceLimitKey(req), &place)) return;
    c.Reply(res, 200,
            JsonMap()
                .Bool("ok", true)
                .Str("ulid", c.d.config->ulid)
                .Str("pubkey", c.d.node_pubkey)
                .Raw("uplink", UplinkJSON(c))
                .Raw("store", StoreJSON(c))
                .Encode());
  });
  // Without a metrics page the route is not mounted at all. This return ends the function, so
  // routes that don't depend on metrics belong above it.
  if (!c.d.metrics_page) return;
  // All scrapers share the one "global" limit key, whereas health requests are limited by source.
  r.Handle("GET /metrics", [&c](net::Request& req, net::Response& res) {
    httplimit::Release place;
    if (!c.Acquire(res, kMetricsClass, "global", &place)) return;
    prom::Exposition e = c.d.metrics_page(req.headers.Get("Accept"));
    res.status = e.status;
    if (!e.content_type.empty()) res.headers.Set("Content-Type", e.content_type);
    res.body = std::move(e.body);
  });
}

void MountLocalNodeRoutes(Api::Context& c, net::Router& r) {
  r.Handle("POST /standalone/complete",
           c.Guard(kWriteClass, [&c](net::Request&, net::Response& res, const Caller& caller) {
             CompleteStandalone(c, res, caller);
           }));
  r.Handle("GET /self", c.Guard(kCheapClass, [&c](net::Request&, net::Response& res,
                                                  const Caller& caller) { Self(c, res, caller); }));
}

}  // namespace nerra::httpapi
