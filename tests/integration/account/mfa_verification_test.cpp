// api_sign_in_mfa against the devsite: what goes on the wire, which attempts are refused before
// anything is sent, how a site answer moves the challenge, and the hand-off of a verified session.
#include <gtest/gtest.h>

#include "account_env.h"
#include "site_api/challenge_handoff.h"
#include "site_api/mfa_challenges.h"
#include "site_api/mfa_verification.h"
#include "site_api/sign_in.h"
#include "site_api/validators.h"
#include "site_host/rules/site_paths.h"

namespace lh::site_api {
namespace {

using testing::demo_account;
using testing::Env;

// The origin every call names; the case table below shows that any other origin, even one that
// only extends this host name, is refused before a request is sent.
constexpr char kOrigin[] = "https://localhost";
constexpr char kEmail[] = "demo@lanternhook.test";
// The code MfaEnv gives the demo account; the attempt tests expect exactly these bytes on the
// wire, even when the caller passed them with surrounding whitespace.
constexpr char kCode[] = "246810";

// Converts a system_clock time point to milliseconds since the epoch, the unit the devsite's time
// source and issue_session work in.
std::int64_t ms_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The demo account with a second factor; the devsite dates its sessions by the test's clock and
// an older session of the user is stored, as after an earlier sign-in.
struct MfaEnv : Env {
  // The session written to the store at construction; tests expect it to stay stored through
  // verification, to ride along as the cookie of each attempt, and to be recorded as
  // credential_at_verification.
  std::string old_session;

  // The time source is set before old_session is issued, so that session and every later one are
  // dated by the same FakeClock the Services use, and advancing that clock ages them together.
  MfaEnv() : Env(demo_account(kCode)) {
    site.set_time_source([this] { return ms_of(clock.system_now()); });
    old_session = site.issue_session(site.now_ms());
    EXPECT_TRUE(store.write(credential_service_name(services.origin), "em_session", old_session));
  }

