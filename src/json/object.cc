// The strict reader behind the raw layer's checked forms: one pass over the text that validates
// it, writes its compact form and decodes strings, with Go's decoder messages.
#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"
#include "json/json.h"
#include "json/raw.h"

namespace nerra::json {
namespace {

// Nested values recurse through Value, so this also bounds the call stack: 1000 nested containers
// pass, the 1001st fails.
constexpr int kMaxDepth = 1000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point in one to four bytes: 0x20AC takes the third branch and gives E2 82 AC.
// Escape, the caller, has already replaced lone surrogates, and a joined pair reaches at most
// 0x10FFFF.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A strict single-pass reader of valid JSON that writes the compact form of what it reads.
class Scanner {
 public:
  // The text is held as a view, so its buffer must outlive the scanner.
  explicit Scanner(std::string_view text, bool verbatim = false)
      : text_(text), verbatim_(verbatim) {}

  // Reads one value at the current position into `out` (compact).
  Status Value(std::string& out) {
    // Dispatches on the first byte alone. The readers it calls leave pos_ just past what they
    // consumed, and trailing text is left for the caller to judge.
    SkipSpace();
    if (pos_ >= text_.size()) return End();
    const char c = text_[pos_];
    switch (c) {
      case '{':
        return Object(out, nullptr);
      case '[':
        return Array(out);
      case '"':
        return String(out, nullptr);
      case 't':
        return Literal("true", out);
      case 'f':
        return Literal("false", out);
      case 'n':
        return Literal("null", out);
      default:
        if (c == '-' || IsDigit(c)) return Number(out);
        return Unexpected("looking for beginning of value");
    }
  }

  // Reads one object; each member's name and compact value go to `members` when given.
  Status Object(std::string& out, RawObject* members) {
    // Expects pos_ on the opening brace, which is skipped unchecked. Error returns leave depth_
    // raised, which is harmless because an error ends the whole scan.
    if (++depth_ > kMaxDepth) return Error::New("invalid JSON: exceeded max depth");
    ++pos_;
    out += '{';
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      out += '}';
      --depth_;
      return OkStatus();
    }
    while (true) {
      SkipSpace();
      if (Peek() != '"') {
        return pos_ >= text_.size() ? End()
                                    : Unexpected("looking for beginning of object key string");
      }
      std::string name;
      NERRA_RETURN_IF_ERROR(String(out, &name));
      SkipSpace();
      if (Peek() != ':') {
        return pos_ >= text_.size() ? End() : Unexpected("after object key");
      }
      ++pos_;
      out += ':';
      SkipSpace();
      // These marks delimit the value in both forms. For {"a": [1, 2]} start is 5 and source is 6,
      // so the member becomes [1,2], or [1, 2] when verbatim. The SkipSpace before them keeps
      // leading white space out of the verbatim slice.
      const size_t start = out.size();
      const size_t source = pos_;
      NERRA_RETURN_IF_ERROR(Value(out));
      if (members != nullptr) {
        // A repeated key replaces the earlier value here, though both occurrences stay in `out`.
        members->insert_or_assign(
            std::move(name),
            verbatim_ ? std::string(text_.substr(source, pos_ - source)) : out.substr(start));
      }
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        out += ',';
        // The next round demands a quote, so a trailing comma as in {"a":1,} is an error.
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        out += '}';
        --depth_;
        return OkStatus();
      }
      return pos_ >= text_.size() ? End() : Unexpected("after object key:value pair");
    }
  }

  // Entry point for callers that have not looked at the first byte: String skips that byte without
  // testing it.
  Status StringLiteral(std::string& out, std::string* decoded) {
    if (Peek() != '"') return Unexpected("looking for beginning of string");
    return String(out, decoded);
  }

  bool AtEnd() {
    SkipSpace();
    return pos_ >= text_.size();
  }
  // Gives NUL at the end of input, which a real NUL byte would also give, so error paths compare
  // pos_ with the size to choose between End and Unexpected.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // Names the byte at pos_, so a caller must first move pos_ onto the offending character. The
  // first and last characters of the quoted form are dropped because the message supplies its own
  // single quotes.
  Error Unexpected(std::string_view context) const {
    const std::string q = Quote(text_.substr(pos_, 1));
    return Errorf("invalid character '{}' {}", q.substr(1, q.size() - 2), context);
  }
  static Error End() { return Error::New("unexpected end of JSON input"); }

