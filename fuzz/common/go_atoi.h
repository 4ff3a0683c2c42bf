// Go's strconv.Atoi read plainly, as the fuzz targets' model of the query and header numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nerra::fuzz {

// One optional sign, then decimal digits only, within the int64 range.
inline std::optional<int64_t> GoAtoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  if (v > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

}  // namespace nerra::fuzz
