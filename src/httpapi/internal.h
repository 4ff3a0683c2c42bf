// The API's own vocabulary, shared by its route files: the authenticated caller, the route
// classes, the listener context with the route guard and the admin gate, the JSON answers, and
// the request-body and query readers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "httpapi/httpapi.h"
#include "httplimit/httplimit.h"
#include "json/json.h"
#include "log/log.h"
#include "log/suppress.h"
#include "net/http.h"
#include "uns/caller.h"
#include "uns/entry.h"

namespace nerra::httpapi {

// The authenticated caller of a guarded route: the administrator (static token), a machine or
// local service, or a person (see uns/caller.h).
using uns::Caller;

using RouteHandler = std::function<void(net::Request&, net::Response&, const Caller&)>;

// A route class and its fixed admission policy (the same on both listeners).
struct RouteClass {
  std::string_view name;
  httplimit::Policy policy;
};

inline constexpr RouteClass kHealthClass{"health", {20, 40, 8, 256}};
inline constexpr RouteClass kMetricsClass{"metrics", {10, 30, 4, 4}};
inline constexpr RouteClass kAuthClass{"auth", {100, 200, 64, 512}};
inline constexpr RouteClass kCheapClass{"cheap", {100, 200, 32, 256}};
inline constexpr RouteClass kWriteClass{"write", {100, 250, 32, 128}};
inline constexpr RouteClass kFetchClass{"fetch", {25, 50, 16, 128}};
inline constexpr RouteClass kScanClass{"scan", {5, 10, 4, 32}};
inline constexpr RouteClass kAdminClass{"admin", {10, 50, 4, 16}};
inline constexpr RouteClass kTransferClass{"transfer", {10, 20, 4, 32}};

inline constexpr std::string_view kAuthFailed = "no enrolled client key and no valid X-Nerra-Token";
inline constexpr std::string_view kAdminOnly = "admin only (token or admin:# grant)";

// Everything one listener's routes share. Built once by Api::New, read-only afterwards except
// for the limiter, which keeps its own lock.
struct Api::Context {
  Deps d;
  bool local = false;
  std::string_view door;  // "http" or "local"
  log::Logger log{log::NewDiscardHandler()};
  // The refusals this listener answered: one line per kind of refusal and party a window, on
  // the wall clock of Deps::time.
  std::unique_ptr<log::SuppressionWindow> refusals;
  std::unique_ptr<httplimit::Limiter> limiter;
  uint64_t max_record_bytes = 0;
  uint64_t max_blob_bytes = 0;
  // Failures that repeat with every request while they last (a local service that cannot be
  // enrolled on a store that takes no writes): logged once a window of Deps::time.
  std::unique_ptr<log::SuppressionWindow> repeated_failures;

  // ---- Admission, authentication and gates (guard.cc) ----------------------------------------

  // The route guard around `h`: the source admitted in "auth", the caller authenticated and
  // admitted in `rc`; both places are held until `h` returns (until its answer when it defers).
  // On an I/O thread (a route that runs there first) the caller is authenticated there when
  // that needs nothing that may block (a client certificate's key, a local service's name
  // enrolled already), and on the blocking pool otherwise.
  net::Handler Guard(const RouteClass& rc, RouteHandler h);
  // The route guard around the admin gate around `h` (HTTPS listener).
  net::Handler AdminGuard(const RouteClass& rc, RouteHandler h);
  // Admits one request of `rc` under `key`; when refused it has answered 429 and counted.
  bool Acquire(net::Response& res, const RouteClass& rc, std::string_view key,
               httplimit::Release* place);
  // The listener's authenticator; on failure it has counted and audited the refusal. With
  // `blocks` (on an I/O thread), what would block (a token to verify, a service to enrol, a
  // refusal to audit) sets `*blocks` instead, with nothing counted or written. A refusal that is
  // the node's and not the caller's (a local service that cannot be enrolled while the store
  // takes no writes) also sets `*unavailable` to the store's refusal, when given.
  std::optional<Caller> Authenticate(const net::Request& req, bool* blocks = nullptr,
                                     std::optional<Error>* unavailable = nullptr);
  // Logs WARN "request refused" with `status`, `reason`, the request's `path`, `who` (the caller
  // as CallerLimitKey names it, or the source address of a caller not authenticated) and
  // `extra`, once a window per status, reason and party.
  void LogRefusal(std::string_view path, int status, std::string_view reason, std::string_view who,
                  std::vector<log::Attr> extra = {});
  // Records one authentication denial.
  void AuditAuthentication(const net::Request& req, std::string_view door_label,
                           std::string_view reason, const uns::Entry* entry);

  // Whether the caller may read the record at `topic`: the administrator reads everything,
  // anyone else through the read zones of their entry.
  bool MayRead(const Caller& caller, std::string_view topic) const;

  // ---- Answers (answer.cc) -------------------------------------------------------------------

  // The JSON writer: `json` is the complete value; a failure to build it answers 500.
  void Reply(net::Response& res, int status, Result<std::string> json);
  void ReplyError(net::Response& res, int status, std::string_view message);
  // The status of a failed write: 507 when the store's disk is full, 503 while the store takes
  // no writes for another reason, `otherwise` for any other failure.
  static int WriteFailureStatus(const Error& err, int otherwise);

  Timestamp Now() const;

