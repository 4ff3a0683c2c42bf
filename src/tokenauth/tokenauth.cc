/*
 * Decides who a bearer token names by sending it down one of two paths: text with the personal
 * access token prefix goes to the installed token index, anything else is parsed as a JSON Web
 * Token against the held keys. VerifyForScope reads the clock once and applies the standalone gate
 * before either path. An unknown key id leads through KeyFor to a throttled Refresh, the same
 * routine that Run repeats periodically. mu_ guards the keys and the throttle, groups_mu_ the two
 * index pointers, and neither is held during network, store or index work. Failures of the parser
 * and the index become errors carrying a Refusal.
 */
#include "tokenauth/tokenauth.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <utility>

#include "net/http_client.h"
#include "tokenauth/fetch.h"
#include "tokenauth/jwt.h"

namespace nerra::tokenauth {
namespace {

// The key-set client reads bodies up to this size and the fetch cuts them at kMaxDocumentBytes;
// a longer body is refused by the client.
constexpr uint64_t kMaxResponseBytes = 4 << 20;

Error Refuse(Reason reason, std::string message) {
  return Error::WithPayload(Refusal{reason}, std::move(message));
}
Error Refuse(Reason reason, std::string message, Error cause) {
  return Error::WithPayload(Refusal{reason}, std::move(message), std::move(cause));
}
Error Rejected(Reason reason, Error cause) {
  // The text is built before `cause` is moved into the new error; the other order would read a
  // moved-from error.
  std::string message = "token rejected: " + cause.message();
  return Refuse(reason, std::move(message), std::move(cause));
}

Reason FromTokenFailure(uns::TokenFailure f) {
  switch (f) {
    case uns::TokenFailure::kExpired:
      return Reason::kExpired;
    case uns::TokenFailure::kScope:
      return Reason::kScope;
    case uns::TokenFailure::kBadToken:
      break;
  }
  // Reached by kBadToken and by a value outside the enum, so an unexpected failure still refuses
  // as a bad token.
  return Reason::kBadToken;
}

// The reason for a refusal of the token parser: expiry first, then not-yet-valid, then issuer or
// audience; everything else is a bad token.
Reason ReasonForParse(const Error& err) {
  const ClaimFailures* f = As<ClaimFailures>(err);
  if (f == nullptr) return Reason::kBadToken;
  // A token can fail several claims at once, and time wins: one that is both expired and from
  // another issuer reports kExpired, not kIssuer.
  if (f->expired || f->not_yet_valid) return Reason::kExpired;
  if (f->issuer || f->audience) return Reason::kIssuer;
  return Reason::kBadToken;
}

std::string StringClaim(const boost::json::object& claims, std::string_view key) {
  // An absent claim and one of another JSON type both read as "", so callers cannot tell them from
  // a claim that is really empty.
  const boost::json::value* v = claims.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A list claim: the string members of a list, or one non-empty string; anything else is none.
std::vector<std::string> ListClaim(const boost::json::object& claims, std::string_view key) {
  std::vector<std::string> out;
  const boost::json::value* v = claims.if_contains(key);
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const boost::json::value& m : v->get_array()) {
      if (m.is_string()) out.emplace_back(m.get_string());
    }
  } else if (v->is_string() && !v->get_string().empty()) {
    out.emplace_back(v->get_string());
  }
  return out;
}

}  // namespace

std::string_view ReasonName(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      return "";
    case Reason::kBadToken:
      return "bad_token";
    case Reason::kExpired:
      return "expired";
    case Reason::kIssuer:
      return "issuer";
    case Reason::kScope:
      return "scope";
  }
  return "bad_token";
}

Reason ReasonOf(const Error& err) {
  const Refusal* r = As<Refusal>(err);
  return r != nullptr ? r->reason : Reason::kBadToken;
}

std::string_view ReasonCode(const Error& err) { return ReasonName(ReasonOf(err)); }

Verifier::Verifier(Config config, RecordStore* store, Metrics& metrics, const TimeSource& time,
                   Options options)
    : cfg_(std::move(config)),
      store_(store),
      metrics_(metrics),
      time_(time),
      options_(std::move(options)),
      log_((options_.logger ? *options_.logger : log::Default()).With({{"comp", "tokenauth"}})) {}

