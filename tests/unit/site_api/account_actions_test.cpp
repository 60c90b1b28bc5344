// Account actions, pending challenges and the background sign-out, on a fake clock.
#include <gtest/gtest.h>

#include <limits>

#include "app_env.h"
#include "site_api/answer.h"
#include "site_api/mfa_challenges.h"
#include "site_api/pending_challenges.h"
#include "site_api/session.h"
#include "util/base64.h"

namespace lh::site_api {
namespace {

using namespace std::chrono_literals;
using testing::AppEnv;

constexpr char kOrigin[] = "https://localhost";
// The challenge key in its lower-case hyphenated form. MfaCommands builds upper-case,
// unhyphenated, braced and urn forms of it and expects each to pass the format check yet find
// nothing, so lookups compare this exact string.
constexpr char kId[] = "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b";

// A session token with this sid (the signature is not looked at).
std::string token_with_sid(const std::string& sid, const std::string& sig = "sig") {
  // The token is the payload part and the signature part joined by a dot. Two tokens with the same
  // sid but different signatures count as one session in the decision tables below; a different
  // sid counts as another session.
  return util::base64url_encode(R"({"sid":")" + sid + R"(","exp":1e15})") + "." + sig;
}

// With device false the challenge is a code challenge, judged only by its deadline, now +
// kChallengeLifetime (300 s in the tests below). With device true it also records a device request
// at now, which brings in the shorter 120 s device window. A verified session makes the challenge
// read as committed and get signed out when it is removed.
PendingChallenge challenge_of(const std::string& token, SteadyTime now, bool device,
                              std::optional<std::string> verified = std::nullopt) {
  PendingChallenge c;
  c.origin = kOrigin;
  c.action_token = token;
  c.server_challenge = "srv";
  c.deadline = now + kChallengeLifetime;
  if (device) {
    c.device_request_id = "dev-1";
    c.device_requested_at = now;
    c.device_available = true;
  }
  c.verified_session = std::move(verified);
  return c;
}

// Makes `token` the current action and gives it one challenge under kId.
void seed(AppEnv& env, const std::string& token, bool device,
          std::optional<std::string> verified = std::nullopt) {
  // The guard lives until seed returns, so the new action and its challenge are set up under one
  // hold of the state lock.
  auto state = env.record->state.lock();
  begin_account_action(*state, kOrigin, token);
  // Seeding again reuses kId, which replaces the earlier challenge rather than adding a second
  // one.
  state->challenges[kId] = challenge_of(token, env.clock.steady_now(), device, std::move(verified));
}

TEST(Generation, AdvancesOnEveryStartCancelAndResetAndSaturates) {
  AppEnv env;
  const framework::App& app = *env.app;
  auto first = start_site_action(app);
  ASSERT_TRUE(first);
  // Claiming turns the started token into a snapshot of token plus generation. The generation goes
  // from 0 to 2 on a fresh env, and any later change makes the snapshot stale.
  auto snap = claim_site_action(app, *first);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->generation, 2u);  // the cancellation and the start
  EXPECT_TRUE(site_action_is_current(app, *snap));

  // The second start moves the generation again. Both the old snapshot and a claim with the first
  // token now fail, while the second token owns the action.
  auto second = start_site_action(app);
  ASSERT_TRUE(second);
  EXPECT_FALSE(site_action_is_current(app, *snap));
  EXPECT_EQ(claim_site_action(app, *first).error(), kActionReplaced);
  EXPECT_TRUE(is_current_action_owner(app, *second));

  // A reset with nothing pending still moves the generation on.
  auto before = current_site_owner(app);
  reset_pending_challenges(app);
  auto after = current_site_owner(app);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->generation, before->generation + 1);
  // The reset also leaves the origin with no owner token, so the owner read back carries only the
  // new generation.
  EXPECT_FALSE(after->token);

