// Enrolment routes and the debug view of the HTTPS listener, all behind the admin gate.
#include "httpapi/internal.h"
#include "metrics/metrics.h"
#include "uns/stream.h"

namespace nerra::httpapi {

namespace {

// Lets administrators enrol, revoke, drain and list registry entries, and shows the next offset of
// the store's streams. MountEnrollRoutes puts the handlers behind the admin gate, so they check no
// credentials themselves. Enroll, Revoke and Drain pass their input to the registry, turn an error
// into an HTTP status, and otherwise answer with the offset the registry returned. The handlers
// share the listener's context and keep no state between requests.
constexpr uint64_t kEnrollCap = 262144;

void Enroll(Api::Context& c, net::Request& req, net::Response& res) {
  BodyReader body(req, kEnrollCap);
  Result<std::string> raw = ReadFirstValue(body);
  if (!raw.ok()) {
    // Tested first, since any other read error is a malformed body and answers 400. The cap of
    // 262144 bytes is 256 * 1024, the 256 KiB of the message.
    if (Is(raw.error(), net::ErrBodyTooLarge)) {
      return c.ReplyError(res, 413, "enrollment request exceeds 256 KiB");
    }
    return c.ReplyError(res, 400, raw.error().message());
  }
  Result<registry::Enrolled> e = c.d.registry->Enroll(*raw);
  if (!e.ok()) {
    const Error& err = e.error();
    if (Is(err, registry::ErrEnrollmentConflict)) return c.ReplyError(res, 409, err.message());
    // A store failure is the node's, so it is logged and answered with a 5xx status; what remains
    // is blamed on the request with 422.
    if (Is(err, registry::ErrStoreFailed)) {
      c.log.Error("enrollment failed", {{"err", err}});
      return c.ReplyError(res, c.WriteFailureStatus(err, 500), err.message());
    }
    return c.ReplyError(res, 422, err.message());
  }
  c.Reply(res, 200, JsonMap().Str("ulid", e->ulid).Uint("offset", e->offset).Encode());
}

void Revoke(Api::Context& c, net::Request& req, net::Response& res) {
  const std::string ulid(req.PathValue("ulid"));
  Result<registry::Revoked> r = c.d.registry->Revoke(ulid);
  if (!r.ok()) {
    return c.ReplyError(
        res, Is(r.error(), registry::ErrNotEnrolled) ? 404 : c.WriteFailureStatus(r.error(), 500),
        r.error().message());
  }
  // Counted only after the revocation succeeded: it cuts a running drain short, which ends as
  // "forced".
  if (r->was_draining) c.d.metrics->DrainCompleted(ulid, "forced");
  c.Reply(res, 200, JsonMap().Bool("revoked", true).Uint("offset", r->offset).Encode());
}

void Drain(Api::Context& c, net::Request& req, net::Response& res) {
  const std::string ulid(req.PathValue("ulid"));
  Result<uint64_t> r = c.d.registry->Drain(ulid);
  if (!r.ok()) {
    const Error& err = r.error();
    // Holds for errors that match none of the cases below.
    int status = 422;
    if (Is(err, registry::ErrNotEnrolled)) {
      status = 404;
    } else if (Is(err, registry::ErrNotNodeKind) || Is(err, registry::ErrAlreadyDraining)) {
      status = 409;
    } else if (Is(err, registry::ErrStoreFailed)) {
      status = c.WriteFailureStatus(err, 500);
    }
    return c.ReplyError(res, status, err.message());
  }
  c.Reply(res, 200,
          JsonMap().Str("ulid", ulid).Uint("offset", *r).Str("status", "draining").Encode());
}

void List(Api::Context& c, net::Request& req, net::Response& res) {
  std::optional<PageRequest> page = ParsePageRequest(req);
  if (!page) return c.ReplyError(res, 400, kBadMax);
  registry::Page p = c.d.registry->ListPage(page->after, page->max);
  std::string entries = "[";
  for (const registry::EntryPtr& e : p.entries) {
    // The buffer starts as "[", so a size over 1 means an entry is already there and needs a
    // comma; an empty page stays "[]".
    if (entries.size() > 1) entries.push_back(',');
    entries += e->ToJSON();
  }
  entries.push_back(']');
  c.Reply(res, 200, JsonMap().Raw("entries", std::move(entries)).Str("next", p.next).Encode());
}

void DebugState(Api::Context& c, net::Response& res) {
  JsonMap streams;
  for (std::string_view s : uns::kStreamNames) {
    // Each offset is a separate store call, so together they are no single snapshot. JsonMap sorts
    // by key, so the answer need not follow the order of kStreamNames.
    streams.Raw(std::string(s), JsonMap().Uint("next_offset", c.d.store->NextOffset(s)).Encode());
  }
  c.Reply(res, 200,
          JsonMap().Str("ulid", c.d.config->ulid).Raw("streams", streams.Encode()).Encode());
}

}  // namespace

void MountEnrollRoutes(Api::Context& c, net::Router& r) {
  // The lambdas hold c by reference, so the context must outlive the router. Enrolling, revoking
  // and draining name the same class and thus draw on one allowance per caller.
  r.Handle("POST /enroll", c.AdminGuard(kAdminClass, [&c](net::Request& req, net::Response& res,
                                                          const Caller&) { Enroll(c, req, res); }));
  r.Handle("DELETE /enroll/{ulid}",
           c.AdminGuard(kAdminClass, [&c](net::Request& req, net::Response& res, const Caller&) {
             Revoke(c, req, res);
           }));
  r.Handle("POST /enroll/{ulid}/drain",
           c.AdminGuard(kAdminClass, [&c](net::Request& req, net::Response& res, const Caller&) {
             Drain(c, req, res);
           }));
  // Listing is admitted in a class of its own, so it does not use up the allowance of the changing
  // routes.
  r.Handle("GET /enroll", c.AdminGuard(kScanClass, [&c](net::Request& req, net::Response& res,
                                                        const Caller&) { List(c, req, res); }));
  r.Handle("GET /debug/state",
           c.AdminGuard(kCheapClass, [&c](net::Request&, net::Response& res, const Caller&) {
             DebugState(c, res);
           }));
}

}  // namespace nerra::httpapi
