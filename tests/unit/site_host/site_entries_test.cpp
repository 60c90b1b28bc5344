/*
 * Table tests for the site-entry rules. They check how an entry name plus an optional provider
 * becomes an EntryKind or an error message, and how each kind becomes a URL on the origin with an
 * optional return route. They also check link tokens by length and character set, turning an
 * emailed link into a site path on the origin, and MFA handles in standard UUID spellings. The
 * parameterised suites read each row from a small struct and name the case through case_name,
 * using the row's expected href or input link.
 */
#include "site_host/rules/site_entries.h"

#include <gtest/gtest.h>

#include <string>

#include "../case_names.h"

namespace site_entries_test {

using namespace lh::site_host;

// Every URL below is built on this origin or checked against it.
constexpr const char* kOrigin = "https://localhost";

TEST(EntryKind, Table) {
  EXPECT_EQ(entry_kind_of("signin", std::nullopt), EntryKind::SignIn);
  EXPECT_EQ(entry_kind_of("create", std::nullopt), EntryKind::Create);
  EXPECT_EQ(entry_kind_of("forgot", std::nullopt), EntryKind::Forgot);
  EXPECT_EQ(entry_kind_of("provider", "microsoft"), EntryKind::Microsoft);
  EXPECT_EQ(entry_kind_of("provider", "linkedin"), EntryKind::LinkedIn);
  EXPECT_EQ(entry_kind_of("provider", "apple"), EntryKind::Apple);
  // Provider names match case-sensitively, and only the three entry providers count. google is a
  // SignInProvider (checked below) but not an entry kind, so it gets kChooseSignInProvider like
  // any unknown name.
  for (const char* p : {"google", "Apple", "", "github"})
    EXPECT_EQ(entry_kind_of("provider", std::string_view(p)).error(), kChooseSignInProvider) << p;
  // A "provider" entry without a provider, a provider given to another entry, and an entry name in
  // the wrong case or empty all fall back to the broader kChooseSignInOption.
  EXPECT_EQ(entry_kind_of("provider", std::nullopt).error(), kChooseSignInOption);
  EXPECT_EQ(entry_kind_of("signin", "apple").error(), kChooseSignInOption);
  EXPECT_EQ(entry_kind_of("Signin", std::nullopt).error(), kChooseSignInOption);
  EXPECT_EQ(entry_kind_of("", std::nullopt).error(), kChooseSignInOption);
  EXPECT_EQ(match_sign_in_provider("google"), SignInProvider::Google);
  EXPECT_FALSE(match_sign_in_provider("Google"));
  // Only social kinds map to a SiteProvider; Create, SignIn and Forgot give an empty result.
  EXPECT_EQ(entry_site_provider(EntryKind::Apple), SiteProvider::Apple);
  EXPECT_FALSE(entry_site_provider(EntryKind::Create));
}

// One row: the kind, the optional return route and the href the built URL must serialise to.
struct EntryCase {
  EntryKind kind;
  std::optional<std::string> route;
  std::string href;
};

class EntryUrl : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryUrl, Table) {
  const auto& c = GetParam();
  const auto url = site_entry_url(kOrigin, c.kind, c.route);
  // site_entry_url returns an empty result on failure, so the assert guards the dereference below.
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), c.href);
}

// Sign-in and create carry the route as redirectTo, and create puts intent=create before it.
// Forgot drops the route. Social kinds send returnTo to their start endpoint, falling back to
// /overview when the route is missing or fails the path checks, as "/a b?x=1" does. Route
// characters are percent-encoded, so "/t?v=a" becomes %2Ft%3Fv%3Da.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryUrl,
    ::testing::Values(
        EntryCase{EntryKind::SignIn, std::nullopt, "https://localhost/signin"},
        EntryCase{EntryKind::SignIn, "/tasks", "https://localhost/signin?redirectTo=%2Ftasks"},
        EntryCase{EntryKind::Create, "/tasks",
                  "https://localhost/signin?intent=create&redirectTo=%2Ftasks"},
        EntryCase{EntryKind::Create, std::nullopt, "https://localhost/signin?intent=create"},
        EntryCase{EntryKind::Forgot, "/tasks", "https://localhost/forgot-password"},
        EntryCase{EntryKind::Apple, "/tasks",
                  "https://localhost/api/auth/social/apple/start?returnTo=%2Ftasks"},
        EntryCase{EntryKind::Apple, std::nullopt,
                  "https://localhost/api/auth/social/apple/start?returnTo=%2Foverview"},
        EntryCase{EntryKind::Microsoft, "/a b?x=1",
                  "https://localhost/api/auth/social/microsoft/start?returnTo=%2Foverview"},
        EntryCase{EntryKind::LinkedIn, "/t?v=a",
                  "https://localhost/api/auth/social/linkedin/start?returnTo=%2Ft%3Fv%3Da"},
        // Routes that fail the site-path checks are left out.
        EntryCase{EntryKind::SignIn, "/xx/invitation/1", "https://localhost/signin"},
        EntryCase{EntryKind::SignIn, "/oauth/cb", "https://localhost/signin"},
        EntryCase{EntryKind::SignIn, "/x?token=1", "https://localhost/signin"},
        EntryCase{EntryKind::SignIn, "//evil.example", "https://localhost/signin"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) {
      // The index goes into the name because several rows expect the same href.
      return lh::testing::case_name(info.index, info.param.href);
    });

