// JSON values that keep numbers exact, for schemas and the instances they judge.
//
// Boost.JSON turns 1.0 into a double and 2^64 into an approximation; a validator must not: 1.0
// is an integer, 18446744073709551617 differs from 18446744073709551616, and 0.3 is a multiple
// of 0.1. A Value therefore keeps every number that is not a 64-bit integer as the literal text
// it was written as, next to its nearest double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nerra::jsonschema {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

struct Value {
  // How a number is held: as an int64, a uint64 (above INT64_MAX), or as its literal text in
  // `str` (fractions, exponents, integers beyond 64 bits).
  enum class Rep : uint8_t { kInt, kUint, kLiteral };

  Kind kind = Kind::kNull;
  bool boolean = false;
  Rep rep = Rep::kInt;
  bool integral = false;  // a number whose value has no fractional part (1.0, 1e3, 7)
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;                 // the nearest double of any number
  std::string str;              // a string's decoded bytes, or a number's literal (Rep::kLiteral)
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members in input order, keys unique (last one won)

  static Value String(std::string s);
  static Value Int(int64_t v);
  static Value Bool(bool b);

  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_string() const { return kind == Kind::kString; }
  bool is_number() const { return kind == Kind::kNumber; }
  bool is_bool() const { return kind == Kind::kBool; }
  bool is_null() const { return kind == Kind::kNull; }

  // The member named `key`, or nullptr (also for a non-object).
  const Value* Find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  // Nesting deeper than this fails (bounds the recursion of everything that walks a Value).
  size_t max_depth = 512;
  // Accept invalid UTF-8 in strings and keys, each bad byte becoming U+FFFD, instead of failing.
  bool allow_invalid_utf8 = false;
};

// Parses exactly one JSON value. Trailing content other than white space fails with
// "invalid character after top-level value"; empty or truncated input with
// "unexpected end of JSON input"; other faults name the byte offset.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Compact JSON of `v`: members in their order, numbers as written, strings escaped as Go does.
void AppendJSON(std::string& out, const Value& v);
std::string ToJSON(const Value& v);

// The canonical text of `v`: no white space, object members in ascending byte order of their
// keys, numbers exactly as written, strings escaped as Go does (\u003c \u003e \u0026 \u2028
// \u2029, other characters below 0x20 as \u00xx except \b \t \n \f \r), invalid UTF-8 as
// U+FFFD.
void AppendCanonicalJSON(std::string& out, const Value& v);
std::string CanonicalJSON(const Value& v);

// Deep equality by JSON value: numbers compare by exact value (1.0 == 1), objects ignore member
// order.
bool Equal(const Value& a, const Value& b);

// -1, 0 or 1 as number a is below, equal to or above number b, by exact value.
int CompareNumbers(const Value& a, const Value& b);

// True when number `v` is an integer multiple of number `divisor` (> 0), by exact value.
bool IsMultipleOf(const Value& v, const Value& divisor);

// A hash consistent with Equal.
size_t Hash(const Value& v);

// The name of a kind as a schema's "type" spells it ("integer" for an integral number).
std::string_view TypeName(const Value& v);

}  // namespace nerra::jsonschema
