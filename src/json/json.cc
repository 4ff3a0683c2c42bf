#include "json/json.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/text.h"
#include "json/raw.h"

namespace nerra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Nesting deeper than this is refused (Go's decoder stops at 10000).
constexpr size_t kCanonicalMaxDepth = 10000;
// Parsed documents are trees whose destruction recurses; keep them shallow enough for any stack.
constexpr size_t kParseMaxDepth = 1000;

// Go's string escaping. `invalid` is what an invalid UTF-8 byte becomes: the escape \ufffd
// (the encoder's choice) or the character U+FFFD itself (what decoding then encoding gives).
void AppendEscaped(std::string& out, std::string_view s, std::string_view invalid) {
  out += '"';
  // Bytes from `start` up to `i` need no change and are copied as one run. Each branch that writes
  // something else flushes first and then moves `start` past what it replaced.
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    // A length of 0 marks an invalid byte. One byte is replaced at a time and scanning resumes at
    // the next, so three stray bytes give three replacements.
    const size_t n = UTF8SequenceLength(s, i);
    if (n == 0) {
      flush();
      out.append(invalid);
      start = ++i;
      continue;
    }
    // U+2028 and U+2029: E2 80 A8 / E2 80 A9.
    if (n == 3 && b == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  // The last run has no escape behind it to flush it.
  flush();
  out += '"';
}

// Go's float64 encoding: 'f' in the shortest form, 'e' for very small or very large magnitudes
// with a one-digit negative exponent written without its leading zero ("1e-7").
void AppendDouble(std::string& out, double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double abs = std::fabs(v);
  // Zero is below 1e-6 too, and the first test keeps it in plain form. The upper bound is
  // exclusive: 1e20 is written out in digits, 1e21 with an exponent.
  const bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string text = FormatFloat(v, exp_form ? 'e' : 'f');
  if (exp_form) {
    const size_t n = text.size();
    // In "1e-07" the characters four, three and two from the end are e, - and 0, and the 0 is
    // removed. "1e-10" has a 1 there and stays.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

std::string ParseErrorText(size_t at, const boost::system::error_code& ec) {
  return fmt::format("invalid JSON at offset {}: {}", at, ec.message());
}

// The four whitespace characters of JSON; std::isspace would also accept vertical tab and form
// feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Trailing content after the first value: an error in the style of Go's decoder.
Error TrailingError(std::string_view rest) {
  // `rest` must not be empty, which both callers check after skipping whitespace. A character that
  // can begin a value is reported as a second value: "1 2" gives "multiple JSON values", while "1
  // ]" gives an invalid character.
  const char c = rest[0];
  if (c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
      c == 'f' || c == 'n') {
    return Error::New("multiple JSON values");
  }
  // Go's quoteChar: the character in single quotes.
  std::string q;
  if (c == '\'') {
    q = "'\\''";
  } else if (c == '"') {
    q = "'\"'";
  } else {
    // Quote escapes the character and puts double quotes around it; those are cut off and single
    // ones put in their place.
    const std::string dq = Quote(std::string_view(&rest[0], 1));
    q = "'" + dq.substr(1, dq.size() - 2) + "'";
  }
  return Error::New("invalid character " + q + " after top-level value");
}

// Returns the value of four hex digits at `i`, or -1 when fewer than four characters are left or
// one is not a hex digit. RepairLoneSurrogates treats -1 as no surrogate and leaves the bad escape
// for the parser to refuse.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = HexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Go's decoder reads an escaped surrogate that is not half of a pair as U+FFFD; the parser
// underneath refuses one. Rewrites each such escape to \ufffd (same length, so error offsets
// stay true). Returns false when the text needs no change.
bool RepairLoneSurrogates(std::string_view text, std::string& out) {
  bool changed = false;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const int r = Hex4(text, i + 2);
    if (r < 0xD800 || r > 0xDFFF) {
      i += 1;
      continue;
    }
    if (r <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int r2 = Hex4(text, i + 8);
      if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
        i += 11;  // a valid pair
        continue;
      }
    }
    // The copy is made at the first change, so `out` is set only when the result is true. Reading
    // goes on from `text`, whose offsets stay equal to those of `out`.
    if (!changed) {
      out.assign(text);
      changed = true;
    }
    out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return changed;
}

// Collects the document as a flat tree while the parser walks the input (numbers arrive as
// their literal text, strings already unescaped), then writes it in one pass without recursion.
// Nothing is copied per level, so deep nesting costs no more than a flat document.
class CanonicalHandler {
 public:
  // The parser requires these four limits of its handler; the largest size_t switches them off.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    // Add runs before the push, so the object is hung under its parent and not under itself.
    open_.push_back(Add(Node::kObject, {}));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    // By now each key has its value, so `keys` and `children` are equally long. The reference
    // stays good because no node is added in this function.
    Node& n = nodes_[open_.back()];
    open_.pop_back();
    // Sorted by key bytes; of equal keys the last one written wins.
    std::vector<size_t> order(n.keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indexes keeps keys and children paired. The sort must be stable: equal keys then
    // stay in input order, which the duplicate test below relies on.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return n.keys[x] < n.keys[y]; });
    std::vector<std::string> keys;
    std::vector<uint32_t> children;
    for (size_t k = 0; k < order.size(); ++k) {
      // Skipping a key that equals its successor leaves the last of each run. {"b":1,"a":2,"b":3}
      // sorts to a, b, b and keeps a with 2 and b with 3. A dropped value stays in `nodes_`, but
      // no child list leads to it, so Write does not reach it.
      if (k + 1 < order.size() && n.keys[order[k + 1]] == n.keys[order[k]]) continue;
      keys.push_back(std::move(n.keys[order[k]]));
      children.push_back(n.children[order[k]]);
    }
    n.keys = std::move(keys);
    n.children = std::move(children);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    open_.push_back(Add(Node::kArray, {}));
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    open_.pop_back();
    return true;
  }
  // The parser may deliver a long token in pieces. `buf_` gathers them until on_key, on_string or
  // Number brings the last piece.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    // Keys are compared as decoded text: invalid bytes already read as U+FFFD.
    nodes_[open_.back()].keys.push_back(ValidUTF8(buf_) ? std::move(buf_) : RepairUTF8(buf_));
    // A string that was moved from has no specified content, so it is cleared before the next
    // token is appended.
    buf_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // A string value is escaped here once, and Write copies it as it stands. Keys are kept unescaped
  // until Write, because they are sorted by their decoded bytes.
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    std::string text;
    AppendEscaped(text, buf_, "\xEF\xBF\xBD");
    buf_.clear();
    Add(Node::kScalar, std::move(text));
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // The three number callbacks ignore the converted value and keep the literal. So 1.0, 1e0 and an
  // integer of 30 digits come out as they were read, with no rounding.
  bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Add(Node::kScalar, b ? "true" : "false");
    return true;
  }
  bool on_null(boost::system::error_code&) {
    Add(Node::kScalar, "null");
    return true;
  }
  // The parser's handler interface demands these two. Comments are off in the default parse
  // options and are not turned on by Canonical.
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  // The canonical text of the whole document.
  std::string Write() const {
    std::string out;
    if (nodes_.empty()) return out;
    struct Step {
      uint32_t node;
      size_t next;
    };
    // Node 0 is the root, since the first parser event adds it. `next` is the child to write when
    // that container is on top of the stack again.
    std::vector<Step> stack{{0, 0}};
    while (!stack.empty()) {
      const Step top = stack.back();
      const Node& n = nodes_[top.node];
      if (n.kind == Node::kScalar) {
        out += n.text;
        stack.pop_back();
        continue;
      }
      // `next` is 0 only on the first visit, so the opening bracket is written once. For [1,2] the
      // array is visited three times: it writes the bracket, then the comma before 2, then the
      // closing bracket. An empty container opens and closes in one visit.
      if (top.next == 0) out += n.kind == Node::kArray ? '[' : '{';
      if (top.next < n.children.size()) {
        if (top.next > 0) out += ',';
        if (n.kind == Node::kObject) {
          AppendEscaped(out, n.keys[top.next], "\xEF\xBF\xBD");
          out += ':';
        }
        // The parent has to be advanced before the push, after which back() is the child.
        stack.back().next = top.next + 1;
        stack.push_back(Step{n.children[top.next], 0});
      } else {
        out += n.kind == Node::kArray ? ']' : '}';
        stack.pop_back();
      }
    }
    return out;
  }

 private:
  // Nodes refer to each other by index and not by pointer, because `nodes_` moves its elements
  // when it grows.
  struct Node {
    enum Kind : uint8_t { kScalar, kArray, kObject } kind;
    std::string text;                // scalars: their canonical text
    std::vector<uint32_t> children;  // containers: element or member value nodes
    std::vector<std::string> keys;   // objects: the member keys, parallel to children
  };

  // Appends a node and hangs it under the innermost open container.
  uint32_t Add(Node::Kind kind, std::string text) {
    const auto idx = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{kind, std::move(text), {}, {}});
    // In an object, on_key has already pushed the key, so this push keeps `children` parallel to
    // `keys`.
    if (!open_.empty()) nodes_[open_.back()].children.push_back(idx);
    return idx;
  }

  bool Number(boost::json::string_view s) {
    buf_.append(s.data(), s.size());
    Add(Node::kScalar, std::move(buf_));
    buf_.clear();
    return true;
  }

  std::vector<Node> nodes_;
  // Indexes of the containers not yet closed, innermost last; empty while the root is being added.
  std::vector<uint32_t> open_;
  std::string buf_;
};

// Builds a DOM like Boost's own parser, but converts every floating-point literal with
// std::from_chars, which rounds correctly (Boost's fast conversion can be off in the last
// digit, which would change numbers that are read and written again). A literal beyond the
// range of a double is refused rather than turned into an infinity.
class DomHandler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  // Finished keys and values lie flat on the value stack. `n` says how many members on top belong
  // to this object, so nothing has to be done when it begins.
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st_.push_string(s);
    return true;
  }
  // Kept because on_double converts the whole literal, and its own argument holds just the last
  // piece.
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  // The parser's integers are exact, so the collected literal can be dropped. An integer too large
  // for uint64 arrives through on_double instead.
  bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code&) {
    num_.clear();
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code&) {
    num_.clear();
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    num_.append(s.data(), s.size());
    double d = 0;
    // On a range error from_chars leaves `d` at 0. For 1e-400 IsUnderflow is true and that 0 is
    // pushed; 1e400 is refused.
    const auto res = std::from_chars(num_.data(), num_.data() + num_.size(), d);
    if (res.ec == std::errc::result_out_of_range && !IsUnderflow(num_)) {
      // Saved so that Parse can name the number in its message. Returning false with `ec` set
      // stops the parser.
      bad_number_ = num_;
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    num_.clear();
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  boost::json::value_stack& stack() { return st_; }
  const std::string& bad_number() const { return bad_number_; }

 private:
  // from_chars reports both overflow and underflow as out of range; a tiny value is zero.
  static bool IsUnderflow(const std::string& lit) {
    // Goes by the sign of the exponent: a minus right after e or E means the value was too small,
    // not too large.
    const auto e = lit.find_first_of("eE");
    return e != std::string::npos && e + 1 < lit.size() && lit[e + 1] == '-';
  }

  boost::json::value_stack st_;
  std::string num_;
  // Empty unless on_double has refused a literal, which is how Parse recognises that case.
  std::string bad_number_;
};

// T cannot be deduced from the arguments, so each getter names its own result type.
template <typename T>
Result<std::optional<T>> WrongType(std::string_view key, std::string_view want) {
  return Error::New("field " + Quote(key) + ": want " + std::string(want));
}

// A member that is null is treated like one that is absent. The pointer leads into `obj` and holds
// only while `obj` is alive and unchanged.
const boost::json::value* Find(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(boost::json::string_view(key.data(), key.size()));
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Recurses once per nesting level. Parse's depth limit bounds that for parsed values; a value
// built in code has to be kept shallow by its builder. Members are written in the object's own
// order, not sorted as Canonical does.
void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendQuoted(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, std::string_view(m.key().data(), m.key().size()));
        out += ':';
        AppendValue(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// Runs before each key and value. `first_` has one flag per open container, true until its first
// element. For {"a":1,"b":2}, Key("a") clears the flag without a comma, Int(1) just clears
// `after_key_`, and Key("b") writes the comma. With no container open, nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  // Has to come before the push, so that the comma is decided by the parent's flag and not by the
  // new container's.
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// The caller must pair each Begin with the End of the same kind; nothing here compares them. The
// parent's flag was already cleared at the Begin, so its next element gets a comma.
Writer& Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

// The comma goes before the key, and `after_key_` then holds it back for the value. Exactly one
// value has to follow.
Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  return *this;
}

// Written in full as decimal digits. A reader that stores numbers as doubles loses precision
// beyond 2^53.
Writer& Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

// NaN and infinity are written as null, so a reader must expect null in such a field.
Writer& Writer::Double(double v) {
  Separate();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

// Copied without a check or escaping: `json_text` must be one complete JSON value, or the whole
// output is no longer valid JSON.
Writer& Writer::Raw(std::string_view json_text) {
  Separate();
  out_.append(json_text);
  return *this;
}

// The base64 alphabet has no character that needs escaping, so the quotes are put around it
// directly. Empty data gives an empty string, not null.
Writer& Writer::Bytes(std::string_view data) {
  Separate();
  out_ += '"';
  out_ += Base64Encode(data);
  out_ += '"';
  return *this;
}

Writer& Writer::Value(const boost::json::value& v) {
  Separate();
  AppendValue(out_, v);
  return *this;
}

// The replacement passed here is six ASCII characters, a backslash followed by ufffd; the
// canonical variant below passes the three UTF-8 bytes of U+FFFD.
void AppendQuoted(std::string& out, std::string_view s) { AppendEscaped(out, s, "\\ufffd"); }

void AppendCanonicalQuoted(std::string& out, std::string_view s) {
  AppendEscaped(out, s, "\xEF\xBF\xBD");
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Applies the same rules as Writer::Value, but into a string of its own and without separators.
std::string Serialize(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

Result<std::string> Canonical(std::string_view json_text) {
  std::string repaired;
  // From here on `json_text` may view `repaired`, which therefore has to live as long as the parse
  // and the error texts.
  if (RepairLoneSurrogates(json_text, repaired)) json_text = repaired;
  boost::json::parse_options opt;
  // Ten times the depth that Parse allows, since the flat node list has no nested destructors to
  // recurse through.
  opt.max_depth = kCanonicalMaxDepth;
  opt.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD, as Go's decoder does
  try {
    boost::json::basic_parser<CanonicalHandler> p(opt);
    boost::system::error_code ec;
    // `false` says that no more input follows, so a document cut short is an error and not a
    // pause. `n` is how many characters were taken; what remains may only be whitespace.
    const size_t n = p.write_some(false, json_text.data(), json_text.size(), ec);
    if (ec) return Error::New(ParseErrorText(n, ec));
    std::string_view rest = json_text.substr(n);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.empty()) return TrailingError(rest);
    return p.handler().Write();
  } catch (const std::bad_alloc&) {
    // Callers work with a Result, so exceptions from allocation or the parser are turned into
    // errors here.
    return Error::New("invalid JSON: out of memory");
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

// Uses the names of the raw kinds, so that error messages agree whichever way a value was read.
// Boost's three numeric kinds are one kind in JSON. The last return covers a value outside the
// enumeration.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return KindName(RawKind::kNull);
    case boost::json::kind::bool_:
      return KindName(RawKind::kBool);
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return KindName(RawKind::kNumber);
    case boost::json::kind::string:
      return KindName(RawKind::kString);
    case boost::json::kind::array:
      return KindName(RawKind::kArray);
    case boost::json::kind::object:
      return KindName(RawKind::kObject);
  }
  return KindName(RawKind::kInvalid);
}

Result<boost::json::value> Parse(std::string_view text) {
  std::string repaired;
  if (RepairLoneSurrogates(text, repaired)) text = repaired;
  boost::json::parse_options opt;
  // Invalid UTF-8 is left refused, the default of the options; Canonical is the one that lets it
  // through and replaces it.
  opt.max_depth = kParseMaxDepth;
  try {
    boost::json::basic_parser<DomHandler> p(opt);
    // A value stack must be reset before the first push; without an argument it uses the default
    // memory resource.
    p.handler().stack().reset();
    boost::system::error_code ec;
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      // A refused literal arrives as an ordinary parse error. The saved text tells it apart and
      // gives "number 1e400 is out of range" in place of an offset.
      if (!p.handler().bad_number().empty()) {
        return Error::New("number " + p.handler().bad_number() + " is out of range");
      }
      return Error::New(ParseErrorText(n, ec));
    }
    std::string_view rest = text.substr(n);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.empty()) return TrailingError(rest);
    // The parse has succeeded, so the stack holds exactly one finished value, and release hands it
    // over.
    return p.handler().stack().release();
  } catch (const std::bad_alloc&) {
    return Error::New("invalid JSON: out of memory");
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

// Sets the pattern for the getters: an empty optional for an absent or null member, the value when
// the type fits, and otherwise an error that names the field. The text is copied, so it outlives
// `obj`.
Result<std::optional<std::string>> GetString(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return WrongType<std::string>(key, "string");
  const auto& s = v->get_string();
  return std::optional<std::string>(std::string(s.data(), s.size()));
}

Result<std::optional<int64_t>> GetInt(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (v == nullptr) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  // The parser uses uint64 only for integers above INT64_MAX, so 9223372036854775808 fails this
  // test. A smaller uint64 comes from a value built in code. 3.0 is a double and is refused,
  // although it is whole.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return std::optional<int64_t>(static_cast<int64_t>(v->get_uint64()));
  }
  return WrongType<int64_t>(key, "integer");
}

Result<std::optional<uint64_t>> GetUint(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (v == nullptr) return std::optional<uint64_t>();
  if (v->is_uint64()) return std::optional<uint64_t>(v->get_uint64());
  // A parsed 5 is stored as int64 and is accepted here; -1 goes on to the error.
  if (v->is_int64() && v->get_int64() >= 0) {
    return std::optional<uint64_t>(static_cast<uint64_t>(v->get_int64()));
  }
  return WrongType<uint64_t>(key, "unsigned integer");
}

Result<std::optional<bool>> GetBool(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (v == nullptr) return std::optional<bool>();
  // There is no conversion: 0, 1 and "true" are errors.
  if (!v->is_bool()) return WrongType<bool>(key, "boolean");
  return std::optional<bool>(v->get_bool());
}

Result<std::optional<double>> GetNumber(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (v == nullptr) return std::optional<double>();
  if (v->is_double()) return std::optional<double>(v->get_double());
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v->is_int64()) return std::optional<double>(static_cast<double>(v->get_int64()));
  if (v->is_uint64()) return std::optional<double>(static_cast<double>(v->get_uint64()));
  return WrongType<double>(key, "number");
}

// A null pointer in a successful result means absent or null, so callers test both the result and
// the pointer. The pointer is borrowed from `obj`.
Result<const boost::json::object*> GetObject(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (v == nullptr) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return Error::New("field " + Quote(key) + ": want object");
  return &v->get_object();
}

// An empty array gives a non-null pointer and can so be told from an absent one.
Result<const boost::json::array*> GetArray(const boost::json::object& obj, std::string_view key) {
  const auto* v = Find(obj, key);
  if (v == nullptr) return static_cast<const boost::json::array*>(nullptr);
  if (!v->is_array()) return Error::New("field " + Quote(key) + ": want array");
  return &v->get_array();
}

Result<std::optional<std::vector<std::string>>> GetStringArray(const boost::json::object& obj,
                                                               std::string_view key) {
  const auto* v = Find(obj, key);
  // An absent member gives an empty optional, while [] gives an optional that holds an empty
  // vector.
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  auto bad = [&] { return Error::New("field " + Quote(key) + ": want array of strings"); };
  if (!v->is_array()) return bad();
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    // One element of another type, null included, refuses the whole array; no partial list is
    // returned.
    if (!e.is_string()) return bad();
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// For callers that need no difference between absent, null and "": all three give an empty string.
// A wrong type is reported through CannotUnmarshal, with the kind that was found, unlike the "want
// string" of GetString.
Result<std::string> TextField(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return CannotUnmarshal(KindName(*v), FieldOfType(Quote(key), "string"));
  return std::string(v->get_string());
}

// Compares names exactly, including case, and reports the first unknown one in the object's order.
// It looks at this object alone, so nested objects need their own call.
Status RefuseUnknownKeys(const boost::json::object& obj,
                         std::initializer_list<std::string_view> known) {
  for (const auto& m : obj) {
    const std::string_view k(m.key().data(), m.key().size());
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      return Error::New("json: unknown field " + Quote(k));
    }
  }
  return OkStatus();
}

}  // namespace nerra::json
