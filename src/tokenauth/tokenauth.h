// The token verifier: who a bearer token names, and whether it is good for the scope asked for.
//
// Two kinds of token are accepted. JSON Web Tokens (credential "oidc") signed RS256 or ES256 by a
// key of the issuer's key set, which the verifier fetches from `jwks_url`, persists in the record
// store, adopts at start and refreshes (periodically in `Run`, and on demand, at most once every
// 5 minutes, when a token names a key id it does not hold). Personal access tokens (credential
// "pat", text "nr_pat_<id>_<secret>") are judged by the namespace's token index; only they are
// bound by scopes.
//
//   auto v = tokenauth::Verifier::New(cfg, &store_port, metrics_port, time, {.runtime = &rt});
//   std::thread refresher([&] { (*v)->Run(stop); });
//   Result<tokenauth::Verified> who = (*v)->VerifyForScope(token, "broker-http");
//   if (!who.ok()) Refuse(tokenauth::ReasonCode(who.error()));   // "expired", ...
//
// Every refusal is an error carrying a typed `Refusal` (read it with ReasonOf / ReasonCode, never
// from the message, which is only for the log). Thread-safe: any number of request tasks verify
// at once; with the keys held, a verification takes the key-set lock for reading only, and the
// index lock only to copy a pointer. A verification that meets an unknown key id may fetch the
// key set on the caller's thread, so call it from the blocking pool, never from an I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "clock/clock.h"
#include "log/log.h"
#include "net/tls.h"
#include "tokenauth/keys.h"
#include "uns/caller.h"
#include "uns/entry.h"
#include "uns/groups.h"

namespace nerra::net {
class HttpClient;
class Runtime;
}  // namespace nerra::net

namespace nerra::tokenauth {

// Why a token was refused.
enum class Reason {
  kNone,      // accepted
  kBadToken,  // "bad_token": every refusal not listed below
  kExpired,   // "expired": the token's time has passed or has not begun
  kIssuer,    // "issuer": a JSON Web Token of another issuer or audience
  kScope,     // "scope": a personal access token without the scope asked for
};
// "", "bad_token", "expired", "issuer", "scope".
std::string_view ReasonName(Reason reason);

// The typed payload of every refusal.
struct Refusal {
  Reason reason;
};
// The reason carried by a refusal; kBadToken for an error that carries none.
Reason ReasonOf(const Error& err);
std::string_view ReasonCode(const Error& err);

// The verifier's settings.
struct Config {
  // Above 0 on a standalone node (the Unix seconds of its handover): every token then waits for
  // the handover to be complete, and a JSON Web Token must not be issued before it.
  int64_t not_before = 0;
  std::string issuer;      // the required `iss`
  std::string audience;    // the required member of `aud`
  std::string jwks_url;    // where the key set is fetched
  int64_t refresh_ns = 0;  // period of Run's refresh; 0 means 1 hour
};

// The verifier's port to the node's metrics.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void JWKSRefreshFailed() = 0;
  virtual void SetJWKSKeys(int64_t count) = 0;
};

// The stored state of the standalone switch, as far as tokens care.
struct Handover {
  int64_t since = 0;  // Unix seconds
  bool ready = false;
};

// The record store as the verifier uses it.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // The persisted key-set document; nullopt when none is stored. A failed read is an error.
  virtual Result<std::optional<std::string>> JWKSGet() const = 0;
  virtual Status JWKSPut(std::string_view document) = 0;
  // The standalone state; nullopt when none was ever stored.
  virtual Result<std::optional<Handover>> StandaloneGet() const = 0;
};

struct Options {
  // Runs the HTTPS client of the key-set fetch; required unless `fetch` is set. Must outlive the
  // verifier.
  net::Runtime* runtime = nullptr;
  // The fetch's TLS context; null: the system's trust store, with host name checks.
  std::shared_ptr<const net::ClientTls> tls;
  // The fetch's overall time-out (connection, redirects and body).
  int64_t fetch_timeout_ns = 10'000'000'000;
  // Replaces the HTTPS fetch of the document at a URL (tests).
  std::function<Result<std::string>(const std::string& url)> fetch;
  // The node's logger; "comp"="tokenauth" is added. The default logger when absent.
  std::optional<log::Logger> logger;
};