TEST(EntryUrl, NeedsAParsableOrigin) {
  // An origin that does not parse yields no URL at all.
  EXPECT_FALSE(site_entry_url("not an origin", EntryKind::SignIn, {}));
}

// Tokens are 20 to 512 characters long, drawn only from letters, digits and - . _ ~. A single % or
// / makes a token invalid even when the length is right.
TEST(LinkToken, Bounds) {
  EXPECT_TRUE(is_link_token(std::string(20, 'a')));
  EXPECT_TRUE(is_link_token(std::string(512, '~')));
  EXPECT_TRUE(is_link_token("AZaz09-._~AZaz09-._~"));
  EXPECT_FALSE(is_link_token(std::string(19, 'a')));
  EXPECT_FALSE(is_link_token(std::string(513, 'a')));
  EXPECT_FALSE(is_link_token(std::string(19, 'a') + "%"));
  EXPECT_FALSE(is_link_token(std::string(19, 'a') + "/"));
}

// An empty href means the link must be refused.
struct LinkCase {
  std::string link;
  std::optional<std::string> href;
};

class EmailLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(EmailLink, Table) {
  const auto url = email_link_site_path(kOrigin, GetParam().link);
  if (!GetParam().href) {
    EXPECT_FALSE(url) << GetParam().link;
  } else {
    ASSERT_TRUE(url) << GetParam().link;
    EXPECT_EQ(url->href(), *GetParam().href);
  }
}

// Exactly 20 characters, the shortest accepted token; kTok.substr(1) gives 19 and is refused.
const std::string kTok = "abcdefghij0123456789";

// Accepted links are trimmed of surrounding whitespace and the extra bytes shown. They lose the
// query and fragment after /verify/<token>, and any parameters after token on /api/auth/verify. A
// trailing ~ in the token is kept but serialised as %7E. Refused: tokens out of bounds or
// containing escapes or extra segments, a repeated or missing token, a slash before the query,
// another host, http, user info, other paths and empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmailLink,
    ::testing::Values(
        LinkCase{"https://localhost/verify/" + kTok, "https://localhost/verify/" + kTok},
        LinkCase{"  https://localhost/verify/" + kTok + "?a=1#x\n",
                 "https://localhost/verify/" + kTok},
        LinkCase{"\xe3\x80\x80https://localhost/verify/" + kTok + "\xc2\xa0",
                 "https://localhost/verify/" + kTok},
        LinkCase{"https://localhost/api/auth/verify?token=" + kTok + "&next=%2Fx#frag",
                 "https://localhost/api/auth/verify?token=" + kTok},
        LinkCase{"https://localhost/api/auth/verify?token=" + kTok + "~",
                 "https://localhost/api/auth/verify?token=" + kTok + "%7E"},
        LinkCase{"https://localhost/verify/" + kTok.substr(1), std::nullopt},
        LinkCase{"https://localhost/verify/" + std::string(513, 'a'), std::nullopt},
        LinkCase{"https://localhost/verify/" + std::string(512, 'a'),
                 "https://localhost/verify/" + std::string(512, 'a')},
        LinkCase{"https://localhost/verify/" + kTok + "%41", std::nullopt},
        LinkCase{"https://localhost/verify/" + kTok + "/x", std::nullopt},
        LinkCase{"https://localhost/api/auth/verify?token=" + kTok + "&token=" + kTok,
                 std::nullopt},
        LinkCase{"https://localhost/api/auth/verify?token=" + kTok.substr(1), std::nullopt},
        LinkCase{"https://localhost/api/auth/verify", std::nullopt},
        LinkCase{"https://localhost/api/auth/verify/?token=" + kTok, std::nullopt},
        LinkCase{"https://evil.example/verify/" + kTok, std::nullopt},
        LinkCase{"http://localhost/verify/" + kTok, std::nullopt},
        LinkCase{"https://user@localhost/verify/" + kTok, std::nullopt},
        LinkCase{"https://localhost/other/" + kTok, std::nullopt},
        LinkCase{"https://localhost/verify/" + std::string(2030, 'a'), std::nullopt},
        LinkCase{"", std::nullopt}),
    [](const ::testing::TestParamInfo<LinkCase>& info) {
      return lh::testing::case_name(info.index, info.param.link);
    });

// Accepted forms are hyphenated UUIDs in either case, 32 bare hex digits, the braced form and the
// urn:uuid: form. Refused: short input, a wrong separator, an unclosed brace, a non-hex digit, and
// urn:uuid: followed by the unhyphenated form.
TEST(MfaHandle, StandardUuidForms) {
  for (const char* ok :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_TRUE(is_mfa_handle(ok)) << ok;
  for (const char* bad :
       {"abc", "", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165_70867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950g",
        "urn:uuid:0f8fad5bd9cb469fa16570867728950e"})
    EXPECT_FALSE(is_mfa_handle(bad)) << bad;
}

}  // namespace site_entries_test
