// Groups and personal access tokens: the two definitions through which persons receive grants
// besides their own token claims.
//
// Both indexes read the current retained `_Group` / `_PersonalAccessToken` records at every call
// (nothing is cached), so a definition upserted, deleted or handed down counts at the next call.
// They hold no state beyond what is set at start and may be called from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "uns/caller.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::uns {

// The fixed kind prefix of every personal access token text: "nr_pat_<id>_<secret>".
inline constexpr std::string_view kPersonalAccessTokenPrefix = "nr_pat_";

// Group grants from `_Group` definitions ({"id", "name", "grants"}; the topic path is the id).
class GroupIndex {
 public:
  // `store` must outlive the index. `author` empty: records of every node count; a node ULID:
  // only that node's records count (a standalone node).
  explicit GroupIndex(EntityStore* store, std::string author = "")
      : store_(store), author_(std::move(author)) {}

  GroupIndex& WithAuthority(std::string author) {
    author_ = std::move(author);
    return *this;
  }
  const std::string& author() const { return author_; }

  // The grants of one group. Fails for an empty id, a group no record defines, and a group
  // claimed by records of two nodes.
  Result<std::vector<std::string>> GrantsOf(std::string_view id) const;

  // The union of the grants of `ids` in first-seen order without duplicates; one error per group
  // that does not resolve is appended to `errors` (may be null).
  std::vector<std::string> GrantsFor(const std::vector<std::string>& ids,
                                     std::vector<Error>* errors) const;

 private:
  EntityStore* store_;
  std::string author_;
};

// A `_PersonalAccessToken` definition.
struct PersonalAccessToken {
  std::string id;
  std::string hashed_secret;  // hex SHA-256 of the whole token text
  std::string owner_sub;
  std::string owner_email;
  std::vector<std::string> scopes;
  std::vector<std::string> roles;
  std::vector<std::string> grants;
  std::string expires_at;  // RFC 3339; empty: never expires

  friend bool operator==(const PersonalAccessToken&, const PersonalAccessToken&) = default;
};

// Why a token was refused; carried as a typed payload on every error the token index returns, so
// callers never read the reason from the message text.
enum class TokenFailure {
  kBadToken,  // "bad_token"
  kExpired,   // "expired"
  kScope,     // "scope"
};
struct TokenRefusal {
  TokenFailure failure;
};
// The failure carried by an error of the token index; kBadToken when it carries none.
TokenFailure TokenFailureOf(const Error& err);
// "bad_token", "expired" or "scope".
std::string_view TokenFailureReason(TokenFailure failure);

// Authenticates personal access token texts and re-checks the sessions opened with them.
class PersonalAccessTokenIndex {
 public:
  // `store` must outlive the index.
  explicit PersonalAccessTokenIndex(EntityStore* store) : store_(store) {}

  // On a standalone node: only `author`'s records count and the `retired` ids are refused
  // whatever is stored. Otherwise changes nothing.
  PersonalAccessTokenIndex& WithAuthority(std::string author, bool standalone,
                                          std::set<std::string, std::less<>> retired) {
    if (standalone) {
      author_ = std::move(author);
      retired_ = std::move(retired);
    }
    return *this;
  }

  // Checks a whole token text for `scope` (empty: any) at `now_unix_nanos`. A retired or unknown
  // id is reported before the secret is compared; expiry and scope only after it matched. The
  // person is owner_sub with the token's grants (credential "pat"; the token's expiry, or
  // 9999-12-31T23:59:59Z when it has none).
  Result<Verified> Authenticate(std::string_view text, std::string_view scope,
                                int64_t now_unix_nanos) const;

  // Re-checks a live session opened with token `id` whose recorded digest is `digest_hex`
  // (either letter case): fails once the token is removed, retired, re-keyed, expired or loses
  // the scope.
  Status AuthorizeSession(std::string_view id, std::string_view digest_hex, std::string_view scope,
                          int64_t now_unix_nanos) const;

 private:
  Result<PersonalAccessToken> Lookup(std::string_view id) const;

  EntityStore* store_;
  std::string author_;
  std::set<std::string, std::less<>> retired_;
};

// The id part of a token text, or empty when the text is not a well-formed token.
std::string_view PersonalAccessTokenID(std::string_view text);

// Decodes a `_PersonalAccessToken` payload.
Result<PersonalAccessToken> ParsePersonalAccessToken(std::string_view payload);

}  // namespace nerra::uns
