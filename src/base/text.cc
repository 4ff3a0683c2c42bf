/*
 * Turns bytes, durations, times and floating-point numbers into text and back, mostly with Go's
 * formatting rules. UTF-8 work rests on one decoder, DecodeRune, whose result the quoting,
 * validating and repairing functions read as a pair: the rune alone does not tell an error, the
 * width does. Times go through a split into seconds and nanoseconds and a day count in the
 * proleptic Gregorian calendar, with one pair of functions converting days to dates and back.
 * Parsers report bad input as an Error that quotes the text they were given. The functions keep no
 * state between calls, so apart from the clock readers their results depend on their arguments
 * alone.
 */
#include "base/text.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/time_source.h"

namespace nerra {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Both ends belong to the range.
struct RuneRange {
  uint32_t lo;
  uint32_t hi;
};

// IsPrintRune searches this table by bisection, so the ranges must stay in ascending order and
// must not overlap.
constexpr RuneRange kNonPrintable[] = {
#include "base/unicode_nonprint.inc"
};

// Also a legal character, encoded in three bytes. Callers must therefore test for width 1 as well
// before they treat it as an error.
constexpr uint32_t kRuneError = 0xFFFD;

// Decodes one rune as Go's utf8.DecodeRuneInString does: an invalid or short sequence gives
// (kRuneError, 1).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // The caller must make sure that i < s.size(); nothing here checks it.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  uint32_t r = 0;
  // Bounds of the second byte only. Some lead bytes narrow them below, which rejects overlong and
  // out-of-range forms without a check on the finished rune.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall
  // through to the error, as do stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    // A second byte below A0 would encode a rune under U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    // Below 90 the rune would fit in three bytes; for F4, a second byte above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Checked before the loop so that s[i + k] stays within the view.
  if (i + n > s.size()) return {kRuneError, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kRuneError, 1};
    // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

}  // namespace

bool IsPrintRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const RuneRange* end = std::end(kNonPrintable);
  // Finds the first range that starts after r. Only the range before it can hold r, so a single
  // comparison with that one settles the answer.
  const RuneRange* it = std::upper_bound(std::begin(kNonPrintable), end, r,
                                         [](uint32_t v, const RuneRange& rr) { return v < rr.lo; });
  // r lies below the first range, and there is no earlier element to step back to.
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return !(r >= it->lo && r <= it->hi);
}

namespace {

void AppendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Go's time package quoting for duration errors: every non-ASCII or control byte as \x...
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c >= 0x80 || c < ' ') {
      AppendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Days from 1970-01-01 to the given date, negative before it. Years are counted from March, so
// that the leap day comes last and month lengths follow one formula. For 1970-01-01 the year
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds toward minus infinity, since plain division would truncate toward zero and leave yoe
  // negative for years before 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same 400-year eras of 146097 days and years that start
// in March.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 the sum is 145999, which gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one more.
  y += m <= 2;
}

