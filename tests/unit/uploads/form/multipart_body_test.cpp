// The exact bytes of the chat, page and brand bodies, and the boundary that is never in what it
// separates.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uploads/brand/brand_asset_form.h"
#include "uploads/chat/chat_upload_form.h"
#include "uploads/page/page_asset_form.h"
#include "util/crypto.h"
#include "uuid_sequence.h"

namespace lh::form_upload {
namespace {

using namespace std::string_literals;
using testing::kHex1;
using testing::kHex2;
using testing::kUuid1;
using testing::kUuid2;
using testing::UuidSequence;

// Copies the characters into a byte vector, the form the builders take the file in.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string sha_hex(std::string_view text) {
  return util::to_hex(util::sha256(text));
}

// The boundary the chat builder makes from the first and second UUIDs the sequence hands out, each
// taken without dashes.
const std::string kChatB1 = std::string("lanternhook-chat-") + kHex1;
const std::string kChatB2 = std::string("lanternhook-chat-") + kHex2;

TEST(ChatBody, HasTheFilePartAloneByteForByte) {
  // The s literal keeps the embedded NUL; built from a plain char pointer, the string would stop
  // at that byte and hold only part of the data.
  const std::string data = "%PDF-1.7\r\n\x00\xff binary\r\n--tail"s;
  ASSERT_EQ(data.size(), 27u);
  // One UUID is enough here, because nothing in the data matches the first boundary.
  UuidSequence uuids({kUuid1});
  auto form =
      chat_upload::build_chat_upload_form("conv_42", "Quarterly report (v2).pdf", "application/pdf",
                                          bytes_of(data), sha_hex(data), uuids.source());
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->path, "/api/chat/conversations/conv_42/attachments");
  EXPECT_EQ(form->body.content_type, "multipart/form-data; boundary=" + kChatB1);
  // One part only: delimiter, disposition with the file name kept as given, type, blank line, the
  // raw bytes, then CRLF and the closing delimiter with its trailing dashes.
  EXPECT_EQ(form->body.body,
            "--" + kChatB1 +
                "\r\n"
                "Content-Disposition: form-data; name=\"file\"; filename=\"Quarterly report "
                "(v2).pdf\"\r\n"
                "Content-Type: application/pdf\r\n"
                "\r\n" +
                data + "\r\n--" + kChatB1 + "--\r\n");
  EXPECT_EQ(uuids.draws(), 1u);
}

// With no file bytes, the blank line after the headers is followed at once by the CRLF that comes
// before the closing delimiter.
TEST(ChatBody, AnEmptyFileGivesTheHeaderThenTheClosingAtOnce) {
  UuidSequence uuids({kUuid1});
  auto form = chat_upload::build_chat_upload_form("c", "empty.txt", "text/plain", {}, sha_hex(""),
                                                  uuids.source());
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->body.body,
            "--" + kChatB1 +
                "\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"empty.txt\"\r\nContent-Type: text/plain\r\n\r\n\r\n--" +
                kChatB1 + "--\r\n");
}

// The data holds the first boundary whole, so it is refused and a second UUID is drawn; the second
// boundary appears only without its last character, so it is accepted.
TEST(ChatBody, AFileHoldingTheFirstBoundaryIsSentWithTheNextOne) {
  // The first boundary inside the file, and a near miss that must not count.
  const std::string data = "head " + kChatB1 + " middle " + kChatB2.substr(0, kChatB2.size() - 1);
  UuidSequence uuids({kUuid1, kUuid2});
  auto form = chat_upload::build_chat_upload_form("c", "a.txt", "text/plain", bytes_of(data),
                                                  sha_hex(data), uuids.source());
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(uuids.draws(), 2u);
  EXPECT_EQ(form->body.content_type, "multipart/form-data; boundary=" + kChatB2);
  EXPECT_EQ(form->body.body,
            "--" + kChatB2 +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\n" +
                data + "\r\n--" + kChatB2 + "--\r\n");
}

// A boundary at offset 0, at the very end, or making up the whole file must still force a second
// draw.
TEST(ChatBody, ABoundaryAtTheVeryStartOrEndOfTheFileIsFound) {
  for (const std::string& data : {kChatB1 + "rest", "rest" + kChatB1, kChatB1}) {
    UuidSequence uuids({kUuid1, kUuid2});
    auto form = chat_upload::build_chat_upload_form("c", "a.txt", "text/plain", bytes_of(data),
                                                    sha_hex(data), uuids.source());
    ASSERT_TRUE(form);
    EXPECT_EQ(uuids.draws(), 2u) << data;
  }
}