  // Near the top: one more start reaches the largest value and everything that reads a snapshot
  // stops working for good.
  env.record->state.lock()->generation = std::numeric_limits<std::uint64_t>::max() - 1;
  auto last = start_site_action(app);  // cancel reaches the top, the start stays there
  ASSERT_TRUE(last);
  // Worked through: max-1 plus the cancel gives max, and the start cannot go past it. At max,
  // current_site_owner refuses and no snapshot is current, not even one taken at the top.
  EXPECT_EQ(env.snapshot().generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(current_site_owner(app).error(), kSessionStateUnavailable);
  EXPECT_FALSE(site_action_is_current(app, ActionSnapshot{*last, env.snapshot().generation}));
  EXPECT_EQ(claim_site_action(app, *last).error(), kActionReplaced);
  reset_pending_challenges(app);
  // A reset at the top does not wrap around to 0, so the stop is permanent.
  EXPECT_EQ(env.snapshot().generation, std::numeric_limits<std::uint64_t>::max());
}

// Equality needs both the token and the generation to match, and tokens compare case-sensitively
// ("a" differs from "A").
TEST(Generation, SnapshotsCompareTokenAndGeneration) {
  EXPECT_EQ((ActionSnapshot{std::nullopt, 3}), (ActionSnapshot{std::nullopt, 3}));
  EXPECT_NE((ActionSnapshot{"a", 3}), (ActionSnapshot{std::nullopt, 3}));
  EXPECT_NE((ActionSnapshot{"a", 3}), (ActionSnapshot{"a", 4}));
  EXPECT_NE((ActionSnapshot{"a", 3}), (ActionSnapshot{"A", 3}));
}

TEST(Generation, CancellingOneOriginKeepsTheOtherButInvalidatesItsSnapshot) {
  AppEnv env;
  const std::string other = "https://other.example";
  {
    auto state = env.record->state.lock();
    begin_account_action(*state, kOrigin, "t1");
    begin_account_action(*state, other, "t2");
    state->challenges["x"] = challenge_of("t2", env.clock.steady_now(), false);
    // challenge_of always sets kOrigin, so the origin is overwritten to tie this challenge to the
    // other origin.
    state->challenges["x"].origin = other;
  }
  auto snap = current_site_owner(*env.app);
  ASSERT_TRUE(snap);
  {
    // The session lock is held by the test across the sign-out call.
    auto session = env.locks.session.lock();
    sign_out_origin_sessions(*env.app, other);
  }
  auto state = env.snapshot();
  EXPECT_EQ(state.owners, (std::map<std::string, std::string>{{kOrigin, "t1"}}));
  EXPECT_TRUE(state.challenges.empty());
  // Only the other origin's owner and challenge go, yet the generation still moves. A snapshot
  // taken before the sign-out is therefore stale even though kOrigin's owner is unchanged.
  EXPECT_FALSE(site_action_is_current(*env.app, *snap));
}

TEST(CheckActionOwner, EveryOutcome) {
  AppEnv env;
  seed(env, "current", /*device=*/true);
  auto check = [&](const std::string& token) {
    return check_action_owner(*env.record, env.clock, token, kOrigin);
  };
  EXPECT_TRUE(check("current"));
  EXPECT_EQ(check("old").error(), kActionReplacedTryAgain);
  EXPECT_EQ(check_action_owner(*env.record, env.clock, "current", "https://other").error(),
            kActionReplacedTryAgain);
  // The device request was made at seeding time. At 119 s it is still inside the device window;
  // one more second reaches 120 s, and the challenge reads expired even though its 300 s deadline
  // is far off.
  env.clock.advance(119s);
  EXPECT_TRUE(check("current"));
  env.clock.advance(1s);  // the device window is over
  EXPECT_EQ(check("current").error(), kMfaChallengeExpired);
  EXPECT_EQ(check("old").error(), kActionReplacedTryAgain);
  // A code challenge lives to its deadline.
  {
    auto state = env.record->state.lock();
    // With the device request time cleared, the challenge is judged as a code challenge, by its
    // deadline alone. 120 s plus the 180 s below reaches exactly 300 s after seeding.
    state->challenges[kId].device_requested_at.reset();
  }
  EXPECT_TRUE(check("current"));
  env.clock.advance(180s);
  EXPECT_EQ(check("current").error(), kMfaChallengeExpired);
  // A poisoned state lock gives its own sentence instead of any ownership answer.
  env.record->state.poison();
  EXPECT_EQ(check("current").error(), kOwnershipUnreadable);
}

// The rows set the stored session, the origin's owner token and the site-window cookie. Each
// request runs as action "T" carrying session s. The stored session and the cookie are matched by
// sid: same_sid counts as s, other does not, and a non-matching cookie answers like no cookie at
// all.
TEST(SiteSessionIsCurrent, DecisionTable) {
  const std::string s = token_with_sid("sid-1", "aaa");
  const std::string same_sid = token_with_sid("sid-1", "bbb");
  const std::string other = token_with_sid("sid-2");
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> owner;
    std::optional<std::string> cookie;
    SessionCurrency want;
  } cases[] = {
      {s, std::nullopt, s, {false, false}},         // it is the stored session
      {same_sid, std::nullopt, s, {false, false}},  // same session, rotated token
      {std::nullopt, std::nullopt, std::nullopt, {false, true}},
      {other, std::nullopt, std::nullopt, {false, true}},
      {std::nullopt, std::nullopt, s, {true, true}},           // no current action
      {std::nullopt, "T", s, {true, true}},                    // the request's own action
      {std::nullopt, "U", s, {false, true}},                   // another action began since
      {std::nullopt, std::nullopt, same_sid, {false, false}},  // lives on in the site window
      {std::nullopt, std::nullopt, other, {false, true}},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh AppEnv, so the stored session and owner of one row never reach the
    // next.
    AppEnv env;
    if (c.stored) env.put_session(*c.stored);
    if (c.owner) env.record->state.lock()->owners[kOrigin] = *c.owner;
    auto got = site_session_is_current(*env.app, "T", s, c.cookie);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.stored.value_or("-") << " " << c.owner.value_or("-") << " "
                            << c.cookie.value_or("-");
  }
  AppEnv env;
  // Poisoning either the session lock or the state lock fails the whole call with the same
  // sentence.
  env.locks.session.poison();
  EXPECT_EQ(site_session_is_current(*env.app, "T", s, s).error(), kSessionStateUnavailable);
  AppEnv env2;
  env2.record->state.poison();
  EXPECT_EQ(site_session_is_current(*env2.app, "T", s, s).error(), kSessionStateUnavailable);
}

