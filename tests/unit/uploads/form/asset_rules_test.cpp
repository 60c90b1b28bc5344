// The page logo and brand asset rules: the cleaned file name and each check, in its order, with
// its own sentence.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uploads/brand/brand_asset_form.h"
#include "uploads/form/asset_rules.h"
#include "uploads/page/page_asset_form.h"
#include "uuid_sequence.h"

namespace lh::form_upload {
namespace {

using testing::kUuid1;
using testing::UuidSequence;

// Concatenates unit n times; n of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Only the part after the last '/' or '\' is kept, and each character outside a safe ASCII set
// becomes one '-'. The result is cut to 120 characters, and the fallback is used when nothing is
// left. Examples: "My Logo (1).png" gives "My-Logo--1-.png"; "logo/" leaves nothing, so "logo" or
// "asset"; ".." stays as it is.
TEST(CleanAssetFileName, KeepsTheLastSegmentsSafeAsciiAndStandsInForNothing) {
  struct Case {
    std::string in;
    std::string page;
    std::string brand;
  };
  // The non-ASCII cases show that the count is by character after replacement: each multi-byte
  // character becomes one dash, each of the two invalid bytes becomes its own dash, 119 'b' plus a
  // three-byte character gives 119 'b' and one dash, and 300 two-byte characters give 120 dashes
  // with ".png" cut off.
  const Case cases[] = {
      {"My Logo (1).png", "My-Logo--1-.png", "My-Logo--1-.png"},
      {"logo.png", "logo.png", "logo.png"},
      {"dir/sub/logo.png", "logo.png", "logo.png"},
      {"C:\\Users\\me\\b.png", "b.png", "b.png"},
      {"a\\b/c.png", "c.png", "c.png"},
      {"a/b\\c.png", "c.png", "c.png"},
      {"logo/", "logo", "asset"},
      {"dir\\", "logo", "asset"},
      {"/", "logo", "asset"},
      {"\\/\\//", "logo", "asset"},
      {"", "logo", "asset"},
      {"\xc3\x9c"
       "n"
       "\xc3\xaf"
       "c"
       "\xc3\xb8"
       "d"
       "\xc3\xa9"
       ".png",
       "-n-c-d-.png", "-n-c-d-.png"},
      {"\xf0\x9f\x98\x80.png", "-.png", "-.png"},
      {"a\"b\r\n;c.png", "a-b---c.png", "a-b---c.png"},
      {"\xff\xfe.png", "--.png", "--.png"},
      {"..", "..", ".."},
      {"x/" + repeat("a", 300), repeat("a", 120), repeat("a", 120)},
      {repeat("\xc3\xa9", 300) + ".png", repeat("-", 120), repeat("-", 120)},
      {repeat("b", 119) + "\xe6\x97\xa5" + "tail", repeat("b", 119) + "-", repeat("b", 119) + "-"},
  };
  // Both fallbacks run on every input; the results differ only where the cleaned name is empty.
  for (const Case& c : cases) {
    EXPECT_EQ(clean_asset_file_name(c.in, "logo"), c.page) << c.in;
    EXPECT_EQ(clean_asset_file_name(c.in, "asset"), c.brand) << c.in;
  }
}

// Exactly five types are compared byte for byte, so a change of case, a parameter, a trailing
// space or an alias such as image/jpg is refused.
TEST(AssetImageTypes, AreTheFiveExactly) {
  for (const char* ok : {"image/png", "image/gif", "image/jpeg", "image/webp", "image/svg+xml"})
    EXPECT_TRUE(is_asset_image_type(ok)) << ok;
  for (const char* bad : {"image/PNG", "Image/png", "image/jpg", "image/png; charset=binary",
                          "image/png ", "image/svg", "image/bmp", "application/pdf", ""})
    EXPECT_FALSE(is_asset_image_type(bad)) << bad;
}

// error names the expected sentence; nullptr means the form must be built.
struct PageCase {
  const char* label;
  std::string page_id;
  std::size_t size;
  std::string type;
  const char* error;  // nullptr: accepted
};

// The page id is checked first (1 to 200 bytes, starting with an ASCII letter or digit, no space
// or non-ASCII), then the size (1 to 524288 bytes), then the exact type; the last two cases show
// that the first failing check decides the sentence.
TEST(PageAssetForm, ChecksPageIdThenSizeThenTypeWithTheirSentences) {
  const char* page = page_upload::kChoosePage;
  const char* size = page_upload::kChooseLogoSize;
  const char* type = kChooseImageType;
  const PageCase cases[] = {
      {"plain", "page_1", 10, "image/png", nullptr},
      {"id of 200 bytes", repeat("a", 200), 10, "image/png", nullptr},
      {"id of 201 bytes", repeat("a", 201), 10, "image/png", page},
      {"id starting with a digit", "9-a_b", 10, "image/png", nullptr},
      {"id starting with '-'", "-page", 10, "image/png", page},
      {"id starting with '_'", "_page", 10, "image/png", page},
      {"empty id", "", 10, "image/png", page},
      {"id with a space", "pa ge", 10, "image/png", page},
      {"id with a non-ASCII letter", "p\xc3\xa1ge", 10, "image/png", page},
      {"exactly 512 KiB", "p", 524288, "image/webp", nullptr},
      {"one byte more", "p", 524289, "image/webp", size},
      {"empty file", "p", 0, "image/webp", size},
      {"type in other case", "p", 10, "image/Png", type},
      {"other name of a type", "p", 10, "image/jpg", type},
      {"bad id before an empty file", "-p", 0, "image/png", page},
      {"empty file before a bad type", "p", 0, "text/plain", size},
  };
  for (const PageCase& c : cases) {
    // A fresh sequence for each case; a refused form must have drawn no uuid, so every check runs
    // before anything is drawn.
    UuidSequence uuids({kUuid1});
    // The content does not matter to these checks, only the length; a size of 0 gives an empty
    // file.
    std::vector<std::uint8_t> bytes(c.size, 'x');
    auto body =
        page_upload::build_page_asset_form(c.page_id, "l.png", c.type, bytes, uuids.source());
    if (c.error) {
      ASSERT_FALSE(body) << c.label;
      EXPECT_EQ(body.error(), c.error) << c.label;
      EXPECT_EQ(uuids.draws(), 0u) << c.label;
    } else {
      // The error is streamed only when the assertion fails, which is when the expected holds an
      // error.
      EXPECT_TRUE(body) << c.label << ": " << body.error();
    }
  }
}

// key is the idempotency key; error nullptr means the form must be built.
struct BrandCase {
  const char* label;
  std::size_t size;
  std::string type;
  std::string name;
  std::string alt;
  bool decorative;
  std::string key;
  const char* error;
};

// The checks run in this order: size (1 to 10485760 bytes), type, then name and alt text sharing
// one sentence, then the retry key. The name is trimmed and limited to 100 characters. Alt text is
// required unless the image is decorative, but is limited to 300 characters either way. The key is
// trimmed, 1 to 200 bytes, with no control character inside.
TEST(BrandAssetForm, ChecksSizeTypeNameAndAltTextThenTheRetryKey) {
  const char* size = brand_upload::kChooseBrandSize;
  const char* type = kChooseImageType;
  const char* text = brand_upload::kNameAndAltText;
  const char* key = brand_upload::kInvalidRetryKey;
  // Cases built from e hold n characters in 2n bytes, matching the counts in their labels.
  const std::string e = "\xc3\xa9";  // one character, two bytes
  const BrandCase cases[] = {
      {"plain", 10, "image/png", "Mark", "A leaf", false, "k-1", nullptr},
      {"exactly 10 MiB", 10485760, "image/png", "Mark", "A leaf", false, "k", nullptr},
      {"one byte more", 10485761, "image/png", "Mark", "A leaf", false, "k", size},
      {"empty file", 0, "image/png", "Mark", "A leaf", false, "k", size},
      {"other type", 10, "image/tiff", "Mark", "A leaf", false, "k", type},
      {"blank name", 10, "image/png", " \t\xe3\x80\x80", "A leaf", false, "k", text},
      {"name of 100 characters", 10, "image/png", repeat(e, 100), "A leaf", false, "k", nullptr},
      {"name of 101 characters", 10, "image/png", repeat(e, 101), "A leaf", false, "k", text},
      {"name of 100 within blanks", 10, "image/png", "  " + repeat("n", 100) + "\n", "A", false,
       "k", nullptr},
      {"no alt text", 10, "image/png", "Mark", "", false, "k", text},
      {"blank alt text", 10, "image/png", "Mark", " \xc2\xa0 ", false, "k", text},
      {"decorative without alt text", 10, "image/png", "Mark", "", true, "k", nullptr},
      {"decorative, alt of 300", 10, "image/png", "Mark", repeat(e, 300), true, "k", nullptr},
      {"decorative, alt of 301", 10, "image/png", "Mark", repeat(e, 301), true, "k", text},
      {"alt of 300 within blanks", 10, "image/png", "Mark", " " + repeat("a", 300) + " ", false,
       "k", nullptr},
      {"empty key", 10, "image/png", "Mark", "A", false, "", key},
      {"blank key", 10, "image/png", "Mark", "A", false, "  \t ", key},
      {"key with blanks around", 10, "image/png", "Mark", "A", false, "  k  ", nullptr},
      {"key of 200 bytes", 10, "image/png", "Mark", "A", false, repeat("k", 200), nullptr},
      {"key of 201 bytes", 10, "image/png", "Mark", "A", false, repeat("k", 201), key},
      {"key with a tab inside", 10, "image/png", "Mark", "A", false, "a\tb", key},
      {"key with DEL", 10, "image/png", "Mark", "A", false, "a\x7f", key},
      {"key with U+0085", 10, "image/png", "Mark", "A", false, "a\xc2\x85", key},
      {"key with letters of any script", 10, "image/png", "Mark", "A", false,
       "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", nullptr},
      {"bad size before bad key", 0, "image/png", "Mark", "A", false, "", size},
      {"bad type before bad name", 10, "image/x", "", "A", false, "k", type},
      {"bad alt before bad key", 10, "image/png", "Mark", "", false, "", text},
  };
  for (const BrandCase& c : cases) {
    // A fresh sequence with one uuid for each case.
    UuidSequence uuids({kUuid1});
    std::vector<std::uint8_t> bytes(c.size, 'x');
    // The four text fields arrive in one struct, so each case fills all of them from its row.
    auto body = brand_upload::build_brand_asset_form("a.png", c.type, bytes,
                                                     {.name = c.name,
                                                      .alt_text = c.alt,
                                                      .is_decorative = c.decorative,
                                                      .idempotency_key = c.key},
                                                     uuids.source());
    if (c.error) {
      ASSERT_FALSE(body) << c.label;
      EXPECT_EQ(body.error(), c.error) << c.label;
    } else {
      EXPECT_TRUE(body) << c.label << ": " << body.error();
    }
  }
}

}  // namespace
}  // namespace lh::form_upload
