// The knowledge file's checks, in their order: intent, size, type, checksum form, checksum value.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uploads/knowledge/knowledge_checks.h"
#include "util/crypto.h"

namespace lh::knowledge_upload {
namespace {

// Each table row names the error of the first failing check; rows with two faults show which check
// runs first.
TEST(KnowledgeChecks, RunInOrderAndNameTheFirstFailure) {
  const std::string intent = "kui_0123456789abcdef0123456789abcdef";
  const std::string sha_x = util::to_hex(util::sha256(std::string(1, 'x')));
  // The size limit is 10485760 bytes, 10 MiB; the row of exactly that size must pass, and the row
  // one byte larger must fail on size.
  const std::string sha_10m = util::to_hex(util::sha256(std::string(10485760, 'x')));
  std::string upper = sha_x;
  // The same digest in upper case fails the form check, not the value check.
  for (char& c : upper) c = char(std::toupper(c));
  std::string changed = sha_x;
  // Swaps the first hex digit for another digit, which keeps the form valid, so only the value
  // comparison can fail.
  changed[0] = changed[0] == '0' ? '1' : '0';
  struct Case {
    const char* label;
    std::string intent;
    std::string type;
    std::size_t size;  // bytes of 'x'
    std::string checksum;
    const char* error;  // nullptr: the path
  };
  // A valid intent is "kui_" followed by 32 lower-case hex digits, 36 bytes in all; 35, 37, upper
  // case and another prefix are each refused.
  const Case cases[] = {
      {"plain", intent, "text/markdown", 1, sha_x, nullptr},
      {"exactly 10 MiB", intent, "application/pdf", 10485760, sha_10m, nullptr},
      {"intent with upper-case hex", "kui_0123456789ABCDEF0123456789abcdef", "text/plain", 1, sha_x,
       kInvalidReservation},
      {"intent of 35 bytes", intent.substr(0, 35), "text/plain", 1, sha_x, kInvalidReservation},
      {"intent of 37 bytes", intent + "0", "text/plain", 1, sha_x, kInvalidReservation},
      {"other prefix", "kup_" + intent.substr(4), "text/plain", 1, sha_x, kInvalidReservation},
      {"bad intent before an empty file", "x", "text/plain", 0, sha_x, kInvalidReservation},
      {"empty file", intent, "text/plain", 0, sha_x, kChooseFileSize},
      {"one byte over 10 MiB", intent, "text/plain", 10485761, sha_10m, kChooseFileSize},
      {"empty file before a bad type", intent, "image/gif", 0, sha_x, kChooseFileSize},
      {"gif", intent, "image/gif", 1, sha_x, kUnsupportedType},
      {"accepted type in other case", intent, "Text/plain", 1, sha_x, kUnsupportedType},
      {"legacy Word", intent, "application/msword", 1, sha_x, kUnsupportedType},
      {"bad type before a bad checksum", intent, "image/webp", 1, "nope", kUnsupportedType},
      {"upper-case checksum of the right digest", intent, "text/plain", 1, upper, kInvalidChecksum},
      {"short checksum", intent, "text/plain", 1, sha_x.substr(1), kInvalidChecksum},
      {"one byte changed", intent, "text/plain", 1, changed, kFileChanged},
  };
  for (const Case& c : cases) {
    // The file is c.size bytes of 'x', so sha_x matches only the one-byte rows and sha_10m only
    // the 10 MiB row.
    std::vector<std::uint8_t> bytes(c.size, 'x');
    auto path = check_knowledge_upload(c.intent, c.type, bytes, c.checksum);
    if (c.error) {
      ASSERT_FALSE(path) << c.label;
      EXPECT_EQ(path.error(), c.error) << c.label;
    } else {
      ASSERT_TRUE(path) << c.label << ": " << path.error();
      // On success the result is the upload path with the intent appended.
      EXPECT_EQ(*path, "/api/attachments/upload/" + c.intent) << c.label;
    }
  }
}

// Matching is exact: a charset parameter, the empty string, and other Office or image types
// outside the list are all refused.
TEST(KnowledgeChecks, AcceptTheNineTypesOnly) {
  for (const char* ok :
       {"text/csv", "text/plain", "text/markdown", "image/png", "image/jpeg", "application/pdf",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation"})
    EXPECT_TRUE(is_knowledge_type(ok)) << ok;
  for (const char* bad : {"image/gif", "image/webp", "image/svg+xml", "application/zip",
                          "application/msword", "application/vnd.ms-excel",
                          "application/vnd.ms-powerpoint", "text/plain; charset=utf-8", ""})
    EXPECT_FALSE(is_knowledge_type(bad)) << bad;
}

}  // namespace
}  // namespace lh::knowledge_upload
