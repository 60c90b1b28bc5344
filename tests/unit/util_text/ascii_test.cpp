// ASCII-only folding and trimming of protocol text.
#include "util/ascii.h"

#include <gtest/gtest.h>

namespace lh::util {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("content-type", "content-typ"));
  EXPECT_FALSE(ascii_iequals("content_type", "content-type"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII, not folded
  EXPECT_FALSE(ascii_iequals("@", "`"));                // one below 'A', one below 'a'
  EXPECT_FALSE(ascii_iequals("[", "{"));                // one above 'Z', one above 'z'
  EXPECT_EQ(ascii_lower("Text/CSV; Charset=UTF-8"), "text/csv; charset=utf-8");
  EXPECT_EQ(ascii_lower("\xC3\x89Z"), "\xC3\x89z");
}

TEST(Ascii, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ(trim_blanks(" \t text/csv \t"), "text/csv");
  EXPECT_EQ(trim_blanks("a b"), "a b");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(trim_blanks("\ra\n"), "\ra\n");
  EXPECT_EQ(trim_blanks("\xC2\xA0x"), "\xC2\xA0x");  // no-break space stays
}

}  // namespace
}  // namespace lh::util