// A token that passed: the person and the token's facts (`uns/caller.h`).
using Verified = uns::Verified;

class Verifier {
 public:
  static constexpr int64_t kLeewayNanos = 60'000'000'000;
  static constexpr int64_t kOnDemandEveryNanos = 5LL * 60 * 1'000'000'000;
  static constexpr int64_t kDefaultRefreshNanos = 3600LL * 1'000'000'000;

  // Checks the settings and adopts the persisted key set. No network access. Token times are
  // read from `time`'s wall clock, the refresh throttle from its monotonic one. `store`,
  // `metrics` and `time` must outlive the verifier.
  static Result<std::unique_ptr<Verifier>> New(Config config, RecordStore* store, Metrics& metrics,
                                               const TimeSource& time, Options options = {});
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The refresh task: refreshes at once, then every `refresh_ns`, until `stop` closes. Blocks;
  // a refresh under way when the signal closes runs to its end (bounded by the fetch time-out).
  void Run(const StopSignal& stop);
  // One refresh: fetch, parse, persist and swap. A failure keeps the keys held (logged, counted).
  void Refresh() EXCLUDES(mu_);

  // Installed once at start; until then personal access tokens are refused and groups are not
  // expanded.
  void SetGroupIndex(std::shared_ptr<const uns::GroupIndex> index) EXCLUDES(groups_mu_);
  void SetPersonalAccessTokenIndex(std::shared_ptr<const uns::PersonalAccessTokenIndex> index)
      EXCLUDES(groups_mu_);

  // Verifies a token (without any "Bearer " prefix) for `scope` ("api", "broker-http",
  // "broker-mqtt", ...; empty: any).
  Result<Verified> VerifyForScope(std::string_view token, std::string_view scope)
      EXCLUDES(mu_, groups_mu_);
  // VerifyForScope with the empty scope.
  Result<Verified> Verify(std::string_view token) EXCLUDES(mu_, groups_mu_) {
    return VerifyForScope(token, "");
  }
  // Re-checks a live session opened with a personal access token: the definition must still
  // exist with the same digest, hold the scope and not be expired at `now_unix_nanos`.
  Status VerifyPersonalAccessTokenSession(std::string_view credential_id,
                                          std::string_view credential_digest,
                                          std::string_view scope, int64_t now_unix_nanos) const
      EXCLUDES(groups_mu_);

  size_t KeyCount() const EXCLUDES(mu_);

 private:
  Verifier(Config config, RecordStore* store, Metrics& metrics, const TimeSource& time,
           Options options);

  // The key for a key id, refreshing on demand (throttled) when it is not held.
  Result<PublicKey> KeyFor(std::string_view kid) EXCLUDES(mu_);
  std::optional<PublicKey> Lookup(std::string_view kid) const EXCLUDES(mu_);
  Result<std::string> Fetch();
  void NotifyKeyCount() EXCLUDES(mu_);
  std::shared_ptr<const uns::GroupIndex> Groups() const EXCLUDES(groups_mu_);
  std::shared_ptr<const uns::PersonalAccessTokenIndex> PersonalAccessTokens() const
      EXCLUDES(groups_mu_);
  Result<Verified> VerifyPersonalAccessToken(std::string_view token, std::string_view scope,
                                             const clock::Time& now) EXCLUDES(groups_mu_);
  Result<Verified> VerifyJWT(std::string_view token, std::optional<int64_t> handover,
                             const clock::Time& now) EXCLUDES(mu_, groups_mu_);

  const Config cfg_;
  RecordStore* const store_;
  Metrics& metrics_;
  const TimeSource& time_;
  const Options options_;
  const log::Logger log_;
  std::unique_ptr<net::HttpClient> client_;

  mutable SharedMutex mu_;
  KeyMap keys_ GUARDED_BY(mu_);
  bool fetched_on_demand_ GUARDED_BY(mu_) = false;
  int64_t last_fetch_ GUARDED_BY(mu_) = 0;  // monotonic nanoseconds of the last on-demand fetch

  mutable SharedMutex groups_mu_;
  std::shared_ptr<const uns::GroupIndex> groups_idx_ GUARDED_BY(groups_mu_);
  std::shared_ptr<const uns::PersonalAccessTokenIndex> pat_idx_ GUARDED_BY(groups_mu_);
};

}  // namespace nerra::tokenauth
