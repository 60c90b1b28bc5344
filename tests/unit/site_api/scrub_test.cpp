/*
 * Tests for is_sensitive_key and scrub_sensitive_fields: which key names count as sensitive, and
 * that scrubbing drops those keys from objects at any depth. Everything else is kept, including
 * empty containers and key order.
 */
#include <gtest/gtest.h>

#include "site_api/scrub.h"

namespace lh::site_api {
namespace {

// apiKey and API_KEY match, but dev-link, apiKeyId and challengeId do not, and neither of the two
// non-ASCII lookalikes matches.
TEST(Scrub, KeyTest) {
  for (const char* k : {"accessToken", "refresh_token", "X-CSRF-TOKEN", "sessionCookie",
                        "Authorization", "passwordHint", "tokens", "secretary", "apiKey", "API_KEY",
                        "devLink", "DEV_LINK", "challenge", "Challenge"})
    EXPECT_TRUE(is_sensitive_key(k)) << k;
  for (const char* k : {"apiKeyId", "challengeId", "user", "id", "dev-link",
                        "tok\xc4\xb1n" /* dotless i */, "secr\xc3\xa9t"})
    EXPECT_FALSE(is_sensitive_key(k)) << k;
}

TEST(Scrub, RemovesAtAnyDepthAndKeepsTheShape) {
  auto v = nlohmann::json::parse(R"({
    "ok": true, "token": {"deep": 1},
    "data": {"items": [{"id": 1, "sessionCookie": "x", "more": [{"apiKey": "k", "n": 2}]}],
             "user": {"id": "u", "passwordHint": "p"}, "empty": {}, "list": []}})");
  scrub_sensitive_fields(v);
  EXPECT_EQ(v, nlohmann::json::parse(R"({
    "ok": true,
    "data": {"items": [{"id": 1, "more": [{"n": 2}]}], "user": {"id": "u"}, "empty": {},
             "list": []}})"));
  // Scalars, even the string "token", are left as they are.
  for (auto scalar : {nlohmann::json("token"), nlohmann::json(3), nlohmann::json(nullptr)}) {
    auto copy = scalar;
    scrub_sensitive_fields(copy);
    EXPECT_EQ(copy, scalar);
  }
  // With ordered_json the remaining keys keep their order, and a nested object emptied of its only
  // key stays as {}.
  auto ordered = nlohmann::ordered_json::parse(R"({"z":1,"secret":2,"a":{"challenge":3}})");
  scrub_sensitive_fields(ordered);
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":{}})");
}

}  // namespace
}  // namespace lh::site_api
