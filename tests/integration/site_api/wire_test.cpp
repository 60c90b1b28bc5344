#include <gtest/gtest.h>

#include "site_api/page_api.h"
#include "site_api/request.h"
#include "site_env.h"

namespace lh::site_api {
namespace {

using testing::args;
using testing::SiteEnv;

TEST(Wire, HeadersAndTargetAsSent) {
  SiteEnv env;
  env.server.fallback([](devsite::Exchange& ex) { ex.respond_json(200, R"({"ok":true})"); });
  env.put_session("sess.sig");
  auto a = args("POST", "/api/caf\xc3\xa9 x/.../y?q=a b&n=%2F");
  a.body = nlohmann::ordered_json::parse(R"({"b":1,"a":[true]})");
  a.idempotency_key = " key-1 ";
  auto r = api_request(env.services, a);
  ASSERT_TRUE(r) << r.error();
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/caf%C3%A9%20x/.../y?q=a%20b&n=%2F");
  EXPECT_EQ(*q.header("x-client-app"), "desktop");
  EXPECT_EQ(*q.header("user-agent"), "lanternhook-desktop/0.2.5");
  EXPECT_EQ(*q.header("accept"), "application/json");
  EXPECT_EQ(*q.header("cookie"), "em_session=sess.sig");
  EXPECT_EQ(q.header_count("cookie"), 1u);
  EXPECT_EQ(*q.header("content-type"), "application/json");
  EXPECT_NE(q.raw_head.find("\r\nIdempotency-Key:  key-1 \r\n"), std::string::npos) << q.raw_head;
  EXPECT_EQ(q.header("expect"), nullptr);
  EXPECT_EQ(q.header("authorization"), nullptr);
  EXPECT_EQ(q.body, R"({"b":1,"a":[true]})");
}

TEST(Wire, NoCredentialNoCookieAndBearerForPaired) {
  SiteEnv env;
  env.server.fallback([](devsite::Exchange& ex) { ex.respond_json(200, "{}"); });
  ASSERT_TRUE(api_request(env.services, args("GET", "/api/x")));
  env.services.current_paired_session = [](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>("paired:tok_0123456789abcdef");
  };
  ASSERT_TRUE(api_request(env.services, args("DELETE", "/api/x")));
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("cookie"), nullptr);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(*reqs[1].header("authorization"), "Bearer tok_0123456789abcdef");
  EXPECT_EQ(reqs[1].header("cookie"), nullptr);
}

TEST(Wire, TimeLimitIsChosenPerRequest) {
  SiteEnv env;
  env.server.fallback([](devsite::Exchange& ex) { ex.respond_json(200, "{}"); });
  ASSERT_TRUE(api_request(env.services, args("POST", "/api/ai/stream")));
  ASSERT_TRUE(api_request(env.services, args("GET", "/api/ai/stream")));
  ASSERT_TRUE(api_request(env.services, args("PUT", "/api/items/1")));
  auto sent = env.transport->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(310));
  EXPECT_EQ(sent[1].timeout, std::chrono::seconds(30));
  EXPECT_EQ(sent[2].timeout, std::chrono::seconds(30));
}

TEST(Wire, RedirectIsReturnedNotFollowed) {
  SiteEnv env;
  env.server.route("GET", "/api/old", [](devsite::Exchange& ex) {
    ex.respond(302, {{"Location", "https://localhost/api/new"}}, "");
  });
  auto r = api_request(env.services, args("GET", "/api/old"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 302);
  EXPECT_EQ((*r)["body"]["error"]["code"], "invalid_response");
  EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST(Wire, NothingIsSentForRefusedRequests) {
  SiteEnv env;
  env.put_session("sess.sig");
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/auth/login"}, {"GET", "/api/a/../b"}, {"HEAD", "/api/x"}}) {
    EXPECT_FALSE(api_request(env.services, args(m, p)));
  }
  EXPECT_TRUE(env.server.requests().empty());
  EXPECT_EQ(env.stored(), "sess.sig");
}

TEST(Session, RotationClearingAndHasSession) {
  SiteEnv env;
  env.server.route("GET", "/api/rotate", [](devsite::Exchange& ex) {
    ex.respond(200,
               {{"Content-Type", "application/json"},
                {"Set-Cookie", "theme=dark"},
                {"Set-Cookie", "em_session=; Path=/"},
                {"Set-Cookie", "em_session=next.sig; Path=/; HttpOnly; Max-Age=0"}},
               R"({"ok":true})");
  });
  env.server.route("GET", "/api/gone", [](devsite::Exchange& ex) {
    ex.respond_json(401, R"({"ok":false})", {{"Retry-After", "120"}});
  });
  env.put_session("first.sig");
  EXPECT_EQ(api_has_session(env.services, "https://localhost"), true);

  ASSERT_TRUE(api_request(env.services, args("GET", "/api/rotate")));
  EXPECT_EQ(env.stored(), "next.sig");

  auto r = api_request(env.services, args("GET", "/api/gone"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"status":401,"body":{"error":{"code":"unauthenticated","message":"Your session )"
            R"(has expired. Sign in again."},"ok":false},"retryAfter":"120"})");
  EXPECT_EQ(env.stored(), std::nullopt);
  EXPECT_EQ(api_has_session(env.services, "https://localhost"), false);
  auto reqs = env.server.requests();
  EXPECT_EQ(*reqs[1].header("cookie"), "em_session=next.sig");
}

TEST(Session, UnreadableStoredValueNeverReachesTheWire) {
  SiteEnv env;
  env.server.fallback([](devsite::Exchange& ex) { ex.respond_json(200, "{}"); });
  env.put_session("abc\r\nX-Injected: 1");
  ASSERT_TRUE(api_request(env.services, args("GET", "/api/x")));
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("cookie"), nullptr);
  EXPECT_EQ(reqs[0].header("x-injected"), nullptr);
}

}  // namespace
}  // namespace lh::site_api
