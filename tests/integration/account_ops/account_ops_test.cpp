/*
 * Integration tests for the account commands (logout, tenant switch and reply-draft scope), run
 * against the in-process demo site. DemoEnv installs the site's routes on the test server and
 * binds paired-session support to the services before any call. Each test stores either a cookie
 * session (put_session) or a paired credential (put_paired), calls one api_ function, and then
 * checks three things: the returned JSON, what is left in the store, and whether the site still
 * knows the session. In the race test a latch holds the site's reply while the test thread stores
 * a new session under the session lock.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../site_api/site_env.h"
#include "devsite/site_routes.h"
#include "site_api/identity.h"
#include "site_api/logout.h"
#include "site_api/paired_session.h"
#include "site_api/switch_tenant.h"

namespace lh::site_api {
namespace {

using testing::SiteEnv;

constexpr char kOrigin[] = "https://localhost";
constexpr std::int64_t kNowMs = 1'800'000'000'000;

// site is initialised before the constructor body runs, so the routes installed there can refer to
// it; paired-session support is bound to the same services the commands use.
struct DemoEnv : SiteEnv {
  devsite::DemoSite site{devsite::DemoAccount{}};
  DemoEnv() {
    devsite::install_site_routes(server, site);
    bind_paired_session(services);
  }
  // Writes the serialised credential under the "paired_session_v1" key of this environment's
  // service; the write's result is discarded.
  void put_paired(const Credential& c) {
    (void)store.write(service(), "paired_session_v1", paired_session_json(c));
  }
  // Raw stored text, not parsed; nullopt means no paired record is stored.
  std::optional<std::string> paired_raw() const {
    return store.peek(service(), "paired_session_v1");
  }
};

// Logout with a live cookie session: the site ends it, so session_sid no longer finds the token,
// and the stored session is removed locally.
TEST(AccountOpsSite, LogoutEndsTheCookieSessionAtTheSite) {
  DemoEnv env;
  std::string token = env.site.issue_session(kNowMs);
  env.put_session(token);
  auto r = api_logout(env.services, kOrigin);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["body"]["data"]["signedOut"], true);
  EXPECT_EQ(env.stored(), std::nullopt);
  EXPECT_FALSE(env.site.session_sid(token));
}

// With the server stopped the command fails with the unavailable message, yet the local session is
// still deleted.
TEST(AccountOpsSite, LogoutDeletesTheSessionWhenTheSiteIsUnreachable) {
  DemoEnv env;
  env.put_session("stored.session");
  env.server.stop();
  auto r = api_logout(env.services, kOrigin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CRM service is unavailable");
  EXPECT_EQ(env.stored(), std::nullopt);
}

TEST(AccountOpsSite, ASessionStoredDuringTheSignOutSurvivesIt) {
  DemoEnv env;
  devsite::Latch latch;
  // Replaces the site's logout handler with one that waits on the latch; if the wait ends without
  // a release, the handler returns without answering.
  env.server.route("DELETE", "/api/auth/login", [&latch](devsite::Exchange& ex) {
    if (!ex.wait(latch)) return;
    ex.respond_json(200, R"({"ok":true,"data":{"signedOut":true}})");
  });
  env.put_session("old.session");
  std::expected<nlohmann::ordered_json, std::string> result;
  // result is written only by the worker and read only after join.
  std::thread worker([&] { result = api_logout(env.services, kOrigin); });
  // The request is at the site and held there; another command stores a new session meanwhile.
  while (env.server.requests().empty()) std::this_thread::yield();
  {
    // Holding the session lock as another command would, a new session is stored while the logout
    // waits at the site; after the release the logout must leave it in place.
    auto guard = env.locks.session.lock_unpoisoned();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store_site_session(env.services, kOrigin, std::string_view("new.session")));
  }
  latch.release();
  worker.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["status"], 200);
  EXPECT_EQ(env.stored(), "new.session");
}

// A paired credential is ended by DELETE /api/auth/sessions/<sid>, exactly one request and no
// cookie header; dump() pins the key order, including a null retryAfter.
TEST(AccountOpsSite, PairedLogoutRevokesTheSessionBySid) {
  DemoEnv env;
  std::string token = env.site.issue_session(kNowMs);
  std::string sid = *env.site.session_sid(token);
  env.put_paired({token, sid, "user_demo", "tenant_demo"});
  auto r = api_logout(env.services, kOrigin);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"status":200,"body":{"data":{"revoked":true},"ok":true},"retryAfter":null})");
  EXPECT_FALSE(env.paired_raw());
  EXPECT_FALSE(env.site.session_sid(token));
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/auth/sessions/" + sid);
  EXPECT_EQ(reqs[0].header("cookie"), nullptr);
}

// A site refusal (403) comes back as a successful result carrying the status, and the stored token
// is unchanged. The second call shows blanks around the tenant id are trimmed before sending, and
// the session is replaced by a new live one.
TEST(AccountOpsSite, SwitchRotatesTheSessionOrPassesTheRefusalOn) {
  DemoEnv env;
  std::string token = env.site.issue_session(kNowMs);
  env.put_session(token);
  auto refused = api_switch_tenant(env.services, kOrigin, "tenant_other");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["status"], 403);
  EXPECT_EQ(env.stored(), token);

  auto r = api_switch_tenant(env.services, kOrigin, "  tenant_demo  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["body"]["data"]["currentTenantId"], "tenant_demo");
  ASSERT_TRUE(env.stored());
  EXPECT_NE(*env.stored(), token);
  EXPECT_TRUE(env.site.session_sid(*env.stored()));
  EXPECT_EQ(env.server.requests().back().body, R"({"tenantId":"tenant_demo"})");
}

// The cookie session's scope is 64 lowercase hex characters; a tenant the session does not hold
// gives a null scope.
TEST(AccountOpsSite, ReplyDraftScopeForCookieAndPairedSessions) {
  DemoEnv env;
  const std::regex hex64("[0-9a-f]{64}");
  std::string token = env.site.issue_session(kNowMs);
  env.put_session(token);
  auto cookie = api_reply_draft_scope(env.services, kOrigin, "user_demo", "tenant_demo");
  ASSERT_TRUE(cookie) << cookie.error();
  ASSERT_TRUE((*cookie)["body"]["data"]["scope"].is_string()) << cookie->dump();
  std::string cookie_scope = (*cookie)["body"]["data"]["scope"];
  EXPECT_TRUE(std::regex_match(cookie_scope, hex64));

  auto other = api_reply_draft_scope(env.services, kOrigin, "user_demo", "tenant_other");
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)["body"]["data"]["scope"].is_null());

  // The paired session wins, is confirmed by the answer routine and keys a different scope.
  std::string paired = env.site.issue_session(kNowMs);
  // Once a paired credential is stored it is used instead of the cookie, sent as a bearer token,
  // and gives a different scope.
  env.put_paired({paired, *env.site.session_sid(paired), "user_demo", "tenant_demo"});
  auto p = api_reply_draft_scope(env.services, kOrigin, "user_demo", "tenant_demo");
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)["body"]["data"]["scope"].is_string()) << p->dump();
  EXPECT_NE((*p)["body"]["data"]["scope"], cookie_scope);
  EXPECT_EQ(*env.server.requests().back().header("authorization"), "Bearer " + paired);
  EXPECT_TRUE(env.paired_raw());

  // Revoked only at the site; the stored record stays until the next call receives a 401.
  env.site.revoke(paired);
  auto gone = api_reply_draft_scope(env.services, kOrigin, "user_demo", "tenant_demo");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ((*gone)["status"], 401);
  EXPECT_EQ((*gone)["body"]["error"]["code"], "draft_scope_unavailable");
  EXPECT_FALSE(env.paired_raw());  // a 401 to the paired credential deletes it
}

}  // namespace
}  // namespace lh::site_api
