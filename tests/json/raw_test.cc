#include "json/raw.h"

#include <gtest/gtest.h>

namespace nerra::json {
namespace {

TEST(Raw, MembersKeepTheirSourceText) {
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
