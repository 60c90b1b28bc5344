/*
 * Tests the site-host cookie rules on hand-built cookie lists. The rules build the app-host and
 * session cookies, check whether a read-back store holds them, sort the store's session cookie
 * into Unknown, Absent or Present, and decide which cookies a sign-out still under way keeps at
 * exit. The last test covers the signed-in checks and the site-state JSON answer. Every test runs
 * against one fixed origin and time, and uses a stub token-expiry callback, so the results never
 * depend on the clock or the network.
 */
#include "site_host/rules/cookie_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site_host/rules/state_query.h"

namespace {

using namespace lh::site_host;
using K = SessionCookieState::Kind;

constexpr const char* kOrigin = "https://localhost";
// A fixed current time in Unix seconds, so the expiry a built cookie gets is predictable.
constexpr std::int64_t kNow = 1'800'000'000;

// Stands in for the site API's token check: "good" tokens expire in a day, others are refused.
const SessionExpiry kExpiry = [](std::string_view token,
                                 std::int64_t now) -> std::optional<std::int64_t> {
  if (token.starts_with("good")) return now + 86400;
  return std::nullopt;
};

// Builds a session cookie with the Secure and HttpOnly flags and path "/". The tests then change
// one field at a time to see which fields the rules check.
Cookie session(std::string value, std::string domain = "localhost") {
  Cookie c;
  c.name = "em_session";
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  c.secure = CookieFlag::On;
  c.http_only = CookieFlag::On;
  return c;
}

TEST(CookieBuilders, AppHostCookie) {
  const auto c = build_app_host_cookie(kOrigin, kOrigin);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "lh_app_host");
  EXPECT_EQ(c->value, "desktop-dev");
  EXPECT_EQ(c->domain, "localhost");
  EXPECT_EQ(c->path, "/");
  EXPECT_FALSE(c->expires);
  EXPECT_EQ(c->secure, CookieFlag::On);
  EXPECT_EQ(c->http_only, CookieFlag::Off);
  EXPECT_EQ(c->same_site, CookieSameSite::Lax);
  EXPECT_EQ(c->partitioned, CookieFlag::Unset);
  // The builder returns nothing when the two origins differ or cannot be parsed.
  EXPECT_FALSE(build_app_host_cookie("https://other.example", kOrigin));
  EXPECT_FALSE(build_app_host_cookie("nonsense", "nonsense"));
}

TEST(CookieBuilders, SessionCookie) {
  const auto c = build_session_cookie(kOrigin, "good-token", kNow, kExpiry);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "em_session");
  EXPECT_EQ(c->value, "good-token");
  EXPECT_EQ(c->domain, "localhost");
  // The expiry comes from the callback: kNow plus 86400 for a "good" token.
  EXPECT_EQ(c->expires, kNow + 86400);
  EXPECT_EQ(c->http_only, CookieFlag::On);
  EXPECT_EQ(c->secure, CookieFlag::On);
  EXPECT_EQ(c->same_site, CookieSameSite::Lax);
  // A refused token, an unparsable origin or a null expiry callback each give no cookie.
  EXPECT_FALSE(build_session_cookie(kOrigin, "bad-token", kNow, kExpiry));
  EXPECT_FALSE(build_session_cookie("no origin", "good-token", kNow, kExpiry));
  EXPECT_FALSE(build_session_cookie(kOrigin, "good-token", kNow, nullptr));
  // origin_host lowercases the host and drops the port. An origin with no host part gives nothing.
  EXPECT_EQ(origin_host("https://LocalHost:8443"), "localhost");
  EXPECT_FALSE(origin_host("mailto:x"));
}

TEST(AppHostReadBack, MatchesOnlyTheCookieThatWasBuilt) {
  const auto built = *build_app_host_cookie(kOrigin, kOrigin);
  auto seen = built;
  // The store may report the domain with a leading dot and leave HttpOnly unset, and the cookie
  // still counts as present. Each variant below changes one other field, and each one is refused.
  seen.domain = ".localhost";
  seen.http_only = CookieFlag::Unset;
  EXPECT_TRUE(app_host_cookie_present({seen}, built));
  auto http_only = seen;
  http_only.http_only = CookieFlag::On;
  auto other_path = seen;
  other_path.path = "/x";
  auto no_domain = seen;
  no_domain.domain.reset();
  auto insecure = seen;
  insecure.secure = CookieFlag::Unset;
  auto other_value = seen;
  other_value.value = "desktop-live";
  for (const auto& c : {http_only, other_path, no_domain, insecure, other_value})
    EXPECT_FALSE(app_host_cookie_present({c}, built));
  // One matching entry anywhere in the list is enough. A non-matching entry before it does no
  // harm.
  EXPECT_TRUE(app_host_cookie_present({http_only, seen}, built));
  EXPECT_FALSE(app_host_cookie_present({}, built));
}

TEST(SessionCookie, HasSiteSessionCookie) {
  EXPECT_TRUE(has_site_session_cookie(kOrigin, "v", {session("v")}));
  EXPECT_TRUE(has_site_session_cookie(kOrigin, "v", {session("v", ".localhost")}));
  auto other_path = session("v");
  other_path.path = "/x";
  EXPECT_TRUE(has_site_session_cookie(kOrigin, "v", {other_path}));  // the path is not examined
  EXPECT_FALSE(has_site_session_cookie(kOrigin, "w", {session("v")}));
  // One leading dot is accepted, as on the line above, but two are refused, and so is a foreign
  // domain.
  EXPECT_FALSE(has_site_session_cookie(kOrigin, "v", {session("v", "..localhost")}));
  EXPECT_FALSE(has_site_session_cookie(kOrigin, "v", {session("v", "evil.example")}));
  auto not_http_only = session("v");
  not_http_only.http_only = CookieFlag::Off;
  EXPECT_FALSE(has_site_session_cookie(kOrigin, "v", {not_http_only}));
  EXPECT_FALSE(has_site_session_cookie("bad origin", "v", {session("v")}));
}