// The first action's challenge holds the session that the jar cookie carries. Starting another
// action replaces that challenge, and its session is signed out at the site with a POST to the
// login path.
TEST(BackgroundSignOut, ReplacedChallengeSessionIsSignedOutAndItsCookieKeptWhileAnotherActionRuns) {
  const std::string held = token_with_sid("held");
  AppEnv env;
  env.jar->cookie = held;
  seed(env, "first", false, held);
  ASSERT_TRUE(start_site_action(*env.app));
  // The sign-out runs in the background, so the sent request and the signed-out list are only
  // checked after settle.
  env.settle();
  EXPECT_EQ(env.signed_out(), std::vector<std::string>{held});
  EXPECT_EQ(env.jar->value(), held);  // another action is current
  const auto& request = env.transport->sent.back();
  EXPECT_EQ(request.url, "https://localhost/api/auth/login");
  EXPECT_EQ(request.timeout, 10s);
  EXPECT_EQ(request.body, "{}");

  // With no action left at all, the cookie of exactly that session goes too.
  seed(env, "second", false, held);
  // After a reset no action is left, so the cookie goes as well. It matches the signed-out session
  // exactly.
  reset_pending_challenges(*env.app);
  env.settle();
  EXPECT_EQ(env.signed_out(), (std::vector<std::string>{held, held}));
  EXPECT_FALSE(env.jar->value());
}

TEST(BackgroundSignOut, NothingIsSentForTheStoredSessionOrUnderAPoisonedWindowLock) {
  const std::string held = token_with_sid("held");
  {
    AppEnv env;
    // The stored session shares sid "held" with the challenge's session, so the challenge holds
    // the stored session and nothing is signed out.
    env.put_session(token_with_sid("held", "rotated"));
    seed(env, "a", false, held);
    reset_pending_challenges(*env.app);
    env.settle();
    EXPECT_TRUE(env.signed_out().empty());
  }
  {
    AppEnv env;
    env.jar->cookie = held;
    // With the site-window lock poisoned, the reset sends nothing and the cookie stays as it was.
    env.locks.site_window.poison();
    seed(env, "a", false, held);
    reset_pending_challenges(*env.app);
    env.settle();
    EXPECT_TRUE(env.signed_out().empty());
    EXPECT_EQ(env.jar->value(), held);
  }
  {
    // Poisoned SESSION_LOCK: resets do nothing at all.
    AppEnv env;
    seed(env, "a", false, held);
    env.locks.session.poison();
    reset_pending_challenges(*env.app);
    env.settle();
    // With the session lock poisoned, the reset keeps the challenge, and the next start fails
    // rather than cancelling anything.
    EXPECT_EQ(env.snapshot().challenges.size(), 1u);
    EXPECT_TRUE(env.signed_out().empty());
    EXPECT_EQ(start_site_action(*env.app).error(), kSessionStateUnavailable);
  }
}

