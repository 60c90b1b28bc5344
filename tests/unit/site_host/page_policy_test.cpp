/*
 * Tests the rules that decide, for a site window, what happens to a navigation, a new-window
 * request and a loaded sign-in page. Most tests are parameterised tables. Each row is judged
 * against a context built from the fixed origin, a child flag, a session flag and an optional
 * provider. Decisions carry a kind plus an optional URL, provider or return path, which several
 * tests check beside the kind. Further tests cover the provider record that widens the allowed
 * hosts for a while, window-label parsing, mail-link cleaning, browser URL checks and permission
 * verdicts.
 */
#include "site_host/rules/page_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../case_names.h"
#include "site_host/rules/permission_rules.h"

namespace page_policy_test {

using namespace lh::site_host;
using lh::util::parse_url;
using lh::util::Url;
using namespace std::chrono_literals;
using Nav = NavDecision::Kind;
using NewWin = NewWindowDecision::Kind;
using SignIn = SignInPageDecision::Kind;

constexpr const char* kOrigin = "https://localhost";

// A URL that fails to parse records a test failure, then the row still runs with a default Url.
Url url_of(const std::string& text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : Url{};
}

SitePolicyContext ctx(bool child, bool established, std::optional<SiteProvider> provider = {}) {
  return SitePolicyContext{kOrigin, provider, child, established};
}

// By default a row is a top-level window with no session and no provider.
struct NavCase {
  std::string url;
  Nav kind;
  bool child = false;
  bool established = false;
  std::optional<SiteProvider> provider = {};
};

class Navigation : public ::testing::TestWithParam<NavCase> {};

// Rows are grouped by the rule they are meant to hit first; the comments inside the table number
// those rules.
TEST_P(Navigation, FirstMatchingRowWins) {
  const auto& c = GetParam();
  const auto d =
      decide_site_navigation_policy(ctx(c.child, c.established, c.provider), url_of(c.url));
  EXPECT_EQ(d.kind, c.kind) << c.url;
}

// A provider name in the start path gives AllowProvider. The google path gives GoogleUnavailable
// in a fresh top window, but OpenInBrowser in a child or signed-in one. Empty or multi-segment
// names fall through to Allow. tel allows up to 128 digits and refuses spaces, an empty body and
// symbols. Third-party hosts need https, the default port and no user info. Provider hosts count
// only while that provider is in context. Other web addresses go to the browser, unless user info
// or excess length blocks them.
INSTANTIATE_TEST_SUITE_P(
    Rows, Navigation,
    ::testing::Values(
        // Rows 1-3: the site origin, social start paths.
        NavCase{"https://localhost/api/auth/social/foo/start", Nav::Allow},
        NavCase{"https://localhost/api/auth/social/apple/start?returnTo=%2Fx", Nav::AllowProvider},
        NavCase{"https://localhost/api/auth/social/google/start", Nav::GoogleUnavailable},
        NavCase{"https://localhost/api/auth/social/google/start", Nav::OpenInBrowser, true, false},
        NavCase{"https://localhost/api/auth/social/google/start", Nav::OpenInBrowser, false, true},
        NavCase{"https://localhost/api/auth/social//start", Nav::Allow},
        NavCase{"https://localhost/api/auth/social/a/b/start", Nav::Allow},
        NavCase{"https://localhost/tasks", Nav::Allow},
        NavCase{"https://localhost/login", Nav::Allow},
        // Row 4: mail and telephone links.
        NavCase{"mailto:a@b.example", Nav::OpenWithSystem},
        NavCase{"mailto:?subject=hi", Nav::OpenWithSystem}, NavCase{"mailto:", Nav::Block},
        NavCase{"tel:+1-555-0100", Nav::OpenWithSystem},
        NavCase{"sms:+15550100?body=hi", Nav::OpenWithSystem}, NavCase{"tel:+1 555", Nav::Block},
        NavCase{"tel:" + std::string(128, '1'), Nav::OpenWithSystem},
        NavCase{"tel:" + std::string(129, '1'), Nav::Block}, NavCase{"tel:?x", Nav::Block},
        NavCase{"tel:1!", Nav::Block},
        // Rows 5-6: blob and about.
        NavCase{"blob:https://localhost/5d2c", Nav::Allow},
        NavCase{"blob:https://evil.example/5d2c", Nav::Block},
        NavCase{"blob:http://localhost/5d2c", Nav::Block}, NavCase{"about:blank", Nav::Allow},
        NavCase{"about:srcdoc", Nav::Allow}, NavCase{"about:config", Nav::Block},
        NavCase{"about:blank#x", Nav::Block},
        // Rows 7-10: other web addresses.
        NavCase{"https://login.microsoftonline.com/common", Nav::Allow},
        NavCase{"http://login.microsoftonline.com/common", Nav::OpenInBrowser},
        NavCase{"https://login.microsoftonline.com:8443/", Nav::OpenInBrowser},
        NavCase{"https://user@login.microsoftonline.com/", Nav::Block},
        NavCase{"https://id.atlassian.com/login", Nav::Allow},
        NavCase{"https://checkout.stripe.com/pay", Nav::Allow},
        NavCase{"https://appleid.apple.com/auth", Nav::OpenInBrowser},
        NavCase{"https://appleid.apple.com/auth", Nav::Allow, false, false, SiteProvider::Apple},
        NavCase{"https://www.linkedin.com/oauth", Nav::OpenInBrowser, false, false,
                SiteProvider::Apple},
        NavCase{"https://www.linkedin.com/oauth", Nav::Allow, false, false, SiteProvider::LinkedIn},
        NavCase{"https://www.youtube.com/embed/abc", Nav::Allow},
        NavCase{"https://www.youtube.com/embed/", Nav::Allow},
        NavCase{"https://www.youtube.com/watch?v=abc", Nav::OpenInBrowser},
        NavCase{"https://player.vimeo.com/video/1", Nav::Allow},
        NavCase{"http://player.vimeo.com/video/1", Nav::OpenInBrowser},
        NavCase{"http://localhost/tasks", Nav::OpenInBrowser},
        NavCase{"https://evil.example/", Nav::OpenInBrowser},
        NavCase{"https://u:p@evil.example/", Nav::Block},
        NavCase{"https://evil.example/" + std::string(2100, 'a'), Nav::Block},
        // Row 11.
        NavCase{"javascript:alert(1)", Nav::Block}, NavCase{"file:///etc/passwd", Nav::Block},
        NavCase{"data:text/html,hi", Nav::Block}, NavCase{"ftp://x.example/", Nav::Block}),
    [](const ::testing::TestParamInfo<NavCase>& info) {
      // The same URL appears in several rows with different flags, so the suffixes keep those case
      // names apart.
      return lh::testing::case_name(info.index, info.param.url +
                                                    (info.param.child ? " in a child" : "") +
                                                    (info.param.established ? " signed in" : ""));
    });

// Start paths name their provider from the path segment, and a browser decision carries the full
// URL, query included.
TEST(Navigation, ProviderRowsNameTheProviderAndOutsideDecisionsCarryTheUrl) {
  const auto apple = decide_site_navigation_policy(
      ctx(false, false), url_of("https://localhost/api/auth/social/apple/start"));
  EXPECT_EQ(apple.provider, SiteProvider::Apple);
  const auto ms = decide_site_navigation_policy(
      ctx(false, false), url_of("https://localhost/api/auth/social/microsoft/start"));
  EXPECT_EQ(ms.provider, SiteProvider::Microsoft);
  const auto li = decide_site_navigation_policy(
      ctx(false, false), url_of("https://localhost/api/auth/social/linkedin/start"));
  EXPECT_EQ(li.provider, SiteProvider::LinkedIn);
  const auto out =
      decide_site_navigation_policy(ctx(false, false), url_of("https://evil.example/x?y"));
  ASSERT_TRUE(out.url);
  EXPECT_EQ(out.url->href(), "https://evil.example/x?y");
}

// A record is live for ages 0 to 599 s and gone at exactly 600 s; no record gives no provider.
TEST(ProviderRecord, LastsSixHundredSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  const auto record = make_provider_record(SiteProvider::Apple, t0);
  EXPECT_EQ(live_provider(record, t0), SiteProvider::Apple);
  EXPECT_EQ(live_provider(record, t0 + 599s), SiteProvider::Apple);
  EXPECT_EQ(live_provider(record, t0 + 600s), std::nullopt);
  EXPECT_EQ(live_provider(std::nullopt, t0), std::nullopt);
  // The context reads the live provider, so an expired record no longer widens the hosts.
  const auto apple_id = url_of("https://appleid.apple.com/auth");
  // At 599 s the context still carries the provider, so that provider's host is allowed; at 600 s
  // the same host goes to the browser.
  const auto live = make_site_policy_context(kOrigin, "site", record, false, t0 + 599s);
  ASSERT_TRUE(live);
  EXPECT_EQ(decide_site_navigation_policy(*live, apple_id).kind, Nav::Allow);
  const auto expired = make_site_policy_context(kOrigin, "site", record, false, t0 + 600s);
  ASSERT_TRUE(expired);
  EXPECT_EQ(decide_site_navigation_policy(*expired, apple_id).kind, Nav::OpenInBrowser);
}

// A child label is the exact prefix followed by 1 to 20 digits. Other case, trailing text, a sign
// or a 21st digit all fail.
TEST(SiteWindowLabels, Table) {
  EXPECT_EQ(site_window_is_child("site"), false);
  EXPECT_EQ(site_window_is_child("site-child-1"), true);
  EXPECT_EQ(site_window_is_child("site-child-" + std::string(20, '9')), true);
  for (const std::string& bad :
       std::vector<std::string>{"main", "Site", "site-child-", "site-child-x", "site-child-1a",
                                "site-child--1", "site-child-" + std::string(21, '1'), "site "})
    EXPECT_FALSE(site_window_is_child(bad)) << bad;
  // A context is made only for site window labels, and the child and session flags pass into it
  // unchanged.
  EXPECT_FALSE(make_site_policy_context(kOrigin, "main", std::nullopt, true, {}));
  const auto child = make_site_policy_context(kOrigin, "site-child-3", std::nullopt, true, {});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->is_child);
  EXPECT_TRUE(child->session_established);
}

