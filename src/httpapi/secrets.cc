// Sealed-secret routes: a local service keeps its own secrets on the local listener;
// administrators provision and inspect any owner's secrets on the HTTPS listener and never see
// an envelope.
#include "secrets/secrets.h"

#include <charconv>

#include "httpapi/internal.h"
#include "json/raw.h"
#include "secretstore/secretstore.h"

namespace nerra::httpapi {

namespace {

// In bytes, 96 KiB. It bounds the body of a PUT on both listeners; a larger one is answered 413,
// while other faults in the body are answered 400.
constexpr uint64_t kSecretWriteCap = 98304;

// The parsed body of a PUT. An absent or null `expires_at` or `expected_revision` stays nullopt,
// which keeps "not given" apart from a given zero all the way into Put.
struct SecretWrite {
  secrets::Envelope envelope;
  std::optional<Timestamp> expires_at;
  std::optional<uint64_t> expected_revision;
};

// Stands for every way ParseSecretWrite can refuse a body. The reply carries just this fixed
// message, so it does not tell which member was wrong.
const Sentinel ErrInvalidEnvelope{"invalid secret envelope"};

// Compares keys exactly, case included, and stops at the first one not listed. Without this a
// misspelt "expire_at" would be dropped in silence and the secret stored with no expiry.
Status OnlyKeys(const json::RawMember* begin, const json::RawMember* end,
                std::initializer_list<std::string_view> known) {
  for (const json::RawMember* m = begin; m != end; ++m) {
    if (std::find(known.begin(), known.end(), m->key) == known.end()) return ErrInvalidEnvelope;
  }
  return OkStatus();
}

// The members of an object whose keys are all in `known`; ErrInvalidEnvelope otherwise.
Result<std::map<std::string, std::string_view, std::less<>>> StrictMembers(
    std::string_view raw, std::initializer_list<std::string_view> known) {
  auto members = json::RawMembers(raw);
  if (!members) return Error(ErrInvalidEnvelope);
  NERRA_RETURN_IF_ERROR(OnlyKeys(members->data(), members->data() + members->size(), known));
  std::map<std::string, std::string_view, std::less<>> out;
  // Assignment through operator[] means that a later duplicate key replaces an earlier one. The
  // map owns its keys, but the values are views, so the text they point into must outlive the map;
  // DecodeSecretWrite holds the body until parsing is done.
  for (json::RawMember& m : *members) out[std::move(m.key)] = m.value;
  return out;
}

Status StringMember(const std::map<std::string, std::string_view, std::less<>>& m,
                    std::string_view key, std::string* out) {
  // An absent member and a null both succeed and leave *out as it was, so a required member is not
  // enforced here. The test is on raw JSON text: the string "null" still has its quotes there and
  // is read as an ordinary string.
  auto it = m.find(key);
  if (it == m.end() || it->second == "null") return OkStatus();
  auto s = json::RawString(it->second);
  if (!s) return ErrInvalidEnvelope;
  *out = std::move(*s);
  return OkStatus();
}

// A JSON number written as a plain integer.
template <typename T>
Status IntegerMember(const std::map<std::string, std::string_view, std::less<>>& m,
                     std::string_view key, std::optional<T>* out) {
  // As with StringMember, absent or null is success and leaves *out empty.
  auto it = m.find(key);
  if (it == m.end() || it->second == "null") return OkStatus();
  std::string_view raw = it->second;
  T v{};
  // from_chars stops at the first character that cannot belong to an integer, so the end pointer
  // matters as much as the error code. For 1.5 it yields 1 and stops at the dot, and 1e3 stops at
  // the e; both are refused below. A value too large for T, or -1 when T is unsigned, comes back
  // as an error.
  auto [end, err] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (json::KindOf(raw) != json::RawKind::kNumber || err != std::errc() ||
      end != raw.data() + raw.size()) {
    return ErrInvalidEnvelope;
  }
  *out = v;
  return OkStatus();
}

// Applies the strict key check at two levels, the body and the envelope inside it, then reads
// members by type. It checks shape only: whether the envelope's contents are acceptable is left to
// Put.
Result<SecretWrite> ParseSecretWrite(std::string_view raw) {
  NERRA_ASSIGN_OR_RETURN(auto top,
                         StrictMembers(raw, {"envelope", "expires_at", "expected_revision"}));
  SecretWrite w;
  // A missing or null envelope is no error at this point. It leaves a default Envelope, which goes
  // on to Put like any other.
  if (auto it = top.find("envelope"); it != top.end() && it->second != "null") {
    NERRA_ASSIGN_OR_RETURN(
        auto env, StrictMembers(it->second, {"version", "algorithm", "key_id", "ciphertext"}));
    std::optional<int64_t> version;
    NERRA_RETURN_IF_ERROR(IntegerMember(env, "version", &version));
    // A missing version, a null one and an explicit 0 all reach Put as 0.
    w.envelope.version = version.value_or(0);
    NERRA_RETURN_IF_ERROR(StringMember(env, "algorithm", &w.envelope.algorithm));
    NERRA_RETURN_IF_ERROR(StringMember(env, "key_id", &w.envelope.key_id));
    NERRA_RETURN_IF_ERROR(StringMember(env, "ciphertext", &w.envelope.ciphertext));
  }
  // A time that cannot be parsed refuses the whole write. Ignoring it would store a secret without
  // the expiry its owner asked for.
  if (auto it = top.find("expires_at"); it != top.end() && it->second != "null") {
    auto text = json::RawString(it->second);
    if (!text) return Error(ErrInvalidEnvelope);
    auto t = ParseRFC3339Timestamp(*text);
    if (!t.ok()) return Error(ErrInvalidEnvelope);
    w.expires_at = *t;
  }
  // Read from the top level, not from the envelope: it is a condition on the write and not part of
  // what is sealed.
  NERRA_RETURN_IF_ERROR(IntegerMember(top, "expected_revision", &w.expected_revision));
  return w;
}

// The boundary counts as expired: with an expiry of 12:00:00, a `now` of exactly 12:00:00 gives
// true. Without an expiry the answer is always false.
bool Expired(const std::optional<Timestamp>& expires_at, const Timestamp& now) {
  return expires_at.has_value() && !(*expires_at > now);
}

// Builds the view of a secret that may be shown without its envelope: it names the key and
// algorithm but leaves out the ciphertext, and a new field must keep to that. `expired` is worked
// out from `now` at reply time, and `expires_at` is omitted when there is none.
std::string MetadataJSON(const secretstore::Metadata& m, const Timestamp& now) {
  JsonMap row;
  row.Str("owner", m.owner)
      .Str("name", m.name)
      .Uint("revision", m.revision)
      .Str("key_id", m.key_id)
      .Str("algorithm", m.algorithm)
      .Str("updated_at", FormatRFC3339Nano(m.updated_at))
      .Bool("expired", Expired(m.expires_at, now));
  if (m.expires_at) row.Str("expires_at", FormatRFC3339Nano(*m.expires_at));
  return row.Encode();
}

// The store's failure as an answer; `op` names the operation in the log.
void SecretStoreError(Api::Context& c, net::Response& res, std::string_view op,
                      std::string_view owner, std::string_view name, const Error& err) {
  // The failures a client can cause or wait out are matched first and answered without an error
  // log. Whatever is left is logged in full and answered with a fixed text, so the details of an
  // internal error stay in the log.
  if (Is(err, secretstore::ErrSecretNotFound)) return c.ReplyError(res, 404, "secret not found");
  if (Is(err, secretstore::ErrSecretRevisionConflict)) {
    return c.ReplyError(res, 409, "secret revision conflict");
  }
  if (Is(err, secretstore::ErrInvalidSecretRecord)) return c.ReplyError(res, 400, err.message());
  // The status comes from WriteFailureStatus, the same helper that the stream routes use for a
  // store that cannot be written.
  if (Is(err, store::ErrNotWritable)) {
    return c.ReplyError(res, c.WriteFailureStatus(err, 503), err.message());
  }
  c.log.Error("secret store operation failed", {{"operation", std::string(op)},
                                                {"owner", std::string(owner)},
                                                {"name", std::string(name)},
                                                {"err", err}});
  c.ReplyError(res, 500, "secret store operation failed");
}

// The body of a write, or nullopt once the refusal has been answered.
std::optional<SecretWrite> DecodeSecretWrite(Api::Context& c, net::Request& req,
                                             net::Response& res) {
  BodyReader body(req, kSecretWriteCap);
  std::string rest;
  // `rest` links this read to OnlySpaceFollows below, which needs it together with the reader to
  // judge what comes after the first value.
  Result<std::string> raw = ReadFirstValue(body, &rest);
  if (!raw.ok()) {
    if (Is(raw.error(), net::ErrBodyTooLarge)) {
      c.ReplyError(res, 413, "secret envelope exceeds the request limit");
    } else {
      c.ReplyError(res, 400, ErrInvalidEnvelope.message());
    }
    return std::nullopt;
  }
  // The first value is parsed before the tail is checked, so a body with a bad envelope and
  // trailing text gets the envelope message.
  Result<SecretWrite> w = ParseSecretWrite(*raw);
  if (!w.ok()) {
    c.ReplyError(res, 400, ErrInvalidEnvelope.message());
    return std::nullopt;
  }
  // Two objects in a row, such as {...} {...}, are refused here even if the first is valid.
  // Nothing has been stored yet, because Write calls Put only after this function returns a value.
  if (!OnlySpaceFollows(body, rest)) {
    c.ReplyError(res, 400, "request must contain one JSON object");
    return std::nullopt;
  }
  return std::move(*w);
}

// The optional `expected_revision` of a delete; false once the refusal has been answered.
bool ParseExpectedRevision(Api::Context& c, const net::Request& req, net::Response& res,
                           std::optional<uint64_t>* out) {
  std::vector<std::string> values = req.QueryAll("expected_revision");
  // Without the parameter *out stays nullopt, and Delete is called with no expected revision.
  if (values.empty()) return true;
  uint64_t v = 0;
  const std::string& s = values[0];
  // Refuses a repeated parameter, an empty value and anything but digits, such as "+7", "-1" or
  // "0x7". Taking the first of two values would hide a contradiction in the request.
  bool ok = values.size() == 1 && !s.empty() &&
            std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (ok) {
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone can still overflow: 18446744073709551616 is one above the uint64_t range and is
    // refused here, not wrapped to 0.
    ok = err == std::errc() && end == s.data() + s.size();
  }
  if (!ok) {
    c.ReplyError(res, 400, "expected_revision must be one unsigned integer");
    return false;
  }
  *out = v;
  return true;
}

// Serves both listings. The local route passes the caller's own name as `owner`, the admin route
// the one from the path; `op` only tells them apart in the error log.
void List(Api::Context& c, net::Request& req, net::Response& res, std::string_view owner,
          std::string_view op) {
  std::optional<PageRequest> page = ParsePageRequest(req);
  if (!page) return c.ReplyError(res, 400, kBadMax);
  Result<secretstore::Page> got = c.d.secrets->ListPage(owner, page->after, page->max);
  if (!got.ok()) {
    // A bad token is the client's mistake. SecretStoreError has no case for it, so it has to be
    // caught before the call below.
    if (Is(got.error(), secretstore::ErrInvalidSecretPageToken)) {
      return c.ReplyError(res, 400, "invalid page token");
    }
    return SecretStoreError(c, res, op, owner, "", got.error());
  }
  // Read once, so that all rows of a page are judged against the same instant.
  const Timestamp now = c.Now();
  std::string rows = "[";
  for (const secretstore::Metadata& m : got->rows) {
    // More than one character means that a row already follows the opening bracket. The first row
    // therefore gets no comma, and an empty page gives "[]".
    if (rows.size() > 1) rows.push_back(',');
    rows += MetadataJSON(m, now);
  }
  rows.push_back(']');
  c.Reply(res, 200, JsonMap().Raw("secrets", std::move(rows)).Str("next", got->next).Encode());
}

// Stores the write; answers the stored record, or nullopt once the refusal has been answered.
std::optional<secretstore::Record> Write(Api::Context& c, net::Request& req, net::Response& res,
                                         std::string_view owner, std::string_view name,
                                         std::string_view op) {
  // On nullopt the response is already written, so the handlers must return without replying
  // again.
  std::optional<SecretWrite> w = DecodeSecretWrite(c, req, res);
  if (!w) return std::nullopt;
  // The expected revision is handed to Put instead of being compared here first, since another
  // write could land between a separate check and the Put. A mismatch comes back as the 409
  // conflict.
  Result<secretstore::Record> rec =
      c.d.secrets->Put(owner, name, w->envelope, w->expires_at, w->expected_revision, c.Now());
  if (!rec.ok()) {
    SecretStoreError(c, res, op, owner, name, rec.error());
    return std::nullopt;
  }
  return std::move(*rec);
}

// Goes through ToMetadata, so even the reply to a PUT does not echo the envelope. The admin GET
// relies on this too.
void ReplyRow(Api::Context& c, net::Response& res, const secretstore::Record& rec) {
  c.Reply(res, 200, JsonMap().Raw("secret", MetadataJSON(rec.ToMetadata(), c.Now())).Encode());
}

// The local routes' owner: the name of the caller's entry (empty for a person, which the store
// refuses).
std::string_view OwnerOf(const Caller& caller) { return caller.entry->name; }

}  // namespace

// Here the owner is taken from the caller's entry and never from the request, so a service cannot
// name another owner. With no secret store the routes are not mounted at all. The handlers hold
// `c` by reference, so it must outlive the router.
void MountLocalSecretRoutes(Api::Context& c, net::Router& r) {
  if (c.d.secrets == nullptr) return;
  r.Handle("GET /secrets",
           c.Guard(kScanClass, [&c](net::Request& req, net::Response& res, const Caller& caller) {
             List(c, req, res, OwnerOf(caller), "list");
           }));
  r.Handle("GET /secrets/{name...}",
           c.Guard(kCheapClass, [&c](net::Request& req, net::Response& res, const Caller& caller) {
             const std::string_view name = req.PathValue("name");
             Result<secretstore::Record> rec = c.d.secrets->Get(OwnerOf(caller), name);
             if (!rec.ok())
               return SecretStoreError(c, res, "get", OwnerOf(caller), name, rec.error());
             const Timestamp now = c.Now();
             // The one reply in these routes that is built from the full record and not from its
             // metadata.
             if (!Expired(rec->expires_at, now)) return c.Reply(res, 200, rec->ToJSON());
             // An expired secret is answered 410 with metadata only. The service can tell it from
             // a missing one, which is 404, and see which revision ran out.
             c.Reply(res, 410,
                     JsonMap()
                         .Str("error", "secret expired")
                         .Raw("secret", MetadataJSON(rec->ToMetadata(), now))
                         .Encode());
           }));
  r.Handle("PUT /secrets/{name...}",
           c.Guard(kWriteClass, [&c](net::Request& req, net::Response& res, const Caller& caller) {
             const std::string_view name = req.PathValue("name");
             auto rec = Write(c, req, res, OwnerOf(caller), name, "put");
             if (!rec) return;
             // Logged only once Put has succeeded. The key id is recorded, but nothing of the
             // ciphertext.
             c.log.Info("local secret stored", {{"service", caller.entry->name},
                                                {"service_id", caller.entry->ulid},
                                                {"name", std::string(name)},
                                                {"revision", rec->revision},
                                                {"key_id", rec->envelope.key_id}});
             ReplyRow(c, res, *rec);
           }));
  r.Handle("DELETE /secrets/{name...}",
           c.Guard(kWriteClass, [&c](net::Request& req, net::Response& res, const Caller& caller) {
             const std::string_view name = req.PathValue("name");
             std::optional<uint64_t> expected;
             // Must come before Delete: a malformed revision ends the request, so it can never
             // turn into a delete without a condition.
             if (!ParseExpectedRevision(c, req, res, &expected)) return;
             if (Status st = c.d.secrets->Delete(OwnerOf(caller), name, expected); !st.ok()) {
               return SecretStoreError(c, res, "delete", OwnerOf(caller), name, st.error());
             }
             c.log.Info("local secret deleted", {{"service", caller.entry->name},
                                                 {"service_id", caller.entry->ulid},
                                                 {"name", std::string(name)}});
             c.Reply(res, 200, JsonMap().Bool("deleted", true).Encode());
           }));
}

// The owner comes from the path here. In "/secrets/x" the x is an owner, while on the local routes
// it is a secret's name, so the two sets belong on separate routers.
void MountAdminSecretRoutes(Api::Context& c, net::Router& r) {
  if (c.d.secrets == nullptr) return;
  r.Handle("GET /secrets/{owner}",
           c.AdminGuard(kScanClass, [&c](net::Request& req, net::Response& res, const Caller&) {
             List(c, req, res, req.PathValue("owner"), "admin_list");
           }));
  r.Handle("GET /secrets/{owner}/{name...}",
           c.AdminGuard(kCheapClass, [&c](net::Request& req, net::Response& res, const Caller&) {
             const std::string_view owner = req.PathValue("owner"), name = req.PathValue("name");
             Result<secretstore::Record> rec = c.d.secrets->Get(owner, name);
             if (!rec.ok()) return SecretStoreError(c, res, "admin_get", owner, name, rec.error());
             // Unlike the local GET, an expired secret is still answered 200, with `expired` true
             // in the row, so administrators can inspect it.
             ReplyRow(c, res, *rec);
           }));
  r.Handle("PUT /secrets/{owner}/{name...}",
           c.AdminGuard(kAdminClass, [&c](net::Request& req, net::Response& res, const Caller&) {
             const std::string_view owner = req.PathValue("owner"), name = req.PathValue("name");
             // The same path as the local PUT, with its size cap, strict parsing and revision
             // check; just the owner's source and the `op` differ.
             auto rec = Write(c, req, res, owner, name, "admin_put");
             if (!rec) return;
             c.log.Info("secret provisioned", {{"owner", std::string(owner)},
                                               {"name", std::string(name)},
                                               {"revision", rec->revision},
                                               {"key_id", rec->envelope.key_id}});
             ReplyRow(c, res, *rec);
           }));
  r.Handle(
      "DELETE /secrets/{owner}/{name...}",
      c.AdminGuard(kAdminClass, [&c](net::Request& req, net::Response& res, const Caller&) {
        const std::string_view owner = req.PathValue("owner"), name = req.PathValue("name");
        std::optional<uint64_t> expected;
        // As on the local route, false means the 400 has been sent and Delete must not run.
        if (!ParseExpectedRevision(c, req, res, &expected)) return;
        if (Status st = c.d.secrets->Delete(owner, name, expected); !st.ok()) {
          return SecretStoreError(c, res, "admin_delete", owner, name, st.error());
        }
        c.log.Info("secret deleted", {{"owner", std::string(owner)}, {"name", std::string(name)}});
        c.Reply(res, 200, JsonMap().Bool("deleted", true).Encode());
      }));
}

}  // namespace nerra::httpapi
