/*
 * Tests glob matching and the access gate, which decides a command from a call origin's window
 * label, whether its page is served locally, and its URL.
 */
#include "framework/acl.h"

#include <gtest/gtest.h>

using namespace lh::framework;

// Matching covers the whole text and is case-sensitive: * matches any run, even an empty one, and
// ? exactly one character.
TEST(Glob, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},    {"main", "main2", false},
      {"main", "Main", false},   {"site-*", "site-child-1", true},
      {"site-*", "site", false}, {"*", "", true},
      {"m?in", "main", true},    {"https://*.x/*", "https://a.x/p", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// Non-plugin commands pass from the local main page but not from remote ones. Plugin commands need
// a grant for the window and, for a remote page, a matching URL pattern; a matching deny entry
// outranks the grant.
TEST(AccessGate, LocalMainPageAndRemotePages) {
  AccessTable table;
  table.allowed["plugin:event|listen"].push_back({{"main"}, {}, std::nullopt});
  table.allowed["plugin:x|remote"].push_back({{"site"}, {}, std::string("https://localhost/*")});
  CallOrigin main{"main", "main", true, "lh-app://localhost/index.html"};
  CallOrigin site{"site", "site", false, "https://localhost/overview"};
  EXPECT_TRUE(access_allowed(table, "api_request", main));
  EXPECT_TRUE(access_allowed(table, "plugin:event|listen", main));
  EXPECT_FALSE(access_allowed(table, "plugin:event|emit", main));
  EXPECT_FALSE(access_allowed(table, "api_request", site));
  EXPECT_FALSE(access_allowed(table, "plugin:event|listen", site));
  EXPECT_TRUE(access_allowed(table, "plugin:x|remote", site));
  table.denied["plugin:x|remote"].push_back({{"*"}, {}, std::string("*")});
  EXPECT_FALSE(access_allowed(table, "plugin:x|remote", site));
  // A page named main that is not served locally gets no local grant.
  CallOrigin remote_main{"main", "main", false, "https://evil.example/"};
  EXPECT_FALSE(access_allowed(table, "plugin:event|listen", remote_main));
  EXPECT_FALSE(access_allowed(table, "api_request", remote_main));
  EXPECT_EQ(acl_refusal("api_request"), "Command api_request not allowed by ACL");
}