// An empty source gives no boundary and the builder fails instead of falling back to a fixed one.
TEST(ChatBody, NoBoundaryWithoutRandomnessAndNoPredictableOne) {
  UuidSequence none({});
  auto form = chat_upload::build_chat_upload_form("c", "a.txt", "text/plain", bytes_of("x"),
                                                  sha_hex("x"), none.source());
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error(), "The original Chat upload could not be authorized or completed");
  // Random sources that only ever give the boundary in the file: drawing stops with the source.
  UuidSequence repeat({kUuid1, kUuid1});
  auto data = kChatB1;
  auto again = chat_upload::build_chat_upload_form("c", "a.txt", "text/plain", bytes_of(data),
                                                   sha_hex(data), repeat.source());
  EXPECT_FALSE(again);
  // Two draws, both rejected, then the source is empty and the build fails rather than looping.
  EXPECT_EQ(repeat.draws(), 2u);
}

const std::string kPageB1 = std::string("lanternhook-page-") + kHex1;

// The pageId text part comes before the file part, and the directory is dropped from the name,
// with the space and both parentheses each becoming '-': "My Logo (1).png" turns into
// "My-Logo--1-.png".
TEST(PageBody, HasThePageIdThenTheLogoUnderItsCleanedName) {
  UuidSequence uuids({kUuid1});
  auto body =
      page_upload::build_page_asset_form("page_7", "C:\\Users\\me\\My Logo (1).png", "image/png",
                                         bytes_of("\x89PNG\r\n"), uuids.source());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->content_type, "multipart/form-data; boundary=" + kPageB1);
  EXPECT_EQ(body->body, "--" + kPageB1 +
                            "\r\n"
                            "Content-Disposition: form-data; name=\"pageId\"\r\n"
                            "\r\n"
                            "page_7\r\n"
                            "--" +
                            kPageB1 +
                            "\r\n"
                            "Content-Disposition: form-data; name=\"file\"; "
                            "filename=\"My-Logo--1-.png\"\r\n"
                            "Content-Type: image/png\r\n"
                            "\r\n"
                            "\x89PNG\r\n"
                            "\r\n--" +
                            kPageB1 + "--\r\n");
}

// A page id equal to the first boundary still uses it after one draw; only the file bytes are
// searched.
TEST(PageBody, OnlyTheFileIsSearchedForTheBoundary) {
  // A page id that is the first boundary keeps it; a file that holds it does not.
  UuidSequence in_id({kUuid1, kUuid2});
  auto body = page_upload::build_page_asset_form(kPageB1, "logo.png", "image/png", bytes_of("x"),
                                                 in_id.source());
  ASSERT_TRUE(body);
  EXPECT_EQ(in_id.draws(), 1u);
  EXPECT_EQ(body->content_type, "multipart/form-data; boundary=" + kPageB1);

  UuidSequence in_file({kUuid1, kUuid2});
  body = page_upload::build_page_asset_form("p", "logo.png", "image/png", bytes_of(kPageB1),
                                            in_file.source());
  ASSERT_TRUE(body);
  EXPECT_EQ(in_file.draws(), 2u);
  EXPECT_EQ(body->content_type,
            std::string("multipart/form-data; boundary=lanternhook-page-") + kHex2);
}

// Brand boundaries carry the bare "lanternhook-" prefix, with no kind word after it.
const std::string kBrandB1 = std::string("lanternhook-") + kHex1;
const std::string kBrandB2 = std::string("lanternhook-") + kHex2;

// Builds one brand text part: delimiter, disposition with the field name, blank line, value, CRLF.
std::string brand_field(const std::string& b, const std::string& key, const std::string& value) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value +
         "\r\n";
}

// The order is name, altText, isDecorative, then the file; the escaped bytes and whitespace around
// name and alt text are trimmed, the directory is dropped and the two non-ASCII name bytes become
// one '-'; the idempotency key does not appear in the body.
TEST(BrandBody, HasNameAltTextAndFlagThenTheFileTrimmedAndInOrder) {
  UuidSequence uuids({kUuid1});
  auto body = brand_upload::build_brand_asset_form("/tmp/brand/Mark\xc3\xa9.svg", "image/svg+xml",
                                                   bytes_of("<svg/>"),
                                                   {.name = "\xe2\x80\x83 Spring mark \t\n",
                                                    .alt_text = " The spring mark, a leaf \xc2\xa0",
                                                    .is_decorative = false,
                                                    .idempotency_key = "retry-1"},
                                                   uuids.source());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->content_type, "multipart/form-data; boundary=" + kBrandB1);
  EXPECT_EQ(body->body, brand_field(kBrandB1, "name", "Spring mark") +
                            brand_field(kBrandB1, "altText", "The spring mark, a leaf") +
                            brand_field(kBrandB1, "isDecorative", "false") + "--" + kBrandB1 +
                            "\r\nContent-Disposition: form-data; name=\"file\"; "
                            "filename=\"Mark-.svg\"\r\nContent-Type: image/svg+xml\r\n\r\n"
                            "<svg/>\r\n--" +
                            kBrandB1 + "--\r\n");
}

