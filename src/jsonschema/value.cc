/*
 * Turns JSON text into a tree of Values, writes such trees back as text, and compares, hashes and
 * classifies them. Parse feeds the text to Boost.JSON, whose events make Builder push finished
 * values on a stack until one root is left. Numbers stay exact, as 64-bit integers or as their
 * literal text, and Decimal is the common form in which the two meet. Equal, Hash and
 * CompareNumbers depend on each other: values that compare equal must hash alike, however they
 * were spelled. The parse stacks are shared by successive parses on one thread.
 */
#include "jsonschema/value.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/text.h"
#include "json/json.h"

namespace nerra::jsonschema {

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.str = std::move(s);
  return v;
}

Value Value::Int(int64_t n) {
  Value v;
  v.kind = Kind::kNumber;
  v.rep = Rep::kInt;
  v.i = n;
  // The double is filled in for integers too, because CompareNumbers reads it when the other side
  // is a literal.
  v.d = static_cast<double>(n);
  v.integral = true;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

// A linear scan that returns the first match. A null result means either a missing key or a value
// that is no object. The pointer refers into members, so it lasts only while that vector is left
// unchanged.
const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

// A number as sign, significant digits (no leading or trailing zeros) and a power of ten:
// value = digits x 10^exp. Zero has no digits and is never negative.
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;
};

// Limits how far a written exponent can grow. Digits are taken in only while e is below this
// bound, so e stays under about 10 x 2^50 and the later sums with digit counts do not overflow
// int64_t.
constexpr int64_t kExpClamp = int64_t{1} << 50;

// Collects the digits without the point, then corrects the exponent for it. For "-12.50e3" the
// digits are "1250" with two after the point, so exp is 3 - 2 = 1; dropping the trailing zero
// leaves "125" and exp 2, which is -12500.
Decimal DecimalFromText(std::string_view s) {
  Decimal d;
  size_t p = 0;
  if (p < s.size() && s[p] == '-') {
    d.neg = true;
    ++p;
  }
  int64_t frac = 0;
  bool in_frac = false;
  for (; p < s.size(); ++p) {
    char c = s[p];
    if (c >= '0' && c <= '9') {
      d.digits.push_back(c);
      if (in_frac) ++frac;
    } else if (c == '.') {
      in_frac = true;
    } else {
      break;
    }
  }
  int64_t e = 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    bool eneg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      eneg = s[p] == '-';
      ++p;
    }
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
      if (e < kExpClamp) e = e * 10 + (s[p] - '0');
    }
    if (eneg) e = -e;
  }
  d.exp = e - frac;
  size_t lead = d.digits.find_first_not_of('0');
  // A number made of zeros alone loses its sign and exponent here, so "-0", "0.00" and "0e5" all
  // become the same Decimal.
  if (lead == std::string::npos) return Decimal{};
  d.digits.erase(0, lead);
  size_t last = d.digits.find_last_not_of('0');
  // Each trailing zero removed moves one power of ten into the exponent. This makes the form
  // unique, which CompareDecimal, Hash and the integral test rely on.
  d.exp += static_cast<int64_t>(d.digits.size() - 1 - last);
  d.digits.resize(last + 1);
  return d;
}

Decimal DecimalOf(const Value& v) {
  switch (v.rep) {
    case Value::Rep::kInt:
      return DecimalFromText(std::to_string(v.i));
    case Value::Rep::kUint:
      return DecimalFromText(std::to_string(v.u));
    case Value::Rep::kLiteral:
      return DecimalFromText(v.str);
  }
  return Decimal{};
}

int Sign(const Decimal& d) { return d.digits.empty() ? 0 : (d.neg ? -1 : 1); }

int CompareDecimal(const Decimal& a, const Decimal& b) {
  int sa = Sign(a), sb = Sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Digit count plus exponent gives the place of the decimal point, so the larger sum is the
  // larger magnitude: 125 x 10^2 gives 5. With equal sums the digits line up from the left and can
  // be compared as text, "125" before "13" for 125 and 130. Multiplying by the sign reverses the
  // order for negatives.
  int64_t ma = static_cast<int64_t>(a.digits.size()) + a.exp;
  int64_t mb = static_cast<int64_t>(b.digits.size()) + b.exp;
  if (ma != mb) return (ma < mb ? -1 : 1) * sa;
  int c = a.digits.compare(b.digits);  // no trailing zeros: the longer one is larger
  if (c == 0) return 0;
  return (c < 0 ? -1 : 1) * sa;
}

