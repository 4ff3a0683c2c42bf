/*
 * Table tests for the position-path rule, which refuses a path with an exact message, and for
 * Sanitize, which instead rewrites a tag name until it fits a path segment.
 */
#include "uns/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerra::uns {
namespace {

TEST(ValidatePositionPath, Table) {
  // An empty message means the path is valid. The NUL row passes its length, 4, because a plain
  // literal would end at the NUL and read as the valid path a/b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plant/line1/temp", ""},
      {"größe/°C", ""},
      {"", "path is required"},
      {"/a", "path \"/a\" is not canonical"},
      {"a/", "path \"a/\" is not canonical"},
      {"a//b", "path \"a//b\" is not canonical"},
      {"a/+/b", "path \"a/+/b\" contains an MQTT wildcard"},
      {"a/x#", "path \"a/x#\" contains an MQTT wildcard"},
      {"a/b\tc", "path \"a/b\\tc\" contains a control character"},
      {"a/b\x7f", "path \"a/b\\x7f\" contains a control character"},
      {std::string("a/b\0", 4), "path \"a/b\\x00\" contains a control character"},
      // Segments are judged in order, each for emptiness, wildcards, then control characters.
      {"a\t/+/", "path \"a\\t/+/\" contains a control character"},
      {"+\t", "path \"+\\t\" contains an MQTT wildcard"},
  };
  for (const auto& [path, msg] : cases) {
    Status st = ValidatePositionPath(path);
    if (msg.empty()) {
      EXPECT_TRUE(st.ok()) << path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << path;
      EXPECT_EQ(st.error().message(), msg);
    }
  }
}

TEST(Sanitize, Table) {
  // Underscores at the edges are dropped, whether written or produced: "  a+b#c  " becomes a_b_c.
  // If nothing remains, the result is "tag", so it is not empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"speed", "speed"},
      {"Motor Speed/rpm", "Motor_Speed_rpm"},
      {"  a+b#c  ", "a_b_c"},
      {"__x__", "x"},
      {"tab\there", "tab_here"},
      {"del\x7fx", "del_x"},  // DEL too: the name must pass the position-path rule
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"°C", "°C"},
      {"", "tag"},
      {"/+#  ", "tag"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Sanitize(name), want) << name;
}

}  // namespace
}  // namespace nerra::uns
