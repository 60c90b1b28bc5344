// The nesting bound checked on JSON text before it is parsed.
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace lh::util {
namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonNesting, CountsArraysAndObjectsOutsideStrings) {
  EXPECT_TRUE(json_nesting_within("", 0));
  EXPECT_TRUE(json_nesting_within("1", 0));
  EXPECT_FALSE(json_nesting_within("[]", 0));
  EXPECT_TRUE(json_nesting_within(nested(127), 127));
  EXPECT_FALSE(json_nesting_within(nested(128), 127));
  EXPECT_FALSE(json_nesting_within("{\"a\":" + nested(127) + "}", 127));
  EXPECT_TRUE(json_nesting_within("[[],[],[[]]]", 3));
  EXPECT_FALSE(json_nesting_within("[[],[],[[]]]", 2));
  // Brackets in strings, also after an escaped quote, are text.
  EXPECT_TRUE(json_nesting_within("[\"[[[{{{\"]", 1));
  EXPECT_TRUE(json_nesting_within("[\"\\\"[[[\"]", 1));
  EXPECT_FALSE(json_nesting_within("[\"\\\\\",[[]]]", 2));  // "\\" ends the string
  // Stray closing brackets do not buy depth for what follows.
  EXPECT_FALSE(json_nesting_within("]]]" + nested(3), 2));
}

}  // namespace
}  // namespace lh::util
