/*
 * Resolves group ids to grants and token texts to authenticated persons by scanning the stored
 * definitions and accepting an id only when exactly one usable record claims it. Authenticate
 * takes the id out of the text, looks up the definition, compares digests, applies the expiry and
 * scope rules and then builds the person's entry. AuthorizeSession repeats the lookup, the digest
 * comparison and the rules for a session already open, starting from a recorded id and digest
 * instead of the text. Token failures carry a typed reason that TokenFailureOf reads back, while
 * group failures are plain errors.
 */
#include "uns/groups.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "uns/json_util.h"

namespace nerra::uns {
namespace {

// Sorting makes the message independent of the order in which the store returns records: {"B",
// "A"} gives "A and B".
std::string JoinSorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += " and ";
    out += ids[i];
  }
  return out;
}

// Attaches the failure as a TokenRefusal payload. An error built without it would be read by
// TokenFailureOf as kBadToken, so expiry and scope refusals must go through here.
Error Refusal(TokenFailure failure, std::string message) {
  return Error::WithPayload(TokenRefusal{failure}, std::move(message));
}
Error Refusal(TokenFailure failure, std::string message, Error cause) {
  return Error::WithPayload(TokenRefusal{failure}, std::move(message), std::move(cause));
}

struct GroupRecord {
  std::string id;
  std::vector<std::string> grants;
};

// Fails when the payload does not decode as an object or a field read fails; GrantsOf then passes
// over the record.
Result<GroupRecord> ParseGroup(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(boost::json::object obj, internal::DecodeObject(payload));
  GroupRecord g;
  NERRA_ASSIGN_OR_RETURN(g.id, internal::TextField(obj, "id"));
  // Read only so that a bad name rejects the record; the value itself is not kept.
  NERRA_ASSIGN_OR_RETURN(std::string name, internal::TextField(obj, "name"));
  (void)name;
  NERRA_ASSIGN_OR_RETURN(g.grants, internal::TextListField(obj, "grants"));
  return g;
}

// The stored digest as 32 bytes.
Result<std::string> StoredDigest(const PersonalAccessToken& t) {
  auto raw = HexDecode(t.hashed_secret);
  // A SHA-256 digest is 32 bytes, so the stored text must decode from 64 hex characters. Checking
  // here gives both callers a full-length value to compare against.
  if (!raw.ok() || raw->size() != 32) {
    return Refusal(TokenFailure::kBadToken,
                   fmt::format("personal access token {}: invalid stored digest", t.id));
  }
  return std::move(*raw);
}