 private:
  // The guard once the source is admitted: the caller (nullopt: refused, 401; 503 with
  // Retry-After when `unavailable` holds the store's refusal) admitted in `rc` and served by `h`.
  void Admitted(const RouteClass& rc, const RouteHandler& h, net::Request& req, net::Response& res,
                httplimit::Release auth_place, std::optional<Caller> caller,
                const std::optional<Error>& unavailable);
  static std::optional<Caller> OnPool(bool* blocks);
  // Counts, audits and logs one authentication refusal (`err` its cause, when there is one).
  std::optional<Caller> Refuse(const net::Request& req, std::string_view reason,
                               const uns::Entry* entry, bool* blocks, const Error* err = nullptr);
  std::optional<Caller> Bearer(const net::Request& req, std::string_view token,
                               std::string_view scope);
  std::optional<Caller> AuthenticateRemote(const net::Request& req, bool* blocks);
  std::optional<Caller> AuthenticateLocal(const net::Request& req, bool* blocks,
                                          std::optional<Error>* unavailable);
};

// The source key: the host part of the remote address, else the whole address, else "unknown".
std::string SourceLimitKey(const net::Request& req);
// "admin", "human:<subject>", or "<kind>:<ulid>".
std::string CallerLimitKey(const Caller& caller);

// ---- JSON answers (answer.cc) ----------------------------------------------------------------

// A JSON object built as a map: members written in ascending byte order of their keys.
class JsonMap {
 public:
  JsonMap& Str(std::string key, std::string_view value);
  JsonMap& Int(std::string key, int64_t value);
  JsonMap& Uint(std::string key, uint64_t value);
  JsonMap& Bool(std::string key, bool value);
  // Already-encoded JSON.
  JsonMap& Raw(std::string key, std::string json);
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// {"error": message}.
std::string ErrorJSON(std::string_view message);

// True when `text` is exactly one JSON value (white space around it allowed).
bool ValidJSON(std::string_view text);
// Writes the members `payload` (a stored payload: null when empty, its compacted JSON text when
// it is JSON, else its standard base64) and, for base64, "payload_encoding":"base64".
void WritePayload(json::Writer& w, std::string_view payload);

// ---- Request bodies and queries (body.cc) ----------------------------------------------------

// Reads a request body under a cap of its own: the read that passes the cap fails with
// net::ErrBodyTooLarge, and so does every read after it.
class BodyReader {
 public:
  BodyReader(net::Request& req, uint64_t cap);
  Result<size_t> Read(char* buf, size_t n);
  uint64_t cap() const { return cap_; }

 private:
  net::Request& req_;
  uint64_t cap_;
  uint64_t read_ = 0;
  std::optional<Error> failed_;
};

// The first JSON value of a body as its source text (white space before it skipped); `rest`
// receives the bytes already read past it. Fails with "EOF" on a body of white space only,
// "unexpected EOF" on one that ends inside the value, a syntax error naming the offset, or the
// reader's error (net::ErrBodyTooLarge when the cap was passed before the value ended).
Result<std::string> ReadFirstValue(BodyReader& body, std::string* rest = nullptr);
// After ReadFirstValue: true when nothing but white space follows to the end of the body.
bool OnlySpaceFollows(BodyReader& body, std::string_view rest);

// The members of a JSON object body, typed, with decoder-style messages for a value of another
// type ("json: cannot unmarshal number into field \"topic\" of type string"). Unknown members
// are ignored; null leaves a member unset; of members named twice the last counts.
class ObjectReader {
 public:
  // `raw` must be one valid JSON value and outlive the reader.
  static Result<ObjectReader> Of(std::string_view raw);

  Status String(std::string_view key, std::string* out) const;
  Status Bool(std::string_view key, bool* out) const;
  Status Uint(std::string_view key, uint64_t* out) const;
  Status StringList(std::string_view key, std::vector<std::string>* out) const;
  // The member's source text; nullopt when absent.
  std::optional<std::string_view> RawValue(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Go's strconv.Atoi: an optional sign and decimal digits within int64.
std::optional<int64_t> Atoi(std::string_view s);

// `max` (1 to 10000, 1000 when absent or empty) and `after` of a paged listing.
struct PageRequest {
  int64_t max = 1000;
  std::string after;
};
// nullopt when `max` is out of range (callers answer 400 "max must be between 1 and 10000").
std::optional<PageRequest> ParsePageRequest(const net::Request& req);
inline constexpr std::string_view kBadMax = "max must be between 1 and 10000";

// ---- Route mounters ----------------------------------------------------------------------------

void MountNodeRoutes(Api::Context& c, net::Router& r);         // healthz, metrics
void MountPublishRoute(Api::Context& c, net::Router& r);       // POST /publish
void MountStreamRoutes(Api::Context& c, net::Router& r);       // fetch, ack, kv
void MountResourceRoutes(Api::Context& c, net::Router& r);     // GET /resources/{id}/file
void MountBlobRoutes(Api::Context& c, net::Router& r);         // local: /blobs
void MountLocalSecretRoutes(Api::Context& c, net::Router& r);  // local: /secrets/{name...}
void MountLocalNodeRoutes(Api::Context& c, net::Router& r);    // local: standalone, self
void MountAdminSecretRoutes(Api::Context& c, net::Router& r);  // HTTPS: /secrets/{owner}/...
void MountEnrollRoutes(Api::Context& c, net::Router& r);       // HTTPS: enroll, debug

}  // namespace nerra::httpapi
