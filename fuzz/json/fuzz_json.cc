// Fuzzes the JSON package with any text: the parse path (number conversion, the depth limit,
// invalid UTF-8, lone surrogates), the Go-compatible writer, the canonical form and the
// source-text scanners. What a text that parses must satisfy:
//   - the written text reads back as the same value, and writing is stable;
//   - the canonical form exists, is a fixed point and reads back as the same value;
//   - the raw scanners find the members and elements the parser found, with the same values,
//     and compaction or a sorted raw object leave the canonical form unchanged.
// Every text goes through the raw scanners too (they must never read past it), and through the
// string writer, whose output must read back as the text with its invalid bytes as U+FFFD.
#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "base/text.h"
#include "common/check.h"
#include "json/json.h"
#include "json/raw.h"

namespace bj = boost::json;
using nerra::fuzz::Check;
using namespace nerra::json;

namespace {

// Numbers by value whatever kind holds them. The writer prints a double in its shortest form, so
// the double -9.088539875919073e17 is written "-908853987591907300", which reads back as that
// integer: a number read back next to a double is the same when it reads as that double. Integers
// compare exactly (long double holds every int64 and uint64).
bool SameNumber(const bj::value& a, const bj::value& b) {
  auto as_double = [](const bj::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
  };
  if (a.is_double() || b.is_double()) return as_double(a) == as_double(b);
  auto wide = [](const bj::value& v) {
    return v.is_int64() ? static_cast<long double>(v.get_int64())
                        : static_cast<long double>(v.get_uint64());
  };
  return wide(a) == wide(b);
}

// Equal JSON values: objects by their members whatever their order.
bool Same(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) return SameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Same(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        auto it = y.find(m.key());
        if (it == y.end() || !Same(m.value(), it->value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

RawKind KindOfValue(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return RawKind::kNull;
    case bj::kind::bool_:
      return RawKind::kBool;
    case bj::kind::string:
      return RawKind::kString;
    case bj::kind::array:
      return RawKind::kArray;
    case bj::kind::object:
      return RawKind::kObject;
    default:
      return RawKind::kNumber;
  }
}

// A sub-value's source text parses to the value the whole document holds there.
void CheckRawValue(std::string_view raw, const bj::value& want) {
  auto got = Parse(raw);
  Check(got.ok(), "a raw member or element parses");
  Check(Same(*got, want), "a raw member or element is the parsed value");
}

// The scanners on a text that parsed to `v` (whose canonical form is `canonical`).
void CheckRaw(std::string_view text, const bj::value& v, const std::string& canonical) {
  Check(KindOf(text) == KindOfValue(v), "KindOf names the parsed kind");
  const std::string compact = Compact(text);
  auto cc = Canonical(compact);
  Check(cc.ok() && *cc == canonical, "compaction keeps the canonical form");
  if (v.is_object()) {
    const auto& obj = v.get_object();
    auto members = RawMembers(text);
    auto map = RawMemberMap(text);
    Check(members.has_value() && map.has_value(), "an object has raw members");
    Check(members->size() >= obj.size(), "raw members keep duplicates");
    Check(map->size() == obj.size(), "the raw member map has the parsed keys");
    std::map<std::string, std::string, std::less<>> owned;
    for (const auto& [key, raw] : *map) {
      auto it = obj.find(key);
      Check(it != obj.end(), "a raw key is a parsed key");
      CheckRawValue(raw, it->value());
      owned.emplace(key, std::string(raw));
    }
    auto sorted = Canonical(EncodeSortedRaw(owned));
    Check(sorted.ok() && *sorted == canonical, "a sorted raw object keeps the canonical form");
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    auto elements = RawElements(text);
    Check(elements.has_value() && elements->size() == arr.size(),
          "raw elements are the parsed elements");
    for (size_t i = 0; i < arr.size(); ++i) CheckRawValue((*elements)[i], arr[i]);
  } else if (v.is_string()) {
    auto s = RawString(text);
    Check(s.has_value() && *s == std::string_view(v.get_string()), "RawString decodes");
  }
}

// The typed getters on every member: each answers, and RefuseUnknownKeys knows no key.
void CheckGetters(const bj::object& obj) {
  for (const auto& m : obj) {
    const std::string_view key(m.key().data(), m.key().size());
    (void)GetString(obj, key);
    auto i = GetInt(obj, key);
    if (i.ok() && i->has_value()) Check(m.value().is_number(), "GetInt reads a number");
    (void)GetUint(obj, key);
    (void)GetBool(obj, key);
    (void)GetNumber(obj, key);
    (void)GetObject(obj, key);
    (void)GetArray(obj, key);
    (void)GetStringArray(obj, key);
  }
  Check(RefuseUnknownKeys(obj, {}).ok() == obj.empty(), "RefuseUnknownKeys knows no key");
}

// Any bytes as a string value: the written literal reads back as the bytes with every invalid
// byte as U+FFFD, and its canonical form is what the canonical escaping writes.
void CheckQuoting(std::string_view s) {
  const std::string q = Quoted(s);
  auto back = Parse(q);
  Check(back.ok() && back->is_string(), "a written string parses");
  Check(std::string_view(back->get_string()) == nerra::RepairUTF8(s),
        "a written string reads back with invalid bytes as U+FFFD");
  std::string want;
  AppendCanonicalQuoted(want, s);
  auto c = Canonical(q);
  Check(c.ok() && *c == want, "the canonical escaping is the canonical form of the literal");
}

// Eight bytes as a double: the written number reads back as that double.
void CheckDouble(const uint8_t* data) {
  double d;
  std::memcpy(&d, data, sizeof d);
  if (!std::isfinite(d)) return;
  std::string text;
  Writer(text).Double(d);
  auto back = Parse(text);
  Check(back.ok() && SameNumber(*back, bj::value(d)), "a written double reads back exactly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The scanners and the writer take any text.
  (void)KindName(KindOf(text));
  (void)RawMembers(text);
  (void)RawMemberMap(text);
  (void)RawElements(text);
  (void)RawString(text);
  (void)Compact(text);
  CheckQuoting(text);
  if (size >= sizeof(double)) CheckDouble(data);

  auto c = Canonical(text);
  if (c.ok()) {
    auto again = Canonical(*c);
    Check(again.ok() && *again == *c, "the canonical form is a fixed point");
  }
  auto v = Parse(text);
  if (!v.ok()) return 0;
  Check(c.ok(), "a text that parses has a canonical form");

  const std::string written = Serialize(*v);
  auto back = Parse(written);
  Check(back.ok(), "written text parses");
  Check(Same(*v, *back), "written text reads back as the same value");
  // Writing what was read back is a fixed point from the second write on (not from the first:
  // the double -0.0 is written "-0", which reads back as the integer 0).
  const std::string rewritten = Serialize(*back);
  auto third = Parse(rewritten);
  Check(third.ok() && Serialize(*third) == rewritten, "writing a value read back is stable");
  std::string by_writer;
  Writer(by_writer).Value(*v);
  Check(by_writer == written, "Writer::Value writes what Serialize writes");

  auto from_canonical = Parse(*c);
  Check(from_canonical.ok() && Same(*from_canonical, *v),
        "the canonical form reads back as the same value");

  CheckRaw(text, *v, *c);
  if (v->is_object()) CheckGetters(v->get_object());
  return 0;
}
