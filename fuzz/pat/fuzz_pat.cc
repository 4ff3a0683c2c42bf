// Fuzzes personal access tokens: the token text a client presents, the scope it asks for and a
// `_PersonalAccessToken` definition, as three lines. The definition is stored under the id the
// text names; a "hashed_secret" of "=" is replaced by the digest of the presented text, so the
// checks after the secret (expiry, scope, grants) are reached. Beside it a definition of the
// harness's own, id "fz", holds the digest of one fixed text. What must hold:
//   - the id is read from "nr_pat_<id>_<secret>" only, with a non-empty id free of "_" and a
//     non-empty secret;
//   - the "fz" token authenticates exactly for its own text and a scope it lists: any other
//     text is refused;
//   - an accepted token's digest is the stored one, its expiry lies ahead, its scope is listed
//     and the person it yields carries its owner and grants; a session re-check of the same
//     digest (in either letter case) is accepted too;
//   - a refusal for expiry or scope comes only after the secret matched.
#include <boost/json.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/text.h"
#include "common/check.h"
#include "json/json.h"
#include "uns/fakes.h"
#include "uns/groups.h"
#include "uns/topic.h"

using nerra::fuzz::Check;
using namespace nerra;
using namespace nerra::uns;
using nerra::uns::testing::FakeEntityStore;

namespace {

constexpr std::string_view kNode = "01HZX3K8M2Q4R5S6T7V8W9XYZP";
constexpr std::string_view kOwnText = "nr_pat_fz_s3cr_et";
constexpr int64_t kNow = 1'875'000'000'000'000'000;  // 2029-06-01

std::string Topic(std::string_view id) {
  return std::string(Prefix()) + "_PersonalAccessToken/" + std::string(kNode) + "/" +
         std::string(id);
}

std::string_view NextLine(std::string_view& s) {
  const size_t nl = s.find('\n');
  const std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  return line;
}

// The id of "nr_pat_<id>_<secret>", read plainly; "" for any other text.
std::string_view PlainID(std::string_view text) {
  if (!text.starts_with(kPersonalAccessTokenPrefix)) return {};
  const std::string_view rest = text.substr(kPersonalAccessTokenPrefix.size());
  const size_t sep = rest.find('_');
  if (sep == std::string_view::npos || sep == 0 || sep + 1 == rest.size()) return {};
  return rest.substr(0, sep);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = NextLine(input);
  const std::string_view scope = NextLine(input);
  std::string payload(input);

  const std::string_view id = PersonalAccessTokenID(text);
  Check(id == PlainID(text), "the id of a token text");

  FakeEntityStore store;
  const std::string own = R"({"id":"fz","hashed_secret":")" + Sha256Hex(kOwnText) +
                          R"(","owner_sub":"alice","scopes":["broker-http"],)"
                          R"("grants":["read:#"],"expires_at":"2030-01-01T00:00:00Z"})";
  store.Put(Topic("fz"), own);
  if (auto v = json::Parse(payload); v.ok() && v->is_object()) {
    boost::json::object& o = v->get_object();
    if (const auto* h = o.if_contains("hashed_secret"); h && h->is_string() && *h == "=") {
      o["hashed_secret"] = Sha256Hex(text);
      payload = json::Serialize(*v);
    }
  }
  const bool fuzzed_definition = !id.empty() && id != "fz" && Parse(Topic(id)).ok();
  if (fuzzed_definition) store.Put(Topic(id), payload);

  PersonalAccessTokenIndex index(&store);
  auto auth = index.Authenticate(text, scope, kNow);
  if (id == "fz") {
    Check(auth.ok() == (text == kOwnText && (scope.empty() || scope == "broker-http")),
          "the harness's token authenticates for its own text and scope only");
  }
  if (!auth.ok()) {
    const TokenFailure f = TokenFailureOf(auth.error());
    if (f == TokenFailure::kExpired || f == TokenFailure::kScope) {
      Check(id == "fz" ? text == kOwnText : fuzzed_definition,
            "expiry and scope are judged after the secret matched");
      if (fuzzed_definition) {
        auto def = ParsePersonalAccessToken(payload);
        Check(def.ok() && Lower(def->hashed_secret) == Sha256Hex(text),
              "expiry and scope are judged after the secret matched");
      }
    }
    return 0;
  }

  auto def = ParsePersonalAccessToken(id == "fz" ? own : payload);
  Check(def.ok(), "an accepted token has a readable definition");
  const PersonalAccessToken& t = *def;
  Check(!id.empty() && t.id == id, "an accepted token is the definition of its id");
  Check(Lower(t.hashed_secret) == Sha256Hex(text), "an accepted token's digest is stored");
  if (!t.expires_at.empty()) {
    auto expiry = ParseRFC3339Timestamp(t.expires_at);
    Check(expiry.ok() && SaturatedUnixNanos(*expiry) > kNow, "an accepted token has not expired");
  }
  Check(scope.empty() || std::find(t.scopes.begin(), t.scopes.end(), scope) != t.scopes.end(),
        "an accepted token lists the scope");
  Check(auth->entry.ulid == t.owner_sub && !t.owner_sub.empty() && auth->entry.grants == t.grants,
        "the person carries the token's owner and grants");
  Check(auth->sub == t.owner_sub && auth->username == t.owner_email && auth->scopes == t.scopes &&
            auth->credential == "pat" && auth->credential_id == t.id &&
            auth->credential_digest == t.hashed_secret,
        "the verified token carries the definition's facts");
  Check(SaturatedUnixNanos(auth->exp) > kNow &&
            (t.expires_at.empty() ? auth->exp == kNoExpiry
                                  : auth->exp == *ParseRFC3339Timestamp(t.expires_at)),
        "the verified token carries the definition's expiry");
  for (const std::string& digest : {Sha256Hex(text), Upper(Sha256Hex(text))}) {
    Check(index.AuthorizeSession(id, digest, scope, kNow).ok(),
          "a session opened with an accepted token is re-checked as valid");
  }
  return 0;
}
