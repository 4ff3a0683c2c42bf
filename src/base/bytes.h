// Fixed-width big-endian integers, as used in store keys and on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nerra {

inline void PutBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}
inline void PutBE64(char* out, uint64_t v) { PutBE64(reinterpret_cast<uint8_t*>(out), v); }
// Appends the eight bytes of `v` to `out`.
inline void PutBE64(std::string& out, uint64_t v) {
  char buf[8];
  PutBE64(buf, v);
  out.append(buf, 8);
}
inline void PutBE64(std::string* out, uint64_t v) { PutBE64(*out, v); }
inline std::string EncodeBE64(uint64_t v) {
  std::string out;
  PutBE64(out, v);
  return out;
}

inline uint64_t GetBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline uint64_t GetBE64(const char* p) { return GetBE64(reinterpret_cast<const uint8_t*>(p)); }
// The first eight bytes of `s`; `s` must hold at least eight.
inline uint64_t GetBE64(std::string_view s) { return GetBE64(s.data()); }

inline void PutBE32(uint8_t* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}
inline void PutBE32(char* out, uint32_t v) { PutBE32(reinterpret_cast<uint8_t*>(out), v); }
inline void PutBE32(std::string& out, uint32_t v) {
  char buf[4];
  PutBE32(buf, v);
  out.append(buf, 4);
}
inline uint32_t GetBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint32_t GetBE32(const char* p) { return GetBE32(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t GetBE32(std::string_view s) { return GetBE32(s.data()); }

}  // namespace nerra
