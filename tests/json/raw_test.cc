/*
 * Tests reading and writing JSON as source text, so that spellings such as 1.50 or a 23-digit
 * integer survive untouched. The raw scanners split an object or array into pieces of text and
 * answer a wrong kind with no value. The checked forms validate as well, and their error messages
 * are compared word for word. Objects decoded by the checked path are then fed to the sorted
 * encoder and the string getters, which shows that the pieces fit together.
 */
#include "json/raw.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "json/json.h"

namespace nerra::json {
namespace {

TEST(Raw, MembersKeepTheirSourceText) {
  // The brackets and the escaped quote inside strings must not end a value early, so the scanner
  // has to track string state as well as nesting.
  const std::string text = R"( { "a" : 1.50 , "b\u0022" :{"x":[1, "]}" ]} ,"a":-0, "s":"q\"}" } )";
  auto members = RawMembers(text);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, "1.50");
  EXPECT_EQ((*members)[1].key, "b\"");
  EXPECT_EQ((*members)[1].value, R"({"x":[1, "]}" ]})");
  EXPECT_EQ((*members)[3].value, R"("q\"}")");
  auto map = RawMemberMap(text);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("a"), "-0");  // the last duplicate wins
  EXPECT_EQ(RawMemberValue(text, "a"), "-0");
  EXPECT_EQ(RawMemberValue(text, "b\""), R"({"x":[1, "]}" ]})");
  EXPECT_EQ(RawMemberValue(text, "x"), std::nullopt);
  EXPECT_EQ(RawMemberValue("[1]", "a"), std::nullopt);
  EXPECT_EQ(RawMembers("{}")->size(), 0u);
  EXPECT_FALSE(RawMembers("[1]").has_value());
  EXPECT_FALSE(RawMembers("null").has_value());
}

TEST(Raw, ElementsKindsAndStrings) {
  auto elements = RawElements(R"([ 1e3, {"a":[]} ,null,"x" ])");
  ASSERT_TRUE(elements.has_value());
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1e3", R"({"a":[]})", "null", R"("x")"}));
  EXPECT_EQ(RawElements("[]")->size(), 0u);
  EXPECT_FALSE(RawElements("{}").has_value());
  EXPECT_EQ(KindOf(" -1"), RawKind::kNumber);
  EXPECT_EQ(KindOf("true"), RawKind::kBool);
  EXPECT_EQ(KindOf(""), RawKind::kInvalid);
  EXPECT_EQ(RawString(R"("a\u00e9\n")"), "a\xC3\xA9\n");
  EXPECT_EQ(RawString("7"), std::nullopt);
}

TEST(Raw, CompactAndSortedObjects) {
  EXPECT_EQ(Compact(" { \"a b\" : [ 1.0 , 2 ] } "), R"({"a b":[1.0,2]})");
  EXPECT_EQ(EncodeSortedRaw(
                {{"z", " 1.0 "}, {"a<", R"( {"k" : "v v"} )"}, {"m", "12345678901234567890123"}}),
            R"({"a\u003c":{"k":"v v"},"m":12345678901234567890123,"z":1.0})");
  EXPECT_EQ(EncodeSortedRaw({}), "{}");
}

}  // namespace
}  // namespace nerra::json

namespace nerra::json {
namespace {

// The checked forms answer as Go's decoder does: the compact text, or Go's message.
TEST(Raw, CheckedFormsValidateAndCompact) {
  struct Case {
    std::string_view text;
    std::string_view compact;  // empty: refused with `error`
    std::string_view error;
  };
  // A leading zero is a complete number, so "01" fails at the 1 as trailing text, just as "1 2"
  // fails at the 2.
  const Case cases[] = {
      {R"( { "a" : [1, 2.50 ,{}] } )", R"({"a":[1,2.50,{}]})", ""},
      {R"("<a>&b")", R"("\u003ca\u003e\u0026b")", ""},
      {"\"\xE2\x80\xA8\"", R"("\u2028")", ""},
      {"\"\xFF\"", "\"\xEF\xBF\xBD\"", ""},  // invalid UTF-8 reads as U+FFFD
      {R"("\ud800")", R"("\ud800")", ""},
      {"", "", "unexpected end of JSON input"},
      {"[1,]", "", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "", "invalid character '1' after object key"},
      {"1 2", "", "invalid character '2' after top-level value"},
      {"tru", "", "unexpected end of JSON input"},
      {"01", "", "invalid character '1' after top-level value"},
      {"\"a\tb\"", "", "invalid character '\\t' in string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto compact = CheckedCompact(c.text);
    if (c.compact.empty()) {
      ASSERT_FALSE(compact.ok());
      EXPECT_EQ(compact.error().message(), c.error);
    } else {
      ASSERT_TRUE(compact.ok()) << compact.error().message();
      EXPECT_EQ(*compact, c.compact);
    }
  }
}

TEST(Raw, DecodedObjectsAndTheirStrings) {
  auto obj = DecodeRawObject(R"({"b": { "x" : 1 }, "a":"\u00e9<", "a":"last", "n":null})");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(*obj, (RawObject{{"a", R"("last")"}, {"b", R"({"x":1})"}, {"n", "null"}}));
  EXPECT_EQ(EncodeSortedRaw(*obj), R"({"a":"last","b":{"x":1},"n":null})");
  auto verbatim = DecodeRawObject(R"({"b": { "x" : 1 }})", /*verbatim=*/true);
  ASSERT_TRUE(verbatim.ok());
  // Verbatim keeps the inner spaces that the default decoding above removed from the same member.
  EXPECT_EQ(verbatim->at("b"), R"({ "x" : 1 })");
  EXPECT_TRUE(DecodeRawObject("null")->empty());
  EXPECT_EQ(DecodeRawObject("[1]").error().message(),
            "json: cannot unmarshal array into an object");

  EXPECT_EQ(*MemberString(*obj, "a"), "last");
  // A null member and an absent one both read as an empty string without error. An object is an
  // error for MemberString, but LooseString turns it into an empty string too.
  EXPECT_EQ(*MemberString(*obj, "n"), "");
  EXPECT_EQ(*MemberString(*obj, "absent"), "");
  EXPECT_EQ(MemberString(*obj, "b").error().message(),
            "json: cannot unmarshal object into a string");
  EXPECT_EQ(LooseString(*obj, "b"), "");
  // The surrogate pair d83d, de00 joins into one four-byte character. The lone d800 has no partner
  // and becomes U+FFFD.
  EXPECT_EQ(*StringValue(R"("\ud83d\ude00\ud800")"), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Raw, OneWordPerKind) {
  // Includes the largest unsigned 64-bit integer and a fraction, because the parsed value must say
  // "number" however it stores them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "null"},    {"true", "bool"}, {"-1.5", "number"}, {"18446744073709551615", "number"},
      {"\"s\"", "string"}, {"[]", "array"},  {"{}", "object"},
  };
  for (const auto& [text, word] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(KindName(text), word);
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(KindName(*parsed), word);  // the parsed value's word is the raw text's
  }
  EXPECT_EQ(KindName(std::string_view()), "value");
  EXPECT_EQ(CannotUnmarshal("number 1.5", FieldOfType("\"n\"", "int64")).message(),
            "json: cannot unmarshal number 1.5 into field \"n\" of type int64");
}

}  // namespace
}  // namespace nerra::json
