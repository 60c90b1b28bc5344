/*
 * Table tests of the site API validators, each called directly with literal inputs and no shared
 * state. outcome folds a void result into "ok" or its error text, so one expected column covers
 * success and failure. The tables pin exact boundaries: lengths, numeric limits and calendar
 * rules. They also show whether a rule applies before or after the query part of a path.
 */
#include <gtest/gtest.h>

#include "site_api/validators.h"

namespace lh::site_api {
namespace {

std::string outcome(const std::expected<void, std::string>& r) {
  return r ? "ok" : r.error();
}

// check_origin accepts only a byte-for-byte match. A trailing slash, a change of case or scheme,
// surrounding spaces and an empty string are all refused.
TEST(OriginGuard, OnlyTheExactOriginPasses) {
  EXPECT_EQ(outcome(check_origin("https://localhost", "https://localhost")), "ok");
  for (const char* bad : {"https://localhost/", "https://Localhost", " https://localhost",
                          "https://localhost ", "http://localhost", ""})
    EXPECT_EQ(outcome(check_origin("https://localhost", bad)), kOriginRefused) << bad;
}

// Paths must start with lower-case "/api/". A backslash, '#' and control characters are refused
// anywhere, query included. Encoded slash or backslash in either case, and %FF, are refused only
// before the query, while an unknown escape like %zz passes. Dot segments, encoded or not, and a
// v1 segment followed by more path are unsupported. "...", "..b", a bare "/api/v1", "v10" and
// "../" inside the query all pass.
TEST(ValidateApiPath, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/", "ok"},
      {"/api/items?x=1", "ok"},
      {"/api", kInvalidApiPath},
      {"/apix/items", kInvalidApiPath},
      {"/API/items", kInvalidApiPath},
      {"api/items", kInvalidApiPath},
      {"/api/a\\b", kInvalidApiPath},
      {"/api/a#b", kInvalidApiPath},
      {"/api/a?q=#", kInvalidApiPath},
      {"/api/a\tb", kInvalidApiPath},
      {"/api/a?q=\x7f", kInvalidApiPath},
      {"/api/a\nb", kInvalidApiPath},
      {"/api/caf\xc3\xa9", "ok"},
      {"/api/a%2Fb", kInvalidApiPath},
      {"/api/a%2fb", kInvalidApiPath},
      {"/api/a%5Cb", kInvalidApiPath},
      {"/api/a%5cb", kInvalidApiPath},
      {"/api/a?next=%2F", "ok"},
      {"/api/a?next=%5c", "ok"},
      {"/api/%FF", kInvalidApiPath},
      {"/api/%ff?x", kInvalidApiPath},
      {"/api/%zz", "ok"},
      {"/api/a/%2e%2e/b", kUnsupportedApiPath},
      {"/api/a/../b", kUnsupportedApiPath},
      {"/api/a/./b", kUnsupportedApiPath},
      {"/api/a/..", kUnsupportedApiPath},
      {"/api/a/.../b", "ok"},
      {"/api/a/..b", "ok"},
      {"/api/V1/items", kUnsupportedApiPath},
      {"/api/v1/items", kUnsupportedApiPath},
      {"/api/%76%31/items", kUnsupportedApiPath},
      {"/api/v1", "ok"},
      {"/api/v10/items", "ok"},
      {"/api/a?b=../c", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_api_path(c.path)), c.want) << c.path;
}

// With a mutation id, only an upper-case POST to /api/l/<board>/items/<n>/comments with no query
// or trailing slash passes. The board id is 1 to 300 identifier characters. n is a positive
// integer without leading zeros, at most 9007199254740991 (2^53 − 1). The mutation id is 8 to 128
// identifier characters, and a blank idempotency key beside it is refused. Without a mutation id
// anything passes.
TEST(ValidateCommentMutation, Table) {
  const std::string route = "/api/l/b1/items/42/comments";
  const std::optional<std::string> id = "abcDEF123-_x";
  struct Case {
    std::string method, path;
    std::optional<std::string> mutation, key;
    bool ok;
  } cases[] = {
      {"POST", route, id, std::nullopt, true},
      {"GET", "/api/anything", std::nullopt, "key", true},  // no mutation id: passes
      {"POST", "/api/l/b1/items/0/comments", id, std::nullopt, false},
      {"POST", "/api/l/b1/items/042/comments", id, std::nullopt, false},
      {"POST", "/api/l/b1/items/9007199254740991/comments", id, std::nullopt, true},
      {"POST", "/api/l/b1/items/9007199254740992/comments", id, std::nullopt, false},
      {"POST", "/api/l/b1/items/99999999999999999999/comments", id, std::nullopt, false},
      {"POST", route + "?x=1", id, std::nullopt, false},
      {"POST", "/api/l/b.1/items/42/comments", id, std::nullopt, false},
      {"POST", "/api/l//items/42/comments", id, std::nullopt, false},
      {"POST", "/api/l/" + std::string(300, 'b') + "/items/42/comments", id, std::nullopt, true},
      {"POST", "/api/l/" + std::string(301, 'b') + "/items/42/comments", id, std::nullopt, false},
      {"POST", "/api/l/b1/items/42/comments/", id, std::nullopt, false},
      {"PATCH", route, id, std::nullopt, false},
      {"post", route, id, std::nullopt, false},
      {"POST", route, id, "   ", false},
      {"POST", route, "short7c", std::nullopt, false},
      {"POST", route, "exactly8", std::nullopt, true},
      {"POST", route, std::string(128, 'm'), std::nullopt, true},
      {"POST", route, std::string(129, 'm'), std::nullopt, false},
      {"POST", route, "has space!", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = validate_board_comment_mutation(c.method, c.path, c.mutation, c.key);
    EXPECT_EQ(r.has_value(), c.ok) << c.method << " " << c.path << " " << c.mutation.value_or("-");
    if (!r) {
      EXPECT_EQ(r.error(), kInvalidCommentMutation);
    }
  }
}

// Only YYYY-MM-DDTHH:MM:SS with an optional three-digit fraction and an upper-case Z passes.
// February 29 needs a leap year: 2024 and 2000 pass, 2023 and 1900 fail. Each month keeps its own
// day count. Hour 24, minute or second 60, year 0000, month 0 or 13 and day 0 are refused. So are
// offsets, two or four fraction digits, lower-case t or z and a space for T.
TEST(ValidateSavedVersion, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-02-29T12:00:00Z", true},
      {"2000-02-29T23:59:59.123Z", true},
      {"2023-02-29T12:00:00Z", false},
      {"1900-02-29T12:00:00Z", false},
      {"2024-04-31T12:00:00Z", false},
      {"2024-12-31T24:00:00Z", false},
      {"2024-12-31T23:60:00Z", false},
      {"2024-12-31T23:59:60Z", false},
      {"2024-12-31T23:59:59.12Z", false},
      {"2024-12-31t23:59:59Z", false},
      {"2024-12-31T23:59:59z", false},
      {"2024-12-31T23:59:59+00:00", false},
      {"0000-01-01T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"2024-01-01T00:00:00.1234Z", false},
      {"2024-01-01 00:00:00Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = validate_saved_version(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), kInvalidSavedVersion);
    }
  }
}

// Up to 200 ASCII characters pass and 201 fail. C0 controls, DEL and the C1 control are refused,
// while non-ASCII text and spaces are kept.
TEST(IdempotencyKey, LengthAndControlCharacters) {
  EXPECT_TRUE(validate_idempotency_key(std::string(200, 'k')));
  EXPECT_EQ(outcome(validate_idempotency_key(std::string(201, 'k'))), kInvalidIdempotencyKey);
  EXPECT_EQ(outcome(validate_idempotency_key("a\xc2\x85z")), kInvalidIdempotencyKey);  // U+0085
  EXPECT_EQ(outcome(validate_idempotency_key("a\x7f")), kInvalidIdempotencyKey);
  EXPECT_EQ(outcome(validate_idempotency_key("a\tb")), kInvalidIdempotencyKey);
  EXPECT_TRUE(validate_idempotency_key("caf\xc3\xa9 \xc2\xa0"));  // U+00A0 is not a control
}

// non_blank gives nullopt for an absent or empty value or one of only white space, non-ASCII white
// space included. Otherwise it returns the value untrimmed.
TEST(NonBlank, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank(std::string("")), std::nullopt);
  EXPECT_EQ(non_blank(std::string(" \t\n")), std::nullopt);
  EXPECT_EQ(non_blank(std::string("\xc2\xa0\xe3\x80\x80\xe2\x80\xa8")), std::nullopt);
  EXPECT_EQ(non_blank(std::string(" k ")), " k ");
  EXPECT_EQ(non_blank(std::string("\xe2\x80\x8b")), "\xe2\x80\x8b");  // zero-width space stays
}

// The 310 s timeout applies only to a POST to exactly "/api/ai/stream". A query, another method or
// a longer path gets 30 s.
TEST(RequestTimeout, StreamingPostOnly) {
  EXPECT_EQ(request_timeout_for("POST", "/api/ai/stream"), std::chrono::seconds(310));
  EXPECT_EQ(request_timeout_for("POST", "/api/ai/stream?x=1"), std::chrono::seconds(30));
  EXPECT_EQ(request_timeout_for("GET", "/api/ai/stream"), std::chrono::seconds(30));
  EXPECT_EQ(request_timeout_for("POST", "/api/ai/streams"), std::chrono::seconds(30));
}

TEST(ListExportPath, Table) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/api/l/abc/export", true},
      {"/api/l/abc/export?", true},
      {"/api/l/abc/export?completed=1&todo=0", true},
      {"/api/l/abc/export?todo=1", true},
      {"/api/l/abc/export?completed=1&completed=0", false},
      {"/api/l/abc/export?todo=2", false},
      {"/api/l/abc/export?other=1", false},
      {"/api/l/abc/export?todo=1&", false},
      {"/api/l/abc/export?todo", false},
      {"/api/l/abc/export/", false},
      {"/api/l/a.c/export", false},
      {"/api/l//export", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_list_export_path(c.path), c.want) << c.path;
}