  // Signs in with the demo password; because the account has a code, the answer carries a
  // challenge id, which is returned. A failed call or an answer without a challenge yields an
  // empty id, which no later lookup finds.
  std::string sign_in() {
    auto r = api_sign_in(*app, kOrigin, kEmail, "correct horse", std::nullopt);
    EXPECT_TRUE(r) << r.error();
    if (!r || !r->body["data"].contains("challenge")) return {};
    return r->body["data"]["challenge"];
  }
  // Always verifies as the "main" caller on kOrigin; the method stays unset unless a case passes
  // one.
  std::expected<ApiResult, std::string> verify(const std::string& id,
                                               std::optional<std::string> code,
                                               std::optional<std::string> method = std::nullopt) {
    return api_sign_in_mfa(*app, "main", kOrigin, id, code, method);
  }
  // Copies the client-side challenge while the record's lock is held, so tests inspect a snapshot
  // and never keep the lock; nullopt once the challenge has been removed.
  std::optional<PendingChallenge> challenge(const std::string& id) {
    auto state = record->state.lock();
    auto it = state->challenges.find(id);
    if (it == state->challenges.end()) return std::nullopt;
    return it->second;
  }
  // The action token owning this origin in the record; a changed or missing token shows an attempt
  // replaced or ended the account action.
  std::optional<std::string> owner() {
    auto state = record->state.lock();
    auto it = state->owners.find(services.origin);
    if (it == state->owners.end()) return std::nullopt;
    return it->second;
  }
  std::expected<MfaDeviceState, std::string> phase(const std::string& id) {
    return api_mfa_device_state(*app, "main", kOrigin, id);
  }
  // Every request the devsite received on the verification path, in arrival order; an empty result
  // proves a refusal happened before anything was sent.
  std::vector<devsite::RecordedRequest> attempts() {
    std::vector<devsite::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path() == kVerificationPath) out.push_back(r);
    return out;
  }
  // Answers every verification with this status, body and, when given, an em_session cookie.
  void script(int status, std::string body, std::optional<std::string> session) {
    // Replaces the devsite's verification route; the lambda copies status, body and session, since
    // it runs after script has returned.
    server.route("POST", kVerificationPath, [=](devsite::Exchange& ex) {
      devsite::HeaderList extra;
      if (session) extra.push_back({"Set-Cookie", "em_session=" + *session + "; Path=/; Secure"});
      ex.respond_json(status, body, extra);
    });
  }
  // Waits until the runtime is idle first, so sign-outs the app runs in the background have
  // reached the devsite before its DELETE requests are read.
  std::vector<std::string> background_sign_outs() {
    app->runtime().wait_idle();
    return deletes();
  }
};

// The site host's path normalizer and its default path; the expected paths in the hand-off tests
// follow from these rules.
SitePathRules site_rules() {
  return {[](std::string_view p) { return site_host::normalize_site_path(p); },
          site_host::default_site_path()};
}

// --- Attempts on the wire -------------------------------------------------------------------

TEST(MfaVerification, CodeAndDeviceAttemptsCommitTheNewSessionIntoTheChallengeOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> method;
    std::optional<std::string> code;
    bool approve;
  };
  // The code case passes no method and a code with a leading space and trailing newline; the
  // expected wire body holds kCode, so the code is trimmed before sending.
  for (const Case& c :
       {Case{"code", std::nullopt, " 246810\n", false}, Case{"totp", "totp", "246810", false},
        Case{"device", "device", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    MfaEnv env;
    const std::string id = env.sign_in();
    const PendingChallenge before = *env.challenge(id);
    // The device request is approved at the site first, so the device attempt is answered as
    // verified.
    if (c.approve) {
      EXPECT_TRUE(env.site.decide_device_request(*before.device_request_id, true));
    }

    auto r = env.verify(id, c.code, c.method);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body["data"]["mfaHandle"], id);
    EXPECT_EQ(r->body["data"]["status"], "loggedIn");

    auto sent = env.attempts();
    ASSERT_EQ(sent.size(), 1u);
    // ordered_json keeps insertion order, so the dump matches the sent body byte for byte:
    // challenge first, then deviceRequestId and method for a device attempt, or code otherwise.
    nlohmann::ordered_json expected = {{"challenge", *before.server_challenge}};
    if (c.approve) {
      expected["deviceRequestId"] = *before.device_request_id;
      expected["method"] = "device";
    } else {
      expected["code"] = kCode;
    }
    EXPECT_EQ(sent[0].body, expected.dump());
    EXPECT_EQ(devsite::request_session(sent[0]), env.old_session);

    // The new session lives in the challenge; the store keeps the older session.
    auto after = env.challenge(id);
    // After a verified answer the new session lives only in the challenge, the site's challenge is
    // cleared, the store still holds old_session, and the phase reads committed.
    ASSERT_TRUE(after && after->verified_session);
    EXPECT_NE(*after->verified_session, env.old_session);
    EXPECT_TRUE(env.site.session_sid(*after->verified_session));
    EXPECT_EQ(after->credential_at_verification, env.old_session);
    EXPECT_FALSE(after->server_challenge);
    EXPECT_EQ(env.stored(), env.old_session);
    EXPECT_EQ(env.phase(id)->phase, "committed");

    // Once committed, a second code attempt and a switch to code entry are both refused locally;
    // the attempt count stays at one.
    EXPECT_EQ(env.verify(id, kCode).error(), kMfaAlreadyComplete);
    EXPECT_EQ(api_mfa_use_code(*env.app, "main", kOrigin, id).error(), kMfaAlreadyComplete);
    EXPECT_EQ(env.attempts().size(), 1u);
    EXPECT_TRUE(env.background_sign_outs().empty());
  }
}

TEST(MfaVerification, RefusedArgumentsSendNothingAndChangeNothing) {
  MfaEnv env;
  const std::string id = env.sign_in();
  const std::string token = *env.owner();
  struct Case {
    const char* caller;
    const char* origin;
    std::string challenge;
    std::optional<std::string> code;
    std::optional<std::string> method;
    std::string error;
  };
  // Each case is refused before any request: a foreign origin, the "site" caller, an id that is
  // not a UUID, a method other than lowercase totp or device, a code together with device (even an
  // empty one), an unknown id, and codes that are missing, blank, contain inner characters, or
  // exceed 64 bytes.
  const Case cases[] = {
      {"main", "https://localhost.evil", id, kCode, {}, kOriginRefused},
      {"site", kOrigin, id, kCode, {}, kVerificationUnavailable},
      {"main", kOrigin, "not-a-uuid", kCode, {}, kVerificationUnavailable},
      {"main", kOrigin, id, kCode, "TOTP", kUnsupportedVerificationMethod},
      {"main", kOrigin, id, kCode, "sms", kUnsupportedVerificationMethod},
      {"main", kOrigin, id, "", "device", kOneMethodOnly},
      {"main", kOrigin, "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b", kCode, {}, kMfaGone},
      {"main", kOrigin, id, std::nullopt, {}, kEnterCode},
      {"main", kOrigin, id, "", {}, kEnterCode},
      {"main", kOrigin, id, " \n\t", {}, kEnterCode},
      {"main", kOrigin, id, "12\t34", {}, kEnterCode},
      {"main",
       kOrigin,
       id,
       "12\xC2\x85"
       "34",
       {},
       kEnterCode},
      {"main", kOrigin, id, std::string(65, '7'), {}, kEnterCode},
  };
  for (const Case& c : cases) {
    auto r = api_sign_in_mfa(*env.app, c.caller, c.origin, c.challenge, c.code, c.method);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The refusals left everything as it was: no request, the same owner token, and the challenge
  // still in its device phase.
  EXPECT_TRUE(env.attempts().empty());
  EXPECT_EQ(env.owner(), token);
  EXPECT_EQ(env.phase(id)->phase, "device");

  // Sixty-four bytes after trimming are sent as they are; the site refuses them.
  const std::string longest(64, '7');
  // Two spaces each side of 64 sevens trim to exactly 64 bytes, the longest code accepted, so it
  // is sent; the 65-byte code in the table was refused.
  auto r = env.verify(id, "  " + longest + "  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
  ASSERT_EQ(env.attempts().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(env.attempts()[0].body)["code"], longest);

  // That wrong code ended device approval: the challenge waits for a code now.
  EXPECT_EQ(env.phase(id)->phase, "code");
  EXPECT_NE(env.owner(), token);
  EXPECT_EQ(env.verify(id, std::nullopt, "device").error(), kDeviceReplacedByCode);
  EXPECT_EQ(env.attempts().size(), 1u);
  EXPECT_EQ(env.stored(), env.old_session);
}

// A paired browser session reported by current_paired_session makes the attempt refuse with
// kReplacedByBrowserSignIn before sending, leaving owner and phase unchanged.
TEST(MfaVerification, StoredBrowserPairingRefusesTheAttempt) {
  MfaEnv env;
  const std::string id = env.sign_in();
  const std::string token = *env.owner();
  env.services.current_paired_session = [](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>(
        std::optional<std::string>("paired:abcdefghijklmnopqrstuvwxyz"));
  };
  EXPECT_EQ(env.verify(id, kCode).error(), kReplacedByBrowserSignIn);
  EXPECT_TRUE(env.attempts().empty());
  EXPECT_EQ(env.owner(), token);
  EXPECT_EQ(env.phase(id)->phase, "device");
}

// --- Site answers that move the challenge ---------------------------------------------------

TEST(MfaVerification, DenialOnThePhoneSwitchesToCodeEntry) {
  // A device request denied at the site answers the device attempt with 401 UNAUTHENTICATED and
  // switches the challenge to code entry; the third member is true here, unlike after a refused
  // code attempt in the next test.
  MfaEnv env;
  const std::string id = env.sign_in();
  ASSERT_TRUE(env.site.decide_device_request(*env.challenge(id)->device_request_id, false));
  auto denied = env.verify(id, std::nullopt, "device");
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body["error"]["code"], "UNAUTHENTICATED");
  EXPECT_EQ(*env.phase(id), (MfaDeviceState{"code", std::nullopt, true}));

  // The code still completes the sign-in.
  auto r = env.verify(id, kCode);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(env.phase(id)->phase, "committed");
}

// The scripted 401 to a code attempt leaves the phase at code with the third member false.
TEST(MfaVerification, UnauthenticatedAnswerToACodeAttemptChangesNothing) {
  MfaEnv env;
  const std::string id = env.sign_in();
  env.script(401, R"({"ok":false,"error":{"code":"UNAUTHENTICATED","message":"No."}})", {});
  auto r = env.verify(id, kCode);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(*env.phase(id), (MfaDeviceState{"code", std::nullopt, false}));
}

// Once the site has closed its challenge, the CHALLENGE_EXPIRED answer ends the client challenge:
// the first phase read reports expired with 0, and that read removes it, so the second read fails.
TEST(MfaVerification, ChallengeTheSiteNoLongerKnowsExpiresAtOnce) {
  MfaEnv env;
  const std::string id = env.sign_in();
  env.site.close_challenge(*env.challenge(id)->server_challenge);
  auto r = env.verify(id, kCode);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body["error"]["code"], "CHALLENGE_EXPIRED");
  EXPECT_EQ(*env.phase(id), (MfaDeviceState{"expired", 0, false}));
  EXPECT_EQ(env.phase(id).error(), kVerificationReplaced);  // the read removed it
}

// Switching to code entry leaves the device window; 300 seconds later the challenge is past its
// deadline and verify refuses it without sending.
TEST(MfaVerification, ChallengePastItsDeadlineIsNotSent) {
  MfaEnv env;
  const std::string id = env.sign_in();
  ASSERT_TRUE(api_mfa_use_code(*env.app, "main", kOrigin, id));  // leaves the 120 s device window
  env.clock.advance(std::chrono::seconds{300});
  EXPECT_EQ(env.verify(id, kCode).error(), kMfaChallengeExpired);
  EXPECT_TRUE(env.attempts().empty());
}

// An answer whose body breaks off: after a 2xx the code may have been accepted, so the challenge
// ends; after a refusal it stays. Either way the session the answer set is signed out.
TEST(MfaVerification, AnswerThatBreaksOffAfterAcceptanceIsUncertain) {
  struct Case {
    const char* status_line;
    const char* error;
    bool challenge_ends;
  };
  for (const Case& c :
       {Case{"200 OK", kMfaUncertain, true}, Case{"401 Unauthorized", kUnreadable, false}}) {
    SCOPED_TRACE(c.status_line);
    MfaEnv env;
    const std::string id = env.sign_in();
    const std::string created = env.site.issue_session(env.site.now_ms());
    // The raw answer declares a Content-Length of 400 but writes only a fragment of the body, so
    // the reader hits the break-off after the headers and the Set-Cookie are in; the lambda
    // captures by reference because it runs only during verify.
    env.server.route("POST", kVerificationPath, [&](devsite::Exchange& ex) {
      ex.write(std::string("HTTP/1.1 ") + c.status_line +
               "\r\nContent-Type: application/json\r\nContent-Length: 400\r\n"
               "Set-Cookie: em_session=" +
               created + "; Path=/\r\n\r\n{\"ok\":true,\"da");
    });
    auto r = env.verify(id, kCode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    if (c.challenge_ends) {
      EXPECT_EQ(env.phase(id).error(), kVerificationReplaced);
      EXPECT_FALSE(env.owner());  // the account action is gone too
    } else {
      EXPECT_EQ(env.phase(id)->phase, "code");
    }
    // In both cases exactly the session the broken answer set is deleted at the site, and the
    // stored session is untouched.
    EXPECT_EQ(env.background_sign_outs(), std::vector<std::string>{created});
    EXPECT_FALSE(env.site.session_sid(created));
    EXPECT_EQ(env.stored(), env.old_session);
  }
}

TEST(MfaVerification, AnswersWithoutAUsableDistinctSessionAreRefused) {
  // Fresh is a new full session, ShortLived one issued with a 59 000 ms lifetime (one second under
  // the 60 s the case name gives), None sends no cookie, and Same repeats old_session.
  enum class Session { Fresh, ShortLived, None, Same };
  struct Case {
    const char* name;
    int status;
    const char* body;
    Session session;
    const char* error;
    bool signed_out;
  };
  constexpr char kLoggedIn[] = R"({"ok":true,"data":{"status":"loggedIn"}})";
  // Answers that are not exactly 200 with ok true, status loggedIn and no error member fail as
  // incomplete and their fresh session is signed out; a missing or short-lived session and one
  // equal to the stored session are refused without any sign-out.
  const Case cases[] = {
      {"201", 201, kLoggedIn, Session::Fresh, kVerificationIncomplete, true},
      {"no loggedIn", 200, R"({"ok":true,"data":{"status":"mfa"}})", Session::Fresh,
       kVerificationIncomplete, true},
      {"no status", 200, R"({"ok":true,"data":{}})", Session::Fresh, kVerificationIncomplete, true},
      {"ok not true", 200, R"({"ok":"true","data":{"status":"loggedIn"}})", Session::Fresh,
       kVerificationIncomplete, true},
      {"error member", 200, R"({"ok":true,"data":{"status":"loggedIn"},"error":null})",
       Session::Fresh, kVerificationIncomplete, true},
      {"no session", 200, kLoggedIn, Session::None, kVerificationSessionMissing, false},
      {"expires within 60 s", 200, kLoggedIn, Session::ShortLived, kVerificationSessionMissing,
       false},
      {"not distinct", 200, kLoggedIn, Session::Same, kVerificationNotDistinct, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MfaEnv env;
    const std::string id = env.sign_in();
    std::optional<std::string> session;
    if (c.session == Session::Fresh) session = env.site.issue_session(env.site.now_ms());
    if (c.session == Session::ShortLived)
      session = env.site.issue_session(env.site.now_ms(), 59'000);
    if (c.session == Session::Same) session = env.old_session;
    env.script(c.status, c.body, session);

    auto r = env.verify(id, kCode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Nothing committed, nothing stored; the challenge stays for another code.
    EXPECT_EQ(*env.phase(id), (MfaDeviceState{"code", std::nullopt, false}));
    EXPECT_FALSE(env.challenge(id)->verified_session);
    EXPECT_EQ(env.stored(), env.old_session);
    auto out = env.background_sign_outs();
    if (c.signed_out) {
      EXPECT_EQ(out, std::vector<std::string>{*session});
      EXPECT_FALSE(env.site.session_sid(*session));
    } else {
      EXPECT_TRUE(out.empty());
    }
    // In every case the stored older session is still valid at the site.
    EXPECT_TRUE(env.site.session_sid(env.old_session));
  }
}

// --- Hand-off of the verified session -------------------------------------------------------

struct Verified {
  std::string id;
  std::string session;
};
// Signs in and verifies with kCode, returning the challenge id and its committed session; the
// session stays empty if nothing was committed.
Verified verified(MfaEnv& env) {
  Verified v{env.sign_in(), {}};
  auto r = env.verify(v.id, kCode);
  EXPECT_TRUE(r && r->status == 200);
  if (auto c = env.challenge(v.id); c && c->verified_session) v.session = *c->verified_session;
  return v;
}

// Traced steps: a script route and a foreign destination are both rejected, giving /overview; a
// later destination /inbox keeps /overview; route /tasks replaces it and is reported as used;
// destination /chat or /help then keeps /tasks; only the new route /help changes it to /help.
TEST(ChallengeHandoff, PathIsKeptAcrossRetriesUnlessANewRouteArrives) {
  MfaEnv env;
  const Verified v = verified(env);
  struct Step {
    std::optional<std::string> route;
    std::optional<std::string> destination;
    std::string path;
    std::optional<std::string> route_used;
  };
  const Step steps[] = {
      {"javascript:alert(1)", "https://evil.example/x", "/overview", std::nullopt},
      {std::nullopt, "/inbox", "/overview", std::nullopt},
      {"/tasks", "/inbox", "/tasks", "/tasks"},
      {std::nullopt, "/chat", "/tasks", "/tasks"},
      {"/tasks", "/help", "/tasks", "/tasks"},
      {"/help", std::nullopt, "/help", "/help"},
  };
  for (const Step& s : steps) {
    auto h = begin_challenge_handoff(*env.app, v.id, s.route, s.destination, site_rules());
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->site_path, s.path) << s.route.value_or("-") << " " << s.destination.value_or("-");
    EXPECT_EQ(h->route_used, s.route_used);
    EXPECT_EQ(h->challenge_id, v.id);
    EXPECT_EQ(h->verified_session, v.session);
    EXPECT_EQ(h->credential_at_verification, env.old_session);
  }
}

// Finishing removes the stored older session, the challenge and the owner, but leaves the verified
// session alive for the site window; afterwards check answers false and finish fails with
// kSignInReplaced.
TEST(ChallengeHandoff, FinishDropsTheOlderStoredSessionAndTheChallenge) {
  MfaEnv env;
  const Verified v = verified(env);
  auto h = begin_challenge_handoff(*env.app, v.id, std::nullopt, "/inbox", site_rules());
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(check_challenge_handoff(*env.app, *h), true);
  ASSERT_TRUE(finish_challenge_handoff(*env.app, *h));

  EXPECT_FALSE(env.stored());
  EXPECT_FALSE(env.challenge(v.id));
  EXPECT_FALSE(env.owner());
  // The verified session now belongs to the site window: it is not signed out.
  EXPECT_TRUE(env.background_sign_outs().empty());
  EXPECT_TRUE(env.site.session_sid(v.session));
  EXPECT_EQ(check_challenge_handoff(*env.app, *h), false);
  EXPECT_EQ(finish_challenge_handoff(*env.app, *h).error(), kSignInReplaced);
}

// A hand-off can only begin after verification; a different stored session makes check false,
// finish fail and begin fail, while writing old_session back makes check true again, so check
// compares the stored session each time.
TEST(ChallengeHandoff, ChangesBetweenStepsAreNoticed) {
  MfaEnv env;
  const std::string pending = env.sign_in();
  EXPECT_EQ(
      begin_challenge_handoff(*env.app, pending, std::nullopt, std::nullopt, site_rules()).error(),
      kVerificationNotCompleted);
  ASSERT_TRUE(env.verify(pending, kCode));
  auto h = begin_challenge_handoff(*env.app, pending, std::nullopt, std::nullopt, site_rules());
  ASSERT_TRUE(h) << h.error();

  // Another session was stored meanwhile (a rotation by another answer).
  const std::string service = credential_service_name(env.services.origin);
  ASSERT_TRUE(env.store.write(service, "em_session", "rotated.session"));
  EXPECT_EQ(check_challenge_handoff(*env.app, *h), false);
  EXPECT_EQ(finish_challenge_handoff(*env.app, *h).error(), kSignInReplaced);
  EXPECT_EQ(
      begin_challenge_handoff(*env.app, pending, std::nullopt, std::nullopt, site_rules()).error(),
      kReplacedBySession);
  EXPECT_EQ(env.stored(), "rotated.session");
  ASSERT_TRUE(env.store.write(service, "em_session", env.old_session));
  EXPECT_EQ(check_challenge_handoff(*env.app, *h), true);

  // Past the deadline every step answers expired; discarding signs the session out.
  env.clock.advance(std::chrono::seconds{300});
  EXPECT_EQ(check_challenge_handoff(*env.app, *h).error(), kMfaChallengeExpired);
  EXPECT_EQ(finish_challenge_handoff(*env.app, *h).error(), kMfaChallengeExpired);
  EXPECT_EQ(
      begin_challenge_handoff(*env.app, pending, std::nullopt, std::nullopt, site_rules()).error(),
      kMfaChallengeExpired);
  EXPECT_EQ(discard_challenge(*env.app, pending), true);
  EXPECT_EQ(env.background_sign_outs(), std::vector<std::string>{h->verified_session});
  EXPECT_EQ(env.stored(), env.old_session);
}

// A new sign-in replaces the verified challenge: beginning its hand-off fails with kSignInChanged,
// and its verified session is signed out in the background.
TEST(ChallengeHandoff, NewSignInReplacesTheVerifiedChallenge) {
  MfaEnv env;
  const Verified v = verified(env);
  env.sign_in();
  EXPECT_EQ(
      begin_challenge_handoff(*env.app, v.id, std::nullopt, std::nullopt, site_rules()).error(),
      kSignInChanged);
  // The replaced challenge's session was signed out by the new sign-in.
  EXPECT_EQ(env.background_sign_outs(), std::vector<std::string>{v.session});
}

}  // namespace
}  // namespace lh::site_api
