/*
 * Covers how a site answer becomes a page result. The headers are read first for the content type,
 * Retry-After and a rotated session cookie; a rotation is stored before any of the body is read. A
 * 401 on a non-login path answers a session-expired envelope without reading the body at all.
 * Otherwise the body is gathered under kAnswerCap and parsed as JSON, text or CSV, and any parse
 * failure turns into the invalid envelope rather than an error. Requests carrying a paired
 * credential to the identity path are confirmed through the services before they succeed.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "site_api/answer.h"

namespace lh::site_api {
namespace {

using testing::Env;
using testing::FakeAnswer;
using testing::FakeResponse;

// For example, nested(2) is "[[]]". The depth rows expect 127 levels to parse and 128 to give the
// invalid envelope.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// JSON is parsed whatever the status or content type. A BOM, trailing text, non-UTF-8 bytes or an
// empty 204 all give the invalid envelope. Raw mode returns the text as a JSON string. CSV is
// wrapped in an ok envelope only for a text/csv type, matched case-insensitively with parameters,
// and a 200 status; a JSON type is still parsed as JSON.
TEST(ParseSiteAnswer, Table) {
  const auto invalid = invalid_response_envelope();
  struct Case {
    const char* name;
    bool raw, csv;
    int status;
    std::string type, body;
    nlohmann::json want;
  } cases[] = {
      {"json",
       false,
       false,
       200,
       "application/json",
       R"({"ok":true,"data":1})",
       {{"ok", true}, {"data", 1}}},
      {"json any status", false, false, 500, "", R"( [1,2] )", {1, 2}},
      {"empty 204", false, false, 204, "", "", invalid},
      {"html 502", false, false, 502, "text/html", "<html>Bad gateway</html>", invalid},
      {"bom", false, false, 200, "application/json", "\xEF\xBB\xBF{}", invalid},
      {"trailing text", false, false, 200, "", "{} x", invalid},
      {"duplicate key last wins", false, false, 200, "", R"({"a":1,"a":2})", {{"a", 2}}},
      {"raw text", true, false, 500, "application/json", R"({"a":1})", R"({"a":1})"},
      {"raw text not utf8", true, false, 200, "text/plain", "\xff", invalid},
      {"csv",
       false,
       true,
       200,
       "Text/CSV; charset=utf-8",
       "a,b\n1,2\n",
       {{"ok", true}, {"data", {{"csv", "a,b\n1,2\n"}}}}},
      {"csv json type", false, true, 200, "application/json", R"({"x":1})", {{"x", 1}}},
      {"csv 404", false, true, 404, "text/csv", "a,b", invalid},
      {"csv not utf8", false, true, 200, "text/csv", "\xff", invalid},
      {"depth 127", false, false, 200, "", nested(127), nlohmann::json::parse(nested(127))},
      {"depth 128", false, false, 200, "", nested(128), invalid},
      {"brackets in strings", false, false, 200, "", R"(["[[[[", "\"{{"])", {"[[[[", "\"{{"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_site_answer(c.raw, c.csv, c.status, c.type, c.body), c.want) << c.name;
}

// Only the first Content-Type is read, and an unreadable value gives "" rather than falling back
// to a later header. The session comes from the first readable, non-empty em_session cookie, with
// spaces around the name and value trimmed. Other cookie names, and the upper-case EM_SESSION in a
// lower-case header, are not taken.
TEST(AnswerHead, ReadsTypeRetryAfterAndTheNewSession) {
  struct Case {
    const char* name;
    net::Headers headers;
    std::string type;
    std::optional<std::string> retry, session;
  } cases[] = {
      {"plain",
       {{"Content-Type", "application/json"}, {"Retry-After", "120"}},
       "application/json",
       "120",
       std::nullopt},
      {"unreadable retry", {{"Retry-After", "12\x80"}}, "", std::nullopt, std::nullopt},
      {"first type only",
       {{"Content-Type", "bad\x01"}, {"Content-Type", "text/csv"}},
       "",
       std::nullopt,
       std::nullopt},
      {"empty then value",
       {{"Set-Cookie", "em_session=; Path=/"}, {"Set-Cookie", "em_session=abc.def; Max-Age=0"}},
       "",
       std::nullopt,
       "abc.def"},
      {"other cookies and case",
       {{"set-cookie", "EM_SESSION=nope"},
        {"Set-Cookie", "x=1"},
        {"Set-Cookie", " em_session = v1 "}},
       "",
       std::nullopt,
       "v1"},
      {"unreadable cookie skipped",
       {{"Set-Cookie", "em_session=caf\xc3\xa9"}, {"Set-Cookie", "em_session=v2"}},
       "",
       std::nullopt,
       "v2"},
      {"first wins",
       {{"Set-Cookie", "em_session=a"}, {"Set-Cookie", "em_session=b"}},
       "",
       std::nullopt,
       "a"},
  };
  for (const auto& c : cases) {
    auto head = read_answer_head(c.headers);
    EXPECT_EQ(head.content_type, c.type) << c.name;
    EXPECT_EQ(head.retry_after, c.retry) << c.name;
    EXPECT_EQ(head.new_session, c.session) << c.name;
  }
}

TEST(ApiResultJson, MemberOrderAndSortedBody) {
  ApiResult r{200, nlohmann::json::parse(R"({"ok":true,"data":{"z":1,"a":2}})"), std::nullopt};
  // The members come out as status, body, retryAfter. Body keys are sorted because nlohmann::json
  // keeps objects in a std::map.
  EXPECT_EQ(to_page_json(r).dump(),
            R"({"status":200,"body":{"data":{"a":2,"z":1},"ok":true},"retryAfter":null})");
  r.retry_after = "120";
  EXPECT_EQ(to_page_json(r)["retryAfter"], "120");
}

AnswerContext context(std::string path, std::optional<std::string> used = std::nullopt) {
  AnswerContext c;
  c.origin = "https://localhost";
  c.path = std::move(path);
  c.used_credential = std::move(used);
  return c;
}

TEST(ExecuteSiteRequest, BodyCapIsCheckedBeforeEachChunk) {
  for (std::size_t extra : {0u, 1u}) {
    Env env;
    FakeAnswer a;
    // The first chunk is a quote plus cap-3 x's, cap-2 bytes; the second is 1+extra; the third is
    // 1. The total is cap+extra bytes. Exactly cap is accepted and its string content is (cap-3)+1
    // = cap-2 bytes, while one byte more gives kTooLarge.
    a.chunks = {"\"" + std::string(kAnswerCap - 3, 'x'), std::string(1 + extra, 'x'), "\""};
    a.chunks[1].back() = 'y';
    // Total: cap + extra bytes, in three chunks.
    FakeResponse response(a);
    auto r = execute_site_request(env.services, response, context("/api/x"));
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.get<std::string>().size(), kAnswerCap - 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kTooLarge);
    }
  }
}

TEST(ExecuteSiteRequest, BrokenBodyIsUnreadableAndKeepsTheRotation) {
  Env env;
  env.put_session("old.s");
  FakeAnswer a;
  a.headers.push_back({"Set-Cookie", "em_session=new.s"});
  a.chunks = {"{\"ok\":"};
  a.break_off = true;
  FakeResponse response(a);
  auto r = execute_site_request(env.services, response, context("/api/x", "old.s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnreadable);
  // The body breaks off mid-JSON, so the call fails as unreadable, but the session rotation from
  // the headers has already been stored.
  EXPECT_EQ(env.stored(), "new.s");  // applied before the body was read
}

TEST(ExecuteSiteRequest, ExpiredSessionAnswersWithoutReadingTheBody) {
  Env env;
  env.put_session("old.s");
  FakeAnswer a;
  a.status = 401;
  a.headers.push_back({"Retry-After", "30"});
  a.chunks = {R"({"ok":false})"};
  FakeResponse response(a);
  // A 401 on a non-login path with a credential clears the stored session and keeps Retry-After.
  // It answers without a single body read.
  auto r = execute_site_request(env.services, response, context("/api/x", "old.s"));
  ASSERT_TRUE(r);
  EXPECT_EQ(response.reads, 0);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, session_expired_envelope());
  EXPECT_EQ(r->retry_after, "30");
  EXPECT_EQ(env.stored(), std::nullopt);

  Env login;
  FakeAnswer b;
  b.status = 401;
  b.chunks = {R"({"ok":false,"error":{"code":"bad_credentials"}})"};
  FakeResponse login_response(b);
  // On the login path a 401 is an ordinary answer, and the site's own error body passes through.
  r = execute_site_request(login.services, login_response, context("/api/auth/login"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body["error"]["code"], "bad_credentials");
}

TEST(ExecuteSiteRequest, PairedIdentityProbe) {
  const std::string paired = "paired:0123456789abcdef";
  auto setup = [&](Env& env, bool confirmed) {
    env.services.paired_credential_for = [&](const std::string&, const std::string& used) {
      EXPECT_EQ(used, paired);
      return std::expected<Credential, std::string>(Credential{"0123456789abcdef", "s", "u", "t"});
    };
    env.services.confirm_paired_session = [confirmed](const std::string&, const Credential& kept,
                                                      const net::Headers&, const nlohmann::json&) {
      EXPECT_EQ(kept.user_id, "u");
      return std::expected<bool, std::string>(confirmed);
    };
  };
  Env yes;
  setup(yes, true);
  FakeResponse ok_response(FakeAnswer{});
  // The used credential carries the paired prefix, so the services look it up and confirm it
  // against the answer. A true confirmation lets the 200 through.
  auto r = execute_site_request(yes.services, ok_response, context("/api/auth/me", paired));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  Env no;
  setup(no, false);
  FakeResponse no_response(FakeAnswer{});
  // The query string does not stop the identity probe. A false confirmation turns the answer into
  // a 401 with the not-confirmed envelope.
  r = execute_site_request(no.services, no_response, context("/api/auth/me?x=1", paired));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, paired_not_confirmed_envelope());

  Env poisoned;
  setup(poisoned, true);
  // With the session lock poisoned, the probe cannot run, and the request fails with
  // kSessionStateUnavailable.
  poisoned.locks.session.poison();
  FakeResponse p_response(FakeAnswer{});
  r = execute_site_request(poisoned.services, p_response, context("/api/auth/me", paired));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSessionStateUnavailable);
}

}  // namespace
}  // namespace lh::site_api