struct NewWindowCase {
  std::string url;
  NewWin kind;
};

class NewWindow : public ::testing::TestWithParam<NewWindowCase> {};

TEST_P(NewWindow, Table) {
  EXPECT_EQ(decide_new_window(kOrigin, url_of(GetParam().url)).kind, GetParam().kind)
      << GetParam().url;
}

// New windows stay in the app only for the origin, about:blank and same-origin blobs, and mail
// links go to the system. Other valid http or https addresses, even allowed third-party hosts, go
// to the browser. about:srcdoc, user info, a malformed tel, javascript and data are denied.
INSTANTIATE_TEST_SUITE_P(
    Rows, NewWindow,
    ::testing::Values(NewWindowCase{"https://localhost/tasks", NewWin::InApp},
                      NewWindowCase{"about:blank", NewWin::InApp},
                      NewWindowCase{"about:srcdoc", NewWin::Deny},
                      NewWindowCase{"blob:https://localhost/1", NewWin::InApp},
                      NewWindowCase{"blob:https://evil.example/1", NewWin::Deny},
                      NewWindowCase{"mailto:a@b.example", NewWin::OpenWithSystem},
                      NewWindowCase{"tel:+1 2", NewWin::Deny},
                      NewWindowCase{"https://login.microsoftonline.com/", NewWin::OpenInBrowser},
                      NewWindowCase{"https://www.youtube.com/embed/x", NewWin::OpenInBrowser},
                      NewWindowCase{"http://localhost/", NewWin::OpenInBrowser},
                      NewWindowCase{"https://u@evil.example/", NewWin::Deny},
                      NewWindowCase{"javascript:x", NewWin::Deny},
                      NewWindowCase{"data:,x", NewWin::Deny}),
    [](const ::testing::TestParamInfo<NewWindowCase>& info) {
      return lh::testing::case_name(info.index, info.param.url);
    });

