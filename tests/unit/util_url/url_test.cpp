/*
 * Checks the URL parser against browser-style results. A parameterised table compares each input's
 * href serialisation or its refusal. Direct tests inspect the parsed fields and origin_text. A
 * second table resolves references against a parsed base, and the final tests cover lenient
 * form-query decoding and form encoding. Test names come from lh::testing::case_name.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../case_names.h"

namespace {

using lh::util::parse_url;
using lh::util::Url;

// A null href means parse_url must return no value for the input.
struct HrefCase {
  const char* input;
  const char* href;  // nullptr: refused
};

class UrlHref : public ::testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, SerialisesAsBrowsersDo) {
  const auto& c = GetParam();
  const auto url = parse_url(c.input);
  if (c.href == nullptr) {
    // gtest evaluates the streamed message only on failure, that is, only when url holds a value,
    // so the dereference is reached only then.
    EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href();
  } else {
    // ASSERT ends the test before an empty url would be dereferenced.
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

// Rows cover lower-casing, dropping the scheme's default port, backslashes as slashes, dot
// segments including %2e, per-component percent-encoding, and removal of tabs, newlines and outer
// spaces. They also cover credentials, the hex IPv4 shorthand, IPv6 compression and non-special
// schemes kept verbatim. Refusals include an empty host, a bad port, a bad host byte, a non-ASCII
// host, an invalid path byte, a relative input and empty input.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlHref,
    ::testing::Values(
        HrefCase{"https://localhost", "https://localhost/"},
        HrefCase{"HTTPS://LocalHost:443/a", "https://localhost/a"},
        HrefCase{"https://localhost:8443/a?b#c", "https://localhost:8443/a?b#c"},
        HrefCase{"http://example.com:80/", "http://example.com/"},
        HrefCase{"http://example.com:443/", "http://example.com:443/"},
        HrefCase{"https:\\\\localhost\\a\\b", "https://localhost/a/b"},
        HrefCase{"https:localhost/x", "https://localhost/x"},
        HrefCase{"https://localhost/a/./b/../c", "https://localhost/a/c"},
        HrefCase{"https://localhost/a/%2e%2E/c", "https://localhost/c"},
        HrefCase{"https://localhost/a b\"<>", "https://localhost/a%20b%22%3C%3E"},
        HrefCase{"https://localhost/?q=a b'", "https://localhost/?q=a%20b%27"},
        HrefCase{"https://localhost/#a b`", "https://localhost/#a%20b%60"},
        HrefCase{"https://localhost/\xc3\xa9", "https://localhost/%C3%A9"},
        HrefCase{"  https://local\thost/\n ", "https://localhost/"},
        HrefCase{"https://u:p@localhost/", "https://u:p@localhost/"},
        HrefCase{"https://u:@localhost/", "https://u@localhost/"},
        HrefCase{"https://@localhost/", "https://localhost/"},
        HrefCase{"https://a@b@localhost/", "https://a%40b@localhost/"},
        HrefCase{"https://0x7f.1/", "https://127.0.0.1/"},
        HrefCase{"https://[0:0::1]:443/", "https://[::1]/"},
        HrefCase{"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        HrefCase{"https://lo%63alhost/", "https://localhost/"},
        HrefCase{"mailto:a@b.c?subject=Hi There", "mailto:a@b.c?subject=Hi%20There"},
        HrefCase{"TEL:+1 (555)", "tel:+1 (555)"}, HrefCase{"about:blank", "about:blank"},
        HrefCase{"blob:https://localhost/9d1c", "blob:https://localhost/9d1c"},
        HrefCase{"data:text/plain,hi", "data:text/plain,hi"},
        HrefCase{"foo://Host/A", "foo://Host/A"}, HrefCase{"foo:/a/../b", "foo:/b"},
        HrefCase{"file:///etc/passwd", "file:///etc/passwd"}, HrefCase{"file:.x", "file:///.x"},
        HrefCase{"file://localhost/x", "file:///x"}, HrefCase{"https://", nullptr},
        HrefCase{"https://:443/", nullptr}, HrefCase{"https://u@/", nullptr},
        HrefCase{"https://localhost:65536/", nullptr}, HrefCase{"https://localhost:8a/", nullptr},
        HrefCase{"https://loc host/", nullptr}, HrefCase{"https://loc%00host/", nullptr},
        HrefCase{"https://h\xc3\xa9.com/", nullptr}, HrefCase{"https://1.2.3.256/", nullptr},
        HrefCase{"https://[::1/", nullptr}, HrefCase{"https://localhost/\xff", nullptr},
        HrefCase{"/relative", nullptr}, HrefCase{"1http://x/", nullptr}, HrefCase{"", nullptr}),
    [](const ::testing::TestParamInfo<HrefCase>& info) {
      return lh::testing::case_name(info.index, std::string(info.param.input));
    });

// The host is lower-cased, while 8443 is not the https default and so stays. origin_text joins the
// scheme, host and port without credentials or path.
TEST(UrlParts, SplitsComponents) {
  const auto url = parse_url("https://user:pw@Example.COM:8443/p/q?x=1&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/p/q");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->origin_text(), "https://example.com:8443");
}

// query and fragment are optionals, so "?#" gives two present but empty values, while leaving them
// out gives none.
TEST(UrlParts, EmptyQueryAndFragmentAreKeptApartFromAbsent) {
  const auto a = parse_url("https://localhost/x?#");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->query, "");
  EXPECT_EQ(a->fragment, "");
  const auto b = parse_url("https://localhost/x");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->query);
  EXPECT_FALSE(b->fragment);
}

// With an opaque path, everything between the scheme and "?" is the path, no host is set, and the
// origin reads "null". An empty opaque path serialises as just "mailto:".
TEST(UrlParts, OpaquePathsHaveNoHost) {
  const auto blob = parse_url("blob:https://localhost/id?q#f");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->opaque_path);
  EXPECT_FALSE(blob->host);
  EXPECT_EQ(blob->path, "https://localhost/id");
  EXPECT_EQ(blob->query, "q");
  EXPECT_EQ(blob->fragment, "f");
  EXPECT_EQ(blob->origin_text(), "null");
  const auto mail = parse_url("mailto:");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->path, "");
  EXPECT_EQ(mail->href(), "mailto:");
}

// A default port is stored as absent, but 443 on http is not a default and stays in the origin.
TEST(UrlParts, DefaultPortIsDropped) {
  const auto url = parse_url("https://localhost:443/");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->origin_text(), "https://localhost");
  const auto http = parse_url("http://localhost:443/");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->origin_text(), "http://localhost:443");
}

struct RelCase {
  const char* base;
  const char* ref;
  const char* href;
};

class UrlRelative : public ::testing::TestWithParam<RelCase> {};

TEST_P(UrlRelative, ResolvesAgainstBase) {
  const auto& c = GetParam();
  const auto base = parse_url(c.base);
  ASSERT_TRUE(base);
  // The reference is parsed relative to the already-parsed base.
  const auto url = parse_url(c.ref, &*base);
  if (c.href == nullptr) {
    EXPECT_FALSE(url) << c.ref;
  } else {
    ASSERT_TRUE(url) << c.ref;
    EXPECT_EQ(url->href(), c.href);
  }
}

// A relative path replaces the base's last segment. A query-only reference keeps the base path,
// and a fragment-only one keeps the query. An empty reference drops only the fragment. "//" and
// backslash forms replace the host. A same-scheme reference such as "https:x" counts as relative.
// An opaque base accepts only a fragment.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlRelative,
    ::testing::Values(RelCase{"https://localhost", "/tasks?view=mine",
                              "https://localhost/tasks?view=mine"},
                      RelCase{"https://localhost/a/b?q#f", "c", "https://localhost/a/c"},
                      RelCase{"https://localhost/a/b", "../c", "https://localhost/c"},
                      RelCase{"https://localhost/a/b?q#f", "?x", "https://localhost/a/b?x"},
                      RelCase{"https://localhost/a/b?q#f", "#y", "https://localhost/a/b?q#y"},
                      RelCase{"https://localhost/a/b?q#f", "", "https://localhost/a/b?q"},
                      RelCase{"https://localhost", "//evil.example/x", "https://evil.example/x"},
                      RelCase{"https://localhost", "\\\\evil.example/x", "https://evil.example/x"},
                      RelCase{"https://localhost", "/\\evil.example", "https://evil.example/"},
                      RelCase{"https://localhost", "https:/x", "https://localhost/x"},
                      RelCase{"https://localhost/a", "https:x", "https://localhost/x"},
                      RelCase{"https://localhost", "http://other/", "http://other/"},
                      RelCase{"mailto:a@b", "x", nullptr},
                      RelCase{"mailto:a@b", "#x", "mailto:a@b#x"}),
    [](const ::testing::TestParamInfo<RelCase>& info) {
      return lh::testing::case_name(info.index,
                                    std::string(info.param.base) + " " + info.param.ref);
    });

// The empty segment between "&&" is skipped, giving four pairs. "b" without '=' gets an empty
// value, '+' becomes a space and %2F becomes '/'. Malformed escapes such as %zz and the truncated
// %4 are kept literally.
TEST(FormQuery, DecodesPairsLeniently) {
  const auto pairs = lh::util::parse_form_query("a=1&&b&c=x+y%2Fz&%zz=%4");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].key, "a");
  EXPECT_EQ(pairs[0].value, "1");
  EXPECT_EQ(pairs[1].key, "b");
  EXPECT_EQ(pairs[1].value, "");
  EXPECT_EQ(pairs[2].value, "x y/z");
  EXPECT_EQ(pairs[3].key, "%zz");
  EXPECT_EQ(pairs[3].value, "%4");
}

// Per the expectations, '/', '?', '=' and '~' are percent-escaped, a space becomes '+', and
// letters, digits, '-', '_', '.' and '*' pass through unchanged.
TEST(FormQuery, EncodesLikeHtmlForms) {
  EXPECT_EQ(lh::util::form_encode("/tasks?a=b c"), "%2Ftasks%3Fa%3Db+c");
  EXPECT_EQ(lh::util::form_encode("A-z_0.9*~"), "A-z_0.9*%7E");
}

}  // namespace
