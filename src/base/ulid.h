// ULIDs: 26 Crockford base32 characters, a 48-bit millisecond time and 80 random bits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra {

class Ulid {
 public:
  Ulid() = default;  // all zero
  // A new ULID at this Unix millisecond time with 80 bits from the secure random source.
  static Ulid New(uint64_t unix_ms);
  static Ulid Now();
  // Case-insensitive; refuses a wrong length, a character outside Crockford base32, and any
  // value above 7ZZZZZZZZZZZZZZZZZZZZZZZZZ ("invalid ulid %q").
  static Result<Ulid> Parse(std::string_view text);
  static bool Valid(std::string_view text) { return Parse(text).ok(); }

  // Upper-case canonical text.
  std::string String() const;
  uint64_t TimeMs() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Ulid&, const Ulid&) = default;
  friend auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// Shorthand: the text of a new ULID for now.
std::string NewUlidString();

}  // namespace nerra