TEST(SessionCookie, ClassifiesTheStore) {
  // Fixes the origin, time and expiry stub, so each case changes only the cookie list.
  auto classify = [](std::optional<std::vector<Cookie>> list) {
    return classify_session_cookie(kOrigin, list, kNow, kExpiry);
  };
  // An unreadable store gives Unknown. A readable store with no em_session cookie gives Absent,
  // even when other cookies are there.
  EXPECT_EQ(classify(std::nullopt).kind, K::Unknown);
  EXPECT_EQ(classify(std::vector<Cookie>{}).kind, K::Absent);
  Cookie other;
  other.name = "lh_app_host";
  EXPECT_EQ(classify(std::vector<Cookie>{other}).kind, K::Absent);
  EXPECT_EQ(classify(std::vector<Cookie>{session("good1")}),
            (SessionCookieState{K::Present, "good1"}));
  // Two session cookies, a token the callback refuses, a path other than "/" or a missing Secure
  // flag all give Unknown, not Absent. The rules will not guess which cookie or state is the real
  // one.
  EXPECT_EQ(classify(std::vector<Cookie>{session("good1"), session("good2")}).kind, K::Unknown);
  EXPECT_EQ(classify(std::vector<Cookie>{session("bad")}).kind, K::Unknown);
  auto other_path = session("good1");
  other_path.path = "/app";
  EXPECT_EQ(classify(std::vector<Cookie>{other_path}).kind, K::Unknown);
  auto not_secure = session("good1");
  not_secure.secure = CookieFlag::Unset;
  EXPECT_EQ(classify(std::vector<Cookie>{not_secure}).kind, K::Unknown);
  // Returns the first em_session cookie in list order, skipping cookies with other names, and
  // nothing for an unreadable store.
  EXPECT_EQ(first_session_cookie(std::vector<Cookie>{other, session("x"), session("y")})->value,
            "x");
  EXPECT_FALSE(first_session_cookie(std::nullopt));
}

// What a sign-out still under way takes along when the program exits: what it read, unless the
// session changed since; everything there is while it has read nothing yet.
TEST(SessionCookie, WhatASignOutUnderWayEndsAtExit) {
  Cookie host;
  host.name = "lh_app_host";
  host.value = "desktop-dev";
  using List = std::optional<std::vector<Cookie>>;
  // Flattens a list into "name=value;" pairs in order, so each case can compare its result as one
  // string.
  auto names = [](const std::vector<Cookie>& list) {
    std::string out;
    for (const auto& c : list) out += c.name + "=" + c.value + ";";
    return out;
  };
  // Each row gives what the sign-out read, what the store holds at exit, and the expected result.
  const struct {
    const char* what;
    List read;
    List now;
    const char* ends;
  } cases[] = {
      {"the session it read, still there", std::vector{host, session("s1")},
       std::vector{host, session("s1")}, "lh_app_host=desktop-dev;em_session=s1;"},
      {"the session it read, already gone", std::vector{host, session("s1")},
       std::vector<Cookie>{host}, ""},
      {"a new session since", std::vector{host, session("s1")}, std::vector{session("s2")}, ""},
      {"the store unreadable now", std::vector{session("s1")}, std::nullopt, ""},
      {"no session then, none now", std::vector<Cookie>{host}, std::vector<Cookie>{},
       "lh_app_host=desktop-dev;"},
      {"no session then, unreadable now", std::vector<Cookie>{host}, std::nullopt,
       "lh_app_host=desktop-dev;"},
      {"no session then, one now", std::vector<Cookie>{host}, std::vector{session("s2")}, ""},
      {"nothing read yet", std::nullopt, std::vector{host, session("s1")},
       "lh_app_host=desktop-dev;em_session=s1;"},
      {"nothing read yet, unreadable now", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(cookies_a_sign_out_ends(c.read, c.now)), c.ends) << c.what;
}

TEST(SiteStateQuery, AnswerAndSignedInRules) {
  EXPECT_EQ(site_state_result_json(false, true),
            R"({"mode":"hosted","signedIn":false,"reachable":true})");
  EXPECT_EQ(site_state_result_json(true, false),
            R"({"mode":"hosted","signedIn":true,"reachable":false})");
  EXPECT_FALSE(cookies_show_signed_in(std::nullopt));
  // One session cookie with an empty value does not count. A second one with any non-empty value
  // does, even though it is not a valid token, since the value is not checked here.
  EXPECT_FALSE(cookies_show_signed_in(std::vector<Cookie>{session("")}));
  EXPECT_TRUE(cookies_show_signed_in(std::vector<Cookie>{session(""), session("not-a-token")}));
  EXPECT_TRUE(stored_session_is_valid(std::string("good"), kNow, kExpiry));
  EXPECT_FALSE(stored_session_is_valid(std::string("bad"), kNow, kExpiry));
  // With no stored session there is nothing to validate, so the result is false.
  EXPECT_FALSE(stored_session_is_valid(std::nullopt, kNow, kExpiry));
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + std::chrono::seconds{42}), 42);
  // A time before the epoch clamps to 0 instead of going negative.
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::seconds{42}), 0);
}

}  // namespace