// Shared by Authenticate and AuthorizeSession, so a session is held to the same rules as a login.
// Expiry is tested before scope: a token that fails both is reported as expired.
Status TokenRules(const PersonalAccessToken& t, std::string_view scope, int64_t now_unix_nanos) {
  if (!t.expires_at.empty()) {
    // Every RFC 3339 year counts: an expiry beyond the nanosecond range (9999-12-31 for "never")
    // is later than any now.
    auto expiry = ParseRFC3339Timestamp(t.expires_at);
    if (!expiry.ok()) {
      return Refusal(TokenFailure::kBadToken,
                     fmt::format("personal access token {}: invalid expiry", t.id));
    }
    // The expiry instant itself already counts as expired: with an expiry of 1000 ns, a now of 999
    // passes and 1000 is refused.
    if (now_unix_nanos >= SaturatedUnixNanos(*expiry)) {
      return Refusal(TokenFailure::kExpired,
                     fmt::format("personal access token {}: expired", t.id));
    }
  }
  // Scopes are compared as whole strings, and an empty requested scope skips the test. A token
  // without scopes therefore passes only when no scope is asked for.
  if (!scope.empty() && std::find(t.scopes.begin(), t.scopes.end(), scope) == t.scopes.end()) {
    return Refusal(TokenFailure::kScope,
                   fmt::format("personal access token {}: scope {} denied", t.id, scope));
  }
  return OkStatus();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Groups

Result<std::vector<std::string>> GroupIndex::GrantsOf(std::string_view id) const {
  if (id.empty()) return Error::New("group: empty id");
  auto records = store_->KVScanAll("_Group");
  if (!records.ok()) {
    return Error::Wrapping(
        fmt::format("group {}: read group definitions: {}", id, records.error().message()),
        records.error());
  }
  std::vector<std::string> claimants;
  std::vector<std::string> grants;
  for (const KVRecord& rec : *records) {
    // The topic path must be the id, and when an author is set, records of other nodes are
    // ignored, so they cannot cause a conflict either.
    if (rec.path != id || (!author_.empty() && rec.node_id != author_)) continue;
    auto g = ParseGroup(rec.payload);
    // The id inside the payload must agree with the path. A record that fails this or does not
    // parse is not a claimant, so it neither defines the group nor blocks a good record.
    if (!g.ok() || g->id != id) continue;
    claimants.push_back(rec.node_id);
    // Later matches overwrite earlier ones, which is harmless because more than one claimant fails
    // below before the grants are returned.
    grants = std::move(g->grants);
  }
  if (claimants.size() > 1) {
    return Errorf(
        "group {} is claimed by {} — an id names one thing, and resolving it to either of two "
        "would let one author shadow the other",
        id, JoinSorted(std::move(claimants)));
  }
  // Tested through the claimants, not the grants: a group defined with an empty grant list
  // succeeds and returns an empty list.
  if (claimants.empty()) return Errorf("group {}: this node holds no such group", id);
  return grants;
}

std::vector<std::string> GroupIndex::GrantsFor(const std::vector<std::string>& ids,
                                               std::vector<Error>* errors) const {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    auto grants = GrantsOf(id);
    if (!grants.ok()) {
      if (errors != nullptr) errors->push_back(grants.error());
      // One unresolved group does not cost the person the grants of the others.
      continue;
    }
    for (std::string& g : *grants) {
      // Duplicates are found by exact text, so "read:x" and "read:x/#" both stay although they
      // parse to the same zone.
      if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(std::move(g));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Personal access tokens

TokenFailure TokenFailureOf(const Error& err) {
  const TokenRefusal* r = As<TokenRefusal>(err);
  return r == nullptr ? TokenFailure::kBadToken : r->failure;
}

std::string_view TokenFailureReason(TokenFailure failure) {
  switch (failure) {
    case TokenFailure::kExpired:
      return "expired";
    case TokenFailure::kScope:
      return "scope";
    case TokenFailure::kBadToken:
      // Leaves the switch for the shared return, which also answers for a value outside the enum.
      break;
  }
  return "bad_token";
}

// The returned view points into the text. For "nr_pat_ab_x_y" the rest after the prefix is
// "ab_x_y" and the id is "ab": the first underscore ends the id, so a secret may contain
// underscores but an id may not.
std::string_view PersonalAccessTokenID(std::string_view text) {
  if (text.size() <= kPersonalAccessTokenPrefix.size() ||
      text.substr(0, kPersonalAccessTokenPrefix.size()) != kPersonalAccessTokenPrefix) {
    return {};
  }
  std::string_view rest = text.substr(kPersonalAccessTokenPrefix.size());
  size_t sep = rest.find('_');
  // Refuses a missing separator, an empty id ("nr_pat__x") and an empty secret ("nr_pat_ab_").
  if (sep == std::string_view::npos || sep == 0 || sep + 1 == rest.size()) return {};
  return rest.substr(0, sep);
}

Result<PersonalAccessToken> ParsePersonalAccessToken(std::string_view payload) {
  NERRA_ASSIGN_OR_RETURN(boost::json::object obj, internal::DecodeObject(payload));
  PersonalAccessToken t;
  NERRA_ASSIGN_OR_RETURN(t.id, internal::TextField(obj, "id"));
  NERRA_ASSIGN_OR_RETURN(t.hashed_secret, internal::TextField(obj, "hashed_secret"));
  NERRA_ASSIGN_OR_RETURN(t.owner_sub, internal::TextField(obj, "owner_sub"));
  NERRA_ASSIGN_OR_RETURN(t.owner_email, internal::TextField(obj, "owner_email"));
  NERRA_ASSIGN_OR_RETURN(t.scopes, internal::TextListField(obj, "scopes"));
  NERRA_ASSIGN_OR_RETURN(t.roles, internal::TextListField(obj, "roles"));
  NERRA_ASSIGN_OR_RETURN(t.grants, internal::TextListField(obj, "grants"));
  NERRA_ASSIGN_OR_RETURN(t.expires_at, internal::TextField(obj, "expires_at"));
  return t;
}

Result<PersonalAccessToken> PersonalAccessTokenIndex::Lookup(std::string_view id) const {
  // Tested before the store is read, so a retired id stays refused even if a definition for it is
  // still stored.
  if (retired_.find(id) != retired_.end()) {
    return Refusal(TokenFailure::kBadToken, "personal access token retired at handover");
  }
  auto records = store_->KVScanAll("_PersonalAccessToken");
  if (!records.ok()) {
    return Refusal(TokenFailure::kBadToken,
                   fmt::format("personal access token {}: read token definitions: {}", id,
                               records.error().message()),
                   records.error());
  }
  std::vector<std::string> claimants;
  PersonalAccessToken found;
  for (const KVRecord& rec : *records) {
    if (rec.path != id || (!author_.empty() && rec.node_id != author_)) continue;
    auto t = ParsePersonalAccessToken(rec.payload);
    // As with groups, a record that does not parse or names another id in its payload is no
    // claimant.
    if (!t.ok() || t->id != id) continue;
    claimants.push_back(rec.node_id);
    found = std::move(*t);
  }
  if (claimants.size() > 1) {
    return Refusal(TokenFailure::kBadToken, fmt::format("personal access token {} is claimed by {}",
                                                        id, JoinSorted(std::move(claimants))));
  }
  if (claimants.empty()) {
    return Refusal(TokenFailure::kBadToken,
                   fmt::format("personal access token {}: this node holds no such token", id));
  }
  return found;
}

Result<Verified> PersonalAccessTokenIndex::Authenticate(std::string_view text,
                                                        std::string_view scope,
                                                        int64_t now_unix_nanos) const {
  std::string_view id = PersonalAccessTokenID(text);
  if (id.empty()) return Refusal(TokenFailure::kBadToken, "personal access token: malformed token");
  NERRA_ASSIGN_OR_RETURN(PersonalAccessToken token, Lookup(id));
  NERRA_ASSIGN_OR_RETURN(std::string stored, StoredDigest(token));
  // The digest covers the whole text including prefix and id, not the secret alone, because that
  // is what the definition stores.
  auto presented = Sha256Sum(text);
  // The comparison time does not reveal how many leading bytes matched, as an ordinary string
  // comparison could.
  if (!ConstantTimeEqual(
          std::string_view(reinterpret_cast<const char*>(presented.data()), presented.size()),
          stored)) {
    return Refusal(TokenFailure::kBadToken,
                   fmt::format("personal access token {}: secret mismatch", id));
  }
  NERRA_RETURN_IF_ERROR(TokenRules(token, scope, now_unix_nanos));
  // A grant that does not parse fails the entry and so refuses the whole token.
  auto entry = TokenEntry(token.owner_sub, token.grants);
  if (!entry.ok()) return Refusal(TokenFailure::kBadToken, entry.error().message(), entry.error());
  Verified v;
  v.exp = kNoExpiry;
  if (!token.expires_at.empty()) {
    // TokenRules has already accepted this text; it is parsed again to hand the timestamp itself
    // to the caller.
    Result<Timestamp> exp = ParseRFC3339Timestamp(token.expires_at);
    if (!exp.ok()) return Refusal(TokenFailure::kBadToken, exp.error().message(), exp.error());
    v.exp = *exp;
  }
  // The token's fields are moved out from here on, so everything that reads them, such as
  // TokenEntry and the expiry parse, must come before.
  v.entry = std::move(*entry);
  v.sub = std::move(token.owner_sub);
  v.username = std::move(token.owner_email);
  v.scopes = std::move(token.scopes);
  v.credential = "pat";
  v.credential_id = std::move(token.id);
  // The digest is kept in its stored hex form, the form AuthorizeSession takes as digest_hex.
  v.credential_digest = std::move(token.hashed_secret);
  return v;
}

Status PersonalAccessTokenIndex::AuthorizeSession(std::string_view id, std::string_view digest_hex,
                                                  std::string_view scope,
                                                  int64_t now_unix_nanos) const {
  NERRA_ASSIGN_OR_RETURN(PersonalAccessToken token, Lookup(id));
  NERRA_ASSIGN_OR_RETURN(std::string stored, StoredDigest(token));
  auto presented = HexDecode(digest_hex);
  // Decoded bytes are compared, so letter case does not matter. The length is checked first, and a
  // digest that does not decode is refused like a changed one.
  if (!presented.ok() || presented->size() != 32 || !ConstantTimeEqual(*presented, stored)) {
    return Refusal(TokenFailure::kBadToken,
                   fmt::format("personal access token {}: credential definition changed", id));
  }
  return TokenRules(token, scope, now_unix_nanos);
}

}  // namespace nerra::uns