Verifier::~Verifier() = default;

Result<std::unique_ptr<Verifier>> Verifier::New(Config config, RecordStore* store, Metrics& metrics,
                                                const TimeSource& time, Options options) {
  if (config.issuer.empty() || config.audience.empty() || config.jwks_url.empty()) {
    return Error::New("tokenauth: issuer, audience and jwks_url are all required");
  }
  // The default is filled in before `config` is moved into the verifier, whose cfg_ is const from
  // then on.
  if (config.refresh_ns == 0) config.refresh_ns = kDefaultRefreshNanos;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Verifier> v(
      new Verifier(std::move(config), store, metrics, time, std::move(options)));
  // The HTTPS client, and with it the runtime, is needed only when no replacement fetch is given;
  // Fetch relies on one of the two being present.
  if (!v->options_.fetch) {
    if (v->options_.runtime == nullptr) {
      return Error::New("tokenauth: a runtime is needed to fetch the key set");
    }
    net::ClientOptions co;
    co.timeout_ns = v->options_.fetch_timeout_ns;
    co.max_response_bytes = kMaxResponseBytes;
    co.tls = v->options_.tls;
    Result<std::unique_ptr<net::HttpClient>> client =
        net::HttpClient::New(*v->options_.runtime, std::move(co));
    if (!client.ok()) return Wrap(std::move(client).error(), "tokenauth: key-set client");
    v->client_ = std::move(*client);
  }
  // A failed read or a document that does not parse stops the start, while a missing or empty one
  // starts the verifier with no keys, to be filled by the first successful refresh.
  Result<std::optional<std::string>> persisted = store->JWKSGet();
  if (!persisted.ok()) {
    return Wrap(std::move(persisted).error(), "tokenauth: reading the persisted JWKS");
  }
  if (const std::optional<std::string>& doc = *persisted; doc && !doc->empty()) {
    Result<KeyMap> keys = ParseJWKS(*doc);
    if (!keys.ok()) return Wrap(std::move(keys).error(), "tokenauth: persisted JWKS is corrupt");
    {
      WriterLock lock(v->mu_);
      v->keys_ = std::move(*keys);
    }
    // Called after the lock's scope has closed, because KeyCount takes mu_ itself.
    v->NotifyKeyCount();
  }
  return v;
}

void Verifier::Run(const StopSignal& stop) {
  // The first refresh comes before any wait, so a node without persisted keys does not sit out a
  // whole period. A failed refresh is not retried sooner: the next one from this loop comes after
  // refresh_ns.
  Refresh();
  while (!stop.WaitFor(std::chrono::nanoseconds(cfg_.refresh_ns))) Refresh();
}

Result<std::string> Verifier::Fetch() {
  if (options_.fetch) return options_.fetch(cfg_.jwks_url);
  return FetchJWKS(*client_, cfg_.jwks_url, options_.fetch_timeout_ns);
}

void Verifier::Refresh() {
  Result<std::string> doc = Fetch();
  if (!doc.ok()) {
    log_.Warn("jwks refresh failed — keeping cached keys",
              {{"url", cfg_.jwks_url}, {"err", doc.error()}});
    metrics_.JWKSRefreshFailed();
    return;
  }
  // Parsing comes before persisting, so an unusable document never overwrites the stored one; New
  // would refuse to start from it.
  Result<KeyMap> keys = ParseJWKS(*doc);
  if (!keys.ok()) {
    log_.Warn("jwks refresh returned an unusable document — keeping cached keys",
              {{"err", keys.error()}});
    metrics_.JWKSRefreshFailed();
    return;
  }
  // A failed write is logged but does not stop the swap: the new keys serve this process, and a
  // restart reads whatever the store still holds.
  if (Status s = store_->JWKSPut(*doc); !s.ok()) {
    log_.Warn("jwks persistence failed — keys active in-memory only", {{"err", s.error()}});
  }
  // Counted before the swap, after which `keys` holds the old set.
  const size_t count = keys->size();
  {
    WriterLock lock(mu_);
    // The swap keeps the writer's hold on mu_ short: the old map is destroyed with `keys` when the
    // method returns, after the lock is released.
    keys_.swap(*keys);
  }
  NotifyKeyCount();
  log_.Debug("jwks refreshed", {{"keys", count}});
}

