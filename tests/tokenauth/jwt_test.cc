#include "tokenauth/jwt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "tokenauth/rfc7515.h"

namespace nerra::tokenauth {
namespace {

using namespace testing;  // NOLINT

std::string Raw(std::string_view b64) { return *Base64RawURLDecode(b64); }
PublicKey RSAKey() { return *PublicKey::RSA(Raw(kA2Modulus), Raw(kA2Exponent)); }
PublicKey ECKey() { return *PublicKey::P256(Raw(kA3X), Raw(kA3Y)); }

// A lookup that serves one key and records the key ids asked for.
struct Lookup {
  explicit Lookup(std::optional<PublicKey> k) : key(std::move(k)) {}
  std::optional<PublicKey> key;
  std::vector<std::string> asked;
  KeyLookup Fn() {
    return [this](std::string_view kid) -> Result<PublicKey> {
      asked.emplace_back(kid);
      if (!key) return Error::New("no key");
      return *key;
    };
  }
};

// A token whose header is `header` (JSON) and whose claims and signature are those of `of`.
std::string WithHeader(std::string_view of, std::string_view header) {
  return Base64URLEncode(header) + std::string(of.substr(of.find('.')));
}

TEST(VerifyJWSTest, AcceptsTheRFC7515Examples) {
  for (auto [token, key] : {std::pair{kA2Token, RSAKey()}, {kA3Token, ECKey()}}) {
    Lookup l{key};
    auto jwt = VerifyJWS(token, l.Fn());
    ASSERT_TRUE(jwt.ok()) << jwt.error().message();
    EXPECT_EQ(l.asked, std::vector<std::string>{""});  // no kid in the header
    EXPECT_EQ(jwt->claims.at("iss").as_string(), "joe");
    EXPECT_EQ(jwt->claims.at("exp").as_int64(), 1300819380);
  }
}

TEST(VerifyJWSTest, RefusesTamperedTokens) {
  auto mutate = [](std::string t, size_t at) {
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  for (auto [token, key] : {std::pair{kA2Token, RSAKey()}, {kA3Token, ECKey()}}) {
    const std::string t = token;
    const size_t dot1 = t.find('.'), dot2 = t.rfind('.');
    Lookup l{key};
    for (const std::string& bad :
         {mutate(t, dot1 + 5), mutate(t, dot2 + 3), mutate(t, t.size() - 2),
          t.substr(0, t.size() - 4), t.substr(0, dot2 + 1)}) {
      auto jwt = VerifyJWS(bad, l.Fn());
      EXPECT_FALSE(jwt.ok()) << bad;
    }
  }
}

// alg none, HS256 and every algorithm but RS256 and ES256 are refused before any key is asked
// for; a key of the wrong kind is refused after (no key confusion).
TEST(VerifyJWSTest, AlgorithmsAndKeyKinds) {
  const std::string rs = kA2Token, es = kA3Token;
  struct Case {
    std::string token;
    std::string want;
  };
  const std::vector<Case> refused_early = {
      {WithHeader(rs, R"({"alg":"none"})"), "signing method none is invalid"},
      {WithHeader(rs, R"({"alg":"HS256","kid":"k"})"), "signing method HS256 is invalid"},
      {WithHeader(rs, R"({"alg":"RS384"})"), "signing method RS384 is invalid"},
      {WithHeader(rs, R"({"alg":"PS256"})"), "signing method PS256 is invalid"},
      {WithHeader(es, R"({"alg":"ES512"})"), "signing method ES512 is invalid"},
      {WithHeader(rs, R"({"alg":"rs256"})"), "signing method rs256 is invalid"},
      {WithHeader(rs, R"({"typ":"JWT"})"), "signing method (alg) is unavailable"},
      {WithHeader(rs, R"({"alg":7})"), "signing method (alg) is unavailable"},
      {WithHeader(rs.substr(0, rs.rfind('.') + 1), R"({"alg":"none"})"),
       "signing method none is invalid"},
  };
  for (const Case& c : refused_early) {
    Lookup l{RSAKey()};
    auto jwt = VerifyJWS(c.token, l.Fn());
    ASSERT_FALSE(jwt.ok()) << c.token;
    EXPECT_NE(jwt.error().message().find(c.want), std::string::npos) << jwt.error().message();
    EXPECT_TRUE(l.asked.empty()) << c.want;
  }

  // An RS256 token checked with a P-256 key, an ES256 token with an RSA key.
  Lookup wrong_ec{ECKey()};
  auto a = VerifyJWS(rs, wrong_ec.Fn());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), R"(token is unverifiable: key "" is not a RS256 key)");
  Lookup wrong_rsa{RSAKey()};
  auto b = VerifyJWS(es, wrong_rsa.Fn());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), R"(token is unverifiable: key "" is not a ES256 key)");

  // The header's kid is what the lookup is asked for; a kid that is no string counts as "".
  Lookup l{std::nullopt};
  (void)VerifyJWS(WithHeader(rs, R"({"alg":"RS256","kid":"k-1"})"), l.Fn());
  (void)VerifyJWS(WithHeader(rs, R"({"alg":"RS256","kid":42})"), l.Fn());
  EXPECT_EQ(l.asked, (std::vector<std::string>{"k-1", ""}));
  auto missing = VerifyJWS(rs, l.Fn());
  EXPECT_EQ(missing.error().message(),
            "token is unverifiable: error while looking up the key: no key");
}

TEST(VerifyJWSTest, MalformedTokens) {
  const std::string rs = kA2Token;
  const size_t dot1 = rs.find('.');
  const std::string payload_and_sig = rs.substr(dot1);
  const std::vector<std::string> bad = {
      "",
      "abcdef",
      "a.b",
      rs + ".x",
      "eyJhbGciOiJSUzI1NiJ9=" + payload_and_sig,  // padding is not part of a segment
      Base64URLEncode("{\"alg\":") + payload_and_sig,
      Base64URLEncode("[\"RS256\"]") + payload_and_sig,
      Base64URLEncode(R"({"alg":"RS256"})") + "." + Base64URLEncode("[1]") +
          rs.substr(rs.rfind('.')),
      rs.substr(0, rs.rfind('.')) + ".***",
  };
  for (const std::string& t : bad) {
    Lookup l{RSAKey()};
    auto jwt = VerifyJWS(t, l.Fn());
    ASSERT_FALSE(jwt.ok()) << t;
    EXPECT_TRUE(jwt.error().message().starts_with("token is malformed: ")) << jwt.error().message();
    EXPECT_TRUE(l.asked.empty());
  }
}

}  // namespace
}  // namespace nerra::tokenauth
