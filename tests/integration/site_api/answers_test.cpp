#include <gtest/gtest.h>

#include "site_api/answer.h"
#include "site_api/page_api.h"
#include "site_env.h"

namespace lh::site_api {
namespace {

using testing::kPastTheLimit;
using testing::SiteEnv;

std::expected<nlohmann::ordered_json, std::string> get(SiteEnv& env, std::string path) {
  return api_request(env.services, ApiRequestArgs{"https://localhost", "GET", std::move(path)});
}

// A JSON string body of exactly `size` bytes.
std::string json_string_of(std::size_t size) {
  return "\"" + std::string(size - 2, 'x') + "\"";
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Answers, SizeCapWithLengthAndChunked) {
  for (bool use_chunks : {false, true}) {
    for (std::size_t size : {kAnswerCap, kAnswerCap + 1}) {
      SiteEnv env;
      env.put_session("keep.sig");
      std::string body = json_string_of(size);
      env.server.route("GET", "/api/big", [&](devsite::Exchange& ex) {
        if (!use_chunks) {
          ex.respond_json(200, body);
          return;
        }
        ex.write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
        ex.write(chunked(body, 70000));
      });
      auto r = get(env, "/api/big");
      if (size == kAnswerCap) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["body"].get<std::string>().size(), kAnswerCap - 2);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kTooLarge);
      }
      EXPECT_EQ(env.stored(), "keep.sig");
    }
  }
}

TEST(Answers, BodiesThatAreNotJson) {
  struct Case {
    const char* name;
    int status;
    devsite::HeaderList headers;
    std::string body;
  } cases[] = {
      {"204", 204, {}, ""},
      {"html 502", 502, {{"Content-Type", "text/html"}}, "<html><h1>Bad gateway</h1></html>"},
      {"bom", 200, {{"Content-Type", "application/json"}}, "\xEF\xBB\xBF{\"ok\":true}"},
      {"too deep", 200, {}, std::string(128, '[') + std::string(128, ']')},
      {"two values", 200, {}, "{}{}"},
  };
  for (const auto& c : cases) {
    SiteEnv env;
    env.server.route("GET", "/api/x",
                     [&](devsite::Exchange& ex) { ex.respond(c.status, c.headers, c.body); });
    auto r = get(env, "/api/x");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["status"], c.status) << c.name;
    EXPECT_EQ((*r)["body"].dump(),
              R"({"error":{"code":"invalid_response","message":"The CRM service returned an )"
              R"(invalid response."},"ok":false})")
        << c.name;
  }
}

TEST(Answers, DepthLimitAndKeyOrder) {
  SiteEnv env;
  std::string deep = std::string(127, '[') + std::string(127, ']');
  env.server.route("GET", "/api/deep", [&](devsite::Exchange& ex) { ex.respond_json(200, deep); });
  env.server.route("GET", "/api/order", [](devsite::Exchange& ex) {
    ex.respond_json(200, R"({"ok":true,"data":{"zeta":1,"Alpha":2,"alpha":3}})",
                    {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}});
  });
  auto r = get(env, "/api/deep");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"].dump(), deep);
  r = get(env, "/api/order");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"status":200,"body":{"data":{"Alpha":2,"alpha":3,"zeta":1},"ok":true},)"
                       R"("retryAfter":"Wed, 21 Oct 2026 07:28:00 GMT"})");
}

TEST(Answers, CsvExportsAndRawText) {
  SiteEnv env;
  env.server.route("GET", "/api/l/list1/export", [](devsite::Exchange& ex) {
    ex.respond(200, {{"Content-Type", "Text/CSV; charset=utf-8"}}, "name,done\nTea,1\n");
  });
  env.server.route("GET", "/api/settings/compliance/lia_export", [](devsite::Exchange& ex) {
    ex.respond(404, {{"Content-Type", "text/csv"}}, "missing");
  });
  env.server.route("GET", "/api/chat/search",
                   [](devsite::Exchange& ex) { ex.respond_json(500, R"({"ok":false})"); });
  env.server.route("GET", "/api/chat/search/",
                   [](devsite::Exchange& ex) { ex.respond_json(200, R"({"ok":true})"); });

  auto r = get(env, "/api/l/list1/export?completed=1&todo=0");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"].dump(), R"({"data":{"csv":"name,done\nTea,1\n"},"ok":true})");
  r = get(env, "/api/settings/compliance/lia_export?from=2024");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 404);
  EXPECT_EQ((*r)["body"]["error"]["code"], "invalid_response");
  r = get(env, "/api/chat/search?q=tea");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 500);
  EXPECT_EQ((*r)["body"], R"({"ok":false})");
  r = get(env, "/api/chat/search/?q=tea");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"]["ok"], true);

  auto reqs = env.server.requests();
  EXPECT_EQ(*reqs[0].header("accept"), "text/csv, application/json");
  EXPECT_EQ(*reqs[1].header("accept"), "text/csv, application/json");
  EXPECT_EQ(*reqs[2].header("accept"), "application/json");
}

