// JSON: the Go-compatible writer, the canonical form, and typed read helpers over Boost.JSON.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace nerra::json {

// Appends JSON to a string exactly as Go's encoding/json would write it: members in the order
// written, no white space, "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid
// UTF-8 as U+FFFD, floats in Go's shortest form. Commas are inserted automatically.
// `out` must outlive the writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);  // Go's float64 encoding (1e+21, 1e-7, 0.5); NaN/Inf written as null
  Writer& Bool(bool v);
  Writer& Null();
  // Already-encoded JSON text, inserted byte for byte (a kept raw sub-value).
  Writer& Raw(std::string_view json_text);
  // Standard base64 with padding, as Go encodes []byte.
  Writer& Bytes(std::string_view data);
  // A parsed value, members in their stored order, numbers by their parsed kind.
  Writer& Value(const boost::json::value& v);

  // Shorthands for a member: Key(k) then the value.
  Writer& Member(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  Writer& Member(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Member(std::string_view key, double v) { return Key(key).Double(v); }
  // Any other integer type (uint32_t, size_t on other platforms, int16_t...).
  template <typename I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  Writer& Member(std::string_view key, I v) {
    if constexpr (std::is_signed_v<I>) {
      return Key(key).Int(static_cast<int64_t>(v));
    } else {
      return Key(key).Uint(static_cast<uint64_t>(v));
    }
  }

 private:
  void Separate();
  std::string& out_;
  std::vector<bool> first_;  // one entry per open container: no member written yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);
// The same escaping as the canonical form writes it: an invalid UTF-8 byte becomes U+FFFD itself
// (what decoding then encoding gives) rather than the escape \ufffd.
void AppendCanonicalQuoted(std::string& out, std::string_view s);

// A parsed value written with the Writer's rules (members in their stored order).
std::string Serialize(const boost::json::value& v);

// The canonical form of a JSON text: no white space, object members sorted by the bytes of their
// keys (a duplicate key: the last one wins), numbers exactly as written, strings re-escaped with
// Go's rules (\u003c \u003e \u0026 \u2028 \u2029, lower-case hex). Fails on invalid JSON.
Result<std::string> Canonical(std::string_view json_text);

// Parses a JSON text (duplicate keys: the last one wins). Errors name the position. Floating-point
// literals are rounded correctly; a literal beyond the range of a double is refused. Callers
// include <boost/json/value.hpp> (or <boost/json.hpp>) to use the result.
Result<boost::json::value> Parse(std::string_view text);

// The word a decode error names the kind of a parsed value with, as KindName in json/raw.h:
// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(const boost::json::value& v);

// Typed reads from an object. Absent or null members give std::nullopt; a member of another type
// is an error naming the key ("field %q: want string").
Result<std::optional<std::string>> GetString(const boost::json::object& obj, std::string_view key);
Result<std::optional<int64_t>> GetInt(const boost::json::object& obj, std::string_view key);
Result<std::optional<uint64_t>> GetUint(const boost::json::object& obj, std::string_view key);
Result<std::optional<bool>> GetBool(const boost::json::object& obj, std::string_view key);
Result<std::optional<double>> GetNumber(const boost::json::object& obj, std::string_view key);
// Containers: nullptr when absent or null; another type is an error ("field %q: want object").
Result<const boost::json::object*> GetObject(const boost::json::object& obj, std::string_view key);
Result<const boost::json::array*> GetArray(const boost::json::object& obj, std::string_view key);
// An array whose elements are all strings ("field %q: want array of strings").
Result<std::optional<std::vector<std::string>>> GetStringArray(const boost::json::object& obj,
                                                               std::string_view key);
// A text member read as Go reads a struct's string field: absent or null is "", a value of another
// kind fails with Go's decoder message (`json: cannot unmarshal number into field "id" of type
// string`).
Result<std::string> TextField(const boost::json::object& obj, std::string_view key);

// Fails on the first member whose key is not in `known`, with Go's text for a decoder that
// disallows unknown fields: `json: unknown field "x"`.
Status RefuseUnknownKeys(const boost::json::object& obj,
                         std::initializer_list<std::string_view> known);

}  // namespace nerra::json
