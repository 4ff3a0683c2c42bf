/*
 * Pins down which sealed envelopes are accepted and how they travel as JSON. Good() builds a valid
 * envelope, the table test spoils one property at a time and compares the exact message from
 * Validate, and the JSON test writes an envelope, reads it back and then feeds in members of the
 * wrong type. Nothing is decrypted: the ciphertext is filler whose length and base64 form are what
 * count.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/encoding.h"
#include "json/json.h"

namespace nerra::secrets {
namespace {

Envelope Good(size_t bytes = 48) {
  return Envelope{1, std::string(kAlgorithm), "recipient-1", Base64Encode(std::string(bytes, 'x'))};
}

TEST(EnvelopeTest, ValidateTable) {
  struct Case {
    const char* what;
    Envelope env;
    const char* want;  // "" for valid
  };
  // Starts from a fresh Good() on each call, so a change made for one case can't leak into the
  // next.
  auto with = [](auto change) {
    Envelope e = Good();
    change(e);
    return e;
  };
  const Case cases[] = {
      {"48 bytes", Good(48), ""},
      {"65536 bytes", Good(65536), ""},
      {"line breaks are skipped", with([](Envelope& e) { e.ciphertext.insert(20, "\r\n"); }), ""},
      {"version 2", with([](Envelope& e) { e.version = 2; }),
       "unsupported or incomplete sealed secret envelope"},
      {"other algorithm", with([](Envelope& e) { e.algorithm = "nacl-box"; }),
       "unsupported or incomplete sealed secret envelope"},
      {"no key id", with([](Envelope& e) { e.key_id.clear(); }),
       "unsupported or incomplete sealed secret envelope"},
      {"no ciphertext", with([](Envelope& e) { e.ciphertext.clear(); }),
       "unsupported or incomplete sealed secret envelope"},
      {"47 bytes", Good(47), "sealed secret ciphertext is truncated"},
      {"65537 bytes", Good(65537), "sealed secret ciphertext exceeds 65536 bytes"},
      {"url alphabet", with([](Envelope& e) {
         // 0xfb repeated encodes as "+/v7", so the swap yields "-_v7"; 48 bytes need no padding,
         // which leaves the alphabet as the only difference.
         e.ciphertext = Base64Encode(std::string(48, '\xfb'));  // "+/" characters ...
         for (char& c : e.ciphertext) c = c == '+' ? '-' : (c == '/' ? '_' : c);
       }),
       "sealed secret ciphertext is not valid base64"},
      {"stray bits in the last character", with([](Envelope& e) {
         // 'x' is 0x78, so the lone last byte encodes as 'e' and 'A'. Turning 'A' into 'B' sets
         // one of the four low bits that carry no data.
         e.ciphertext = Base64Encode(std::string(49, 'x'));  // ends "eA=="
         e.ciphertext[e.ciphertext.size() - 3] = 'B';
       }),
       "sealed secret ciphertext is not valid base64"},
      {"no padding",
       with([](Envelope& e) { e.ciphertext = Base64URLEncode(std::string(49, 'x')); }),
       "sealed secret ciphertext is not valid base64"},
  };
  for (const Case& c : cases) {
    Status s = c.env.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().message(), c.want) << c.what;
    }
  }
}

TEST(EnvelopeTest, JSONRoundTripAndTypeErrors) {
  Envelope e = Good();
  std::string out;
  json::Writer w(out);
  e.WriteJSON(w);
  EXPECT_EQ(out, R"({"version":1,"algorithm":"nacl-box-seal-x25519-xsalsa20-poly1305",)"
                 R"("key_id":"recipient-1","ciphertext":")" +
                     e.ciphertext + R"("})");
  auto back = EnvelopeFromJSON(*json::Parse(out));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  // Unknown members are ignored and absent ones let through: reading checks types, while
  // completeness is left to Validate.
  EXPECT_TRUE(EnvelopeFromJSON(*json::Parse(R"({"version":1,"extra":true})")).ok());
  for (const char* bad : {R"({"version":"1"})", R"({"version":1.5})", R"({"key_id":7})", "[]"}) {
    EXPECT_FALSE(EnvelopeFromJSON(*json::Parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace nerra::secrets