// Field names match regardless of case (CC is kept as written). subject, cc, body, bcc and to stay
// in their order. attach, unknown headers and a percent-encoded spelling of attach are dropped.
TEST(MailLinks, MailtoKeepsOnlyItsAddressFields) {
  const auto kept = mail_link_url(
      url_of("mailto:a@b.example?subject=Hi&attach=%2Fetc%2Fpasswd&CC=c@d.example&x-h=1&body=B&"
             "bcc=e@f.example&to=g@h.example&%61ttach=y"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->href(),
            "mailto:a@b.example?subject=Hi&CC=c@d.example&body=B&bcc=e@f.example&to=g@h.example");
  const auto none_left = mail_link_url(url_of("mailto:a@b.example?attach=x"));
  ASSERT_TRUE(none_left);
  EXPECT_EQ(none_left->href(), "mailto:a@b.example");
  EXPECT_FALSE(mail_link_url(url_of("mailto:?attach=x")));    // nothing left after the colon
  EXPECT_FALSE(mail_link_url(url_of("mailto:a b@example")));  // a space stays in the address
  // An address of over 2000 characters is refused outright.
  EXPECT_FALSE(mail_link_url(url_of("mailto:" + std::string(2050, 'a'))));
  EXPECT_FALSE(mail_link_url(url_of("https://x.example/")));
  // tel and sms keep their query as written.
  EXPECT_EQ(mail_link_url(url_of("sms:123?body=x&attach=y"))->href(), "sms:123?body=x&attach=y");
}

// Any host and port pass over http or https. With the scheme and the suffix, the hosts make URLs
// of 2032 and 2052 bytes: the first passes, the second fails. User info fails even when only a
// password is given.
TEST(BrowserUrl, Table) {
  EXPECT_TRUE(browser_url(url_of("http://any.example:8080/x")));
  EXPECT_TRUE(browser_url(url_of("https://" + std::string(2020, 'a') + ".ex/")));
  EXPECT_FALSE(browser_url(url_of("https://" + std::string(2040, 'a') + ".ex/")));
  EXPECT_FALSE(browser_url(url_of("https://:p@any.example/")));
  EXPECT_FALSE(browser_url(url_of("ftp://any.example/")));
  EXPECT_FALSE(browser_url(url_of("mailto:a@b")));
}

// By default a row is a signed-in top window, and a row expects no return path unless it names
// one.
struct SignInCase {
  std::string url;
  SignIn kind;
  std::optional<std::string> return_path = {};
  bool child = false;
  bool established = true;
};

class SignInPage : public ::testing::TestWithParam<SignInCase> {};

// Both kind and return path are compared, so a row without a return path asserts that none was
// produced.
TEST_P(SignInPage, Table) {
  const auto& c = GetParam();
  const auto d = detect_sign_in_page(ctx(c.child, c.established), url_of(c.url));
  EXPECT_EQ(d.kind, c.kind) << c.url;
  EXPECT_EQ(d.return_path, c.return_path) << c.url;
}

// 32 bytes encoded canonically, and the same with non-zero spare bits in the last character.
const std::string kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kTokenSpareBits = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9";

// Only the exact lower-case /login or /signin path, with or without a trailing slash, in a
// signed-in top window gives ReturnToSignIn. next is read before redirectTo even when next is then
// refused. A return path is kept only if it passes the site-path checks; refused ones drop the
// path but keep the decision. Stay applies when the page has an email or exact mfaChallenge
// parameter, sits in a child or signed-out window, or has a lone invitation redirectTo holding a
// canonical token.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInPage,
    ::testing::Values(
        SignInCase{"https://localhost/login?next=%2Ftasks", SignIn::ReturnToSignIn, "/tasks"},
        SignInCase{"https://localhost/signin/?redirectTo=%2Ftasks%3Fv%3D1", SignIn::ReturnToSignIn,
                   "/tasks?v=1"},
        SignInCase{"https://localhost/login", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login/", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=%2Fa&redirectTo=%2Fb", SignIn::ReturnToSignIn,
                   "/a"},
        SignInCase{"https://localhost/login?next=%2Flogin&redirectTo=%2Fb", SignIn::ReturnToSignIn},
        // Return paths from the sign-in page pass the full site-path checks.
        SignInCase{"https://localhost/login?next=%2Foauth%2Fcb", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=%2Fpair", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=%2Flogout", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=%2Fverify%2Fx", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=%2Fx%3Ftoken%3D1", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=%2Fxx%2Finvitation", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=https%3A%2F%2Fevil", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?next=%2Ftasks&email=a", SignIn::Stay},
        SignInCase{"https://localhost/login?mfaChallenge=1", SignIn::Stay},
        SignInCase{"https://localhost/login?MfaChallenge=1", SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login/extra", SignIn::Stay},
        SignInCase{"https://localhost/Login", SignIn::Stay},
        SignInCase{"https://localhost/login?next=%2Ftasks", SignIn::Stay, {}, true, true},
        SignInCase{"https://localhost/login?next=%2Ftasks", SignIn::Stay, {}, false, false},
        SignInCase{"https://localhost/login?redirectTo=%2Finvitation%2F" + kToken, SignIn::Stay},
        SignInCase{"https://localhost/login?redirectTo=/invitation/" + kToken, SignIn::Stay},
        SignInCase{"https://localhost/login?redirectTo=%2Finvitation%2F" + kToken + "&x=1",
                   SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?redirectTo=%2Finvitation%2F" + kToken + "A",
                   SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?redirectTo=%2Finvitation%2F" + kTokenSpareBits,
                   SignIn::ReturnToSignIn},
        SignInCase{"https://localhost/login?redirectTo=%2Finvitation%2F" + kToken + "#f",
                   SignIn::ReturnToSignIn},
        SignInCase{"blob:https://evil.example/1", SignIn::InlineScheme},
        SignInCase{"about:srcdoc", SignIn::InlineScheme},
        SignInCase{"https://login.microsoftonline.com/x", SignIn::AllowedThirdParty},
        SignInCase{"https://www.youtube.com/embed/x", SignIn::OpenOutside},
        SignInCase{"http://localhost/login", SignIn::OpenOutside},
        SignInCase{"mailto:a@b", SignIn::OpenOutside}),
    [](const ::testing::TestParamInfo<SignInCase>& info) {
      // Child and signed-out rows share URLs with other rows, so the suffixes keep those names
      // apart.
      return lh::testing::case_name(info.index, info.param.url +
                                                    (info.param.child ? " in a child" : "") +
                                                    (info.param.established ? "" : " signed out"));
    });

// Outside decisions carry a URL only when browser_url would accept it. With a provider in context,
// that provider's host counts as an allowed third party.
TEST(SignInPage, OpenOutsideCarriesABrowserUrlOnly) {
  EXPECT_TRUE(detect_sign_in_page(ctx(false, true), url_of("https://evil.example/")).url);
  EXPECT_FALSE(detect_sign_in_page(ctx(false, true), url_of("https://u@evil.example/")).url);
  EXPECT_FALSE(detect_sign_in_page(ctx(false, true), url_of("mailto:a@b")).url);
  const auto provider = detect_sign_in_page(ctx(false, true, SiteProvider::LinkedIn),
                                            url_of("https://linkedin.com/x"));
  EXPECT_EQ(provider.kind, SignIn::AllowedThirdParty);
}

// Text overloads parse first. Unparsable text gives Block, Deny, or OpenOutside without a URL,
// while parsable text matches the Url overloads.
TEST(UrlText, UnparsableUrlsAreRefused) {
  const auto c = ctx(false, true);
  EXPECT_EQ(decide_site_navigation_policy(c, std::string_view("https://")).kind, Nav::Block);
  EXPECT_EQ(decide_new_window(kOrigin, std::string_view("https://[x]/")).kind, NewWin::Deny);
  const auto page = detect_sign_in_page(c, std::string_view("no scheme"));
  EXPECT_EQ(page.kind, SignIn::OpenOutside);
  EXPECT_FALSE(page.url);
  EXPECT_EQ(decide_site_navigation_policy(c, std::string_view("https://localhost/x")).kind,
            Nav::Allow);
  EXPECT_EQ(
      detect_sign_in_page(c, std::string_view("https://localhost/login?next=%2Fx")).return_path,
      "/x");
}

TEST(SignInPage, MayShow) {
  EXPECT_TRUE(sign_in_decision_may_show({SignIn::ReturnToSignIn, {}, {}}));
  EXPECT_TRUE(sign_in_decision_may_show({SignIn::Stay, {}, {}}));
  EXPECT_TRUE(sign_in_decision_may_show({SignIn::AllowedThirdParty, {}, {}}));
  EXPECT_FALSE(sign_in_decision_may_show({SignIn::InlineScheme, {}, {}}));
  EXPECT_FALSE(sign_in_decision_may_show({SignIn::OpenOutside, {}, {}}));
}

// Powers go only to the site label on an https page of exactly the origin. There, microphone,
// notifications and autoplay are allowed, clipboard read and repeated downloads are left to the
// default, and the rest are denied.
TEST(Permissions, OnlyTheSiteWindowOnTheOriginGetsPowers) {
  using K = WebPermissionKind;
  using V = PermissionVerdict;
  const std::string_view site = "https://localhost/tasks";
  for (auto k : {K::Microphone, K::Notifications, K::Autoplay})
    EXPECT_EQ(decide_permission("site", site, k, kOrigin), V::Allow);
  for (auto k : {K::ClipboardRead, K::MultipleAutomaticDownloads})
    EXPECT_EQ(decide_permission("site", site, k, kOrigin), V::Default);
  for (auto k : {K::Camera, K::Geolocation, K::MidiSystemExclusive, K::OtherSensors, K::LocalFonts,
                 K::WindowManagement, K::FileReadWrite, K::Other})
    EXPECT_EQ(decide_permission("site", site, k, kOrigin), V::Deny);
  // Every number from 0 to 15, whether mapped or falling back to Other, is denied to other labels.
  // It is also denied with a missing page, http, user info, another host, about:blank or another
  // port.
  for (int n = 0; n <= 15; ++n) {
    const auto k = permission_kind_from_number(n);
    EXPECT_EQ(decide_permission("main", site, k, kOrigin), V::Deny);
    EXPECT_EQ(decide_permission("site-child-1", site, k, kOrigin), V::Deny);
    EXPECT_EQ(decide_permission("site", std::nullopt, k, kOrigin), V::Deny);
    for (const char* other : {"http://localhost/", "https://u:p@localhost/",
                              "https://evil.example/", "about:blank", "https://localhost:8443/"})
      EXPECT_EQ(decide_permission("site", std::string_view(other), k, kOrigin), V::Deny) << other;
  }
  // Numbers with no mapping, inside or outside 0 to 15, become Other; 14 maps to Autoplay.
  for (int n : {5, 8, 11, 16, -1, 255}) EXPECT_EQ(permission_kind_from_number(n), K::Other);
  EXPECT_EQ(permission_kind_from_number(14), K::Autoplay);
}

}  // namespace page_policy_test
