// The file rules of board and chat attachments: the sixteen MIME types and the file names.
#include "uploads/form/attachment_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "util/unicode.h"

namespace lh::form_upload {
namespace attachment_rules_test {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string utf8(char32_t cp) {
  std::string out;
  util::append_utf8(out, cp);
  return out;
}

TEST(AttachmentTypes, AreTheSixteenExactly) {
  const char* listed[] = {
      "text/csv",
      "text/plain",
      "text/markdown",
      "image/png",
      "image/gif",
      "image/jpeg",
      "image/webp",
      "image/svg+xml",
      "application/pdf",
      "application/zip",
      "application/msword",
      "application/vnd.ms-excel",
      "application/vnd.ms-powerpoint",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
  for (const char* t : listed) EXPECT_TRUE(is_attachment_type(t)) << t;
  for (const char* t : {"", "image/PNG", "image/png ", " image/png", "image/png;q=1", "image/*",
                        "image/svg", "text/html", "application/json", "text/CSV",
                        "text/plain; charset=utf-8", "image/jpg", "video/mp4"})
    EXPECT_FALSE(is_attachment_type(t)) << t;
}

TEST(AttachmentFileNames, FollowTheLetterDigitAndLengthRules) {
  const std::string deseret = "\xf0\x90\x90\x80";  // U+10400, a letter of two UTF-16 units
  const std::string bmp180(180, 'a');
  std::string astral178 = std::string(178, 'a') + "\xF0\x9D\x90\x80";  // U+1D400 counts 2
  std::string astral179 = std::string(179, 'a') + "\xF0\x9D\x90\x80";
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"Report (final).pdf", true},
      {"Q3 plan (final).pdf", true},
      {"report_2024-v2.tar.gz", true},
      {"Überblick Größe.pdf", true},                                // Latin letters with marks
      {"\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 2024.pdf", true},  // Cyrillic
      {"отчёт.docx", true},                                         // Cyrillic
      {"\xe6\x8a\xa5\xe5\x91\x8a.docx", true},                      // Han
      {"計画書.xlsx", true},                                        // CJK ideographs
      {"\xd9\xa3.txt", true},                                       // Arabic-Indic digit, Nd
      {"٣ ملف.csv", true},         // Arabic-Indic digit and letters
      {"\xe2\x85\xab.txt", true},  // Roman numeral, Nl
      {"\xc2\xbd.txt", true},      // one half, No
      {"Ⅻ ½.txt", true},           // Nl and No
      {"a-b_c.d(e)", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {" a.txt", false},
      {" leading.pdf", false},
      {"a.txt ", false},
      {"trailing.pdf ", false},
      {"\xC2\xA0nbsp.pdf", false},  // U+00A0 is White_Space
      {"a  b.txt", false},
      {"two  spaces.pdf", false},
      {"a/b.txt", false},
      {"a/b.pdf", false},
      {"a:b.txt", false},
      {"a:b.pdf", false},
      {"a\\b.txt", false},
      {"a\\b.pdf", false},
      {"a\"b.txt", false},
      {"quote'.pdf", false},
      {"a\tb.txt", false},
      {"tab\there.pdf", false},
      {"a\xc2\xa0"
       "b.txt",
       false},  // no-break space
      {"a,b.txt", false},
      {"\xf0\x9f\x98\x80.png", false},       // emoji
      {"emoji\xF0\x9F\x98\x80.png", false},  // U+1F600 is not alphanumeric
      {"a\xff.txt", false},                  // not UTF-8
      {"bad\xFF.pdf", false},
      {bmp180, true},
      {bmp180 + "a", false},
      {astral178, true},
      {astral179, false},
      {repeat(deseret, 89) + "ab", true},
      {repeat(deseret, 90), true},
      {repeat(deseret, 90) + "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_attachment_file_name(c.name), c.ok) << c.name;
}

// Board names were refused for any White_Space at either end, chat names for a space there: the
// same names, as long as no other White_Space character is a letter or digit.
TEST(AttachmentFileNames, RefuseEveryWhiteSpaceButTheSpace) {
  int seen = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !util::is_white_space(cp)) continue;
    ++seen;
    const std::string ws = utf8(cp);
    EXPECT_EQ(is_attachment_file_name("a" + ws + "b"), cp == U' ') << std::hex << std::uint32_t(cp);
    EXPECT_FALSE(is_attachment_file_name(ws + "a")) << std::hex << std::uint32_t(cp);
    EXPECT_FALSE(is_attachment_file_name("a" + ws)) << std::hex << std::uint32_t(cp);
  }
  EXPECT_EQ(seen, 25);  // the White_Space property of Unicode 15
}

}  // namespace attachment_rules_test
}  // namespace lh::form_upload
