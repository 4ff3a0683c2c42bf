/*
 * Breaks URI references into components, combines a reference with its base and puts the result
 * back together as text. Resolve runs Split on both inputs, takes each component from one or the
 * other, normalises merged or replaced paths with RemoveDotSegments and hands the parts to Join.
 * SplitFragment separates the fragment and decodes it through PercentDecode. The functions share
 * no state and report no errors: malformed input is carried through as text.
 */
#include "jsonschema/uri.h"

#include <cctype>
#include <vector>

#include "base/encoding.h"

namespace nerra::jsonschema::uri {
namespace {

struct Parts {
  std::string scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

Parts Split(std::string_view s) {
  Parts p;
  // The order of the cuts matters. The fragment goes first, so a '?' after '#' stays in the
  // fragment; the query goes next, so a ':' or '/' inside it is not taken for a scheme or path.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.has_fragment = true;
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.has_query = true;
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (IsAbsolute(s)) {
    size_t colon = s.find(':');
    p.has_scheme = true;
    p.scheme = std::string(s.substr(0, colon));
    s = s.substr(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    p.has_authority = true;
    s = s.substr(2);
    size_t slash = s.find('/');
    p.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = !in.empty() && in[0] == '/';
  size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  // The bound includes in.size() so that a path ending in '/' yields a last empty segment and
  // keeps its slash.
  while (pos <= in.size()) {
    size_t next = in.find('/', pos);
    std::string_view seg =
        in.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    bool last = next == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // With nothing left to remove, ".." is dropped: "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (trailing && (r.empty() || r.back() != '/')) r += '/';
  return r;
}

std::string Join(const Parts& p) {
  std::string r;
  if (p.has_scheme) r += p.scheme + ":";
  if (p.has_authority) r += "//" + p.authority;
  r += p.path;
  // The flag decides, not the text, so an empty query keeps its '?'.
  if (p.has_query) r += "?" + p.query;
  if (p.has_fragment) r += "#" + p.fragment;
  return r;
}

}  // namespace

bool IsAbsolute(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t k = 1; k < s.size(); ++k) {
    char c = s[k];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

std::string Resolve(std::string_view base, std::string_view ref) {
  Parts r = Split(ref);
  Parts b = Split(base);
  Parts t;
  if (r.has_scheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t.has_scheme = b.has_scheme;
    t.scheme = b.scheme;
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      t.has_authority = b.has_authority;
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = RemoveDotSegments(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            // The reference replaces what follows the last '/' of the base path: "/a/b" with "c"
            // gives "/a/c".
            size_t slash = b.path.rfind('/');
            merged = slash == std::string::npos ? r.path : b.path.substr(0, slash + 1) + r.path;
          }
          t.path = RemoveDotSegments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
    }
  }
  // The fragment comes from the reference alone; the base's is dropped even when the reference is
  // empty.
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  return Join(t);
}

std::pair<std::string, std::string> SplitFragment(std::string_view u) {
  size_t hash = u.find('#');
  if (hash == std::string_view::npos) return {std::string(u), std::string()};
  return {std::string(u.substr(0, hash)), PercentDecode(u.substr(hash + 1))};
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t k = 0; k < s.size(); ++k) {
    // An escape needs two hex digits after '%'; otherwise the '%' is copied as it stands. Decoded
    // output is not scanned again, so "%2541" gives "%41".
    if (s[k] == '%' && k + 2 < s.size()) {
      int hi = HexDigitValue(s[k + 1]);
      int lo = HexDigitValue(s[k + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        k += 2;
        continue;
      }
    }
    out += s[k];
  }
  return out;
}

}  // namespace nerra::jsonschema::uri
