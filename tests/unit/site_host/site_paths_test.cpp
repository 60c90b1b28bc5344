/*
 * Tests for the site-path rules. They cover validate_site_path and its nesting-depth argument, the
 * narrower validate_path_shape, and normalize_site_path and checked_site_path, which combine
 * checks. They also cover origin matching, strict percent decoding, joining a path to the origin,
 * and taking the path back out of a URL. Two helpers build inputs: encode_all encodes a nested
 * return path the way a page would, and add_layer wraps text in one more percent-encoding layer.
 * Together they probe how deep the validator nests and how many decoding passes it makes.
 */
#include "site_host/rules/site_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "../case_names.h"

namespace site_paths_test {

using namespace lh::site_host;

constexpr const char* kOrigin = "https://localhost";

// Percent-encodes every byte outside the unreserved set, as a page would.
std::string encode_all(const std::string& s) {
  // Hex digits are written in upper case, high nibble first, so '/' (0x2F) becomes %2F.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The unreserved set is letters, digits and - . _ ~. The cast to unsigned char keeps
    // std::isalnum defined for bytes above 0x7F.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Encodes only the '%' signs, adding one decoding layer to a path part.
std::string add_layer(const std::string& s) {
  std::string out;
  // Each '%' becomes "%25", so one decode restores the previous text: "%2F" becomes "%252F", which
  // decodes back to "%2F".
  for (char c : s) out += (c == '%') ? std::string("%25") : std::string(1, c);
  return out;
}

struct PathCase {
  std::string text;
  bool accepted;
};

class ValidateSitePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ValidateSitePath, Table) {
  // Depth 0 is the top level; ReturnPathsNestFourDeep shows how the argument limits nesting.
  EXPECT_EQ(validate_site_path(GetParam().text, 0), GetParam().accepted) << GetParam().text;
}

// Accepted: rooted paths with ordinary queries, encoded return paths that point at allowed pages,
// and UTF-8 escapes such as %C3%A9. Refused: empty or relative text, and reserved first segments
// (login, signin, api) in any case, also after a locale prefix. Also refused: //, dot segments
// even when encoded, encoded slashes under any layer, and token-like query keys in any case or
// encoding. So are return parameters that point at reserved or foreign targets, fragments, spaces,
// backslashes, control and raw non-ASCII bytes, malformed escapes, and text longer than 2048
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateSitePath,
    ::testing::Values(
        PathCase{"/tasks", true}, PathCase{"/de/tasks", true},
        PathCase{"/tasks?next=%2Finbox", true}, PathCase{"/", true},
        PathCase{"/tasks?view=mine&&x", true}, PathCase{"/apis", true},
        PathCase{"/tasks/login", true}, PathCase{"/caf%C3%A9", true},
        PathCase{"/tasks?returnTo=%2Finbox", true}, PathCase{"/tasks?q=a+b", true},
        PathCase{"", false}, PathCase{"tasks", false}, PathCase{"/login", false},
        PathCase{"/de/login", false}, PathCase{"/en-GB/Signin", false}, PathCase{"/API/x", false},
        PathCase{"//tasks", false}, PathCase{"/tasks/../login", false},
        PathCase{"/%2e%2e/x", false}, PathCase{"/a/./b", false}, PathCase{"/a%2Fb", false},
        PathCase{"/a%252Fb", false}, PathCase{"/tasks?token=x", false},
        PathCase{"/tasks?Access%5FToken=x", false}, PathCase{"/tasks?TOKEN=x", false},
        PathCase{"/tasks?to%256ben=x", false}, PathCase{"/tasks?next=%2Flogin", false},
        PathCase{"/tasks?redirectTo=%2Fapi%2Fx", false},
        PathCase{"/tasks?callbackUrl=https%3A%2F%2Fevil", false}, PathCase{"/tasks#top", false},
        PathCase{"/ta sks", false}, PathCase{"/tasks\\x", false}, PathCase{"/tasks\x7f", false},
        PathCase{"/tasks\xc2\x85", false}, PathCase{"/tasks\xe3\x80\x80", false},
        PathCase{"/tasks\xff", false}, PathCase{"/%ff", false}, PathCase{"/%zz", false},
        PathCase{"/a%", false}, PathCase{"/tasks?q=%0a", false}, PathCase{"/tasks?%=1", false},
        PathCase{"/%3Flogin", false}, PathCase{"/x%2523", false},
        PathCase{"/tasks?a=" + std::string(2048, 'x'), false},
        PathCase{"/" + std::string(2047, 'x'), true},
        PathCase{"/" + std::string(2048, 'x'), false}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      return lh::testing::case_name(info.index, info.param.text);
    });

