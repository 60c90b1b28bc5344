// api_sign_in against the devsite's demo account: password, registration, e-mail check and the
// multi-factor challenge that a device approval on the demo's device page completes.
#include <gtest/gtest.h>

#include "account_env.h"
#include "site_api/mfa_challenges.h"
#include "site_api/sign_in.h"

namespace lh::site_api {
namespace {

using testing::demo_account;
using testing::Env;

constexpr char kEmail[] = "demo@lanternhook.test";

// One request straight to the devsite (as the demo's device or the verification would send it).
struct Sent {
  int status = 0;
  std::string body;
  std::optional<std::string> set_cookie;
};
Sent send(Env& env, std::string method, std::string path, std::string body,
          std::string type = "application/json") {
  net::CurlTransport transport(env.services.transport_settings);
  net::Request r;
  r.method = std::move(method);
  r.url = "https://localhost" + path;
  r.headers = {{"Content-Type", std::move(type)}};
  if (r.method != "GET") r.body = std::move(body);
  auto answer = transport.send(r);
  if (!answer) return {};
  Sent out;
  out.status = (*answer)->status();
  if (auto v = net::find_header((*answer)->headers(), "Set-Cookie")) out.set_cookie = *v;
  while (auto chunk = (*answer)->next_chunk()) {
    if (!*chunk) break;
    out.body += **chunk;
  }
  return out;
}

TEST(DemoAccount, PasswordSignInStoresTheSessionAndWrongPasswordsPassThrough) {
  Env env;
  auto wrong = api_sign_in(*env.app, "https://localhost", kEmail, "wrong", std::nullopt);
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body["error"]["code"], "invalid_credentials");
  EXPECT_FALSE(env.stored());

  auto ok = api_sign_in(*env.app, "https://localhost", " Demo@LanternHook.test ", "correct horse",
                        std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  ASSERT_TRUE(env.stored());
  EXPECT_TRUE(env.site.session_sid(*env.stored()));
}

TEST(DemoAccount, RegistrationAndEmailSignInAnswerCheckEmail) {
  Env env;
  auto taken = api_sign_in(*env.app, "https://localhost", kEmail, "long enough", "register");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 409);
  auto fresh =
      api_sign_in(*env.app, "https://localhost", "new@example.test", "long enough", "register");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body["data"].dump(),
            R"({"email":"new@example.test","isNew":true,"sent":true,"status":"check_email"})");
  auto link = api_sign_in(*env.app, "https://localhost", kEmail, "", "send_link");
  ASSERT_TRUE(link);
  EXPECT_EQ(
      link->body["data"].dump(),
      R"({"email":"demo@lanternhook.test","isNew":false,"sent":true,"status":"check_email"})");
  // The address alone is a refused sign-in, not a success without a session.
  auto bare = api_sign_in(*env.app, "https://localhost", kEmail, "", "continue");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->status, 401);
  EXPECT_EQ(bare->body["error"]["code"], "invalid_credentials");
  EXPECT_FALSE(env.stored());
  auto resend =
      api_sign_in(*env.app, "https://localhost", "new@example.test", "", "resend_registration");
  ASSERT_TRUE(resend);
  EXPECT_EQ(resend->body["data"]["sent"], nullptr);
}

TEST(DemoAccount, DeviceApprovalOnTheDemoDeviceCompletesTheChallenge) {
  Env env(demo_account("246810"));
  auto r = api_sign_in(*env.app, "https://localhost", kEmail, "correct horse", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const std::string id = r->body["data"]["challenge"];
  const int match = r->body["data"]["mfa"]["matchNumber"];
  EXPECT_FALSE(env.stored());  // no session before the second step
  EXPECT_EQ(api_mfa_device_state(*env.app, "main", "https://localhost", id)->phase, "device");

  // The device page lists the request with the match number the page shows.
  auto page = send(env, "GET", "/dev/device-requests", "");
  EXPECT_NE(page.body.find("Match number " + std::to_string(match)), std::string::npos)
      << page.status << " " << page.body;
  std::string server_challenge, device_id;
  {
    auto state = env.record->state.lock();
    server_challenge = *state->challenges.at(id).server_challenge;
    device_id = *state->challenges.at(id).device_request_id;
  }
  nlohmann::json attempt = {
      {"challenge", server_challenge}, {"deviceRequestId", device_id}, {"method", "device"}};
  // Not approved yet: the answer the sign-in screen waits on before it asks again.
  auto pending = send(env, "POST", "/api/auth/login/mfa", attempt.dump());
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(nlohmann::json::parse(pending.body)["error"]["code"], "PENDING");
  EXPECT_EQ(send(env, "POST", "/dev/device-requests/approve", "id=" + device_id,
                 "application/x-www-form-urlencoded")
                .status,
            200);
  auto verified = send(env, "POST", "/api/auth/login/mfa", attempt.dump());
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(nlohmann::json::parse(verified.body)["data"]["status"], "loggedIn");
  ASSERT_TRUE(verified.set_cookie);
  EXPECT_EQ(verified.set_cookie->rfind("em_session=", 0), 0u);
  // The code works the same way for a new challenge; a wrong one is refused.
  auto again = api_sign_in(*env.app, "https://localhost", kEmail, "correct horse", std::nullopt);
  ASSERT_TRUE(again);
  {
    auto state = env.record->state.lock();
    server_challenge = *state->challenges.at(again->body["data"]["challenge"]).server_challenge;
  }
  nlohmann::json wrong = {{"challenge", server_challenge}, {"code", "000000"}};
  EXPECT_EQ(send(env, "POST", "/api/auth/login/mfa", wrong.dump()).status, 401);
  nlohmann::json right = {{"challenge", server_challenge}, {"code", "246810"}};
  EXPECT_EQ(send(env, "POST", "/api/auth/login/mfa", right.dump()).status, 200);
  EXPECT_EQ(send(env, "POST", "/api/auth/login/mfa", right.dump()).status, 401);  // used up
}

}  // namespace
}  // namespace lh::site_api
