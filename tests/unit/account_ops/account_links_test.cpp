/*
 * Tests api_open_account_link, which turns one of a fixed set of words into a URL on the
 * configured origin and hands it to a URL opener. RecordingUrlOpener stands in for the browser: it
 * records each opened URL, or fails when told to. Unknown words, a mismatched origin and a failed
 * opener each give their own message.
 */
#include <gtest/gtest.h>

#include "site_api/account_links.h"

namespace lh::site_api {
namespace account_links_test {

constexpr char kOrigin[] = "https://localhost";

// The redirectTo values are percent-encoded, so "/settings/apps" appears as %2Fsettings%2Fapps.
TEST(AccountLinks, OpensTheSixDestinationsOnTheConfiguredOrigin) {
  struct Case {
    const char* word;
    const char* url;
  } cases[] = {
      {"terms", "https://localhost/terms"},
      {"privacy", "https://localhost/privacy"},
      {"forgot", "https://localhost/forgot-password"},
      {"signin", "https://localhost/signin?redirectTo=%2Fsettings%2Fapps"},
      {"create", "https://localhost/signin?intent=create&redirectTo=%2Fsettings%2Fapps"},
      {"approval", "https://localhost/settings/apps"},
  };
  for (const auto& c : cases) {
    // A fresh opener per case means opened() holds exactly this case's URL.
    platform::RecordingUrlOpener opener;
    auto r = api_open_account_link(kOrigin, opener, kOrigin, c.word);
    ASSERT_TRUE(r) << c.word << ": " << r.error();
    EXPECT_EQ(r->dump(), R"({"opened":true})");
    EXPECT_EQ(opener.opened(), std::vector<std::string>{c.url}) << c.word;
  }
}

TEST(AccountLinks, RefusesOtherWordsAndOrigins) {
  platform::RecordingUrlOpener opener;
  // Matching is exact. Other case, trailing whitespace, an empty string, a full URL and an
  // unlisted word are all refused.
  for (const char* word : {"Terms", "terms ", "", "https://evil.test", "signup", "approval\n"}) {
    auto r = api_open_account_link(kOrigin, opener, kOrigin, word);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error(), "Choose a supported account link");
  }
  // An origin that differs only by port is refused. The origin error wins over the unknown word
  // "nonsense", so the origin is checked first.
  auto wrong = api_open_account_link(kOrigin, opener, "https://localhost:8443", "nonsense");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "This app can connect only to its configured LanternHook website");
  EXPECT_TRUE(opener.opened().empty());
}

TEST(AccountLinks, PassesTheBrowserFailureOn) {
  platform::RecordingUrlOpener opener;
  // The opener's own message does not reach the caller. A fixed sentence replaces it.
  opener.fail_with("xdg-open missing");
  auto r = api_open_account_link(kOrigin, opener, kOrigin, "terms");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not open your browser. Try again from the sign-in screen.");
}

}  // namespace account_links_test
}  // namespace lh::site_api
