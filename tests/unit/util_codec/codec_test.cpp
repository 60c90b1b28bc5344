/*
 * Checks the text codecs and hashes against fixed tables. Base64 is tested in its standard, padded
 * form and in its unpadded URL-safe form. The strict URL decoder must refuse anything but the
 * canonical text, including leftover non-zero bits. UUIDs must be fresh and in canonical version-4
 * form, and SHA-256 hex must be exactly 64 lower-case digits.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/base64.h"
#include "util/crypto.h"
#include "util/uuid.h"

namespace lh::util {
namespace {

// Each row is round-tripped both ways; the three-byte row lands on the two characters where the
// alphabets differ.
TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.std) << c.in;
    EXPECT_EQ(base64url_encode(c.in), c.url) << c.in;
    EXPECT_EQ(base64_decode(c.std), c.in) << c.std;
    EXPECT_EQ(base64url_decode_strict(c.url), c.in) << c.url;
  }
}

// Refused: padding, a length that leaves a single character, non-zero unused bits,
// standard-alphabet characters, whitespace and foreign symbols.
TEST(Base64, StrictUrlDecodingRefusesNonCanonicalInput) {
  for (std::string bad : {"Zg==", "Zg=", "Z", "Zh", "Zm9", "+/+/", "Zm 9v", "Zm9v\n", "ab*c"})
    EXPECT_FALSE(base64url_decode_strict(bad)) << bad;
  // "Zm8" is canonical for "fo"; "Zm9" leaves non-zero unused bits.
  EXPECT_TRUE(base64url_decode_strict("Zm8"));
}

// The standard decoder wants padded quads and its own alphabet, so unpadded or URL-safe text
// fails.
TEST(Base64, StandardDecodingNeedsPadding) {
  EXPECT_FALSE(base64_decode("Zg"));
  EXPECT_FALSE(base64_decode("Zg=a"));
  EXPECT_FALSE(base64_decode("-_-_"));
}

// 200 draws must all be distinct and canonical; upper-case hex and a version digit other than 4
// are refused.
TEST(Uuid, IsCanonicalVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_canonical_uuid_v4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(is_canonical_uuid_v4("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
  EXPECT_FALSE(is_canonical_uuid_v4("6f9619ff-8b86-1011-b42d-00c04fc964ff"));
  // Ids made elsewhere need not carry the RFC variant: only the version digit is read.
  EXPECT_TRUE(is_canonical_uuid_v4("6f9619ff-8b86-4011-742d-00c04fc964ff"));
  EXPECT_FALSE(is_canonical_uuid_v4("{6f9619ff-8b86-4011-b42d-00c04fc964ff}"));
  EXPECT_FALSE(is_canonical_uuid_v4("6f9619ff8b864011b42d00c04fc964ff"));
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Only the exact output of to_hex passes: 64 lower-case hex digits with nothing around them.
TEST(Crypto, Sha256HexIsExactlyWhatToHexWrites) {
  const std::string abc = to_hex(sha256("abc"));
  EXPECT_TRUE(is_sha256_hex(abc));
  std::string upper = abc;
  upper[0] = 'B';
  const struct {
    const char* label;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"63 digits", abc.substr(1)},
      {"65 digits", abc + "0"},
      {"upper case", upper},
      {"not hex", std::string(63, '0') + "g"},
      {"space", " " + abc.substr(1)},
  };
  for (const auto& r : refused) EXPECT_FALSE(is_sha256_hex(r.text)) << r.label;
}

}  // namespace
}  // namespace lh::util