// has_dot_segment matches only segments that are exactly "." or "..". percent_decode decodes valid
// escapes and leaves malformed or truncated ones as written, so "%41%zz%4" becomes "A%zz%4".
TEST(SmallHelpers, DotSegmentsAndIdentifiers) {
  EXPECT_TRUE(has_dot_segment("/a/./b"));
  EXPECT_TRUE(has_dot_segment(".."));
  EXPECT_FALSE(has_dot_segment("/a/.../b"));
  EXPECT_FALSE(has_non_identifier_char("aZ0-_"));
  EXPECT_TRUE(has_non_identifier_char("a.b"));
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
}

// is_valid_id needs 1 to 300 ASCII letters, digits, '-' or '_' by default. The second argument
// sets another limit, 128 here.
TEST(SmallHelpers, ValidIdsAreOneToMaxIdentifierBytes) {
  EXPECT_TRUE(is_valid_id("aZ0-_"));
  EXPECT_TRUE(is_valid_id(std::string(300, 'a')));
  EXPECT_FALSE(is_valid_id(std::string(301, 'a')));
  EXPECT_FALSE(is_valid_id(""));
  EXPECT_TRUE(is_valid_id(std::string(128, 'a'), 128));
  EXPECT_FALSE(is_valid_id(std::string(129, 'a'), 128));
  for (const char* bad : {"a.b", "a b", "a/b", "\xc3\xa9", "a\n"})
    EXPECT_FALSE(is_valid_id(bad)) << bad;
}

}  // namespace
}  // namespace lh::site_api
