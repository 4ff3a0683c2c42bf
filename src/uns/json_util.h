// Small decoding helpers over Boost.JSON shared by the namespace package's sources. Internal to
// the package: include it only from src/uns/*.cc.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "json/json.h"
#include "json/raw.h"
#include "uns/paths.h"

namespace nerra::uns::internal {

// The kind word of a parsed value in this package's messages: json's own.
inline std::string_view KindWord(const boost::json::value& v) { return json::KindName(v); }

inline Result<boost::json::object> AsObject(boost::json::value v) {
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) {
    return json::CannotUnmarshal(json::KindName(v), "an object");
  }
  return std::move(v.as_object());
}

// Decodes a payload that must be a JSON object. The literal null decodes as an empty object.
// Invalid UTF-8 in strings reads as U+FFFD, as a Go decoder reads it, rather than failing.
inline Result<boost::json::object> DecodeObject(std::string_view payload) {
  Result<boost::json::value> v =
      ValidUTF8(payload) ? json::Parse(payload) : json::Parse(ReplaceInvalidUTF8(payload));
  if (!v.ok()) return std::move(v).error();
  return AsObject(std::move(*v));
}

// As DecodeObject, but a number beyond the range of a double decodes (as an infinity) instead of
// failing the whole payload, so a rule can judge that one value.
inline Result<boost::json::object> DecodeObjectKeepingNumbers(std::string_view text) {
  const std::string fixed = ValidUTF8(text) ? std::string() : ReplaceInvalidUTF8(text);
  const std::string_view payload = fixed.empty() ? text : std::string_view(fixed);
  boost::json::parse_options opt;
  opt.max_depth = 64;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec, {}, opt);
  if (ec) {
    auto strict = json::Parse(payload);  // its message names the position
    if (!strict.ok()) return std::move(strict).error();
    return Errorf("invalid JSON: {}", ec.message());
  }
  return AsObject(std::move(v));
}

inline bool IsFiniteNumber(const boost::json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  return v.is_double() && std::isfinite(v.get_double());
}

// A text member decoded like a typed record field: absent or null is "", another type fails.
using json::TextField;

// A list-of-texts member: absent or null is empty, a null element is "", another type or any
// other non-string element fails.
inline Result<std::vector<std::string>> TextListField(const boost::json::object& obj,
                                                      std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) {
    return json::CannotUnmarshal(json::KindName(it->value()),
                                 json::FieldOfType(Quote(key), "[]string"));
  }
  for (const auto& el : it->value().get_array()) {
    if (el.is_null()) {  // a null element decodes as "", as in a Go []string
      out.emplace_back();
      continue;
    }
    if (!el.is_string()) {
      return json::CannotUnmarshal(json::KindName(el),
                                   "an element of " + json::FieldOfType(Quote(key), "string"));
    }
    out.emplace_back(el.get_string());
  }
  return out;
}

}  // namespace nerra::uns::internal