// The path starts with one layer, and six add_layer calls make seven. One more layer, eight in
// all, is refused even though the decoded path is harmless.
TEST(ValidateSitePath, SevenEncodingLayersPassEightAreRefused) {
  std::string path = "/caf%C3%A9/x";
  for (int i = 0; i < 6; ++i) path = add_layer(path);  // seven layers in all
  EXPECT_TRUE(validate_site_path(path, 0)) << path;
  EXPECT_FALSE(validate_site_path(add_layer(path), 0));
  // Every layer must pass: a reserved segment hidden under layers is found.
  std::string hidden = "/%6Cogin";
  // Five extra layers give six, within the limit, so this refusal comes from checking the segment
  // each decoded layer reveals, not from depth.
  for (int i = 0; i < 5; ++i) hidden = add_layer(hidden);
  EXPECT_FALSE(validate_site_path(hidden, 0));
}

TEST(ValidateSitePath, KeysSettleWithinEightPasses) {
  // The key changes on two decoding passes and then settles, so it is accepted.
  std::string key = "k%2561";  // decodes twice
  EXPECT_TRUE(validate_site_path("/x?" + key + "=1", 0));
  std::string deep = "%2561";
  // Six more layers keep the key changing past the seventh pass, and it is refused without any
  // reserved name.
  for (int i = 0; i < 6; ++i) deep = add_layer(deep);  // still changing after pass 7
  EXPECT_FALSE(validate_site_path("/x?k" + deep + "=1", 0));
  // Only after two decodes does the key read as a token key, and it is still refused.
  std::string secret = "tok%2565n";  // token after two decodes
  EXPECT_FALSE(validate_site_path("/x?" + secret + "=1", 0));
}

TEST(ValidateSitePath, ReturnPathsNestFourDeep) {
  // Each level puts the fully encoded inner path into next= of /tasks. Four levels pass and a
  // fifth is refused.
  auto nest = [](int levels) {
    std::string p = "/inbox";
    for (int i = 0; i < levels; ++i) p = "/tasks?next=" + encode_all(p);
    return p;
  };
  EXPECT_TRUE(validate_site_path(nest(4), 0));
  EXPECT_FALSE(validate_site_path(nest(5), 0));
  // A reserved path at the bottom of an accepted nesting is still found.
  std::string bad = "/login";
  // Three levels around a reserved path are within the limit, yet refused, so each nested path is
  // checked in turn.
  for (int i = 0; i < 3; ++i) bad = "/tasks?next=" + encode_all(bad);
  EXPECT_FALSE(validate_site_path(bad, 0));
  // A starting depth of 5 refuses even a plain path, matching the fifth nesting level above.
  EXPECT_FALSE(validate_site_path("/tasks", 5));
}

TEST(ValidatePathShape, Table) {
  // On success validate_path_shape returns the input unchanged. It does not look inside escapes,
  // so "/a%2Fb" passes here though validate_site_path refuses it. Reserved names match only whole
  // segments, as "/loginx" and "/apis" show.
  for (const char* ok : {"/", "/loginx", "/apis", "/tasks?x=1", "/Tasks/", "/a%2Fb"})
    EXPECT_EQ(validate_path_shape(ok), std::string(ok)) << ok;
  // A reserved first segment is refused in any case and with a trailing slash, a doubled slash or
  // a query. So are //, backslashes, spaces, fragments and control bytes.
  for (const char* bad : {"", "x", "//x", "/\\x", "/login/", "/signin?x=1", "/api", "/API/x?y=1",
                          "/Login/", "/register//", "/a b", "/a#b", "/a\\b", "/\x01"})
    EXPECT_FALSE(validate_path_shape(bad)) << bad;
  // 2049 bytes in all are one byte over the limit.
  EXPECT_FALSE(validate_path_shape("/" + std::string(2048, 'a')));
}

TEST(NormalizeSitePath, Table) {
  // Dot segments and encoded dots pass here, unlike validate_site_path. The path comes back
  // unchanged.
  for (const char* ok : {"/Tasks?View=All", "/tasks/invitation", "/a/../b", "/de", "/%2e%2e/tasks",
                         "/x/%69nvitation"})
    EXPECT_EQ(normalize_site_path(ok), std::string(ok)) << ok;
  // An invitation segment is refused, in any case, at the root or after a locale-like first
  // segment such as xx or en-GB. This holds whether it shows in the raw text or only after dot
  // segments or one or two escape layers are resolved. "/tasks/invitation" and "/x/%69nvitation"
  // above pass. /login, malformed escapes and // are refused too.
  for (const char* bad : {"/xx/invitation/abc", "/Invitation", "/invitation/../tasks",
                          "/en-GB/invitation", "/%69nvitation", "/%2569nvitation",
                          "/a/../invitation", "/login", "/%zz", "//x", "/x/..%2F..%2Finvitation"})
    EXPECT_FALSE(normalize_site_path(bad)) << bad;
}