void Verifier::NotifyKeyCount() { metrics_.SetJWKSKeys(static_cast<int64_t>(KeyCount())); }

size_t Verifier::KeyCount() const {
  ReaderLock lock(mu_);
  return keys_.size();
}

std::optional<PublicKey> Verifier::Lookup(std::string_view kid) const {
  ReaderLock lock(mu_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::nullopt;
  // Returns a copy that shares the underlying key, so a verification can go on using it after a
  // refresh has replaced the map.
  return it->second;
}

Result<PublicKey> Verifier::KeyFor(std::string_view kid) {
  if (std::optional<PublicKey> key = Lookup(kid)) return std::move(*key);
  bool fetch = false;
  {
    const int64_t now = MonotonicNanos(time_.MonotonicNow());
    WriterLock lock(mu_);
    // The slot is claimed under the writer lock before fetching, so of several tasks missing a key
    // at once one fetches and the others get the error without waiting. A fetch that fails uses up
    // the slot too. With misses at 100 s, 399 s and 400 s, the first and third fetch; the second
    // is only 299 s after the first. The flag lets the very first miss through whatever the
    // monotonic clock reads, and refreshes from Run do not move last_fetch_.
    if (!fetched_on_demand_ || now - last_fetch_ >= kOnDemandEveryNanos) {
      fetched_on_demand_ = true;
      last_fetch_ = now;
      fetch = true;
    }
  }
  if (fetch) {
    // Runs with mu_ released, since Refresh takes it to swap the keys. It reports no result, so a
    // second lookup tells whether the key arrived.
    Refresh();
    if (std::optional<PublicKey> key = Lookup(kid)) return std::move(*key);
  }
  return Errorf("no key for kid {}", Quote(kid));
}

void Verifier::SetGroupIndex(std::shared_ptr<const uns::GroupIndex> index) {
  WriterLock lock(groups_mu_);
  groups_idx_ = std::move(index);
}

void Verifier::SetPersonalAccessTokenIndex(
    std::shared_ptr<const uns::PersonalAccessTokenIndex> index) {
  WriterLock lock(groups_mu_);
  pat_idx_ = std::move(index);
}

std::shared_ptr<const uns::GroupIndex> Verifier::Groups() const {
  // The copied pointer keeps the index alive for the caller even if a setter installs another one
  // meanwhile.
  ReaderLock lock(groups_mu_);
  return groups_idx_;
}

std::shared_ptr<const uns::PersonalAccessTokenIndex> Verifier::PersonalAccessTokens() const {
  ReaderLock lock(groups_mu_);
  return pat_idx_;
}

Result<Verified> Verifier::VerifyForScope(std::string_view token, std::string_view scope) {
  const clock::Time now = clock::ReadTime(time_);
  std::optional<int64_t> handover;
  // Only the sign of not_before counts here; the instant that `iat` is compared with is the stored
  // `since`.
  if (cfg_.not_before > 0) {
    Result<std::optional<Handover>> state = store_->StandaloneGet();
    // A failed read, a missing state and one not yet ready all refuse, and for both kinds of
    // token, because this comes before the prefix test.
    if (!state.ok() || !state->has_value() || !(*state)->ready) {
      return Refuse(Reason::kBadToken, "standalone identity handover is incomplete");
    }
    handover = (*state)->since;
  }
  if (token.size() >= uns::kPersonalAccessTokenPrefix.size() &&
      token.starts_with(uns::kPersonalAccessTokenPrefix)) {
    return VerifyPersonalAccessToken(token, scope, now);
  }
  // The scope is not passed on: it binds personal access tokens only.
  return VerifyJWT(token, handover, now);
}

Result<Verified> Verifier::VerifyPersonalAccessToken(std::string_view token, std::string_view scope,
                                                     const clock::Time& now) {
  std::shared_ptr<const uns::PersonalAccessTokenIndex> index = PersonalAccessTokens();
  if (index == nullptr) {
    return Refuse(Reason::kBadToken, "personal access token verification is not wired");
  }
  Result<Verified> v = index->Authenticate(token, scope, now.unix_nanos);
  if (!v.ok()) return Rejected(FromTokenFailure(uns::TokenFailureOf(v.error())), v.error());
  return v;
}

Result<Verified> Verifier::VerifyJWT(std::string_view token, std::optional<int64_t> handover,
                                     const clock::Time& now) {
  const ClaimRules rules{cfg_.issuer, cfg_.audience, kLeewayNanos, now.unix_nanos};
  // KeyFor may fetch the key set on this thread when the token names a key id not held.
  Result<boost::json::object> parsed = ParseJWT(
      token, [this](std::string_view kid) { return KeyFor(kid); }, rules);
  if (!parsed.ok()) return Rejected(ReasonForParse(parsed.error()), parsed.error());
  const boost::json::object& claims = *parsed;

  if (handover) {
    Result<std::optional<double>> iat = NumericClaim(claims, "iat");
    // Fractions of `iat` are dropped and no leeway applies. With a handover at 1000, an `iat` of
    // 1000.9 counts as 1000 and passes, while 999.9 counts as 999 and is refused. A missing or
    // unreadable `iat` is refused as well.
    if (!iat.ok() || !iat->has_value() || std::trunc(**iat) < static_cast<double>(*handover)) {
      return Refuse(Reason::kBadToken, "token predates standalone handover");
    }
  }
  Verified v;
  v.sub = StringClaim(claims, "sub");
  Result<std::optional<double>> exp = NumericClaim(claims, "exp");
  // NaN or an infinity has to be stopped here, since NaN would pass through the clamp below and
  // its conversion to an integer is undefined.
  if (!exp.ok() || !exp->has_value() || !std::isfinite(**exp)) {
    return Refuse(Reason::kBadToken, "token rejected: unreadable exp");
  }
  // Held at 9999-12-31T23:59:59Z, the latest time every caller can write down.
  const double secs =
      std::clamp(std::floor(**exp), -9.2e18, static_cast<double>(uns::kNoExpiry.seconds));
  // Both clamp bounds fit in int64_t, which keeps the cast defined. An `exp` of 1700000000.9
  // becomes 1700000000, so rounding never lengthens a token's life.
  v.exp = Timestamp{static_cast<int64_t>(secs), 0};

  std::vector<Error> problems;
  // The temporary pointer from Groups() lives until the call returns, so the raw pointer stays
  // valid throughout. It is null until a group index is installed.
  Result<uns::Entry> entry =
      uns::TokenEntryWithGroups(v.sub, ListClaim(claims, "nerra_grants"),
                                ListClaim(claims, "groups"), Groups().get(), &problems);
  if (!entry.ok()) return Rejected(Reason::kBadToken, entry.error());
  // A group that yields nothing costs the token that group's grants but does not refuse it.
  for (const Error& p : problems) {
    log_.Warn("token: a group contributed no grants", {{"sub", v.sub}, {"err", p}});
  }
  v.username = StringClaim(claims, "preferred_username");
  v.entry = std::move(*entry);
  v.entry.username = v.username;
  v.credential = "oidc";
  return v;
}

Status Verifier::VerifyPersonalAccessTokenSession(std::string_view credential_id,
                                                  std::string_view credential_digest,
                                                  std::string_view scope,
                                                  int64_t now_unix_nanos) const {
  // The index is looked up on each call, so a newly installed one also governs sessions already
  // open. The time comes from the caller, not from time_.
  std::shared_ptr<const uns::PersonalAccessTokenIndex> index = PersonalAccessTokens();
  if (index == nullptr) {
    return Refuse(Reason::kBadToken, "personal access token verification is not wired");
  }
  Status s = index->AuthorizeSession(credential_id, credential_digest, scope, now_unix_nanos);
  if (s.ok()) return OkStatus();
  std::string message = s.error().message();
  return Refuse(FromTokenFailure(uns::TokenFailureOf(s.error())), std::move(message),
                std::move(s).error());
}

}  // namespace nerra::tokenauth
