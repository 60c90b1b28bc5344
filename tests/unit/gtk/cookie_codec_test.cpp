/*
 * Checks how saved cookies are written to and read back from text. Both calls take the current
 * time, and a cookie whose expiry is not after it is left out. One malformed entry is skipped on
 * its own, while a text of the wrong shape, version, cookie count or byte size is refused whole.
 */
#include "framework/gtk/cookie_codec.h"

#include <gtest/gtest.h>

namespace lh::framework::gtk {
namespace {

// A fixed clock keeps every expiry comparison repeatable.
constexpr std::int64_t kNow = 1'800'000'000;

// Compares all eight fields one by one, so a round trip that loses any field fails.
bool same(const SavedCookie& a, const SavedCookie& b) {
  return a.name == b.name && a.value == b.value && a.domain == b.domain && a.path == b.path &&
         a.secure == b.secure && a.http_only == b.http_only && a.same_site == b.same_site &&
         a.expires_unix == b.expires_unix;
}

TEST(SavedCookies, RoundTripEveryFieldAndDropExpiredOnes) {
  // The value with ';' and the raw UTF-8 bytes must survive; the fourth cookie expires exactly at
  // kNow, so an expiry equal to now already counts as expired.
  std::vector<SavedCookie> cookies = {
      {"session", "v=1;x", "localhost", "/", true, true, SameSite::Lax, kNow + 3600},
      {"pref", "dark", ".example.org", "/app", false, false, SameSite::Strict, kNow + 1},
      {"t", "\xc3\xa9", "localhost", "/", true, false, SameSite::None, kNow + 60},
      {"old", "gone", "localhost", "/", true, false, SameSite::None, kNow},
  };
  auto text = encode_cookies(cookies, kNow);
  auto back = decode_cookies(text, kNow);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same((*back)[i], cookies[i])) << i;
  // Read later, the one that expired meanwhile is left out.
  auto later = decode_cookies(text, kNow + 30);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 2u);
}

TEST(SavedCookies, SkipMalformedEntriesAndRefuseOtherTexts) {
  // Each entry fails for its own reason: not an object, missing fields, an unknown sameSite, a
  // string for secure, an empty domain and a fractional expiry, so only "ok" is kept.
  auto kept = decode_cookies(
      R"({"version":1,"cookies":[5,{"name":"a"},)"
      R"({"name":"b","value":"1","domain":"h","path":"/","secure":true,"httpOnly":false,"sameSite":"odd","expires":1900000000},)"
      R"({"name":"c","value":"1","domain":"h","path":"/","secure":"yes","httpOnly":false,"sameSite":"lax","expires":1900000000},)"
      R"({"name":"d","value":"1","domain":"","path":"/","secure":true,"httpOnly":false,"sameSite":"lax","expires":1900000000},)"
      R"({"name":"e","value":"1","domain":"h","path":"/","secure":true,"httpOnly":false,"sameSite":"lax","expires":1.5e9},)"
      R"({"name":"ok","value":"1","domain":"h","path":"/","secure":true,"httpOnly":false,"sameSite":"lax","expires":1900000000}]})",
      kNow);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].name, "ok");

  std::string many = R"({"version":1,"cookies":[)";
  // The loop runs kMaxSavedCookies + 1 times, one entry over the cap, which refuses the text
  // before any entry is looked at.
  for (std::size_t i = 0; i <= kMaxSavedCookies; ++i) many += (i ? ",0" : "0");
  many += "]}";
  // Refused are empty or broken JSON, an array, a missing or unknown version, missing or non-array
  // cookies, too many entries and one byte over the size limit.
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("[]"), std::string(R"({"cookies":[]})"),
        std::string(R"({"version":2,"cookies":[]})"), std::string(R"({"version":1})"),
        std::string(R"({"version":1,"cookies":{}})"), many, std::string(kMaxSavedBytes + 1, ' ')})
    EXPECT_FALSE(decode_cookies(text, kNow)) << text.substr(0, 40);
}

}  // namespace
}  // namespace lh::framework::gtk