// A failed verification answer keeps no session: a usable new one is signed out at the site, and
// the command fails once the action or the stored session changed.
TEST(VerificationAnswer, FailedAnswersSignOutTheSessionTheyCarried) {
  // The credential the request carried. In every row it stays stored, whatever cookie the failed
  // answer set.
  const std::string used = token_with_sid("used");
  struct Case {
    std::optional<std::string> set;
    bool replaced;
    std::vector<std::string> signed_out;
    std::string outcome;  // "" for an ApiResult
  } cases[] = {
      {token_with_sid("new"), false, {token_with_sid("new")}, ""},
      {token_with_sid("used", "rotated"), false, {}, ""},  // the same session
      {"not-a-session", false, {}, ""},
      {std::nullopt, false, {}, ""},
      {token_with_sid("new"), true, {token_with_sid("new")}, kActionReplacedTryAgain},
  };
  for (const auto& c : cases) {
    AppEnv env;
    env.put_session(used);
    env.record->state.lock()->owners[kOrigin] = "t";
    // Reassigning the owner makes the ActionOwner built for "t" stale. The new session is still
    // signed out, but the command fails.
    if (c.replaced) env.record->state.lock()->owners[kOrigin] = "other";
    testing::FakeAnswer a;
    a.status = 401;
    if (c.set) a.headers.push_back({"Set-Cookie", "em_session=" + *c.set});
    a.chunks = {R"({"ok":false,"error":{"code":"invalid_code"}})"};
    testing::FakeResponse response(a);
    // The owner binds the request to action "t". execute_site_request checks it against the
    // origin's current owner.
    ActionOwner owner = make_action_owner(env.record, env.clock, "t");
    AnswerContext ctx;
    ctx.used_credential = used;
    ctx.origin = kOrigin;
    ctx.path = "/api/auth/login/mfa";
    ctx.owner = &owner;
    auto r = execute_site_request(env.services, response, ctx);
    env.settle();
    EXPECT_EQ(r ? std::string() : r.error(), c.outcome) << c.set.value_or("-");
    EXPECT_EQ(env.signed_out(), c.signed_out) << c.set.value_or("-");
    // A failed verification answer never replaces the stored session with the cookie it set.
    EXPECT_EQ(env.stored(), used);
  }
}

TEST(DeviceState, TimingEdgesExpiryAndRemoval) {
  AppEnv env;
  const framework::App& app = *env.app;
  seed(env, "t", /*device=*/true);
  auto state = api_mfa_device_state(app, "main", kOrigin, kId);
  ASSERT_TRUE(state);
  // A fresh device challenge reports the full 120 s window in milliseconds and no denial.
  EXPECT_EQ(*state, (MfaDeviceState{"device", 120000, false}));
  EXPECT_EQ(to_page_json(*state).dump(),
            R"({"phase":"device","remainingMs":120000,"denied":false})");
  env.clock.advance(119s + 999ms + 500us);  // half a millisecond left rounds up to 1
  EXPECT_EQ(api_mfa_device_state(app, "main", kOrigin, kId)->remaining_ms, 1u);
  env.clock.advance(500us);  // 120 s: expired before the 300 s deadline, and removed
  EXPECT_EQ(*api_mfa_device_state(app, "main", kOrigin, kId),
            (MfaDeviceState{"expired", 0, false}));
  // The read that found the challenge expired also removed it and the origin's owner. The next
  // read therefore reports the verification as replaced.
  EXPECT_EQ(api_mfa_device_state(app, "main", kOrigin, kId).error(), kVerificationReplaced);
  EXPECT_TRUE(env.snapshot().owners.empty());
}

