/*
 * Checks how JSON text becomes a Value and how values are then compared, hashed and written back
 * in canonical form. P parses the literals of tests that expect good input, while the tests of
 * parse errors and options call Parse themselves. The number tests hold the code to exact decimal
 * arithmetic: they include values that a double would round together. Tables of cases print their
 * input on failure, so one bad row can be found without a debugger.
 */
#include "jsonschema/value.h"

#include <gtest/gtest.h>

namespace nerra::jsonschema {
namespace {

// For input that must parse. A failure is recorded but does not stop the test: the caller goes on
// with a default Value, so later checks may fail as a consequence.
Value P(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message());
  return v.ok() ? std::move(*v) : Value();
}

TEST(Parse, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1} {"b":2})", "invalid character after top-level value"},
      {"1 2", "invalid character after top-level value"},
      {"[1,", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().message(), c.error) << c.text;
  }
  // Here just the presence of an offset in the message is pinned, not its number or the wording
  // around it.
  Result<Value> bad = Parse("[1, x]");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("offset"), std::string::npos) << bad.error().message();
  EXPECT_TRUE(Parse(" {\"a\": [1, 2]}\n\t ").ok());
}

// The default limit is pinned loosely: 500 levels pass and 600 fail. The same 600 levels parse
// once max_depth is 1000, so it was the limit, not the text, that refused them.
TEST(Parse, NestingIsBounded) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(Parse(deep).ok());
  ParseOptions opts;
  opts.max_depth = 1000;
  EXPECT_TRUE(Parse(deep, opts).ok());
  std::string fine(500, '[');
  fine += std::string(500, ']');
  EXPECT_TRUE(Parse(fine).ok());
}

TEST(Parse, InvalidUtf8) {
  // In the key, ff is replaced by one U+FFFD. In the value, c3 opens a two-byte sequence but 28 is
  // not a continuation byte, so c3 alone is replaced and 28 survives as "(".
  const std::string text = "{\"k\xff\":\"a\xc3\x28z\"}";
  EXPECT_FALSE(Parse(text).ok());
  ParseOptions opts;
  opts.allow_invalid_utf8 = true;
  Result<Value> v = Parse(text, opts);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].key, "k\xEF\xBF\xBD");
  EXPECT_EQ(v->members[0].value.str, "a\xEF\xBF\xBD(z");
}

