/*
 * Checks whether a text may serve as a namespace path, and turns arbitrary text into something
 * that may. The validator only reports what is wrong, while the two rewriting functions repair
 * their input and cannot fail. Both of them walk the text one UTF-8 sequence at a time through a
 * shared length function, which reports 0 for a byte that starts no valid sequence.
 */
#include "uns/paths.h"

#include "base/text.h"

namespace nerra::uns {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does not
// begin one.
size_t Utf8Length(std::string_view s) {
  // Reads without a bounds check, so the text must not be empty when b(0) runs; both callers loop
  // only while text remains. Later bytes are read only after cont has confirmed that they exist.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // After 0xF4, a second byte of 0x90 or more would encode a value above U+10FFFF.
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

Status ValidatePositionPath(std::string_view path) {
  if (path.empty()) return Error::New("path is required");
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.empty()) return Errorf("path {} is not canonical", Quote(path));
    if (seg.find_first_of("+#") != std::string_view::npos) {
      return Errorf("path {} contains an MQTT wildcard", Quote(path));
    }
    for (char ch : seg) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) return Errorf("path {} contains a control character", Quote(path));
    }
    if (slash == std::string_view::npos) return OkStatus();
    // With a trailing slash, pos becomes path.size(), so the next segment is empty and "a/" is
    // refused as not canonical.
    pos = slash + 1;
  }
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    size_t n = Utf8Length(s);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is dropped, so a truncated sequence yields one U+FFFD per byte: E2 82 at the
      // end of the text becomes two.
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string Sanitize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    size_t n = Utf8Length(name);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      name.remove_prefix(1);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(name[0]);
    if (n == 1 && (c == '/' || c == '+' || c == '#' || c == ' ' || c < 0x20 || c == 0x7F)) {
      out.push_back('_');
    } else {
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  // Trimming runs after the replacement, so it also removes underscores that stood for other
  // characters: "/a b/" becomes "_a_b_" and then "a_b". A name such as "///" leaves nothing but
  // underscores and takes the fallback.
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "tag";
  size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

}  // namespace nerra::uns
