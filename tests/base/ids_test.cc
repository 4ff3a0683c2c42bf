/*
 * Checks the text forms of two kinds of id against fixed examples and many fresh ones. ULIDs must
 * parse back to the same value, expose their time and sort in the order they were made; xids must
 * keep their length and alphabet and not repeat.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/ulid.h"
#include "base/xid.h"

namespace nerra {
namespace {

TEST(UlidTest, TextRoundTripsAndKeepsTime) {
  const Ulid u = Ulid::New(1797365319123);
  const std::string text = u.String();
  ASSERT_EQ(text.size(), 26u);
  EXPECT_EQ(u.TimeMs(), 1797365319123u);
  auto back = Ulid::Parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, u);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*Ulid::Parse(lower), u);
  // Both carry the same millisecond, so only the random part can tell them apart.
  EXPECT_NE(Ulid::New(1).String(), Ulid::New(1).String());
}

TEST(UlidTest, KnownEncoding) {
  // A 48-bit time of 1 ms and zero randomness.
  auto u = Ulid::Parse("00000000010000000000000000");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->TimeMs(), 1u);
  // 26 characters of 5 bits hold 130 bits, but a ULID has 128, so the first character can't exceed
  // 7. This is the largest value; the refused "8" followed by zeros is the next one.
  auto max = Ulid::Parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_TRUE(max.ok());
  for (uint8_t b : max->bytes()) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(max->String(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Ulid().String(), "00000000000000000000000000");
}

TEST(UlidTest, RefusesBadText) {
  // Covers the lengths 0, 25 and 27, values too large, and characters outside the alphabet, which
  // leaves out I, L, O and U.
  for (const char* bad :
       {"", "0000000000000000000000000", "000000000000000000000000000",
        "80000000000000000000000000", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "0000000000000000000000000I",
        "0000000000000000000000000L", "0000000000000000000000000O", "0000000000000000000000000U",
        "000000000000000000000000 0", "0000000000000000000000000\xff"}) {
    auto r = Ulid::Parse(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(Ulid::Valid(bad));
  }
  EXPECT_EQ(Ulid::Parse("x").error().message(), "invalid ulid \"x\"");
}

TEST(UlidTest, NowIncreasesStrictly) {
  std::string prev = NewUlidString();
  for (int i = 0; i < 2000; ++i) {
    std::string next = NewUlidString();
    // Many of these share a millisecond, so the time alone can't keep them in strict order.
    ASSERT_LT(prev, next);
    prev = next;
  }
}

TEST(XidTest, TwentyBase32HexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewXid();
    ASSERT_EQ(id.size(), 20u);
    // 0 to 9 and a to v make 32 digits of 5 bits; 20 of them cover the 96 bits of 12 bytes.
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The encoding of fixed bytes (rs/xid's documented example id).
  const std::array<uint8_t, 12> id = {0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4,
                                      0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
  EXPECT_EQ(XidString(id), "9m4e2mr0ui3e8a215n4g");
}

}  // namespace
}  // namespace nerra
