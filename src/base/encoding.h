// Base64 (standard and URL-safe) and hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Base64Encode appended to `out` (no temporary string).
void AppendBase64(std::string& out, std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// Base64Decode that also refuses non-zero bits beyond the data in the last character (Go's
// StdEncoding.Strict()): each text decodes from exactly one encoding.
Result<std::string> Base64DecodeStrict(std::string_view text);
// URL-safe alphabet without padding (JWT segments); decoding also accepts padding.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);
// URL-safe alphabet written without padding: an "=" is a bad byte (Go's RawURLEncoding).
Result<std::string> Base64RawURLDecode(std::string_view text);

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Accepts upper and lower case.
Result<std::string> HexDecode(std::string_view text);
// The value of one hex digit of either case, or -1 when `c` is none.
int HexDigitValue(char c);
// True when `s` is exactly `len` lower-case hex digits (len 0: any positive even length).
bool IsLowerHex(std::string_view s, size_t len = 0);

}  // namespace nerra