TEST(DeviceState, ClockRules) {
  const SteadyTime t0{std::chrono::seconds{1000}};
  // An equal pair of times counts as inside the window. A time 1 ns earlier, or an absent time,
  // counts as outside.
  EXPECT_TRUE(within_challenge_window(t0, t0));
  EXPECT_FALSE(within_challenge_window(t0, t0 - 1ns));  // time running backwards
  EXPECT_FALSE(within_challenge_window(std::nullopt, t0));
  // 119.999999999 s of 120 s leaves 1 ns, which rounds up to 1 ms rather than down to 0. At 120 s,
  // with a backwards clock, or with an absent time the answer is 0.
  EXPECT_EQ(challenge_time_left(t0, t0 + 119999999999ns), 1u);
  EXPECT_EQ(challenge_time_left(t0, t0 + 120s), 0u);
  EXPECT_EQ(challenge_time_left(t0, t0 - 1s), 0u);
  EXPECT_EQ(challenge_time_left(t0, std::nullopt), 0u);
}

TEST(DeviceState, PhasesOfCodeCommittedAndExpiredChallenges) {
  AppEnv env;
  const framework::App& app = *env.app;
  seed(env, "t", /*device=*/false);
  env.record->state.lock()->challenges[kId].denied = true;
  // A code challenge has no remaining time (null on the page), and its denied flag passes through
  // as true.
  EXPECT_EQ(*api_mfa_device_state(app, "main", kOrigin, kId),
            (MfaDeviceState{"code", std::nullopt, true}));
  const std::string held = token_with_sid("held");
  env.record->state.lock()->challenges[kId].verified_session = held;
  // Once the challenge holds a verified session it reads as committed and reports denied false,
  // even though its denied flag is still set.
  EXPECT_EQ(to_page_json(*api_mfa_device_state(app, "main", kOrigin, kId)).dump(),
            R"({"phase":"committed","remainingMs":null,"denied":false})");
  // A committed challenge past its 300 s reads expired; removing it signs its session out.
  env.clock.advance(300s);
  EXPECT_EQ(api_mfa_device_state(app, "main", kOrigin, kId)->phase, "expired");
  env.settle();
  EXPECT_EQ(env.signed_out(), std::vector<std::string>{held});
}

TEST(MfaCommands, ChallengeIdsInOtherFormsPassTheCheckButFindNothing) {
  AppEnv env;
  const framework::App& app = *env.app;
  seed(env, "t", true);
  std::string upper = kId;
  // The char is cast to unsigned char first, because std::toupper on a negative char value is
  // undefined.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple;
  for (char c : std::string(kId))
    if (c != '-') simple += c;
  for (const std::string& form :
       {upper, simple, "{" + std::string(kId) + "}", "urn:uuid:" + std::string(kId)}) {
    EXPECT_EQ(api_mfa_use_code(app, "main", kOrigin, form).error(), kMfaGone) << form;
    EXPECT_EQ(api_mfa_device_state(app, "main", kOrigin, form).error(), kVerificationReplaced);
    // The canonical id still finds the untouched device challenge after each attempt, so the other
    // forms changed nothing.
    EXPECT_EQ(*api_mfa_device_state(app, "main", kOrigin, kId),
              (MfaDeviceState{"device", 120000, false}));
    // Cancelling an id that matches nothing answers false, not an error.
    EXPECT_FALSE(*api_cancel_mfa(app, "main", kOrigin, form));
  }
  // Strings that fail the format check are refused outright, unlike the well-formed variants
  // above.
  for (const std::string& bad : {std::string("not-a-uuid"), std::string(kId) + "0",
                                 std::string("{") + kId, "URN:UUID:" + std::string(kId)})
    EXPECT_EQ(api_cancel_mfa(app, "main", kOrigin, bad).error(), kVerificationUnavailable) << bad;
  // Only the "main" label is accepted. An origin that differs only by a trailing slash is refused
  // with the configured-website sentence.
  EXPECT_EQ(api_cancel_mfa(app, "site", kOrigin, kId).error(), kVerificationUnavailable);
  EXPECT_EQ(api_cancel_mfa(app, "main", "https://localhost/", kId).error(),
            "This app can connect only to its configured LanternHook website");
}