TEST(Answers, TrailersAreNotPartOfTheHead) {
  SiteEnv env;
  env.put_session("keep.sig");
  env.server.route("GET", "/api/x", [](devsite::Exchange& ex) {
    ex.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTrailer: Set-Cookie\r\n"
        "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n"
        "Set-Cookie: em_session=trailer.sig\r\n\r\n");
  });
  auto r = get(env, "/api/x");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["body"]["a"], 1);
  EXPECT_EQ(env.stored(), "keep.sig");

  // The head a caller holds stays as it arrived while the body and its trailers are read.
  net::CurlTransport t({.ca_bundle = net::default_ca_bundle(),
                        .connect_to = {env.server.connect_to()},
                        .clock = [&] { return env.limits.steady_now(); }});
  auto answer =
      t.send({"GET", "https://localhost/api/x", {}, std::nullopt, std::chrono::seconds(5)});
  ASSERT_TRUE(answer);
  const net::Headers& head = (*answer)->headers();
  const std::size_t count = head.size();
  while (auto chunk = (*answer)->next_chunk())
    if (!*chunk) break;
  EXPECT_EQ(head.size(), count);
  EXPECT_EQ(net::find_header(head, "set-cookie"), nullptr);
}

TEST(Answers, BrokenTransfers) {
  // `head_arrived` is released once the client holds the answer's head.
  struct Case {
    const char* name;
    std::function<void(devsite::Exchange&, devsite::Latch& head_arrived)> script;
    std::string want;
  } cases[] = {
      {"reset before head", [](devsite::Exchange& ex, devsite::Latch&) { ex.reset(); },
       "CRM service is unavailable"},
      {"garbage head", [](devsite::Exchange& ex, devsite::Latch&) { ex.write("garbage\r\n\r\n"); },
       "CRM service is unavailable"},
      {"truncated",
       [](devsite::Exchange& ex, devsite::Latch&) {
         ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"ok\":");
       },
       kUnreadable},
      {"reset in body",
       [](devsite::Exchange& ex, devsite::Latch& head_arrived) {
         ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"ok\":");
         // A reset drops data the peer has not read yet: the head must have arrived first.
         if (ex.wait(head_arrived)) ex.reset();
       },
       kUnreadable},
      {"bad chunk",
       [](devsite::Exchange& ex, devsite::Latch&) {
         ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
       },
       kUnreadable},
  };
  for (const auto& c : cases) {
    devsite::Latch head_arrived;  // outlives the site's scripts
    SiteEnv env;
    env.put_session("keep.sig");
    env.transport->after_head = [&](const net::Request&) { head_arrived.release(); };
    env.server.route("GET", "/api/x", [&](devsite::Exchange& ex) { c.script(ex, head_arrived); });
    auto r = get(env, "/api/x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(env.stored(), "keep.sig") << c.name;
  }
}

TEST(Answers, StalledAnswersEndAtTheTimeLimit) {
  // The site says nothing more and moves the transport's clock past the limit: once it has the
  // request for a stalled head, once the head has arrived for a stalled body. Which limit a
  // request gets is checked in Wire tests.
  devsite::Latch head_arrived;  // outlives the site's scripts
  SiteEnv env;
  env.put_session("keep.sig");
  env.transport->after_head = [&](const net::Request&) { head_arrived.release(); };
  env.server.route("GET", "/api/nohead", [&](devsite::Exchange& ex) {
    env.limits.advance(kPastTheLimit);
    ex.hold();
  });
  env.server.route("GET", "/api/slowbody", [&](devsite::Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nSet-Cookie: em_session=new.sig\r\n\r\n{");
    if (!ex.wait(head_arrived)) return;
    env.limits.advance(kPastTheLimit);
    ex.hold();
  });
  auto r = get(env, "/api/nohead");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CRM service is unavailable");
  EXPECT_EQ(env.stored(), "keep.sig");
  r = get(env, "/api/slowbody");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnreadable);
  EXPECT_EQ(env.stored(), "new.sig");  // rotated from the head before the body broke off
}

}  // namespace
}  // namespace lh::site_api