// Expects nanos in 0..999999999; callers bring negative remainders into that range first.
std::string FormatRFC3339Parts(int64_t secs, int64_t nanos, bool with_fraction) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so a time before 1970 needs its remainder moved into the day.
  // For secs = -1, rem becomes 86399 and days -1, which reads 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m,
                   d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                   static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (with_fraction && nanos != 0) {
    char frac[16];
    // Padded to nine digits so that leading zeros keep their place; the trailing ones are then
    // cut, so 500000000 gives ".5".
    snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Impl(int64_t unix_nanos, bool with_fraction) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  // The same floor step for nanoseconds: -1 becomes second -1 with 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  return FormatRFC3339Parts(secs, nanos, with_fraction);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s, i);
    // An invalid byte is escaped on its own and decoding resumes at the next byte. A U+FFFD that
    // is really in the text has width 3 and is handled below like other runes.
    if (width == 1 && r == kRuneError) {
      AppendHexByte(out, static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      // Copies the original bytes, so a printable rune needs no encoding again.
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Three fixed widths: two hex digits for ASCII controls, four up to U+FFFF, eight above.
          // The loops write the highest four bits first.
          if (r < ' ' || r == 0x7F) {
            AppendHexByte(out, static_cast<uint8_t>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

// Fills the buffer from its end toward its start, so units and digits are written last to first.
// The longest result, for INT64_MIN, takes 25 of the 32 bytes.
std::string FormatDuration(int64_t nanos) {
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(nanos);
  const bool neg = nanos < 0;
  // Negates in unsigned arithmetic, because -INT64_MIN does not fit in int64_t.
  if (neg) u = ~u + 1;

  // Writes the low `prec` decimal digits of v as a fraction without trailing zeros, and returns
  // what is left above them. For 1500000000 and prec 9 it skips eight zeros, writes "5" and ".",
  // and returns 1. When all the digits are zero, the point is left out too.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>(digit + '0');
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  };

  // Below one second the largest fitting unit of ns, µs and ms is chosen, so 1500 reads "1.5µs".
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // The two UTF-8 bytes go in reverse order, as the buffer fills backward.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // Minutes and hours appear only when something is left for them, but once hours are there,
    // minutes and seconds are written even at zero: "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign, then a run of number and unit pairs whose sum is the result. Magnitudes
// are kept unsigned up to 2^63, one more than INT64_MAX, so that the text of INT64_MIN can be read
// back.
Result<int64_t> ParseDuration(std::string_view orig) {
  constexpr uint64_t kMax = 1ull << 63;
  std::string_view s = orig;
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Leading integer.
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit stays within uint64_t.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits past the precision of f are still consumed but no longer change it, so a long
        // fraction is cut rather than refused.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // A lone point, as in ".s", has digits on neither side.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit runs to the next digit or point, which is how "1h30m" splits. A sign inside becomes
    // part of the unit and fails as unknown.
    for (; k < s.size() && !(s[k] == '.' || is_digit(s[k])); ++k) {
    }
    if (k == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ull * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return Error::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                        TimeQuote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 to the whole
      // second. The cast drops parts of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Unsigned negation, so that 2^63 turns into INT64_MIN.
  if (neg) return static_cast<int64_t>(~d + 1);
  // Without a minus sign, 2^63 itself does not fit.
  if (d > kMax - 1) return invalid();
  return static_cast<int64_t>(d);
}

std::string FormatRFC3339Nano(int64_t unix_nanos) { return FormatRFC3339Impl(unix_nanos, true); }

std::string FormatRFC3339(int64_t unix_nanos) { return FormatRFC3339Impl(unix_nanos, false); }

Result<Timestamp> ParseRFC3339Timestamp(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Error::New("parsing time " + Quote(s) + ": " + std::string(why));
  };
  // Reads exactly n ASCII digits at pos and leaves `out` alone on failure. No sign is accepted, so
  // the fields are never negative and the later casts to unsigned keep their value.
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // The length test comes first, as it makes the direct reads of the separators valid. Twenty is
  // the 19 fixed characters plus at least a "Z".
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return bad("not an RFC 3339 time");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  // Must follow the month check, because DaysIn indexes its table by month.
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second, written as 60, is refused.
  if (second > 59) return bad("second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 ns. After nine digits scale is 0, so further ones are
      // accepted and add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("missing fractional seconds");
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is ahead of UTC by the offset, hence the subtraction: 12:00:00+02:00 is 10:00:00
  // UTC.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, static_cast<int32_t>(nanos)};
}

Result<int64_t> ParseRFC3339(std::string_view s) {
  NERRA_ASSIGN_OR_RETURN(const Timestamp t, ParseRFC3339Timestamp(s));
  // Unix nanoseconds in int64 cover 1677-09-21 to 2262-04-11.
  if (t.seconds > INT64_MAX / 1000000000 - 1 || t.seconds < INT64_MIN / 1000000000 + 1) {
    return Error::New("parsing time " + Quote(s) + ": time out of range");
  }
  return t.seconds * 1000000000 + t.nanos;
}

// Uses the same bounds as ParseRFC3339, but clamps where that one fails.
int64_t SaturatedUnixNanos(const Timestamp& t) {
  if (t.seconds > INT64_MAX / 1000000000 - 1) return INT64_MAX;
  if (t.seconds < INT64_MIN / 1000000000 + 1) return INT64_MIN;
  return t.seconds * 1000000000 + t.nanos;
}

// Both results truncate toward zero, so only an input from 0 up gives nanos in the range that
// Timestamp promises.
Timestamp TimestampFromUnixNanos(int64_t unix_nanos) {
  return Timestamp{unix_nanos / 1'000'000'000, static_cast<int32_t>(unix_nanos % 1'000'000'000)};
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  return FormatRFC3339Parts(t.seconds, t.nanos, true);
}

int64_t NowUnixNanos() { return UnixNanos(TimeSource::Real().SystemNow()); }

int64_t NowUnixMillis() { return NowUnixNanos() / 1000000; }

// Takes the shortest digits from std::to_chars and lays them out anew. A `fmt` other than 'e' or
// 'f' is treated as 'g'.
std::string FormatFloat(double v, char fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits and their decimal exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  // For 1500000 the text is "1.5e+06", so digits is "15", nd 2 and dp 7.
  const int dp = exp10 + 1;  // the value is 0.<digits> * 10^dp

  std::string out = neg ? "-" : "";
  auto fmt_e = [&] {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    // Zero has no meaningful exponent and is written with +00.
    int x = digits == "0" ? 0 : dp - 1;
    out += 'e';
    out += x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    if (x < 10) out += '0';
    out += std::to_string(x);
  };
  auto fmt_f = [&] {
    // The three cases are a point before the digits (0.05 has dp -1 and gets one zero), after them
    // (15 with dp 7 gets five zeros), or among them.
    if (dp <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-dp), '0');
      out += digits;
    } else if (dp >= nd) {
      out += digits;
      out.append(static_cast<size_t>(dp - nd), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(dp));
      out += '.';
      out.append(digits, static_cast<size_t>(dp), std::string::npos);
    }
  };
  if (fmt == 'e') {
    fmt_e();
  } else if (fmt == 'f') {
    fmt_f();
  } else {
    const int x = dp - 1;
    // Zero is excluded so that it takes the plain form, "0".
    if (digits != "0" && (x < -4 || x >= 6)) {
      fmt_e();
    } else {
      fmt_f();
    }
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    // Width 1 marks the failure, so text that holds an encoded U+FFFD still passes.
    if (width == 1 && r == kRuneError) return false;
    i += width;
  }
  return true;
}

// i must be less than s.size(), as DecodeRune reads that byte at once.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  auto [r, width] = DecodeRune(s, i);
  return width == 1 && r == kRuneError ? 0 : width;
}

std::string RepairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = UTF8SequenceLength(s, i);
    if (n == 0) {
      // One replacement for each bad byte, not for each broken sequence: a cut-short E2 82 at the
      // end becomes two. The result can thus be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes of non-ASCII letters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Counts bytes, which equal characters for hex text. A key of eight or fewer comes back whole,
// without the ellipsis.
std::string ShortKey(std::string_view hex) {
  if (hex.size() <= 8) return std::string(hex);
  return std::string(hex.substr(0, 8)) + "\xE2\x80\xA6";
}

// substr stops at the end, so a shorter digest comes back whole.
std::string ShortDigest(std::string_view hex) { return std::string(hex.substr(0, 12)); }

}  // namespace nerra
