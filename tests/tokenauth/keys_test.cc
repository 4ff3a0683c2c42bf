/*
 * Checks how a key set document becomes usable public keys, and how those keys verify signatures.
 * Small builders write JSON keys from the RFC 7515 example values, with parts replaced as a case
 * needs, and the joined document goes to ParseJWKS. The tests then look at the resulting map from
 * key id to key, or at the error text. Verify is also tried directly on the example tokens, with
 * the genuine signature and with altered ones.
 */
#include "tokenauth/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "tokenauth/rfc7515.h"

namespace nerra::tokenauth {
namespace {

using namespace testing;  // NOLINT

// `extra` is spliced in unescaped after the last member, so it has to begin with a comma, as in
// ,"use":"enc".
std::string RSA(std::string kid, std::string extra = "", std::string n = kA2Modulus,
                std::string e = kA2Exponent) {
  return R"({"kty":"RSA","kid":")" + kid + R"(","n":")" + n + R"(","e":")" + e + "\"" + extra + "}";
}
std::string EC(std::string kid, std::string extra = "", std::string x = kA3X, std::string y = kA3Y,
               std::string crv = "P-256") {
  return R"({"kty":"EC","crv":")" + crv + R"(","kid":")" + kid + R"(","x":")" + x + R"(","y":")" +
         y + "\"" + extra + "}";
}
// Keeps the keys in the order given, which decides the winner between two with the same kid.
std::string Doc(std::initializer_list<std::string> keys) {
  std::string out = R"({"keys":[)";
  bool first = true;
  for (const std::string& k : keys) {
    if (!first) out += ",";
    out += k;
    first = false;
  }
  return out + "]}";
}
std::string B64(std::string_view raw) { return Base64URLEncode(raw); }
std::string Raw(std::string_view b64) { return *Base64RawURLDecode(b64); }

TEST(ParseJWKSTest, UsableKeysAndSkips) {
  // "enc" keys, other key types and other curves are skipped; "" and "sig" are used.
  auto keys = ParseJWKS(Doc({RSA("r-enc", R"(,"use":"enc")"), EC("e1", R"(,"use":"sig")"),
                             R"({"kty":"oct","kid":"h","k":"c2VjcmV0"})",
                             EC("p384", "", kA3X, kA3Y, "P-384"), RSA("r2", R"(,"use":"")")}));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at("e1").kind(), PublicKey::Kind::kP256);
  EXPECT_EQ(keys->at("r2").kind(), PublicKey::Kind::kRSA);

  // A later key with the same kid replaces the earlier; a key without kid is stored under "".
  keys = ParseJWKS(Doc(
      {RSA("same"), EC("same"),
       R"({"kty":"EC","crv":"P-256","x":")" + std::string(kA3X) + R"(","y":")" + kA3Y + R"("})"}));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  // RSA came first and EC second, so the kind tells which of the two was kept.
  EXPECT_EQ(keys->at("same").kind(), PublicKey::Kind::kP256);
  EXPECT_EQ(keys->count(""), 1u);

  // Coordinates with a leading zero byte (33 bytes) are fine.
  keys = ParseJWKS(Doc(
      {EC("z", "", B64(std::string(1, '\0') + Raw(kA3X)), B64(std::string(1, '\0') + Raw(kA3Y)))}));
  EXPECT_TRUE(keys.ok()) << keys.error().message();

  // Only the lowest 64 bits of the exponent count: nine bytes ending in 65537.
  keys = ParseJWKS(
      Doc({RSA("long-e", "", kA2Modulus, B64(std::string("\x01\0\0\0\0\0\x01\0\x01", 9)))}));
  // The bytes are 01 00 00 00 00 00 01 00 01. Without the first, the other eight make 65537, the
  // exponent of the example key, so the example signature has to verify below.
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  std::string_view token = kA2Token;
  const size_t dot = token.rfind('.');
  EXPECT_TRUE(keys->at("long-e").Verify(token.substr(0, dot), Raw(token.substr(dot + 1))));
}