// A "-0" from the parser counts as a literal here, although its value is an integer, and so takes
// the Decimal route.
bool IsIntRep(const Value& v) { return v.rep != Value::Rep::kLiteral; }

// Valid only when IsIntRep holds. The wider type covers both int64_t and uint64_t, so a negative
// number and one above the int64_t range compare correctly.
__int128 AsInt128(const Value& v) {
  return v.rep == Value::Rep::kInt ? static_cast<__int128>(v.i) : static_cast<__int128>(v.u);
}

// (base^e) mod m, m > 0.
uint64_t PowMod(uint64_t base, int64_t e, uint64_t m) {
  // Both operands stay below m, which fits 64 bits, so their product fits 128. Starting from 1 % m
  // gives 0 for m = 1, even when e is 0.
  unsigned __int128 result = 1 % m, b = base % m;
  while (e > 0) {
    if (e & 1) result = result * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return static_cast<uint64_t>(result);
}

// Pending values and keys of the open containers, kept per thread so that a parse allocates
// only for the values it returns.
struct BuildStacks {
  std::vector<Value> values;
  std::vector<std::string> keys;
  // Set while a parse is using these stacks; Parse then takes a separate pair.
  bool busy = false;
};

// Builds Values from Boost.JSON's SAX events; numbers keep their literal text. Completed values
// wait on one flat stack until their container closes, which then takes exactly its elements
// in one allocation.
struct Builder {
  // Boost.JSON reads these limits from its handler. The largest size_t leaves sizes unrestricted
  // here; nesting depth is limited through the parse options.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  explicit Builder(BuildStacks& stacks) : values(stacks.values), keys(stacks.keys) {
    values.clear();
    keys.clear();
  }

  std::vector<Value>& values;
  std::vector<std::string>& keys;
  // Must be empty between tokens, since the final callbacks take an empty part to mean that no
  // earlier piece arrived.
  std::string part;  // pieces of a string, key or number split across calls
  bool sanitize = false;

  void Emit(Value v) { values.push_back(std::move(v)); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t n, boost::system::error_code&) {
    Value v;
    v.kind = Kind::kArray;
    v.items.reserve(n);
    // The top n values are the elements of this array, because inner containers have already been
    // folded into one value each. For [1,[2,3]] the stack goes from 1,2,3 to 1,[2,3] and then to a
    // single array.
    const size_t base = values.size() - n;
    for (size_t k = base; k < values.size(); ++k) v.items.push_back(std::move(values[k]));
    values.resize(base);
    Emit(std::move(v));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(size_t n, boost::system::error_code&) {
    Value v;
    v.kind = Kind::kObject;
    v.members.reserve(n);
    const size_t vbase = values.size() - n;
    // Keys and values sit on separate stacks but match by position: nested objects have removed
    // their own keys by now, so the top n of each belong together.
    const size_t kbase = keys.size() - n;
    for (size_t k = 0; k < n; ++k) {
      v.members.push_back(Member{std::move(keys[kbase + k]), std::move(values[vbase + k])});
    }
    values.resize(vbase);
    keys.resize(kbase);
    Dedupe(v.members);
    Emit(std::move(v));
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (part.empty()) {
      Emit(Value::String(sanitize ? RepairUTF8({s.data(), s.size()})
                                  : std::string(s.data(), s.size())));
      return true;
    }
    part.append(s.data(), s.size());
    // Repair waits for the joined text, since a multi-byte character could be divided between two
    // pieces.
    if (sanitize) part = RepairUTF8(part);
    Emit(Value::String(std::move(part)));
    // A moved-from string has an unspecified content, so it is cleared explicitly before the next
    // token tests it.
    part.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (part.empty()) {
      keys.push_back(sanitize ? RepairUTF8({s.data(), s.size()}) : std::string(s.data(), s.size()));
      return true;
    }
    part.append(s.data(), s.size());
    if (sanitize) part = RepairUTF8(part);
    keys.push_back(std::move(part));
    part.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view s, boost::system::error_code&) {
    part.append(s.data(), s.size());
    if (part == "-0") {
      // Kept as written: "-0" and "0" are one value but two texts.
      Value v = Value::Int(0);
      v.rep = Value::Rep::kLiteral;
      v.str = std::move(part);
      v.d = -0.0;
      part.clear();
      Emit(std::move(v));
      return true;
    }
    part.clear();
    Emit(Value::Int(i));
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    // The text can be dropped because the integer reproduces it when written.
    part.clear();
    Value v;
    v.kind = Kind::kNumber;
    v.rep = Value::Rep::kUint;
    v.u = u;
    v.d = static_cast<double>(u);
    v.integral = true;
    Emit(std::move(v));
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    part.append(s.data(), s.size());
    Value v;
    v.kind = Kind::kNumber;
    v.rep = Value::Rep::kLiteral;
    v.str = std::move(part);
    part.clear();
    Decimal dec = DecimalFromText(v.str);
    // Decided by value, not spelling: "1.0" and "1e2" reduce to a non-negative exponent and count
    // as integral, while "1.5" has exponent -1 and does not.
    v.integral = dec.exp >= 0;
    auto [ptr, ec] = std::from_chars(v.str.data(), v.str.data() + v.str.size(), v.d);
    // from_chars leaves its target untouched on this error, so the double is chosen from the
    // decimal magnitude: "1e400" gives 401 and becomes infinity, "1e-400" gives -399 and becomes
    // zero. Exact comparison still works from the text.
    if (ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: an infinity when large, zero when tiny.
      int64_t magnitude = static_cast<int64_t>(dec.digits.size()) + dec.exp;
      if (dec.digits.empty() || magnitude <= 0) {
        v.d = dec.neg ? -0.0 : 0.0;
      } else {
        v.d = dec.neg ? -HUGE_VAL : HUGE_VAL;
      }
    }
    Emit(std::move(v));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Emit(Value::Bool(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    Emit(Value());
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  // The last of several members with one key wins, in the place of the first.
  static void Dedupe(std::vector<Member>& members) {
    if (members.size() < 2) return;
    std::vector<bool> drop(members.size(), false);
    bool any = false;
    // Short lists are compared pairwise without building a map. Either branch turns a:1, b:2, a:3
    // into a:3, b:2.
    if (members.size() <= 16) {
      for (size_t j = 1; j < members.size(); ++j) {
        for (size_t k = 0; k < j; ++k) {
          if (!drop[k] && members[k].key == members[j].key) {
            members[k].value = std::move(members[j].value);
            drop[j] = any = true;
            break;
          }
        }
      }
    } else {
      // The map's views point into the member keys, which hold still because this loop moves
      // values only; compaction starts after the map is gone.
      std::unordered_map<std::string_view, size_t> first;
      first.reserve(members.size());
      for (size_t j = 0; j < members.size(); ++j) {
        auto [it, inserted] = first.emplace(members[j].key, j);
        if (!inserted) {
          members[it->second].value = std::move(members[j].value);
          drop[j] = any = true;
        }
      }
    }
    if (!any) return;
    size_t w = 0;
    for (size_t r = 0; r < members.size(); ++r) {
      if (drop[r]) continue;
      // Survivors slide down in order; the test avoids moving a member onto itself.
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
    members.resize(w);
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  boost::json::parse_options opts;
  opts.max_depth = options.max_depth;
  opts.allow_invalid_utf8 = options.allow_invalid_utf8;
  thread_local BuildStacks cached;
  std::unique_ptr<BuildStacks> own;
  BuildStacks* stacks = &cached;
  // A parse that begins while another on this thread still holds the cached stacks gets its own,
  // since Builder clears whatever it is given.
  if (cached.busy) {
    own = std::make_unique<BuildStacks>();
    stacks = own.get();
  }
  stacks->busy = true;
  // Runs on every way out, including the error returns, and after the parser is destroyed.
  // Clearing the vectors frees the values but keeps the vectors' capacity for the next parse. The
  // stacks must be declared before it so that they outlive it.
  struct Release {
    BuildStacks* s;
    ~Release() {
      s->values.clear();
      s->keys.clear();
      s->busy = false;
    }
  } release{stacks};
  boost::json::basic_parser<Builder> parser(opts, *stacks);
  parser.handler().sanitize = options.allow_invalid_utf8;
  boost::system::error_code ec;
  // The whole text goes in at once; false says that no more follows, so a number at the very end
  // is completed and a cut-off document is an error.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::extra_data) {
    return Error::New("invalid character after top-level value");
  }
  if (ec) {
    // A syntax error after all input was consumed is reported as a premature end, like an
    // incomplete document; other errors carry the offset where parsing stopped.
    if (ec == boost::json::error::incomplete ||
        (n >= text.size() && ec == boost::json::error::syntax)) {
      return Error::New("unexpected end of JSON input");
    }
    return Errorf("{} at offset {}", ec.message(), n);
  }
  // The parser may stop before the end of the text, so the rest is checked here and only
  // whitespace is accepted.
  for (size_t p = n; p < text.size(); ++p) {
    if (!IsSpace(text[p])) return Error::New("invalid character after top-level value");
  }
  if (parser.handler().values.size() != 1) return Error::New("unexpected end of JSON input");
  return std::move(parser.handler().values.back());
}

// Appends without clearing out. Members keep their stored order and literals their spelling, so
// 1.0 is written as "1.0". It recurses once per nesting level.
void AppendJSON(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::kNumber:
      switch (v.rep) {
        case Value::Rep::kInt:
          out += std::to_string(v.i);
          return;
        case Value::Rep::kUint:
          out += std::to_string(v.u);
          return;
        case Value::Rep::kLiteral:
          out += v.str;
          return;
      }
      return;
    case Kind::kString:
      json::AppendCanonicalQuoted(out, v.str);
      return;
    case Kind::kArray: {
      out += '[';
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ',';
        AppendJSON(out, v.items[k]);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      out += '{';
      for (size_t k = 0; k < v.members.size(); ++k) {
        if (k) out += ',';
        json::AppendCanonicalQuoted(out, v.members[k].key);
        out += ':';
        AppendJSON(out, v.members[k].value);
      }
      out += '}';
      return;
    }
  }
}

// Differs from AppendJSON in sorting the members at every level. Number spelling is not unified: 1
// and 1.0 give different text although Equal treats them as the same.
void AppendCanonicalJSON(std::string& out, const Value& v) {
  if (v.kind == Kind::kArray) {
    out += '[';
    for (size_t k = 0; k < v.items.size(); ++k) {
      if (k) out += ',';
      AppendCanonicalJSON(out, v.items[k]);
    }
    out += ']';
    return;
  }
  if (v.kind != Kind::kObject) {
    AppendJSON(out, v);
    return;
  }
  // Keys are ordered as they will be written: after invalid bytes became U+FFFD.
  std::vector<std::pair<std::string, const Value*>> sorted;
  sorted.reserve(v.members.size());
  for (const Member& m : v.members) sorted.emplace_back(RepairUTF8(m.key), &m.value);
  // Stability keeps members with the same repaired key in their original order, which the choice
  // of the later one below depends on.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (size_t k = 0; k < sorted.size(); ++k) {
    // Two raw keys may meet as one after the replacement: the later member wins.
    if (k + 1 < sorted.size() && sorted[k].first == sorted[k + 1].first) continue;
    // The index cannot tell whether this is the first member written, as earlier ones may have
    // been skipped. Only a just-opened object ends in '{', because a finished value never does.
    if (out.back() != '{') out += ',';
    json::AppendCanonicalQuoted(out, sorted[k].first);
    out += ':';
    AppendCanonicalJSON(out, *sorted[k].second);
  }
  out += '}';
}

std::string CanonicalJSON(const Value& v) {
  std::string out;
  AppendCanonicalJSON(out, v);
  return out;
}

std::string ToJSON(const Value& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

int CompareNumbers(const Value& a, const Value& b) {
  if (IsIntRep(a) && IsIntRep(b)) {
    __int128 x = AsInt128(a), y = AsInt128(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Rounding to the nearest double keeps order, so differing doubles decide; equal doubles may
  // still stand for different exact values.
  if (a.d < b.d) return -1;
  if (a.d > b.d) return 1;
  // For 9007199254740993 and the literal 9007199254740992.0 both doubles are 2^53, and only the
  // digits show that the first is larger. Two literals that both became infinity are also told
  // apart here.
  return CompareDecimal(DecimalOf(a), DecimalOf(b));
}

bool IsMultipleOf(const Value& v, const Value& divisor) {
  if (IsIntRep(v) && IsIntRep(divisor)) {
    __int128 x = AsInt128(v), y = AsInt128(divisor);
    // The zero test comes first so that the remainder is never taken by zero.
    return y != 0 && x % y == 0;
  }
  // Works on digits and exponents, which avoids rounding: 0.3 is a multiple of 0.1 here, though
  // dividing the doubles gives 2.9999999999999996. Signs are ignored because they do not affect
  // divisibility.
  Decimal a = DecimalOf(v), b = DecimalOf(divisor);
  if (a.digits.empty()) return true;
  if (b.digits.empty()) return false;
  // a/b = (A/B) x 10^(ea-eb). A has no trailing zero, so a negative power leaves a fraction.
  int64_t k = a.exp - b.exp;
  if (k < 0) return false;
  // Up to 19 digits stay below 10^19 and fit uint64_t. The dividend may be of any length, as it is
  // reduced digit by digit. For 1.2 and 0.05, A = 12, B = 5 and k = 1: 12 % 5 = 2, times 10 % 5 =
  // 0, leaves 0, so it is a multiple.
  if (b.digits.size() <= 19) {
    uint64_t m = 0;
    std::from_chars(b.digits.data(), b.digits.data() + b.digits.size(), m);
    unsigned __int128 r = 0;
    for (char c : a.digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % m;
    r = r * PowMod(10, k, m) % m;
    return r == 0;
  }
  // A divisor with more than 19 significant digits: fall back to floating point.
  double q = v.d / divisor.d;
  // Infinity equals its own floor, so the finite test is needed to reject it.
  return std::isfinite(q) && q == std::floor(q);
}

bool Equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.boolean == b.boolean;
    case Kind::kNumber:
      return CompareNumbers(a, b) == 0;
    case Kind::kString:
      return a.str == b.str;
    case Kind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (size_t k = 0; k < a.items.size(); ++k) {
        if (!Equal(a.items[k], b.items[k])) return false;
      }
      return true;
    case Kind::kObject:
      // Member order does not matter. Equal sizes plus a match for each key of a are enough only
      // when keys are unique, which Dedupe ensures for parsed objects.
      if (a.members.size() != b.members.size()) return false;
      for (const Member& m : a.members) {
        const Value* other = b.Find(m.key);
        if (other == nullptr || !Equal(m.value, *other)) return false;
      }
      return true;
  }
  return false;
}

// Must give the same result for any two values that Equal accepts, so a change to one has to be
// matched in the other.
size_t Hash(const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      return 0x9e3779b9u;
    case Kind::kBool:
      return v.boolean ? 0x12345u : 0x54321u;
    case Kind::kNumber: {
      constexpr __int128 kSmall = 1000000000000000000;  // 10^18: 18 digits at most
      // The bound must agree with the 18 digits tested below. Integers from 10^18 on go through
      // Decimal, so the integer 10^18 and the literal 1e18 both hash as digits "1" with exponent
      // 18.
      if (IsIntRep(v) && AsInt128(v) < kSmall && AsInt128(v) > -kSmall) {
        __int128 x = AsInt128(v);
        return std::hash<uint64_t>{}(static_cast<uint64_t>(x)) ^ (x < 0 ? 0x777u : 0x333u);
      }
      // By exact value: many literals share one double (1.0000000000000001 and 1.0), and
      // hashing the double would put them all in one bucket. An integral literal that fits
      // 64 bits hashes like the integer it equals.
      Decimal dec = DecimalOf(v);
      if (dec.exp >= 0 && static_cast<int64_t>(dec.digits.size()) + dec.exp <= 18) {
        // Rebuilds the plain integer: 1.2e3 has digits "12" and exponent 2, giving 1200. For zero
        // the string is empty, from_chars fails and n stays 0, which matches the hash of the
        // integer 0.
        std::string digits = dec.digits + std::string(static_cast<size_t>(dec.exp), '0');
        int64_t n = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (dec.neg) n = -n;
        return std::hash<uint64_t>{}(static_cast<uint64_t>(n)) ^ (n < 0 ? 0x777u : 0x333u);
      }
      return std::hash<std::string_view>{}(dec.digits) * 31u ^ std::hash<int64_t>{}(dec.exp) ^
             (dec.neg ? 0x5555u : 0u);
    }
    case Kind::kString:
      return std::hash<std::string_view>{}(v.str);
    case Kind::kArray: {
      size_t h = 0xabcdef;
      // Multiplying before each element makes the position count, as it does in Equal.
      for (const Value& e : v.items) h = h * 1000003u ^ Hash(e);
      return h;
    }
    case Kind::kObject: {
      size_t h = 0xfedcba;  // order-independent
      for (const Member& m : v.members) {
        // Key and value are mixed first and the results then added, so objects with the same
        // members in another order hash alike.
        h += std::hash<std::string_view>{}(m.key) * 31u ^ Hash(m.value);
      }
      return h;
    }
  }
  return 0;
}

std::string_view TypeName(const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      // The literal 1.0 is reported as "integer", because integral reflects the value and not how
      // it was written.
      return v.integral ? "integer" : "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "";
}

}  // namespace nerra::jsonschema