// When the image is decorative, altText goes out empty whatever was given, and an empty path
// yields the file name "asset".
TEST(BrandBody, ADecorativeImageSendsAnEmptyAltTextPartInItsPlace) {
  UuidSequence uuids({kUuid1});
  auto body = brand_upload::build_brand_asset_form("", "image/gif", bytes_of("GIF89a"),
                                                   {.name = "Divider",
                                                    .alt_text = "ignored words",
                                                    .is_decorative = true,
                                                    .idempotency_key = "k"},
                                                   uuids.source());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->body, brand_field(kBrandB1, "name", "Divider") +
                            brand_field(kBrandB1, "altText", "") +
                            brand_field(kBrandB1, "isDecorative", "true") + "--" + kBrandB1 +
                            "\r\nContent-Disposition: form-data; name=\"file\"; "
                            "filename=\"asset\"\r\nContent-Type: image/gif\r\n\r\nGIF89a\r\n--" +
                            kBrandB1 + "--\r\n");
}

// Text parts that are sent are searched along with the file; a decorative image's alt text is not
// sent, so a boundary inside it costs no extra draw.
TEST(BrandBody, TheSentNameAndAltTextAreSearchedForTheBoundaryToo) {
  struct Case {
    const char* label;
    std::string name;
    std::string alt;
    bool decorative;
    std::size_t draws;
  };
  const Case cases[] = {
      {"in the name", "x" + kBrandB1, "alt", false, 2},
      {"in the alt text", "n", kBrandB1 + " described", false, 2},
      {"in the alt text of a decorative image (not sent)", "n", kBrandB1, true, 1},
      {"nowhere", "n", "alt", false, 1},
  };
  for (const Case& c : cases) {
    UuidSequence uuids({kUuid1, kUuid2});
    auto body = brand_upload::build_brand_asset_form(
        "a.png", "image/png", bytes_of("png"),
        {.name = c.name, .alt_text = c.alt, .is_decorative = c.decorative, .idempotency_key = "k"},
        uuids.source());
    ASSERT_TRUE(body) << c.label << ": " << body.error();
    EXPECT_EQ(uuids.draws(), c.draws) << c.label;
    const std::string used = c.draws == 1 ? kBrandB1 : kBrandB2;
    EXPECT_EQ(body->content_type, "multipart/form-data; boundary=" + used) << c.label;
  }
}

// multipart_body_size works out the length from the spec and the boundary length; capacity equal
// to size shows the buffer was reserved once at that size and never grew.
TEST(MultipartBody, TheBufferIsTheBodysExactSize) {
  // One allocation of exactly the body's size: the file's bytes are copied once.
  const std::string file(1 << 20, 'q');
  const FormField fields[] = {{"pageId", "p"}};
  MultipartSpec spec{.boundary_prefix = "lanternhook-page-",
                     .fields = fields,
                     .file_name = "f.png",
                     .mime_type = "image/png",
                     .file = file,
                     .also_searched = {}};
  auto body = write_multipart_body(spec, kPageB1);
  EXPECT_EQ(body.body.size(), multipart_body_size(spec, kPageB1.size()));
  EXPECT_EQ(body.body.capacity(), body.body.size());
}

// Rows cover an empty haystack, one byte too short, an exact match, a match after NULs or a long
// run, a one-byte mismatch, and a false start right before a real match.
TEST(MultipartBody, ContainsBytesLooksAtEveryOffset) {
  struct Case {
    std::string haystack;
    std::string needle;
    bool found;
  };
  const std::string b = kChatB1;
  const Case cases[] = {
      {"", b, false},
      {b.substr(1), b, false},
      {b, b, true},
      {std::string(5, '\0') + b, b, true},
      {std::string(1 << 16, 'l') + b, b, true},
      {b.substr(0, b.size() - 1) + "X" + b.substr(1), b, false},
      {"lanternhook-chat-lanternhook-chat-" + std::string(kHex1), b, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contains_bytes(c.haystack, c.needle), c.found) << c.haystack.size();
}

// Only a lower-case, dashed UUID with version digit 4 and nothing after it gives a boundary; the
// dashes are dropped.
TEST(MultipartBody, BoundariesComeFromCanonicalUuidsOnly) {
  EXPECT_EQ(boundary_from_uuid("p-", kUuid1), std::string("p-") + kHex1);
  for (const char* bad :
       {"", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0", "0f1e2d3c4b5a49788695a4b3c2d1e0f0",
        "0f1e2d3c-4b5a-3978-8695-a4b3c2d1e0f0", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0x"})
    EXPECT_FALSE(boundary_from_uuid("p-", bad)) << bad;
}

}  // namespace
}  // namespace lh::form_upload