TEST(CheckedSitePath, NeedsBothChecks) {
  // checked_site_path passes a path only when both normalize_site_path and the reserved and token
  // checks accept it. The pairs below show paths that only one check refuses.
  EXPECT_EQ(checked_site_path("/tasks?view=mine"), "/tasks?view=mine");
  EXPECT_FALSE(checked_site_path("/oauth/callback"));  // passes normalize, refused as reserved
  EXPECT_TRUE(normalize_site_path("/oauth/callback"));
  EXPECT_FALSE(checked_site_path("/tasks?token=abc"));
  EXPECT_FALSE(checked_site_path("/pair"));
  EXPECT_FALSE(checked_site_path("/logout"));
  EXPECT_FALSE(checked_site_path("/verify/abc"));
  EXPECT_FALSE(checked_site_path("/xx/invitation"));  // refused by normalize only
  // An empty route gives an empty result, and a fragment makes the route invalid.
  EXPECT_FALSE(pending_route_path(std::nullopt));
  EXPECT_EQ(pending_route_path("/inbox"), "/inbox");
  EXPECT_FALSE(pending_route_path("/inbox#x"));
}

TEST(SiteOriginUrl, Table) {
  // The scheme and host must match, the host in any case, and an explicit 443 counts as the
  // default port. The path, query and fragment play no part, backslashes included.
  for (const char* ok : {"https://localhost", "https://localhost/", "https://LOCALHOST:443/x?y#z",
                         "https://localhost/a\\b"})
    EXPECT_TRUE(is_site_origin_url(kOrigin, std::string_view(ok))) << ok;
  // Refused: another scheme or port, user info even without a user, a longer host, the origin
  // appearing only inside a query, a blob: wrapper, and text that does not parse.
  for (const char* bad :
       {"http://localhost/", "https://localhost:8443/", "https://user@localhost/",
        "https://:pw@localhost/", "https://localhost.evil/", "https://evil/?https://localhost",
        "blob:https://localhost/x", "wss://localhost/", "https//localhost", "not a url"})
    EXPECT_FALSE(is_site_origin_url(kOrigin, std::string_view(bad))) << bad;
}

TEST(PercentDecodeStrict, Table) {
  // The second argument turns '+' into a space. Hex digits are accepted in either case.
  EXPECT_EQ(percent_decode_strict("%2Fa%2fb+c", false), "/a/b+c");
  EXPECT_EQ(percent_decode_strict("a+b", true), "a b");
  EXPECT_EQ(percent_decode_strict("%C3%A9", false), "\xc3\xa9");
  // Truncated or non-hex escapes are refused. So is a result that is not valid UTF-8, whether it
  // comes from an escape or a raw byte.
  EXPECT_FALSE(percent_decode_strict("%", false));
  EXPECT_FALSE(percent_decode_strict("%4", false));
  EXPECT_FALSE(percent_decode_strict("%4g", false));
  EXPECT_FALSE(percent_decode_strict("%C3", false));
  EXPECT_FALSE(percent_decode_strict("\xc3", false));
}

TEST(JoinSiteUrl, StaysOnTheOrigin) {
  const auto url = join_site_url(kOrigin, "/tasks?view=mine");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://localhost/tasks?view=mine");
  EXPECT_EQ(join_site_url(kOrigin, "/")->href(), "https://localhost/");
  // join_site_url refuses anything that could leave the origin (//, /\, an absolute URL), a
  // reserved path, and an origin that does not parse.
  EXPECT_FALSE(join_site_url(kOrigin, "//evil.example/x"));
  EXPECT_FALSE(join_site_url(kOrigin, "/\\evil.example/x"));
  EXPECT_FALSE(join_site_url(kOrigin, "https://evil.example/"));
  EXPECT_FALSE(join_site_url(kOrigin, "/login"));
  EXPECT_FALSE(join_site_url("not an origin", "/tasks"));
}

TEST(SitePathOfUrl, Table) {
  // Text that does not parse maps to an empty result, as a refused URL does.
  auto of = [](const char* text) {
    const auto url = lh::util::parse_url(text);
    return url ? site_path_of_url(kOrigin, *url) : std::nullopt;
  };
  EXPECT_EQ(of("https://localhost/tasks?view=mine"), "/tasks?view=mine");
  // An empty query is kept as "?", and a bare origin gives "/".
  EXPECT_EQ(of("https://localhost/tasks?"), "/tasks?");
  EXPECT_EQ(of("https://localhost"), "/");
  EXPECT_FALSE(of("https://localhost/tasks#x"));
  EXPECT_FALSE(of("https://localhost/login"));
  EXPECT_FALSE(of("https://localhost/x?token=1"));
  EXPECT_FALSE(of("https://localhost/a%20b"));  // a serialised space is still refused
  EXPECT_FALSE(of("http://localhost/tasks"));
  // The same path the social entries fall back to when their route is refused.
  EXPECT_EQ(default_site_path(), "/overview");
}

}  // namespace site_paths_test