TEST(MfaCommands, CancelTwiceAndUseCode) {
  AppEnv env;
  const framework::App& app = *env.app;
  seed(env, "t", true);
  // Switching to a code clears the device request and issues a fresh action token, written to both
  // the challenge and the origin's owner. The generation stays at the 1 left by seeding.
  EXPECT_TRUE(*api_mfa_use_code(app, "main", kOrigin, kId));
  auto state = env.snapshot();
  const PendingChallenge& c = state.challenges.at(kId);
  EXPECT_FALSE(c.device_requested_at);
  EXPECT_FALSE(c.device_available);
  EXPECT_NE(c.action_token, "t");
  EXPECT_EQ(state.owners.at(kOrigin), c.action_token);
  EXPECT_EQ(state.generation, 1u);  // a fresh token is no new action
  EXPECT_EQ(api_mfa_device_state(app, "main", kOrigin, kId)->phase, "code");
  EXPECT_TRUE(*api_mfa_use_code(app, "main", kOrigin, kId));  // already code: only a new token

  EXPECT_TRUE(*api_cancel_mfa(app, "main", kOrigin, kId));
  // The first cancel removes the challenge and the owner. The second finds nothing and answers
  // false.
  EXPECT_FALSE(*api_cancel_mfa(app, "main", kOrigin, kId));
  EXPECT_TRUE(env.snapshot().owners.empty());

  seed(env, "t2", true, token_with_sid("v"));
  // A challenge already holding a verified session cannot switch to a code. After 300 s the expiry
  // sentence is reported instead of the completion one.
  EXPECT_EQ(api_mfa_use_code(app, "main", kOrigin, kId).error(), kMfaAlreadyComplete);
  env.clock.advance(300s);
  EXPECT_EQ(api_mfa_use_code(app, "main", kOrigin, kId).error(), kMfaChallengeExpired);
  // Cancelling a challenge that holds a session signs it out.
  EXPECT_TRUE(*api_cancel_mfa(app, "main", kOrigin, kId));
  env.settle();
  EXPECT_EQ(env.signed_out(), std::vector<std::string>{token_with_sid("v")});
}

TEST(MfaCommands, PoisonedLocksAnswerEachCommandsSentence) {
  {
    AppEnv env;
    env.locks.session.poison();
    // With the session lock poisoned, the two mutating commands answer kStorageUnavailable, while
    // the read and discard answer kSessionStateUnavailable.
    EXPECT_EQ(api_mfa_use_code(*env.app, "main", kOrigin, kId).error(), kStorageUnavailable);
    EXPECT_EQ(api_cancel_mfa(*env.app, "main", kOrigin, kId).error(), kStorageUnavailable);
    EXPECT_EQ(api_mfa_device_state(*env.app, "main", kOrigin, kId).error(),
              kSessionStateUnavailable);
    EXPECT_EQ(discard_challenge(*env.app, kId).error(), kSessionStateUnavailable);
  }
  AppEnv env;
  env.record->state.poison();
  for (auto result : {api_mfa_use_code(*env.app, "main", kOrigin, kId),
                      api_cancel_mfa(*env.app, "main", kOrigin, kId)})
    EXPECT_EQ(result.error(), kMfaStateUnreadable);
  EXPECT_EQ(api_mfa_device_state(*env.app, "main", kOrigin, kId).error(), kMfaStateUnreadable);
  EXPECT_EQ(discard_challenge(*env.app, kId).error(), kSessionStateUnavailable);
  EXPECT_EQ(current_site_owner(*env.app).error(), kSessionStateUnavailable);
  // With the state lock poisoned, the owner check answers false rather than an error.
  EXPECT_FALSE(is_current_action_owner(*env.app, "t"));
}

TEST(MfaCommands, DiscardRemovesOnlyExpiredChallenges) {
  AppEnv env;
  seed(env, "t", false);
  // Before its deadline the challenge is kept and discard answers false. At 300 s it is removed
  // and discard answers true.
  EXPECT_FALSE(*discard_challenge(*env.app, kId));
  env.clock.advance(300s);
  EXPECT_TRUE(*discard_challenge(*env.app, kId));
  EXPECT_TRUE(env.snapshot().challenges.empty());
}

}  // namespace
}  // namespace lh::site_api
