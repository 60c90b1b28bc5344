/*
 * Runs the development site end to end through the real network transport. The Demo fixture
 * installs the site routes on a local server and points the site API services at it. The site then
 * answers from its own record of issued and revoked sessions. The tests check four things:
 * /api/auth/me accepts a session only once it is issued and stored; the server records each
 * request head as received and keeps workspace pages behind the session cookie; certificate checks
 * reject a wrong host name or an untrusted CA; and a route can be wrapped so its answer waits
 * until a latch is released.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/clock.h"
#include "net/http.h"
#include "site_api/page_api.h"
#include "site_api/session.h"

namespace lh::devsite {
namespace {

// Members are built in declaration order, so account exists before site, and store, locks and
// clock exist before services, which refers to them.
struct Demo {
  DemoAccount account{.password = "test-password"};
  DemoSite site{account};
  Server server;
  platform::MemoryCredentialStore store;
  site_api::SessionLocks locks;
  framework::FakeClock clock;
  site_api::Services services{.store = store, .locks = locks, .clock = clock};

  Demo() {
    install_site_routes(server, site);
    EXPECT_TRUE(server.start());
    services.transport_settings.connect_to = {server.connect_to()};
  }
  std::expected<nlohmann::ordered_json, std::string> me() {
    return site_api::api_request(services, {"https://localhost", "GET", "/api/auth/me"});
  }
};

TEST(DevSite, AuthMeKnowsIssuedSessionsOnly) {
  Demo d;
  auto r = d.me();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 401);

  // issue_session takes milliseconds while session_token_expiry below takes seconds:
  // 1'800'000'000'000 ms is the same instant as 1'800'000'000 s.
  std::string token = d.site.issue_session(1'800'000'000'000);
  // The demo tokens have the site's shape: the native side can read their claims.
  EXPECT_TRUE(site_api::session_token_sid(token));
  EXPECT_TRUE(site_api::session_token_expiry(token, 1'800'000'000));
  (void)d.store.write(site_api::credential_service_name(d.services.origin), "em_session", token);
  r = d.me();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["body"]["data"]["user"]["email"], "demo@lanternhook.test");
  EXPECT_EQ((*r)["body"]["data"]["currentTenantId"], "tenant_demo");

  // Revoking on the site alone is enough: the same stored token is refused again.
  d.site.revoke(token);
  r = d.me();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 401);
}

TEST(DevSite, RecordsRequestsAsReceivedAndServesPages) {
  Demo d;
  // A PATCH with a repeated query key is used to show that method and target are recorded exactly
  // as sent.
  auto r = site_api::api_request(d.services, {"https://localhost", "PATCH", "/api/x?a=1&a=2"});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 404);
  auto reqs = d.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/api/x?a=1&a=2");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  EXPECT_TRUE(reqs[0].raw_head.starts_with("PATCH /api/x?a=1&a=2 HTTP/1.1\r\n"));
  EXPECT_TRUE(reqs[0].raw_head.ends_with("\r\n\r\n"));

  // Workspace pages need the session: without it they send the browser to the sign-in page.
  net::CurlTransport t({net::default_ca_bundle(), {d.server.connect_to()}});
  // fetch returns the status and the text "location: " plus the Location value, if any, followed
  // by the body; a failed send gives {0, ""}.
  auto fetch = [&](const std::string& path, std::optional<std::string> session) {
    net::Request page{
        "GET", "https://localhost" + path, {}, std::nullopt, std::chrono::seconds(120)};
    if (session) page.headers.push_back({"Cookie", "em_session=" + *session});
    auto answer = t.send(page);
    EXPECT_TRUE(answer);
    std::pair<int, std::string> out{0, ""};
    if (!answer) return out;
    out.first = (*answer)->status();
    for (const auto& [name, value] : (*answer)->headers())
      if (name == "location" || name == "Location") out.second = "location: " + value;
    // The loop stops on a transport error or when the inner optional is empty, which marks the end
    // of the body.
    while (auto chunk = (*answer)->next_chunk()) {
      if (!*chunk) break;
      out.second += **chunk;
    }
    return out;
  };
  EXPECT_EQ(fetch("/overview", std::nullopt),
            (std::pair<int, std::string>{302, "location: /login?next=%2Foverview"}));
  auto page = fetch("/overview", d.site.issue_session(d.site.now_ms()));
  EXPECT_EQ(page.first, 200);
  EXPECT_NE(page.second.find("<h1>Overview</h1>"), std::string::npos);
  EXPECT_NE(page.second.find("Signed in as Demo User"), std::string::npos);
  EXPECT_EQ(fetch("/files/report.csv", std::nullopt).first, 401);
}

TEST(DevSite, CertificateIsCheckedAgainstTheOriginName) {
  // Reaching the server under a name its certificate does not carry fails: verification is on.
  Server server;
  server.fallback([](Exchange& ex) { ex.respond_json(200, "{}"); });
  ASSERT_TRUE(server.start());
  net::CurlTransport t(
      {net::default_ca_bundle(), {"other.test:443:127.0.0.1:" + std::to_string(server.port())}});
  net::Request r{"GET", "https://other.test/api/x", {}, std::nullopt, std::chrono::seconds(5)};
  auto answer = t.send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), net::TransportError::Send);
  // And a client that does not trust the development CA refuses it as well.
  net::CurlTransport untrusting({"/etc/ssl/certs/ca-certificates.crt", {server.connect_to()}});
  net::Request l{"GET", "https://localhost/api/x", {}, std::nullopt, std::chrono::seconds(5)};
  EXPECT_FALSE(untrusting.send(l));
}

// A test can hold a page's answer: the route's own handler, wrapped, answers once released.
TEST(DevSite, ARouteCanBeHeldAndThenAnswersAsBefore) {
  Demo d;
  // A fresh Server has no route for /overview, so handler_for returns an empty handler.
  EXPECT_FALSE(Server().handler_for("GET", "/overview"));  // the built-in 404 has no handler
  auto page = d.server.handler_for("GET", "/overview");
  ASSERT_TRUE(page);
  Latch held;
  std::promise<void> reached;
  // The replacement route signals arrival through reached, blocks in ex.wait(held), and calls the
  // original page handler only if wait returns true.
  d.server.route("GET", "/overview", [&](Exchange& ex) {
    reached.set_value();
    if (ex.wait(held)) page(ex);
  });
  const std::string session = d.site.issue_session(d.site.now_ms());
  std::promise<std::pair<int, std::string>> answered;
  std::thread client([&] {
    net::CurlTransport t({net::default_ca_bundle(), {d.server.connect_to()}});
    net::Request r{"GET",
                   "https://localhost/overview",
                   {{"Cookie", "em_session=" + session}},
                   std::nullopt,
                   std::chrono::seconds(60)};
    auto answer = t.send(r);
    std::pair<int, std::string> out{0, ""};
    if (answer) {
      out.first = (*answer)->status();
      while (auto chunk = (*answer)->next_chunk()) {
        if (!*chunk) break;
        out.second += **chunk;
      }
    }
    answered.set_value(out);
  });
  reached.get_future().wait();
  auto answer = answered.get_future();
  // A zero-length wait proves the client has no answer while the handler is held.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held.release();
  const auto [status, body] = answer.get();
  client.join();
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("<h1>Overview</h1>"), std::string::npos);
}

}  // namespace
}  // namespace lh::devsite
