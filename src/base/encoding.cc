/*
 * Converts bytes to and from base64 and hex text. The public base64 functions only choose an
 * alphabet, a padding rule and strictness; the encoders share AppendEncode64 and the decoders
 * share Decode64. Encoding reads pair tables built at compile time, while each decoder builds its
 * own reverse table once, on its first call. Malformed text gives an error and no partial output.
 */
#include "base/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/text.h"

namespace nerra {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12-bit value: an encoder writes two of them per 3 input bytes.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairs(const char* alphabet) {
  PairTable t{};
  // The upper six bits choose the first character and the lower six the second: i = 65 splits into
  // 1 and 1, so the standard table holds "BB" there.
  for (size_t i = 0; i < t.size(); ++i) t[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
  return t;
}

constexpr PairTable kStdPairs = MakePairs(kStdAlphabet);
constexpr PairTable kURLPairs = MakePairs(kURLAlphabet);

// Writes the encoding straight into `out`, grown once: this runs for every stored payload.
void AppendEncode64(std::string& out, std::string_view data, const char* alphabet,
                    const PairTable& pairs, bool pad) {
  const size_t full = data.size() / 3;
  const size_t rest = data.size() % 3;
  // One leftover byte needs two characters and two need three, hence rest + 1 without padding;
  // with padding the last group is filled to four. Five bytes give 4 + 3 = 7 characters unpadded
  // and 8 padded.
  const size_t len = full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  const size_t at = out.size();
  // `data` must not point into `out`: this resize may move the buffer before the input is read.
  out.resize(at + len);
  char* p = out.data() + at;
  const auto* s = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t i = 0; i < full; ++i, s += 3, p += 4) {
    // Three bytes form 24 bits, cut into two 12-bit table indexes. "Man" is 0x4D616E, so the
    // indexes are 0x4D6 and 0x16E, which give "TW" and "Fu".
    const uint32_t v = uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | s[2];
    std::memcpy(p, pairs[v >> 12].data(), 2);
    std::memcpy(p + 2, pairs[v & 0xFFF].data(), 2);
  }
  if (rest == 0) return;
  // The absent bytes count as zero, so the last data character ends in zero bits, which is what a
  // strict decode demands.
  const uint32_t v = uint32_t{s[0]} << 16 | (rest == 2 ? uint32_t{s[1]} << 8 : 0);
  p[0] = alphabet[v >> 18];
  p[1] = alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    p[2] = alphabet[v >> 6 & 0x3F];
  } else if (pad) {
    p[2] = '=';
  }
  if (pad) p[3] = '=';
}

std::string Encode64(std::string_view data, const char* alphabet, const PairTable& pairs,
                     bool pad) {
  std::string out;
  AppendEncode64(out, data, alphabet, pairs, pad);
  return out;
}

