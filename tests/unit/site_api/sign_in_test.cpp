// api_sign_in: the validation table, the answer rewrites and the recorded challenge.
#include <gtest/gtest.h>

#include "app_env.h"
#include "site_api/mfa_challenges.h"
#include "site_api/pending_challenges.h"
#include "site_api/sign_in.h"
#include "util/uuid.h"

namespace lh::site_api {
namespace sign_in_test {

using namespace std::chrono_literals;
using testing::AppEnv;
using Kind = AccountActionKind;
using nlohmann::json;

// Every site address in this file is built on this origin. The ':443' case near the end is
// refused, so origins are compared as exact strings, not by default port.
constexpr char kOrigin[] = "https://localhost";

// Each row calls prepare_account_action and compares either the failure text or the JSON body it
// would send. With no action the email shape is not checked ("someone" and "a @b.c" pass), but the
// password must be non-empty and not 4097 bytes. "continue" and "send_link" check the email shape,
// "register" needs 8 to 200 characters, and action names are case-sensitive ("Register" is
// unsupported). The email length is checked before trimming: 321 bytes fail even though trimming
// leaves 320, while 320 bytes with "continue" pass.
TEST(PrepareAccountAction, ValidationTable) {
  const std::optional<std::string> none;
  auto act = [](const char* a) { return std::optional<std::string>(a); };
  // Two hundred copies of a four-byte UTF-8 sequence make 800 bytes but 200 characters. Register
  // accepts this while 201 ASCII bytes are refused, so the password limit counts characters rather
  // than bytes.
  std::string four_byte_200;
  for (int i = 0; i < 200; ++i) four_byte_200 += "\xF0\x9F\x94\x91";
  struct Case {
    std::string email;
    std::string password;
    std::optional<std::string> action;
    std::string want;  // failure text, or the body sent
  } cases[] = {
      {"a@b.c", "pw", act("Register"), kUnsupportedAction},
      {"a@b.c", "pw", none, R"({"email":"a@b.c","password":"pw"})"},
      {"someone", "pw", none, R"({"email":"someone","password":"pw"})"},
      {"someone", "pw", act("continue"), kInvalidEmail},
      {" a@b.c\u3000", "pw", act("continue"), R"({"email":"a@b.c","password":"pw"})"},
      {"a @b.c", "pw", act("send_link"), kInvalidEmail},
      {"a @b.c", "pw", none, R"({"email":"a @b.c","password":"pw"})"},
      {" " + std::string(320, 'a'), "pw", none, kInvalidEmail},  // 321 bytes before trimming
      {std::string(319, 'a') + "@", "pw", act("continue"),
       R"({"email":")" + std::string(319, 'a') + R"(@","password":"pw"})"},
      {" \t", "pw", none, kInvalidEmail},
      {"a@b.c", "", none, kInvalidEmailPassword},
      {"a@b.c", "", act("continue"), R"({"email":"a@b.c","password":""})"},
      {"a@b.c", "", act("send_link"), R"({"email":"a@b.c","password":"","send_link":true})"},
      {"a@b.c", std::string(4097, 'p'), none, kInvalidEmailPassword},
      {"a@b.c", "", act("register"), kInvalidEmailPassword},
      {"a@b.c", "1234567", act("register"), kPasswordLength},
      {"a@b.c", std::string(201, 'p'), act("register"), kPasswordLength},
      {"a@b.c", "12345678", act("register"), R"({"email":"a@b.c","password":"12345678"})"},
      {"a@b.c", four_byte_200, act("register"),
       json({{"email", "a@b.c"}, {"password", four_byte_200}}).dump()},
      {"a@b.c", std::string(5000, 'p'), act("resend_registration"), R"({"email":"a@b.c"})"},
  };
  for (const auto& c : cases) {
    auto got = prepare_account_action(c.email, c.password, c.action);
    // One string column holds both outcomes. nlohmann::json's default object type keeps keys
    // sorted, so the expected bodies list keys alphabetically whatever order they were inserted
    // in.
    std::string text = got ? got->body.dump() : got.error();
    // Only the first 20 bytes of the email go into the failure note, because some rows carry
    // emails hundreds of bytes long.
    EXPECT_EQ(text, c.want) << c.email.substr(0, 20) << " " << c.action.value_or("null");
  }
  // The endpoint follows the action: send_link posts to /api/auth/start and resend_registration to
  // /api/auth/register/resend, the latter even with an empty password.
  EXPECT_EQ(prepare_account_action("a@b.c", "pw", act("send_link"))->path, "/api/auth/start");
  EXPECT_EQ(prepare_account_action("a@b.c", "", act("resend_registration"))->path,
            "/api/auth/register/resend");
}

// parse_mfa_challenge keeps the device fields only when every device condition holds, and
// otherwise falls back to a code-only challenge. It fails only when the top-level challenge string
// itself is unusable.
TEST(ParseMfaChallenge, DeviceConditionsAndChallengeText) {
  // Wraps an mfa object in answer data with the fixed server challenge "srv".
  auto data = [](json mfa) { return json{{"challenge", "srv"}, {"mfa", std::move(mfa)}}; };
  json good = {
      {"methods", {"totp", "device"}}, {"deviceRequestId", "dev_1-A"}, {"matchNumber", 42}};
  // Copies the accepted mfa object with one key replaced, so each row differs from the good case
  // in exactly one field.
  auto with = [&](const char* key, json value) {
    json m = good;
    m[key] = std::move(value);
    return data(m);
  };
  auto device = parse_mfa_challenge(data(good));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_request_id, "dev_1-A");
  EXPECT_EQ(device->match_number, 42);
  // Each of these still parses, but without a device request id. matchNumber 9 and 100 are refused
  // while 42 and 10 pass, and a float 42.0 or the string "42" is refused too. An id of 257 bytes
  // or with a '.' is refused, methods lacking "device" are refused, and an absent mfa object gives
  // a code-only challenge.
  for (const json& code_only :
       {with("matchNumber", 9), with("matchNumber", 100), with("matchNumber", 42.0),
        with("matchNumber", "42"), with("deviceRequestId", std::string(257, 'a')),
        with("deviceRequestId", "a.b"), with("methods", {"totp"}), json{{"challenge", "srv"}}}) {
    auto got = parse_mfa_challenge(code_only);
    ASSERT_TRUE(got) << code_only.dump().substr(0, 80);
    EXPECT_FALSE(got->device_request_id) << code_only.dump().substr(0, 80);
  }
  // 256 bytes is accepted as a device request id, one byte under the 257 refused above.
  EXPECT_TRUE(
      parse_mfa_challenge(with("deviceRequestId", std::string(256, 'a')))->device_request_id);
  // The challenge must be a non-empty string of at most 8192 bytes without control characters. A
  // tab and U+0085 are both refused, and a number counts as missing.
  for (const json& missing :
       {json::object(), json{{"challenge", ""}}, json{{"challenge", std::string(8193, 'c')}},
        json{{"challenge", "a\tb"}}, json{{"challenge", "a\u0085b"}}, json{{"challenge", 7}}})
    EXPECT_EQ(parse_mfa_challenge(missing).error(), kMfaChallengeMissing);
  EXPECT_TRUE(parse_mfa_challenge(json{{"challenge", std::string(8192, 'c')}}));
}

// interpret_sign_in_answer rewrites the body in place for the action kind. A failed answer keeps
// only ok and error, so the stray token is dropped. Null data is accepted for a password sign-in
// but is incomplete for continue. Register and resend replace the data with a check_email record
// carrying the trimmed email. SendLink turns a non-boolean isNew into false. Session tokens, api
// keys and the server's challenge text never reach the page.
TEST(InterpretSignInAnswer, DataRewrites) {
  struct Case {
    Kind kind;
    json body;
    std::string want;  // the body after, or the failure text
  } cases[] = {
      {Kind::PasswordSignIn,
       {{"ok", false}, {"error", {{"code", "x"}}}, {"token", "t"}},
       R"({"error":{"code":"x"},"ok":false})"},
      {Kind::PasswordSignIn, {{"ok", true}, {"data", nullptr}}, R"({"data":null,"ok":true})"},
      {Kind::Continue, {{"ok", true}, {"data", nullptr}}, kAccountAnswerIncomplete},
      {Kind::Continue, {{"ok", true}, {"data", json::object()}}, R"({"data":{},"ok":true})"},
      {Kind::Register,
       {{"ok", true}, {"data", json::object()}},
       R"({"data":{"email":"a@b.c","isNew":true,"sent":null,"status":"check_email"},"ok":true})"},
      {Kind::ResendRegistration,
       {{"ok", true}, {"data", {{"sent", true}}}},
       R"({"data":{"email":"a@b.c","isNew":true,"sent":null,"status":"check_email"},"ok":true})"},
      {Kind::Register,
       {{"ok", true}, {"data", {{"sent", true}, {"isNew", false}}}},
       R"({"data":{"email":"a@b.c","isNew":true,"sent":true,"status":"check_email"},"ok":true})"},
      {Kind::SendLink,
       {{"ok", true}, {"data", {{"status", "check_email"}, {"isNew", "yes"}}}},
       R"({"data":{"email":"a@b.c","isNew":false,"sent":null,"status":"check_email"},"ok":true})"},
      {Kind::PasswordSignIn,
       {{"ok", true}, {"data", {{"status", "mfa_enrol_required"}, {"mfaRequired", true}}}},
       R"({"data":{"mfaEnrolRequired":true,"status":"mfa_enrol_required"},"ok":true})"},
      {Kind::PasswordSignIn,
       {{"ok", true}, {"data", {{"mfa_required", true}}}},
       kMfaChallengeMissing},
      {Kind::PasswordSignIn,
       {{"ok", true}, {"data", {{"mfaRequired", true}, {"challenge", "srv"}, {"apiKey", "k"}}}},
       R"({"data":{"mfaRequired":true,"status":"mfa"},"ok":true})"},
      {Kind::PasswordSignIn,
       {{"ok", true},
        {"data",
         {{"status", "mfa"},
          {"challenge", "srv"},
          {"mfa", {{"methods", {"device"}}, {"deviceRequestId", "d"}, {"matchNumber", 10}}}}}},
       R"({"data":{"mfa":{"matchNumber":10,"methods":["totp","device"]},"mfaRequired":true,"status":"mfa"},"ok":true})"},
      {Kind::PasswordSignIn,
       {{"ok", true}, {"data", {{"user", {{"id", "u"}, {"sessionToken", "s"}}}}}},
       R"({"data":{"user":{"id":"u"}},"ok":true})"},
  };
  // Register forces isNew to true and passes a boolean sent through, while ResendRegistration
  // reports sent as null even when the site said true. An enrolment status becomes
  // mfaEnrolRequired in place of mfaRequired. A snake-case mfa_required with no challenge fails.
  // An mfa answer gets status "mfa", its methods listed as totp then device, deviceRequestId
  // removed and matchNumber kept.
  for (auto& c : cases) {
    json body = c.body;
    // The email carries surrounding spaces to show that the rewritten data holds it trimmed. The
    // body is a copy because the call changes it.
    auto got = interpret_sign_in_answer(c.kind, " a@b.c ", body);
    EXPECT_EQ(got ? body.dump() : got.error(), c.want) << c.body.dump();
  }
}

// The site answers `answer` to the sign-in request.
void answer_with(AppEnv& env, int status, const json& body, net::Headers extra = {}) {
  testing::FakeAnswer a;
  a.status = status;
  for (auto& h : extra) a.headers.push_back(h);
  // The body goes out as one chunk. Assigning next replaces any answer still queued, so each
  // api_sign_in here sees the latest answer_with.
  a.chunks = {body.dump()};
  env.transport->next = a;
}

// The page gets a fresh version 4 UUID in place of the site's challenge. The site's challenge and
// device request id stay in the PendingChallenge stored under that UUID. That record has a
// deadline 300 s after the clock's now and a device request time of now. The origin's owner
// becomes the challenge's action token, and the generation rises from 0 to 1.
TEST(ApiSignIn, RecordsAChallengeForThreeHundredSeconds) {
  AppEnv env;
  answer_with(
      env, 200,
      {{"ok", true},
       {"data",
        {{"status", "mfa"},
         {"challenge", "srv-1"},
         {"mfa",
          {{"methods", {"totp", "device"}}, {"deviceRequestId", "d1"}, {"matchNumber", 37}}}}}});
  // The email is trimmed before sending, and with no action the request is a POST to
  // /api/auth/login.
  auto r = api_sign_in(*env.app, kOrigin, "  demo@lanternhook.test ", "pw", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const auto& sent = env.transport->sent.at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://localhost/api/auth/login");
  EXPECT_EQ(sent.body, R"({"email":"demo@lanternhook.test","password":"pw"})");
  const std::string id = r->body["data"]["challenge"];
  EXPECT_TRUE(util::is_canonical_uuid_v4(id));
  EXPECT_EQ(r->body["data"]["mfa"]["matchNumber"], 37);
  // The device request id stays in the recorded challenge and is not shown to the page.
  EXPECT_FALSE(r->body["data"].contains("deviceRequestId"));

  auto state = env.snapshot();
  const PendingChallenge& c = state.challenges.at(id);
  EXPECT_EQ(c.server_challenge, "srv-1");
  EXPECT_EQ(c.device_request_id, "d1");
  EXPECT_EQ(c.deadline, env.clock.steady_now() + 300s);
  EXPECT_EQ(c.device_requested_at, env.clock.steady_now());
  EXPECT_EQ(state.owners.at(kOrigin), c.action_token);
  EXPECT_EQ(state.generation, 1u);
}

// An older action "old" owns the origin and holds a challenge with a verified session. Beginning a
// new action removes that challenge, signs its session out, forgets one pairing attempt and stops
// one stream.
TEST(ApiSignIn, ANewSignInDropsEarlierChallengesAndSignsOutTheirSessions) {
  AppEnv env;
  int streams_before = env.streams_stopped;
  int pairings_forgotten = 0;
  env.services.forget_pairing_attempt = [&](const std::string&) { ++pairings_forgotten; };
  {
    auto state = env.record->state.lock();
    begin_account_action(*state, kOrigin, "old");
    PendingChallenge c;
    c.origin = kOrigin;
    c.action_token = "old";
    c.verified_session = "held.session";
    c.deadline = env.clock.steady_now() + 300s;
    state->challenges["c"] = c;
  }
  answer_with(env, 200, {{"ok", true}, {"data", {{"status", "check_email"}, {"isNew", true}}}});
  auto r = api_sign_in(*env.app, kOrigin, "a@b.c", "", std::string("continue"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body["data"]["status"], "check_email");
  // The checks follow settle, so these effects are not required to finish inside api_sign_in.
  env.settle();
  EXPECT_EQ(env.signed_out(), std::vector<std::string>{"held.session"});
  EXPECT_FALSE(env.snapshot().challenges.contains("c"));
  EXPECT_EQ(pairings_forgotten, 1);
  EXPECT_EQ(env.streams_stopped, streams_before + 1);
}

TEST(ApiSignIn, SignedInSessionIsStoredAndFailuresKeepTheNewAction) {
  AppEnv env;
  // The em_session value from Set-Cookie is what gets stored after a signed-in answer.
  answer_with(env, 200, {{"ok", true}, {"data", {{"user", {{"id", "u"}}}}}},
              {{"Set-Cookie", "em_session=new.sess; Path=/"}});
  auto r = api_sign_in(*env.app, kOrigin, "a@b.c", "pw", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(env.stored(), "new.sess");
  EXPECT_EQ(r->status, 200);

  // An mfa answer without a challenge fails, yet the generation reaches 2. The action began before
  // the answer was read and stays in place, and no challenge is recorded.
  answer_with(env, 200, {{"ok", true}, {"data", {{"status", "mfa"}}}});
  EXPECT_EQ(api_sign_in(*env.app, kOrigin, "a@b.c", "pw", std::nullopt).error(),
            kMfaChallengeMissing);
  EXPECT_EQ(env.snapshot().generation, 2u);
  EXPECT_TRUE(env.snapshot().challenges.empty());
}

TEST(ApiSignIn, PoisonedLocksAndPairedSessionFailures) {
  {
    AppEnv env;
    env.locks.session.poison();
    // With the session lock poisoned the call fails before any request is sent.
    EXPECT_EQ(api_sign_in(*env.app, kOrigin, "a@b.c", "pw", std::nullopt).error(),
              kStorageUnavailable);
    EXPECT_TRUE(env.transport->sent.empty());
  }
  {
    AppEnv env;
    env.record->state.poison();
    // A poisoned record at the start is reported as a failure to set up ownership, not as an
    // unreadable owner.
    EXPECT_EQ(api_sign_in(*env.app, kOrigin, "a@b.c", "pw", std::nullopt).error(),
              kOwnershipInitFailed);
  }
  {
    AppEnv env;
    // A failure to clear the paired session is returned word for word. The generation stays 0, so
    // this clearing happens before a new action begins.
    env.services.clear_paired_session = [](const std::string&) {
      return std::expected<void, std::string>(std::unexpect,
                                              "Could not update the OS credential store");
    };
    EXPECT_EQ(api_sign_in(*env.app, kOrigin, "a@b.c", "pw", std::nullopt).error(),
              "Could not update the OS credential store");
    EXPECT_EQ(env.snapshot().generation, 0u);
  }
  {
    // The record is poisoned while the request is under way.
    AppEnv env;
    env.transport->on_send = [&](const net::Request&) { env.record->state.poison(); };
    // The answer routine's owner check is the first to see it.
    EXPECT_EQ(api_sign_in(*env.app, kOrigin, "a@b.c", "pw", std::nullopt).error(),
              kOwnershipUnreadable);
  }
  {
    AppEnv env;
    // The same host with an explicit default port is refused, because the origin must match
    // exactly.
    EXPECT_EQ(api_sign_in(*env.app, "https://localhost:443", "a@b.c", "pw", std::nullopt).error(),
              "This app can connect only to its configured LanternHook website");
  }
}

// An action begun while the request is in flight makes this sign-in fail with
// kActionReplacedTryAgain. The challenge in its answer is not recorded, so the newer action keeps
// the origin.
TEST(ApiSignIn, AnActionThatBeganDuringTheRequestWins) {
  AppEnv env;
  env.transport->on_send = [&](const net::Request&) {
    auto state = env.record->state.lock();
    begin_account_action(*state, kOrigin, "newer");
  };
  answer_with(env, 200, {{"ok", true}, {"data", {{"status", "mfa"}, {"challenge", "srv"}}}});
  EXPECT_EQ(api_sign_in(*env.app, kOrigin, "a@b.c", "pw", std::nullopt).error(),
            kActionReplacedTryAgain);
  EXPECT_TRUE(env.snapshot().challenges.empty());
}

}  // namespace sign_in_test
}  // namespace lh::site_api
