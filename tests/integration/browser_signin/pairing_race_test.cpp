// What happens to a pairing whose request is at the site while the page cancels, main reloads or
// the user signs in with a password. Real threads (runtime workers, the site's connection threads,
// the test driving the main queue); CI also runs it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "pairing_env.h"
#include "util/rfc3339.h"

namespace lh::browser_signin::testing {
namespace {

using nlohmann::json;

// Holds a request at the site until released, and tells when one arrived.
struct Hold {
  // Blocks the route handler until the test releases it.
  devsite::Latch release;
  // Fulfilled once when the first request reaches the handler; the test waits on arrival.
  std::promise<void> arrived;
  // Guards the promise: set_value on an already satisfied promise throws std::future_error.
  std::atomic<bool> signalled{false};
  std::future<void> arrival = arrived.get_future();
  // exchange lets only the first caller set the promise, so a handler that runs again is harmless.
  void arrive() {
    if (!signalled.exchange(true)) arrived.set_value();
  }
};

// The site's redeem, as devsite answers it.
void redeem_like_the_site(devsite::Exchange& ex, devsite::DemoSite& site) {
  // Parsing with no callback and exceptions off yields a discarded value for bad JSON; a
  // non-object body then gives an empty code, which take_code refuses with a 400 invalid_code.
  auto body = json::parse(ex.request().body, nullptr, false);
  const std::string code = body.is_object() ? body.value("code", "") : "";
  if (!site.pairing().take_code(code, site.now_ms())) {
    ex.respond_json(400, R"({"ok":false,"error":{"code":"invalid_code","message":"No."}})");
    return;
  }
  // A taken code issues a fresh session and answers its token and sid with the demo account's user
  // and workspace ids.
  const std::string token = site.issue_session(site.now_ms());
  const auto& a = site.account();
  json data = {{"token", token},
               {"sid", site.session_sid(token).value_or("")},
               {"user", {{"id", a.user_id}}},
               {"workspace", {{"id", a.tenant_id}}}};
  ex.respond_json(200, json{{"ok", true}, {"data", data}}.dump());
}

// Identity answer naming the account's tenant as current and as its only membership, active, with
// the owner role.
void identity_like_the_site(devsite::Exchange& ex, const devsite::DemoAccount& a) {
  json data = {{"user", {{"id", a.user_id}}},
               {"currentTenantId", a.tenant_id},
               {"memberships", {{{"tenantId", a.tenant_id}, {"role", "owner"}, {"active", true}}}}};
  ex.respond_json(200, json{{"ok", true}, {"data", data}}.dump());
}

// Uses the demo credentials; Program's default password matches them.
std::string sign_in(Program& p) {
  return p.call(
      "api_sign_in",
      {{"apiOrigin", kOrigin}, {"email", "demo@lanternhook.test"}, {"password", "correct horse"}});
}

// In each case a redeem's request is held at the site (the redeem itself or its identity check)
// while something else happens. After the release the command must fail with kReplaced, the
// session the site issued must be revoked exactly once, and no paired record may remain.
TEST(PairingRaces, SomethingElseDuringTheRedeemRevokesTheIssuedSession) {
  // Which request of the redeem is held at the site.
  enum class Where { Redeem, Identity };
  struct Case {
    const char* name;
    Where where;
    std::function<void(Program&, const std::string& id)> meanwhile;
    bool signed_in = false;
    // A main reload drops the pending answer, so the test awaits a dropped call instead of an
    // answer.
    bool page_gone = false;  // the answer goes nowhere: the page that asked is gone
  } cases[] = {
      {"cancel during the redeem", Where::Redeem,
       [](Program& p, const std::string& id) { EXPECT_EQ(p.cancel(id), status("cancelled")); }},
      {"cancel during the identity check", Where::Identity,
       [](Program& p, const std::string& id) { EXPECT_EQ(p.cancel(id), status("cancelled")); }},
      {"main reloads during the identity check", Where::Identity,
       [](Program& p, const std::string&) {
         p.s->backend->inject_page_load("main", "lh-app://localhost/index.html",
                                        framework::PageLoadEvent::Started);
       },
       false, true},
      {"password sign-in during the redeem", Where::Redeem,
       [](Program& p, const std::string&) {
         EXPECT_NE(sign_in(p).find("\"status\":200"), std::string::npos);
       },
       true},
      {"password sign-in during the identity check", Where::Identity,
       [](Program& p, const std::string&) {
         EXPECT_NE(sign_in(p).find("\"status\":200"), std::string::npos);
       },
       true},
  };
  // A fresh Program and Hold per case, so routes, store contents and site sessions never carry
  // over between cases.
  for (const auto& c : cases) {
    Program p;
    Hold hold;
    if (c.where == Where::Redeem) {
      p.server.route("POST", "/api/auth/handoff/redeem", [&](devsite::Exchange& ex) {
        hold.arrive();
        ex.wait(hold.release);
        redeem_like_the_site(ex, p.site);
      });
    } else {
      p.server.route("GET", "/api/auth/me", [&](devsite::Exchange& ex) {
        // Requests without a bearer token pass through unheld, so only the pairing's identity
        // check is held.
        if (devsite::request_bearer(ex.request())) {
          hold.arrive();
          ex.wait(hold.release);
        }
        identity_like_the_site(ex, p.site.account());
      });
    }
    const std::string id = new_id();
    const std::string code = p.site.pairing().issue_code(p.site.now_ms());
    // invoke returns a handle at once; the redeem runs on runtime workers while the test thread
    // goes on.
    auto call = p.s->backend->invoke(
        "main", "api_pairing_redeem",
        util::dump_json(util::Json{{"apiOrigin", kOrigin}, {"code", code}, {"attemptId", id}}));
    // meanwhile must run only once the request is at the site, or the race being tested would not
    // happen.
    hold.arrival.wait();
    c.meanwhile(p, id);
    hold.release.release();
    auto answer = c.page_gone ? p.s->await_dropped(call) : p.s->await(call);
    // A dropped call leaves the backend with no answer; otherwise one was delivered.
    EXPECT_EQ(p.s->backend->answer(call).has_value(), !c.page_gone) << c.name;
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.json, err(kReplaced)) << c.name;

    auto revoked = p.revocations();
    // The one revocation is of the session the held redeem obtained.
    ASSERT_EQ(revoked.size(), 1u) << c.name;
    EXPECT_EQ(p.paired(), std::nullopt) << c.name;
    // Only the password sign-in cases leave a cookie session stored, and it must be live at the
    // site.
    EXPECT_EQ(p.em_session().has_value(), c.signed_in) << c.name;
    if (c.signed_in) {
      EXPECT_TRUE(p.site.session_sid(*p.em_session())) << c.name;
      EXPECT_EQ(p.site.live_sessions(), 1u) << c.name;  // the password session alone
    } else {
      // With no sign-in, the issued session was the only one and is revoked.
      EXPECT_EQ(p.site.live_sessions(), 0u) << c.name;
    }
    // However the race ended, the attempt id now polls as cancelled.
    EXPECT_EQ(p.poll(id), status("cancelled")) << c.name;
  }
}

// The held site poll answers approved with a real code, but because the attempt was cancelled
// meanwhile no redeem is sent and the poll fails with kReplaced.
TEST(PairingRaces, CancelDuringASitePollEndsItWithoutRedeeming) {
  Program p;
  const std::string id = new_id();
  const std::string rid = p.started(id);
  ASSERT_TRUE(p.approve(rid));
  // Read before the route is replaced, so the scripted answer can carry the code.
  const std::string code = p.site.pairing().find(rid)->handoff_code;
  Hold hold;
  p.server.route("GET", "/api/auth/handoff/requests/" + rid, [&](devsite::Exchange& ex) {
    hold.arrive();
    ex.wait(hold.release);
    ex.respond_json(
        200, json{{"ok", true}, {"data", {{"status", "approved"}, {"handoff_code", code}}}}.dump());
  });
  auto call =
      p.s->backend->invoke("main", "api_pairing_poll",
                           util::dump_json(util::Json{{"apiOrigin", kOrigin}, {"attemptId", id}}));
  hold.arrival.wait();
  // While the site poll is in flight, further polls answer from the attempt.
  EXPECT_EQ(p.poll(id), status("pending"));
  // Cancel answers at once even while the attempt's own site poll is still held.
  EXPECT_EQ(p.cancel(id), status("cancelled"));
  hold.release.release();
  EXPECT_EQ(p.s->await(call).json, err(kReplaced));
  // No redeem was sent even though the site said approved.
  EXPECT_TRUE(p.requests("POST", "/api/auth/handoff/redeem").empty());
  EXPECT_EQ(p.paired(), std::nullopt);
  EXPECT_EQ(p.poll(id), status("cancelled"));
}

// The start request is held at the site, the attempt is cancelled, and then the site registers it
// anyway; the program answers kReplaced and opens no browser.
TEST(PairingRaces, CancelWhileTheStartIsAtTheSiteOpensNoBrowser) {
  Program p;
  Hold hold;
  p.server.route("POST", "/api/auth/handoff/requests", [&](devsite::Exchange& ex) {
    hold.arrive();
    ex.wait(hold.release);
    // Registers the request at the site after the release, so site-side state exists even though
    // the attempt is already cancelled.
    auto h = p.site.pairing().open("demo@lanternhook.test", "Lanternhook Desktop", p.site.now_ms());
    json data = {{"request_id", h.request_id},
                 {"poll_token", h.poll_token},
                 {"match_number", h.match_number},
                 {"expires_at", *util::unix_ms_to_rfc3339(h.expires_at_ms)}};
    ex.respond_json(200, json{{"ok", true}, {"data", data}}.dump());
  });
  const std::string id = new_id();
  auto call = p.s->backend->invoke("main", "api_pairing_start",
                                   util::dump_json(util::Json{{"apiOrigin", kOrigin},
                                                              {"email", "demo@lanternhook.test"},
                                                              {"provider", nullptr},
                                                              {"attemptId", id}}));
  hold.arrival.wait();
  EXPECT_EQ(p.cancel(id), status("cancelled"));
  hold.release.release();
  EXPECT_EQ(p.s->await(call).json, err(kReplaced));
  EXPECT_TRUE(p.opener->opened().empty());
}

}  // namespace
}  // namespace lh::browser_signin::testing