std::array<int8_t, 256> MakeTable(const char* alphabet) {
  std::array<int8_t, 256> t;
  // -1 marks bytes outside the alphabet. Both filling and lookup index by unsigned byte, so
  // characters from 0x80 up stay within the 256 entries.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

enum class Padding { kRequired, kOptional, kRefused };

// Decodes base64 like Go's encoding/base64: '\r' and '\n' are skipped; padding is required (the
// input padded to a multiple of four), optional (but complete when present) or refused (an "="
// is a bad byte). With `strict` the bits of the last character beyond the data must be zero.
// Errors name the offset of the first bad byte.
Result<std::string> Decode64(std::string_view text, const std::array<int8_t, 256>& table,
                             Padding padding, bool strict = false) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;  // sextets in acc
  size_t i = 0;
  size_t last = 0;  // offset of the last data character
  auto corrupt = [](size_t at) { return Errorf("illegal base64 data at input byte {}", at); };
  for (; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // The first '=' ends the data, and the code after the loop checks what follows. Under kRefused
    // it goes on to the table instead, where '=' has no value and is reported as a bad byte.
    if (c == '=' && padding != Padding::kRefused) break;
    const int8_t v = table[c];
    if (v < 0) return corrupt(i);
    last = i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // One sextet holds six bits, less than a byte, so no padding rule can accept a group that ends
  // there.
  if (n == 1) return corrupt(i);
  if (i < text.size()) {
    // Padding: exactly 4-n '=' signs (newlines may be interspersed), then nothing but newlines.
    const size_t pad_at = i;
    // With no group open there is nothing to pad: "=" alone and "TWFu=" both fail here.
    if (n == 0) return corrupt(pad_at);
    int want = 4 - n;
    for (; i < text.size() && want > 0; ++i) {
      const char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=') return corrupt(i);
      --want;
    }
    if (want > 0) return corrupt(text.size());
    for (; i < text.size(); ++i) {
      if (text[i] != '\r' && text[i] != '\n') return corrupt(i);
    }
  } else if (n != 0 && padding == Padding::kRequired) {
    // The text ended inside a group without any '='. Only kRequired refuses that; under the other
    // two rules "TQ" decodes to "M".
    return corrupt(text.size());
  }
  // Two sextets carry 12 bits for one byte, leaving 4 spare; three carry 18 for two bytes, leaving
  // 2. "TQ==" and "TR==" both hold "M", but the second has a spare bit set and is refused when
  // strict.
  if (strict && ((n == 2 && (acc & 0xF) != 0) || (n == 3 && (acc & 0x3) != 0))) {
    return corrupt(last);
  }
  if (n == 2) {
    out += static_cast<char>(acc >> 4 & 0xFF);
  } else if (n == 3) {
    out += static_cast<char>(acc >> 10 & 0xFF);
    out += static_cast<char>(acc >> 2 & 0xFF);
  }
  return out;
}

// Go's InvalidByteError text: "%#U" of the byte read as a rune.
Error InvalidHexByte(uint8_t c) {
  std::string msg = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if (IsPrintRune(c)) {
    msg += " '";
    if (c < 0x80) {
      msg += static_cast<char>(c);
    } else {
      // Bytes from 0x80 up are written as the two-byte UTF-8 form of that code point: 0xE9 becomes
      // 0xC3 0xA9.
      msg += static_cast<char>(0xC0 | c >> 6);
      msg += static_cast<char>(0x80 | (c & 0x3F));
    }
    msg += '\'';
  }
  return Error::New(std::move(msg));
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64Encode(std::string_view data) {
  return Encode64(data, kStdAlphabet, kStdPairs, true);
}

void AppendBase64(std::string& out, std::string_view data) {
  AppendEncode64(out, data, kStdAlphabet, kStdPairs, true);
}

Result<std::string> Base64Decode(std::string_view text) {
  static const auto table = MakeTable(kStdAlphabet);
  return Decode64(text, table, Padding::kRequired);
}

Result<std::string> Base64DecodeStrict(std::string_view text) {
  static const auto table = MakeTable(kStdAlphabet);
  return Decode64(text, table, Padding::kRequired, /*strict=*/true);
}

std::string Base64URLEncode(std::string_view data) {
  return Encode64(data, kURLAlphabet, kURLPairs, false);
}

Result<std::string> Base64URLDecode(std::string_view text) {
  static const auto table = MakeTable(kURLAlphabet);
  return Decode64(text, table, Padding::kOptional);
}

Result<std::string> Base64RawURLDecode(std::string_view text) {
  static const auto table = MakeTable(kURLAlphabet);
  return Decode64(text, table, Padding::kRefused);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    const auto b = static_cast<uint8_t>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    // text.size() stands for "both digits are good". The high digit is tested first, so the error
    // names the earlier bad byte: 'x' in "xg", 'g' in "0g".
    const size_t bad = hi < 0 ? i : (lo < 0 ? i + 1 : text.size());
    if (bad != text.size()) return InvalidHexByte(static_cast<uint8_t>(text[bad]));
    out += static_cast<char>(hi << 4 | lo);
  }
  // One character is left over after the pairs. If it is no hex digit it is reported as such,
  // ahead of the odd length: "abz" names 'z', while "abc" gets the length error.
  if (text.size() % 2 != 0) {
    const auto c = static_cast<uint8_t>(text.back());
    if (HexDigitValue(text.back()) < 0) return InvalidHexByte(c);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

bool IsLowerHex(std::string_view s, size_t len) {
  if (len == 0) {
    if (s.empty() || s.size() % 2 != 0) return false;
  } else if (s.size() != len) {
    return false;
  }
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace nerra
