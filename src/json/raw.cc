/*
 * Finds values inside JSON text by position, without building a tree. SkipString and SkipValue
 * find where a literal or a value ends, and Walk uses them to hand the members or elements of a
 * container to a callback. RawMembers, RawMemberValue and RawElements are such callbacks, and
 * RawMemberMap is built from RawMembers. The value views point into the caller's text, which must
 * outlive them; decoded keys and the results of Compact and EncodeSortedRaw are copies.
 */
#include "json/raw.h"

#include "json/json.h"

namespace nerra::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// One past the closing quote of the string literal that opens at `pos`.
size_t SkipString(std::string_view text, size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  // No closing quote. A trailing backslash may have moved `pos` beyond the end, so the size is
  // returned instead of `pos`.
  return text.size();
}

// One past the end of the value that begins at `pos`.
size_t SkipValue(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return SkipString(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    size_t depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        // Strings are jumped whole, so a bracket inside one does not count: {"a":"}"} ends at its
        // last brace.
        pos = SkipString(text, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // One counter serves both bracket kinds: [{}] counts 1, 2, 1, 0. The first byte opened a
      // container, so `depth` is at least 1 here and cannot wrap.
      if ((c == '}' || c == ']') && --depth == 0) return pos + 1;
      ++pos;
    }
    return pos;
  }
  while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != ',' && text[pos] != '}' &&
         text[pos] != ']') {
    ++pos;
  }
  return pos;
}

std::string_view Trim(std::string_view text) {
  size_t begin = SkipSpace(text, 0);
  size_t end = text.size();
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Walks the members (`object`) or elements of a container; `each` gets the key literal (empty
// for an array) and the value. False when the text is not that container.
template <typename Fn>
bool Walk(std::string_view text, bool object, Fn each) {
  text = Trim(text);
  if (text.empty() || text.front() != (object ? '{' : '[')) return false;
  size_t pos = SkipSpace(text, 1);
  // Without this test an empty container would enter the loop, and [] would yield one empty
  // element.
  if (pos < text.size() && text[pos] == (object ? '}' : ']')) return true;
  while (pos < text.size()) {
    std::string_view key;
    if (object) {
      // From here on, text that breaks the pattern ends the walk with true; what `each` has
      // already received stands.
      if (text[pos] != '"') return true;
      const size_t key_end = SkipString(text, pos);
      key = text.substr(pos, key_end - pos);
      pos = SkipSpace(text, key_end);
      if (pos >= text.size() || text[pos] != ':') return true;
      pos = SkipSpace(text, pos + 1);
    }
    const size_t end = SkipValue(text, pos);
    each(key, text.substr(pos, end - pos));
    pos = SkipSpace(text, end);
    if (pos >= text.size() || text[pos] != ',') return true;
    pos = SkipSpace(text, pos + 1);
  }
  return true;
}

}  // namespace

RawKind KindOf(std::string_view raw) {
  raw = Trim(raw);
  if (raw.empty()) return RawKind::kInvalid;
  switch (raw.front()) {
    case 'n':
      return RawKind::kNull;
    case 't':
    case 'f':
      return RawKind::kBool;
    case '"':
      return RawKind::kString;
    case '[':
      return RawKind::kArray;
    case '{':
      return RawKind::kObject;
    default:
      return (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) ? RawKind::kNumber
                                                                                : RawKind::kInvalid;
  }
}

std::string_view KindName(RawKind kind) {
  switch (kind) {
    case RawKind::kNull:
      return "null";
    case RawKind::kBool:
      return "bool";
    case RawKind::kNumber:
      return "number";
    case RawKind::kString:
      return "string";
    case RawKind::kArray:
      return "array";
    case RawKind::kObject:
      return "object";
    case RawKind::kInvalid:
      break;
  }
  return "value";
}

std::optional<std::string> RawString(std::string_view raw) {
  raw = Trim(raw);
  // StringValue reads an empty text and null as an empty string, so both must be turned away
  // first.
  if (KindOf(raw) != RawKind::kString) return std::nullopt;
  auto s = StringValue(raw);
  if (!s.ok()) return std::nullopt;
  return std::move(*s);
}

std::string_view KindName(std::string_view raw) { return KindName(KindOf(raw)); }

std::optional<std::vector<RawMember>> RawMembers(std::string_view text) {
  std::vector<RawMember> out;
  bool ok = Walk(text, true, [&](std::string_view key, std::string_view value) {
    out.push_back(RawMember{RawString(key).value_or(std::string()), value});
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::string_view, std::less<>>> RawMemberMap(
    std::string_view text) {
  auto members = RawMembers(text);
  if (!members) return std::nullopt;
  std::map<std::string, std::string_view, std::less<>> out;
  for (RawMember& m : *members) out.insert_or_assign(std::move(m.key), m.value);
  return out;
}

std::optional<std::string_view> RawMemberValue(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  bool ok = Walk(text, true, [&](std::string_view k, std::string_view value) {
    if (RawString(k) == key) found = value;
  });
  if (!ok) return std::nullopt;
  return found;
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view text) {
  std::vector<std::string_view> out;
  bool ok =
      Walk(text, false, [&](std::string_view, std::string_view value) { out.push_back(value); });
  if (!ok) return std::nullopt;
  return out;
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] == '"') {
      const size_t end = SkipString(text, pos);
      out.append(text.substr(pos, end - pos));
      pos = end;
    } else {
      if (!IsSpace(text[pos])) out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

std::string EncodeSortedRaw(const RawObject& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // Before the first member `out` holds just the brace, so the comma starts with the second.
    if (out.size() > 1) out += ',';
    AppendQuoted(out, key);
    out += ':';
    out += Compact(value);
  }
  out += '}';
  return out;
}

}  // namespace nerra::json