TEST(ParseJWKSTest, FailuresTable) {
  const std::string r3 = B64(Raw(kA2Modulus).substr(0, 128));  // a 1024-bit modulus
  // A leading 01 makes the number longer than 256 bits, unlike the leading zero byte in the test
  // above, which leaves the value unchanged.
  std::string x33 = B64("\x01" + Raw(kA3X));
  struct Case {
    std::string doc;
    std::string want;
  };
  // A faulty signature key fails the whole document, even beside a good one, and the error names
  // its kid. The modulus has 342 characters, so the added "=" is at offset 342. "Ag" decodes to 2,
  // and nine zero bytes are not empty but have the value 0.
  const Case cases[] = {
      {Doc({EC("p384", "", kA3X, kA3Y, "P-384")}),
       "jwks: document contains no usable RS256/ES256 signature keys"},
      {"{}", "jwks: document contains no usable RS256/ES256 signature keys"},
      {"null", "jwks: document contains no usable RS256/ES256 signature keys"},
      {R"({"keys":null})", "jwks: document contains no usable RS256/ES256 signature keys"},
      {Doc({RSA("good"), RSA("bad", "", "")}), R"(jwks: key "bad": empty modulus or exponent)"},
      {Doc({RSA("r", "", std::string(kA2Modulus) + "=")}),
       R"(jwks: key "r": bad n: illegal base64 data at input byte 342)"},
      {Doc({RSA("r", "", kA2Modulus, "AQ*B")}),
       R"(jwks: key "r": bad e: illegal base64 data at input byte 2)"},
      {Doc({EC("e", "", x33)}), R"(jwks: key "e": point not on P-256)"},
      {Doc({EC("e", "", kA3X, kA3X)}), R"(jwks: key "e": point not on P-256)"},
      {Doc({EC("e", "", kA3X, "")}), R"(jwks: key "e": point not on P-256)"},
      {Doc({EC("e", "", "a=b")}), R"(jwks: key "e": bad x: illegal base64 data at input byte 1)"},
      {Doc({EC("e", "", kA3X, "!")}),
       R"(jwks: key "e": bad y: illegal base64 data at input byte 0)"},
      {Doc({RSA("w", "", r3)}),
       R"(jwks: key "w": rsa modulus of 1024 bits is below the 2048-bit minimum)"},
      {Doc({RSA("w", "", kA2Modulus, "Ag")}), R"(jwks: key "w": rsa exponent 2 is below 3)"},
      {Doc({RSA("w", "", kA2Modulus, B64(std::string(9, '\0')))}),
       R"(jwks: key "w": rsa exponent 0 is below 3)"},
  };
  for (const Case& c : cases) {
    auto keys = ParseJWKS(c.doc);
    ASSERT_FALSE(keys.ok()) << c.doc;
    EXPECT_EQ(keys.error().message(), c.want) << c.doc;
  }
  // A member of the wrong JSON type makes the whole document unreadable.
  for (const char* doc : {R"({"keys":[{"kty":"RSA","kid":7}]})", R"({"keys":{}})", "[]",
                          R"({"keys":[1]})", R"({"keys":[{"use":true}]})", "{\"keys\":[", ""}) {
    // A bare null and a null "keys" count as documents without keys in the table above; the wrong
    // types here fail earlier, while reading the JSON.
    auto keys = ParseJWKS(doc);
    ASSERT_FALSE(keys.ok()) << doc;
    EXPECT_TRUE(keys.error().message().starts_with("jwks: not valid JSON: "))
        << doc << ": " << keys.error().message();
  }
}

TEST(PublicKeyTest, VerifiesTheRFC7515Examples) {
  auto check = [](Result<PublicKey> key, std::string_view token) {
    ASSERT_TRUE(key.ok()) << key.error().message();
    const size_t dot = token.rfind('.');
    const std::string_view input = token.substr(0, dot);
    std::string sig = Raw(token.substr(dot + 1));
    EXPECT_TRUE(key->Verify(input, sig));
    // Any change to the input or the signature fails.
    std::string other(input);
    other[other.size() - 1] ^= 1;
    EXPECT_FALSE(key->Verify(other, sig));
    std::string flipped = sig;
    flipped[10] ^= 0x40;
    EXPECT_FALSE(key->Verify(input, flipped));
    // The length has to be exact: 255 and 257 bytes fail where the RSA key takes 256, 63 and 65
    // where P-256 takes 64.
    EXPECT_FALSE(key->Verify(input, sig.substr(0, sig.size() - 1)));
    EXPECT_FALSE(key->Verify(input, sig + '\0'));
    EXPECT_FALSE(key->Verify(input, ""));
  };
  check(PublicKey::RSA(Raw(kA2Modulus), Raw(kA2Exponent)), kA2Token);
  check(PublicKey::P256(Raw(kA3X), Raw(kA3Y)), kA3Token);

  // An ES256 signature is r‖s of 32 bytes each; the DER form is not accepted in its place.
  auto ec = PublicKey::P256(Raw(kA3X), Raw(kA3Y));
  std::string_view token = kA3Token;
  const size_t dot = token.rfind('.');
  std::string rs = Raw(token.substr(dot + 1));
  // Both signatures have the right length: r and s of zero are out of range, and the swapped
  // halves show that the order counts.
  EXPECT_FALSE(ec->Verify(token.substr(0, dot), std::string(64, '\0')));
  EXPECT_FALSE(ec->Verify(token.substr(0, dot), rs.substr(32) + rs.substr(0, 32)));
}

}  // namespace
}  // namespace nerra::tokenauth