TEST(Parse, DuplicateKeysLastWins) {
  Value small = P(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(small.members.size(), 2u);
  EXPECT_EQ(small.Find("a")->i, 3);
  std::string big = "{";
  // Writes k0 to k39 with a comma after each, so the repeated k7 can close the object. Of 41
  // members written 40 remain, and k7 has changed from a number to a string.
  for (int k = 0; k < 40; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  big += "\"k7\":\"last\"}";
  Value v = P(big);
  EXPECT_EQ(v.members.size(), 40u);
  EXPECT_EQ(v.Find("k7")->str, "last");
}

TEST(Numbers, IntegralAndExactOrder) {
  struct Integral {
    const char* text;
    bool integral;
  } integral[] = {{"1", true},       {"1.0", true},
                  {"1e3", true},     {"1.5e1", true},
                  {"1.25e1", false}, {"100e-2", true},
                  {"1e-2", false},   {"-0", true},
                  {"0.0", true},     {"123456789012345678901234567890", true},
                  {"2.5", false}};
  // The value decides, not the notation: 1.5e1 is 15 and 100e-2 is 1, both integral, while 1.25e1
  // is 12.5 and 1e-2 is 0.01.
  for (const Integral& c : integral) EXPECT_EQ(P(c.text).integral, c.integral) << c.text;

  // The rows sit where a shortcut would go wrong: next to the 64-bit limits, beyond a double's
  // range (1e400 would become infinity, 1e-400 zero), where two decimals share one double
  // (0.30000000000000001 and 0.3), and where comparing text would put 10 before 2.
  struct Order {
    const char* a;
    const char* b;
    int want;
  } order[] = {
      {"1", "1.0", 0},
      {"0.1", "0.10", 0},
      {"-0", "0", 0},
      {"1e2", "100", 0},
      {"18446744073709551616", "18446744073709551617", -1},
      {"18446744073709551615", "18446744073709551616", -1},
      {"9007199254740993", "9007199254740992.0", 1},  // one double, two values
      {"-9223372036854775808", "-9223372036854775809", 1},
      {"1e400", "1e401", -1},
      {"-1e400", "1e400", -1},
      {"1e-400", "0", 1},
      {"0.30000000000000001", "0.3", 1},
      {"2", "10", -1},
  };
  for (const Order& c : order) {
    EXPECT_EQ(CompareNumbers(P(c.a), P(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, and equal values must stay equal.
    EXPECT_EQ(CompareNumbers(P(c.b), P(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Numbers, MultipleOfIsExact) {
  // Division in doubles gives 2.9999999999999996 for 0.3 / 0.1, so a rounded quotient cannot be
  // trusted. The large rows need all their digits: 1e30 leaves a remainder of 1 when divided by 3,
  // and 3e30 leaves none. Zero counts as a multiple, and the sign of the value makes no
  // difference.
  struct Case {
    const char* v;
    const char* d;
    bool want;
  } cases[] = {
      {"0.3", "0.1", true},
      {"0.7", "0.1", true},
      {"0.75", "0.1", false},
      {"0.0075", "0.0001", true},
      {"0.00751", "0.0001", false},
      {"10", "2.5", true},
      {"4.5", "1.5", true},
      {"35", "1.5", false},
      {"1e308", "0.123456789", false},
      {"12391239123", "1e-8", true},
      {"1e30", "3", false},
      {"3e30", "3", true},
      {"123456789012345678901234567890", "10", true},
      {"123456789012345678901234567891", "10", false},
      {"0", "0.7", true},
      {"-6", "4", false},
      {"-8", "4", true},
      {"1.0", "1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMultipleOf(P(c.v), P(c.d)), c.want) << c.v << " multipleOf " << c.d;
  }
}

TEST(Values, EqualityAndHash) {
  EXPECT_TRUE(
      Equal(P(R"({"a":[1,{"b":null}],"c":true})"), P(R"({"c":true,"a":[1.0,{"b":null}]})")));
  // Equal values must hash alike, or a lookup by hash would miss them; so the hash has to ignore
  // member order and number spelling just as Equal does.
  EXPECT_EQ(Hash(P(R"({"a":[1,{"b":null}],"c":true})")),
            Hash(P(R"({"c":true,"a":[1.0,{"b":null}]})")));
  for (auto [a, b] : {std::pair{"1", "1.0"},
                      {"-0", "0"},
                      {"100", "1e2"},
                      {"18446744073709551615", "18446744073709551615.0"},
                      {"-9223372036854775808", "-92233720368547758.08e2"},
                      {"123456789012345678", "1.23456789012345678e17"}}) {
    EXPECT_TRUE(Equal(P(a), P(b))) << a << " " << b;
    EXPECT_EQ(Hash(P(a)), Hash(P(b))) << a << " " << b;
  }
  EXPECT_FALSE(Equal(P("[1,2]"), P("[2,1]")));
  EXPECT_FALSE(Equal(P("0"), P("false")));
  EXPECT_FALSE(Equal(P(R"({"a":1})"), P(R"({"a":1,"b":1})")));
}

// Keys are sorted by their bytes: A and Z come before a and b, and é comes last because its first
// byte is c3. Numbers keep their spelling, so 1.0 and 1 are Equal yet have different canonical
// text; comparing that text is no substitute for Equal.
TEST(Values, CanonicalJSON) {
  Value v = P(
      R"( { "b" : [1.0, 1e3, -0, 1E+2, 0.10], "a" : "x<y>&z \/ é \u2028 \u2029 \b\f\n\r\t\u0001\"\\",
                  "A": {"z": null, "y": true, "x": false}, "a": "last", "é": 1, "Z": 2 } )");
  EXPECT_EQ(CanonicalJSON(v),
            "{\"A\":{\"x\":false,\"y\":true,\"z\":null},\"Z\":2,\"a\":\"last\","
            "\"b\":[1.0,1e3,-0,1E+2,0.10],\"é\":1}");
  Value s = P(R"({"s":"x<y>&z \/ é \u2028 \u2029 \b\f\n\r\t\u0001\"\\"})");
  EXPECT_EQ(
      CanonicalJSON(s),
      "{\"s\":\"x\\u003cy\\u003e\\u0026z / é \\u2028 \\u2029 \\b\\f\\n\\r\\t\\u0001\\\"\\\\\"}");
  // Invalid bytes are written as U+FFFD itself; DEL stays as it is.
  EXPECT_EQ(CanonicalJSON(Value::String("a\xff\x7f\xe2\x82")),
            "\"a\xEF\xBF\xBD\x7f\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace nerra::jsonschema
