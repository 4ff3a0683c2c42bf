/*
 * Pins the helpers of base/text.h to exact strings and integers, for the most part through tables
 * that a loop walks. Text inputs are written as raw byte escapes, so that malformed UTF-8 can sit
 * beside valid text. Durations and Unix times are int64 nanoseconds built from shared unit
 * constants, while a wider timestamp form with separate seconds reaches years that such a count
 * cannot. Parsers return a result whose success the tables assert before reading its value, and
 * round-trip tests feed formatter output back into the matching parser.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "testing/command.h"

namespace nerra {
namespace {

// Encodes a code point without calling the code under test, so a fault in that code cannot hide
// itself here. Surrogates are not rejected: they would come out as three bytes that are not valid
// UTF-8, so the caller has to skip them.
std::string Utf8(uint32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    // The shift binds tighter than the bitwise or. For U+00E9, 0xE9 >> 6 is 3, giving 0xC3, and
    // the low six bits are 0x29, giving 0xA9.
    s += static_cast<char>(0xC0 | r >> 6);
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | r >> 12);
    // Shifting comes before masking here. U+65E5 gives 0xE6 from its top four bits, then 0x197 &
    // 0x3F = 0x17 for 0x97, then 0x25 for 0xA5.
    s += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | r >> 18);
    s += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

TEST(QuoteTest, MatchesGoStrconvQuote) {
  // The NUL case passes an explicit length because a plain literal would end at the NUL and arrive
  // empty. Literals are split after \xff where a hex digit follows, since a hex escape takes in as
  // many hex digits as it finds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc3(", R"("\xc3(")"},                        // bad continuation
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // short three-byte
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},  // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"a\xff"
       "b\xc2\x85"
       "c\n",
       R"("a\xffb\u0085c\n")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

// Every code point against Python's Unicode database, when it is at hand.
TEST(QuoteTest, EveryCodePointAgreesWithUnicodeData) {
  // The script prints the Unicode version on one line, then one character for each code point, '1'
  // for printable. Space is exempted because its category, Zs, is otherwise counted as
  // unprintable. Error output is dropped, so a missing interpreter just leaves too little text and
  // the test is skipped.
  const std::string out = test::RunCommand(
                              "/usr/bin/python3 -c \"import unicodedata as u\n"
                              "bad={'Cc','Cf','Cs','Co','Cn','Zl','Zp','Zs'}\n"
                              "print(u.unidata_version)\n"
                              "print(''.join('0' if c!=32 and u.category(chr(c)) in bad else '1' "
                              "for c in range(0x110000)))\" 2>/dev/null")
                              .output;
  const auto nl = out.find('\n');
  // The length check covers the whole table, so the view taken below cannot run past the end of
  // the output.
  if (nl == std::string::npos || out.size() < nl + 1 + 0x110000) GTEST_SKIP() << "no unicodedata";
  // Categories change between Unicode versions, as unassigned code points get assigned, so a
  // different database would report mismatches that are not errors in Quote.
  if (out.substr(0, nl) != "14.0.0") GTEST_SKIP() << "Unicode " << out.substr(0, nl);
  // The view borrows from `out` and is indexed directly by code point.
  const std::string_view printable(out.data() + nl + 1, 0x110000);
  int mismatches = 0;
  for (uint32_t r = 0; r < 0x110000; ++r) {
    // Surrogates have no valid UTF-8 form. The double quote and the backslash are printable by
    // category, yet Quote puts a backslash before them, so they would count as false mismatches.
    if ((r >= 0xD800 && r <= 0xDFFF) || r == '"' || r == '\\') continue;
    const std::string s = Utf8(r);
    // A character counts as kept when Quote adds nothing but the surrounding quotes.
    const bool kept = Quote(s) == "\"" + s + "\"";
    // The counter moves only on a mismatch, thanks to the short circuit. The first nine are
    // reported one by one, and the rest show up just in the final total.
    if (kept != (printable[r] == '1') && ++mismatches < 10) {
      ADD_FAILURE() << "U+" << std::hex << r << " kept=" << kept;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Units are nanosecond counts, so kHour is 3,600,000,000,000 and INT64_MAX is a little over
// 2,562,047 hours.
constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

// Below one second a single unit is chosen, so 1100 ns prints as 1.1µs and 2200 µs as 2.2ms. From
// one second up, leading zero units are dropped but lower ones stay, as in 1h0m0s, and trailing
// zeros of the fraction are cut. INT64_MIN needs care because its magnitude does not fit in an
// int64.
TEST(DurationTest, FormatsLikeGo) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1 * kUs, "1\xc2\xb5s"},
      {1100 * kNs, "1.1\xc2\xb5s"},
      {2200 * kUs, "2.2ms"},
      {500 * kMs, "500ms"},
      {1 * kSec, "1s"},
      {1500 * kMs, "1.5s"},
      {-1500 * kMs, "-1.5s"},
      {-1, "-1ns"},
      {1 * kMin, "1m0s"},
      {4 * kMin + 5 * kSec, "4m5s"},
      {4 * kMin + 5001 * kMs, "4m5.001s"},
      {5 * kHour + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {8 * kMin + 1, "8m0.000000001s"},
      {1 * kHour, "1h0m0s"},
      {168 * kHour, "168h0m0s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d;
}

TEST(DurationTest, ParsesLikeGo) {
  // The long inputs test precision. 2^53 + 1 has no exact double, so whole parts need integer
  // arithmetic. The 0.333...h case lies a fraction of a nanosecond under 20 minutes, yet must give
  // exactly 20 minutes. A magnitude of 2^63 is accepted only with a minus sign, where it is
  // INT64_MIN.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSec},
      {"-5s", -5 * kSec},
      {"+5s", 5 * kSec},
      {"5.s", 5 * kSec},
      {".5s", 500 * kMs},
      {"5.6s", 5600 * kMs},
      {"1.004s", 1004 * kMs},
      {"100.00100s", 100 * kSec + 1 * kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\xc2\xb5s", 12 * kUs},
      {"12\xce\xbcs", 12 * kUs},
      {"13ms", 13 * kMs},
      {"15m", 15 * kMin},
      {"336h", 336 * kHour},
      {"1h30m", 90 * kMin},
      {"10.5s4m", 4 * kMin + 10500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3400 * kMs)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5 * kUs + 6},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    // Stops the test before a failed result is dereferenced.
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
}

// The message quotes the whole input, and for an unknown unit that unit as well. A unit runs up to
// the next digit or dot, so "1h 2m" yields the unit "h " with its space. Unlike Quote, this
// quoting also escapes valid non-ASCII text byte by byte: é appears as \xc3\xa9.
TEST(DurationTest, RefusesLikeGo) {
  // Overflow is tried at different stages: in the digits, in the multiplication by the unit
  // (3000000h), in the fraction (.808us), and in the sum, where 9223372036854ms775us808ns passes
  // INT64_MAX by one although its parts fit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"3\"s", R"(time: unknown unit "\"s" in duration "3\"s")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // The braced list needs one common element type, hence the int64_t{} around the small literals.
  for (int64_t d : {int64_t{0}, int64_t{1}, 1499 * kUs, 61 * kSec + 7, -3 * kHour - 1, INT64_MAX,
                    INT64_MIN, 168 * kHour}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

// Times before the epoch must round down to a whole second: -1 ns is second -1 plus 999999999 ns,
// not second 0 with a negative fraction. FormatRFC3339 cuts the fraction, so .999999999 does not
// carry into the next second.
TEST(RFC3339Test, FormatsInUtc) {
  const int64_t t = int64_t{1797365319} * kSec;
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T20:08:39Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789), "2026-12-15T20:08:39.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 120000000), "2026-12-15T20:08:39.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 1), "2026-12-15T20:08:39.000000001Z");
  EXPECT_EQ(FormatRFC3339(t + 999999999), "2026-12-15T20:08:39Z");
  EXPECT_EQ(FormatRFC3339Nano(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(-1), "1969-12-31T23:59:59.999999999Z");
  // These two cases pin the century rule: 2000 has a 29 February, while in 1900 the day after 28
  // February is 1 March.
  EXPECT_EQ(FormatRFC3339(int64_t{951868799} * kSec), "2000-02-29T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(int64_t{-2203891200} * kSec), "1900-03-01T00:00:00Z");
}

// An offset is subtracted to reach UTC: 21:08:39+01:00 and 15:38:39-04:30 both mean 20:08:39Z. The
// 13881 is the number of seconds from 20:08:39 to midnight, 3h51m21s.
TEST(RFC3339Test, ParsesOffsetsAndFractions) {
  const int64_t t = int64_t{1797365319} * kSec;
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"2026-12-15T20:08:39Z", t},
      {"2026-12-15T20:08:39.5Z", t + 500 * kMs},
      {"2026-12-15T20:08:39.123456789Z", t + 123456789},
      {"2026-12-15T20:08:39.1234567891Z", t + 123456789},  // beyond nanoseconds: cut
      {"2026-12-15T21:08:39+01:00", t},
      {"2026-12-15T15:38:39-04:30", t},
      {"2026-12-16T00:00:00+00:00", (int64_t{1797365319} + 13881) * kSec},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29T23:59:59Z", int64_t{951868799} * kSec},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseRFC3339(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  for (int64_t v : {t, t + 7, -kSec + 3}) EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(v)), v);
}

// The last input is well formed but refused all the same, because int64 nanoseconds end in the
// year 2262. The others break the layout or a field's range, such as 29 February in a common year.
TEST(RFC3339Test, RefusesMalformedTimes) {
  for (const char* in :
       {"", "2026-12-15", "2026-12-15 20:08:39Z", "2026-12-15T20:08:39", "2026-12-15T20:08:39.Z",
        "2026-12-15T20:08:39Zjunk", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T20:60:00Z",
        "2026-12-15T20:08:60Z", "2026-12-15T20:08:39+1:00", "2026-12-15T20:08:39+25:00",
        "2026-12-15t20:08:39z", "+026-12-15T20:08:39Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(in).ok()) << in;
  }
}

// Digits are the shortest that read back as the same double, and exponents have at least two
// digits. In this table 'g' writes plain decimals for exponents from -4 to 5, so 100000 stays as
// it is while 1e6 becomes 1e+06.
TEST(TextTest, FormatFloatLikeStrconv) {
  struct Case {
    double v;
    const char* e;
    const char* f;
    const char* g;
  };
  const Case cases[] = {
      {0.0, "0e+00", "0", "0"},
      {-0.0, "-0e+00", "-0", "-0"},
      {1.0, "1e+00", "1", "1"},
      {0.5, "5e-01", "0.5", "0.5"},
      {-1.5, "-1.5e+00", "-1.5", "-1.5"},
      {100000, "1e+05", "100000", "100000"},
      {1e6, "1e+06", "1000000", "1e+06"},
      {1234567, "1.234567e+06", "1234567", "1.234567e+06"},
      {0.0001, "1e-04", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "1e-05"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {1e-7, "1e-07", "0.0000001", "1e-07"},
      {0.1 + 0.2, "3.0000000000000004e-01", "0.30000000000000004", "0.30000000000000004"},
      {123.456, "1.23456e+02", "123.456", "123.456"},
      {1e100, "1e+100", nullptr, "1e+100"},
      {5e-324, "5e-324", nullptr, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, 'e'), c.e);
    // A null `f` marks values whose plain form would be very long; comparing a string with a null
    // pointer would be undefined.
    if (c.f != nullptr) EXPECT_EQ(FormatFloat(c.v, 'f'), c.f);
    EXPECT_EQ(FormatFloat(c.v, 'g'), c.g);
  }
  // The shortest digits are padded with zeros, rather than printing the exact binary value, which
  // is not a round power of ten.
  EXPECT_EQ(FormatFloat(1e100, 'f'), "1" + std::string(100, '0'));
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::quiet_NaN(), 'g'), "NaN");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity(), 'g'), "-Inf");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity(), 'f'), "+Inf");
}

TEST(RFC3339Test, TimestampsCoverEveryYear) {
  auto never = ParseRFC3339Timestamp("9999-12-31T23:59:59Z");
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(never->seconds, int64_t{253402300799});
  EXPECT_EQ(FormatRFC3339Nano(*never), "9999-12-31T23:59:59Z");
  // 253402300799 seconds is about 2.5e20 ns, far above the int64 limit of about 9.2e18, so the
  // value is clamped instead of wrapping.
  EXPECT_EQ(SaturatedUnixNanos(*never), INT64_MAX);
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").ok());
  // Removing the one-hour offset moves this time back into year 0000, which the formatter must
  // still print with four digits.
  auto early = ParseRFC3339Timestamp("0001-01-01T00:00:00.5+01:00");
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(FormatRFC3339Nano(*early), "0000-12-31T23:00:00.5Z");
  EXPECT_EQ(SaturatedUnixNanos(*early), INT64_MIN);
  auto now = ParseRFC3339Timestamp("2026-12-15T20:08:39.25Z");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(SaturatedUnixNanos(*now), *ParseRFC3339("2026-12-15T20:08:39.25Z"));
  EXPECT_LT(*now, *never);
}

TEST(TextTest, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain/topic"));
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  // Covers stray and missing continuation bytes, overlong forms, both ends of the surrogate range,
  // and values above the top. F4 90 80 80 would be U+110000, one past the F4 8F BF BF accepted
  // above.
  for (const char* bad : {"\xff", "\xc3", "a\xc3(", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80",
                          "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80",
                          "\xf5\x80\x80\x80", "\x80", "\xe2\x82"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  }
}

// Replacement goes byte by byte, not once per broken sequence: the three bytes ED A0 80 become
// three U+FFFD, which take nine bytes. The output can therefore be three times as long as the
// input.
TEST(TextTest, RepairUTF8ReplacesEveryInvalidByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // truncated
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(RepairUTF8(c.in), c.out) << Quote(c.in);
  struct Len {
    std::string s;
    size_t at, want;
  } lens[] = {
      {"a", 0, 1},        {"\xc3\xa9x", 0, 2}, {"x\xe6\x97\xa5", 1, 3}, {"\xf0\x9f\x98\x80", 0, 4},
      {"\xe6\x97", 0, 0}, {"\x80", 0, 0},      {"\xe0\x80\x80", 0, 0},  {"\xed\xa0\x80", 0, 0}};
  // Zero means that no valid sequence starts at that offset, so a caller stepping by this length
  // must handle zero or it will not advance.
  for (const Len& l : lens) EXPECT_EQ(UTF8SequenceLength(l.s, l.at), l.want) << Quote(l.s);
}

// A long key keeps eight characters plus an ellipsis (U+2026, three bytes); a digest keeps twelve
// with no mark. Input that is already short comes back unchanged.
TEST(TextTest, ShortForms) {
  const std::string key(64, 'a');
  EXPECT_EQ(ShortKey(key), "aaaaaaaa\xe2\x80\xa6");
  EXPECT_EQ(ShortDigest("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(ShortKey("abc"), "abc");
}

TEST(TextTest, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_TRUE(EqualFoldASCII("LocalHost", "localhost"));
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("http", "https"));
  // '[' and '{' differ by 0x20, just as upper and lower case letters do, so folding by that bit
  // alone would wrongly match them. The É and é bytes below differ in the same way.
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // not letters: no folding
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
}  // namespace nerra
