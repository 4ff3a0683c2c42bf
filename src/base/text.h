// Text helpers with Go's formatting semantics: %q quoting, durations, RFC 3339 times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra {

// Go's %q (strconv.Quote): double-quoted, printable Unicode kept, \a \b \f \n \r \t \v \\ \"
// escaped, other control and non-printable runes as \x.., \u.... or \U........, invalid UTF-8
// bytes as \x...
std::string Quote(std::string_view s);

// Go's time.Duration.String over signed nanoseconds: "168h0m0s", "5m0s", "1.5s", "500ms", "0s".
std::string FormatDuration(int64_t nanos);

// Go's time.ParseDuration: "336h", "1h30m", "1.5s", "500ms", "-2us", "0". Errors read
// `time: invalid duration "x"`, `time: unknown unit "x" in duration "y"`,
// `time: missing unit in duration "x"` as in Go.
Result<int64_t> ParseDuration(std::string_view s);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped (Go's RFC3339Nano):
// "2026-12-15T20:08:39.123456789Z".
std::string FormatRFC3339Nano(int64_t unix_nanos);
// RFC 3339 in UTC without fractional seconds: "2026-12-15T20:08:39Z".
std::string FormatRFC3339(int64_t unix_nanos);
// Parses RFC 3339 with optional fraction and a "Z" or "+hh:mm" offset into Unix nanoseconds.
// Times outside 1677-09-21..2262-04-11 (the int64 range) fail; see ParseRFC3339Timestamp.
Result<int64_t> ParseRFC3339(std::string_view s);

// A time as Unix seconds plus nanoseconds (0..999999999), covering every RFC 3339 year
// (0000-9999), e.g. the far-future "9999-12-31T23:59:59Z" that stands for "never".
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};
Result<Timestamp> ParseRFC3339Timestamp(std::string_view s);
std::string FormatRFC3339Nano(const Timestamp& t);
// Unix nanoseconds, held at INT64_MAX / INT64_MIN for times beyond the int64 range, so that
// far-future expiries still compare as later than now.
int64_t SaturatedUnixNanos(const Timestamp& t);
// The time `unix_nanos` nanoseconds after the Unix epoch, for times from 1970 on.
Timestamp TimestampFromUnixNanos(int64_t unix_nanos);

// Wall-clock now, from the system's time source (`TimeSource::Real()`): for callers that are
// handed no time source of their own (ids, log lines).
int64_t NowUnixNanos();
int64_t NowUnixMillis();

// Go's strconv.FormatFloat(v, fmt, -1, 64): the shortest text that reads back as `v`, in the
// form 'e' ("1.5e+06"), 'f' ("1500000") or 'g' (%e for exponents below -4 or from 6 on, %f
// otherwise). NaN and infinities read "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, char fmt);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrintRune(uint32_t r);

// True when `s` is valid UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

// The length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the byte
// there starts none (a stray, overlong, surrogate, out-of-range or cut-short sequence).
size_t UTF8SequenceLength(std::string_view s, size_t i);

// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string RepairUTF8(std::string_view s);

// Equal but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A public key in messages: its first 8 characters and "…".
std::string ShortKey(std::string_view hex);
// A blob or bundle digest in messages: its first 12 characters.
std::string ShortDigest(std::string_view hex);

}  // namespace nerra