 private:
  Status Array(std::string& out) {
    if (++depth_ > kMaxDepth) return Error::New("invalid JSON: exceeded max depth");
    ++pos_;
    out += '[';
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      out += ']';
      --depth_;
      return OkStatus();
    }
    while (true) {
      // After a comma this call must find a value, so [1,] fails on the bracket.
      NERRA_RETURN_IF_ERROR(Value(out));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        out += ',';
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        out += ']';
        --depth_;
        return OkStatus();
      }
      return pos_ >= text_.size() ? End() : Unexpected("after array element");
    }
  }

  // Input that stops partway through the word, such as "tru", counts as truncated rather than as a
  // wrong character. What follows the word is not examined: in "truex" the caller meets the x and
  // refuses it.
  Status Literal(std::string_view word, std::string& out) {
    if (text_.substr(pos_, word.size()) != word) {
      if (text_.size() - pos_ < word.size() &&
          word.substr(0, text_.size() - pos_) == text_.substr(pos_)) {
        return End();
      }
      return Unexpected("in literal");
    }
    pos_ += word.size();
    out += word;
    return OkStatus();
  }

  // Checks the grammar only and copies the digits unchanged, so 1.0 stays 1.0 and large numbers
  // lose no precision.
  Status Number(std::string& out) {
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      // Nothing more is read after a leading zero, so 01 scans as 0 and the caller then rejects
      // the 1.
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++pos_;
    } else {
      return pos_ >= text_.size() ? End() : Unexpected("in numeric literal");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!IsDigit(Peek()))
        return pos_ >= text_.size() ? End() : Unexpected("after decimal point in numeric literal");
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek()))
        return pos_ >= text_.size() ? End() : Unexpected("in exponent of numeric literal");
      while (IsDigit(Peek())) ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    return OkStatus();
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Shifts in four bits per digit, so "00e9" gives 0xE9. On failure `v` may hold a partial value
  // and must not be used.
  bool Hex4(size_t at, uint32_t& v) const {
    if (at + 4 > text_.size()) return false;
    v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int h = Hex(text_[at + i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }

  // Reads a string literal: its compact (re-escaped) text to `out`, its decoded value to
  // `decoded` when given.
  Status String(std::string& out, std::string* decoded) {
    ++pos_;
    out += '"';
    while (true) {
      if (pos_ >= text_.size()) return End();
      const auto b = static_cast<uint8_t>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        out += '"';
        return OkStatus();
      }
      // Raw control characters, including newline and tab, are refused; they have to arrive as
      // escapes.
      if (b < 0x20) return Unexpected("in string literal");
      if (b == '\\') {
        NERRA_RETURN_IF_ERROR(Escape(out, decoded));
        continue;
      }
      if (b == '<' || b == '>' || b == '&') {
        out += fmt::format("\\u{:04x}", b);
        if (decoded != nullptr) *decoded += static_cast<char>(b);
        ++pos_;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Masking the lowest bit of the third
      // byte matches both.
      if (b == 0xE2 && pos_ + 2 < text_.size() && static_cast<uint8_t>(text_[pos_ + 1]) == 0x80 &&
          (static_cast<uint8_t>(text_[pos_ + 2]) & 0xFE) == 0xA8) {
        out += static_cast<uint8_t>(text_[pos_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        if (decoded != nullptr) decoded->append(text_.substr(pos_, 3));
        pos_ += 3;
        continue;
      }
      // Multi-byte characters pass through one byte at a time without validation, which is why the
      // decoding functions run Repaired first.
      out += static_cast<char>(b);
      if (decoded != nullptr) *decoded += static_cast<char>(b);
      ++pos_;
    }
  }

  // Expects pos_ on the backslash and, on success, leaves it after the whole escape, including
  // both halves of a surrogate pair.
  Status Escape(std::string& out, std::string* decoded) {
    if (pos_ + 1 >= text_.size()) return End();
    const char e = text_[pos_ + 1];
    const size_t start = pos_;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // Steps past the backslash so the error names the character after it.
        ++pos_;
        return Unexpected("in string escape code");
    }
    if (plain != 0) {
      pos_ += 2;
      // The escape is copied as written, so \/ stays \/ in the compact text and decodes to a plain
      // slash.
      out.append(text_.substr(start, 2));
      if (decoded != nullptr) *decoded += plain;
      return OkStatus();
    }
    uint32_t r = 0;
    if (!Hex4(pos_ + 2, r)) {
      pos_ = std::min(pos_ + 2, text_.size());
      return pos_ >= text_.size() ? End() : Unexpected("in \\u hexadecimal character escape");
    }
    pos_ += 6;
    if (r >= 0xD800 && r < 0xDC00) {
      uint32_t low = 0;
      if (Peek() == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == 'u' &&
          Hex4(pos_ + 2, low) && low >= 0xDC00 && low < 0xE000) {
        pos_ += 6;
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        r = 0xFFFD;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    // Copies 6 bytes, or 12 for a pair, in their original spelling; only `decoded` sees the U+FFFD
    // replacement.
    out.append(text_.substr(start, pos_ - start));
    if (decoded != nullptr) AppendUTF8(*decoded, r);
    return OkStatus();
  }

  std::string_view text_;
  // Affects only the values Object stores in `members`; the compact output is the same either way.
  const bool verbatim_;
  size_t pos_ = 0;
  int depth_ = 0;
};

std::string Repaired(std::string_view text) {
  return ValidUTF8(text) ? std::string(text) : RepairUTF8(text);
}

}  // namespace

Error CannotUnmarshal(std::string_view what, std::string_view into) {
  return Errorf("json: cannot unmarshal {} into {}", what, into);
}

std::string FieldOfType(std::string_view field, std::string_view type) {
  return fmt::format("field {} of type {}", field, type);
}

// The returned members own their strings, so they outlive the local repaired copy. Verbatim values
// are slices of that repaired text, not of `input`.
Result<RawObject> DecodeRawObject(std::string_view input, bool verbatim) {
  const std::string text = Repaired(input);
  Scanner s(text, verbatim);
  s.SkipSpace();
  RawObject members;
  std::string compact;
  if (s.Peek() == '{') {
    NERRA_RETURN_IF_ERROR(s.Object(compact, &members));
  } else {
    // A value of another kind is still read in full, so a syntax error inside it is reported
    // before the type mismatch. A top-level null yields an empty object.
    NERRA_RETURN_IF_ERROR(s.Value(compact));
    if (compact != "null") return CannotUnmarshal(KindName(compact), "an object");
  }
  if (!s.AtEnd()) return s.Unexpected("after top-level value");
  return members;
}

Result<std::string> CheckedCompact(std::string_view input) {
  const std::string text = Repaired(input);
  Scanner s(text);
  std::string compact;
  NERRA_RETURN_IF_ERROR(s.Value(compact));
  if (!s.AtEnd()) return s.Unexpected("after top-level value");
  return compact;
}

// The first byte decides the kind, so `value` must have no leading white space, as is true of the
// values DecodeRawObject stores. The compact text is scratch and is discarded.
Result<std::string> StringValue(std::string_view value) {
  if (value.empty() || value == "null") return std::string();
  if (value.front() != '"') return CannotUnmarshal(KindName(value), "a string");
  Scanner s(value);
  std::string compact;
  std::string decoded;
  NERRA_RETURN_IF_ERROR(s.StringLiteral(compact, &decoded));
  return decoded;
}

// An absent member, a null and an empty string all give "", so callers cannot tell them apart.
Result<std::string> MemberString(const RawObject& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  return StringValue(it->second);
}

// Drops the error as well: a member holding 5 reads as "".
std::string LooseString(const RawObject& obj, std::string_view key) {
  auto s = MemberString(obj, key);
  return s.ok() ? *s : std::string();
}

}  // namespace nerra::json
