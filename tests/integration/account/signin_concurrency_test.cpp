// Two sign-ins overlap against the devsite: the earlier one loses, its session is not kept, and the
// session an earlier challenge held is ended at the site.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "account_env.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "net/http.h"
#include "platform/credential_store.h"
#include "site_api/mfa_challenges.h"
#include "site_api/mfa_verification.h"
#include "site_api/pending_challenges.h"
#include "site_api/session.h"
#include "site_api/sign_in.h"

namespace lh::site_api {
namespace {

using namespace std::chrono_literals;
using testing::Env;

TEST(OverlappingSignIns, TheEarlierFailsKeepsNoSessionAndHeldSessionsEndAtTheSite) {
  Env env;
  // A challenge of an earlier sign-in holds a verified session of the site.
  const std::string held = env.site.issue_session(1'900'000'000'000);
  {
    auto state = env.record->state.lock();
    begin_account_action(*state, env.services.origin, "earlier");
    PendingChallenge c;
    c.origin = env.services.origin;
    c.action_token = "earlier";
    c.verified_session = held;
    c.deadline = env.clock.steady_now() + 300s;
    state->challenges["0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b"] = c;
  }

  devsite::Latch release_first;
  std::promise<void> first_arrived;
  std::atomic<int> logins{0};
  std::mutex issued_mutex;  // the server's threads write, the test reads
  std::vector<std::string> issued(2);
  env.server.route("POST", "/api/auth/login", [&](devsite::Exchange& ex) {
    int n = logins++;
    std::string token = env.site.issue_session(1'900'000'000'000);
    {
      std::lock_guard lock(issued_mutex);
      issued[n] = token;
    }
    if (n == 0) {
      first_arrived.set_value();
      ex.wait(release_first);
    }
    ex.respond_json(200, R"({"ok":true,"data":{"user":{"id":"user_demo"}}})",
                    {{"Set-Cookie", "em_session=" + token + "; Path=/; Secure; HttpOnly"}});
  });

  const framework::App& app = *env.app;
  auto first = std::async(std::launch::async, [&] {
    return api_sign_in(app, "https://localhost", "demo@lanternhook.test", "correct horse",
                       std::nullopt);
  });
  first_arrived.get_future().wait();
  auto second =
      api_sign_in(app, "https://localhost", "demo@lanternhook.test", "correct horse", std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 200);
  release_first.release();
  auto lost = first.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "This account action was replaced or cancelled. Try again.");

  std::lock_guard lock(issued_mutex);
  // Only the later sign-in's session is kept.
  EXPECT_EQ(env.stored(), issued[1]);
  app.runtime().wait_idle();
  // The first sign-in dropped the earlier challenge: its session was ended at the site, once.
  EXPECT_EQ(env.deletes(), std::vector<std::string>{held});
  EXPECT_FALSE(env.site.session_sid(held));
  EXPECT_TRUE(env.site.session_sid(issued[1]));
  EXPECT_TRUE(env.record->state.lock()->challenges.empty());
}

// Two verification attempts on one challenge overlap: the earlier answer arrives last, commits
// nothing and its session is ended at the site; the later one's session is the challenge's.
TEST(OverlappingVerifications, OnlyTheLaterAttemptCommitsItsSession) {
  Env env(testing::demo_account("246810"));
  const framework::App& app = *env.app;
  auto signed_in =
      api_sign_in(app, "https://localhost", "demo@lanternhook.test", "correct horse", std::nullopt);
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string id = signed_in->body["data"]["challenge"];

  devsite::Latch release_first;
  std::promise<void> first_arrived;
  std::atomic<int> attempts{0};
  std::mutex issued_mutex;
  std::vector<std::string> issued(2);
  env.server.route("POST", "/api/auth/login/mfa", [&](devsite::Exchange& ex) {
    int n = attempts++;
    std::string token = env.site.issue_session(1'900'000'000'000);
    {
      std::lock_guard lock(issued_mutex);
      issued[n] = token;
    }
    if (n == 0) {
      first_arrived.set_value();
      ex.wait(release_first);
    }
    ex.respond_json(200, R"({"ok":true,"data":{"status":"loggedIn"}})",
                    {{"Set-Cookie", "em_session=" + token + "; Path=/; Secure; HttpOnly"}});
  });

  auto first = std::async(std::launch::async, [&] {
    return api_sign_in_mfa(app, "main", "https://localhost", id, "246810", std::nullopt);
  });
  first_arrived.get_future().wait();
  auto second = api_sign_in_mfa(app, "main", "https://localhost", id, "246810", std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body["data"]["mfaHandle"], id);
  release_first.release();
  auto lost = first.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), kVerificationReplaced);

  std::lock_guard lock(issued_mutex);
  EXPECT_EQ(env.record->state.lock()->challenges.at(id).verified_session, issued[1]);
  EXPECT_FALSE(env.stored());
  app.runtime().wait_idle();
  EXPECT_EQ(env.deletes(), std::vector<std::string>{issued[0]});
  EXPECT_TRUE(env.site.session_sid(issued[1]));
}

// Many sign-ins, device-state reads and cancellations at once: every call answers, the record
// stays consistent (one owner at most, no challenge of a replaced action survives).
TEST(OverlappingSignIns, ManyAtOnceLeaveOneConsistentRecord) {
  Env env;
  env.server.route("POST", "/api/auth/login", [&](devsite::Exchange& ex) {
    ex.respond_json(200, R"({"ok":true,"data":{"status":"mfa","challenge":"srv"}})");
  });
  const framework::App& app = *env.app;
  std::vector<std::future<void>> calls;
  std::atomic<int> recorded{0};
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      for (int k = 0; k < 3; ++k) {
        auto r = api_sign_in(app, "https://localhost", "demo@lanternhook.test", "pw", std::nullopt);
        if (!r) continue;
        ++recorded;
        std::string id = r->body["data"]["challenge"];
        (void)api_mfa_device_state(app, "main", "https://localhost", id);
        (void)api_cancel_mfa(app, "main", "https://localhost", id);
      }
    }));
  }
  for (auto& c : calls) c.get();
  app.runtime().wait_idle();
  EXPECT_GT(recorded.load(), 0);
  auto state = env.record->state.lock();
  EXPECT_LE(state->owners.size(), 1u);
  for (const auto& [id, c] : state->challenges)
    EXPECT_TRUE(is_action_owner(*state, c.origin, c.action_token)) << id;
}

}  // namespace
}  // namespace lh::site_api
