/*
 * Pins the exact text and error messages of the base64 and hex codecs, and checks the hashing,
 * random and big-endian helpers. Encoders are tested against fixed answers and then by decoding
 * their output. The base64 decoders differ in how they treat padding and leftover bits, so a text
 * one takes may be refused by another.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"

namespace nerra {
namespace {

TEST(Base64Test, EncodesBothAlphabets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64Encode(in), want);
    EXPECT_EQ(*Base64Decode(want), in);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  std::string appended = "p=";
  AppendBase64(appended, "foob");
  EXPECT_EQ(appended, "p=Zm9vYg==");
  EXPECT_EQ(*Base64URLDecode("Zm8"), "fo");
  EXPECT_EQ(*Base64URLDecode("Zm8="), "fo");
  EXPECT_EQ(*Base64URLDecode("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");  // line breaks are skipped, as in Go
  // All 256 byte values, NUL and high bytes included. As 256 = 3 * 85 + 1, the text also ends in a
  // partial group.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64URLDecode(Base64URLEncode(all)), all);
}

TEST(Base64Test, RefusesBadInput) {
  for (const char* bad :
       {"Zm9", "Z", "Zg=", "Zg===", "Zm9v=", "=Zm9", "Zm*v", "-_-_", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  // Padding is optional here but must be right when present: "Zg" and "Zm8=" decode, while "Zg="
  // is one sign short.
  for (const char* bad : {"Z", "+/+/", "Zg=", "Zg===", "Zm9v="}) {
    EXPECT_FALSE(Base64URLDecode(bad).ok()) << bad;
  }
  // Offsets count from 0, so '*', the third character, is byte 2.
  EXPECT_EQ(Base64Decode("Zm*v").error().message(), "illegal base64 data at input byte 2");
}

// Strict standard decoding: one text per byte string; raw URL decoding: no padding at all.
TEST(Base64Test, StrictAndRawVariants) {
  EXPECT_EQ(*Base64DecodeStrict("Zm8="), "fo");
  EXPECT_EQ(*Base64DecodeStrict("Zg=="), "f");
  EXPECT_EQ(*Base64DecodeStrict("Zm9v\r\nYg=="), "foob");
  // '9' is 61, or 111101, and two bytes use only its top four bits. The low 01 is left over;
  // "Zm8=" leaves 00, which is why the strict form takes it.
  EXPECT_TRUE(Base64Decode("Zm9=").ok());  // the lenient form takes the stray bits
  for (const char* bad : {"Zm9=", "Zh==", "Zm8", "-_-_", "Zm8=\n="}) {
    EXPECT_FALSE(Base64DecodeStrict(bad).ok()) << bad;
  }
  EXPECT_EQ(*Base64RawURLDecode("Zm8"), "fo");
  EXPECT_EQ(*Base64RawURLDecode("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(Base64RawURLDecode("Zm8=").error().message(), "illegal base64 data at input byte 3");
  EXPECT_FALSE(Base64RawURLDecode("+/+/").ok());
  EXPECT_FALSE(Base64RawURLDecode("Z").ok());
}

TEST(HexTest, EncodesAndDecodes) {
  // The explicit length keeps the bytes after the leading NUL, where a plain C string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*HexDecode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(HexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("0\n").error().message(), "encoding/hex: invalid byte: U+000A");
  // The bad byte is reported as a code point, so 0xE9 is U+00E9 and is quoted in UTF-8 as C3 A9.
  // The control characters U+000A and U+0085 are given by number alone.
  EXPECT_EQ(HexDecode("0\xe9").error().message(), "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'");
  // The literal is split because \x would otherwise take the following 0 as another hex digit.
  EXPECT_EQ(HexDecode("\x85"
                      "0")
                .error()
                .message(),
            "encoding/hex: invalid byte: U+0085");

  EXPECT_TRUE(IsLowerHex("00ff", 4));
  EXPECT_TRUE(IsLowerHex("00ff"));
  EXPECT_FALSE(IsLowerHex("00FF", 4));
  EXPECT_FALSE(IsLowerHex("00f", 4));
  EXPECT_FALSE(IsLowerHex("00f"));
  // Empty text is not lower hex, although HexDecode accepts it.
  EXPECT_FALSE(IsLowerHex(""));
  EXPECT_FALSE(IsLowerHex("00fg"));
}

TEST(CryptoTest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  h.Update("");  // a finished hash starts over
  EXPECT_EQ(h.FinishHex(), Sha256Hex(""));
  const auto raw = Sha256Sum("abc");
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
            Sha256Hex("abc"));
}

TEST(CryptoTest, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  // Two equal draws of 16 random bytes are too unlikely to make this test flaky.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

TEST(BytesTest, BigEndian) {
  std::string s;
  PutBE64(s, 0x0102030405060708ull);
  EXPECT_EQ(s, "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(GetBE64(s), 0x0102030405060708ull);
  EXPECT_EQ(GetBE64(EncodeBE64(UINT64_MAX)), UINT64_MAX);
  // Big-endian keys sort like their numbers.
  EXPECT_LT(EncodeBE64(255), EncodeBE64(256));
  std::string t;
  // Each byte has its top bit set, so a signed char widened without a mask would spoil the value
  // read back.
  PutBE32(t, 0xA0B0C0D0u);
  EXPECT_EQ(GetBE32(t), 0xA0B0C0D0u);
}

TEST(HexTest, DigitValues) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These include the neighbours of the digit ranges: '/' and ':' around 0 to 9, '@' and '`' just
  // before the letters, 'G' and 'g' just after F and f.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace nerra
