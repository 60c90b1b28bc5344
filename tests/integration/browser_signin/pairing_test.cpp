// Browser sign-in through the program's own wiring against the development site: the page's
// commands over the bridge, the hand-off at the site, the stored paired session, and the clean-up
// of everything a failed or cancelled pairing leaves behind.
#include <gtest/gtest.h>

#include <mutex>

#include "pairing_env.h"
#include "util/rfc3339.h"

namespace lh::browser_signin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Messages the commands return through err(); answers are compared whole, so each text must match
// exactly.
constexpr char kEnterCode[] = "Enter the six-digit code shown in web Settings > Apps";
constexpr char kTooMany[] = "Too many sign-in attempts. Wait a moment before trying again.";
constexpr char kPlan[] = "This account or plan cannot approve this app.";
constexpr char kStoreUpdate[] = "Could not update the OS credential store";

// Builds an identity body with the given tenant as current and as the only membership; passing a
// tenant other than the account's makes the program's check fail.
std::string me_answer(const devsite::DemoAccount& a, const std::string& tenant) {
  json data = {{"user", {{"id", a.user_id}}},
               {"currentTenantId", tenant},
               {"memberships", {{{"tenantId", tenant}, {"role", "owner"}, {"active", true}}}},
               {"supportSession", nullptr}};
  return json{{"ok", true}, {"data", data}}.dump();
}

// ---------------------------------------------------------------------------------------------
// Start

TEST(PairingStart, RegistersTheRequestAnswersItsMatchNumberAndOpensTheBrowser) {
  // The start sends only client, device label and the trimmed email (a no-break space and a tab
  // are removed), with no authorization or cookie even though a cookie session is stored.
  Program p;
  p.put_em_session("cookie-session");
  const std::string id = new_id();
  const std::string answer = p.start(id, nullptr, " \u00a0demo@lanternhook.test\t");
  auto sent = p.requests("POST", "/api/auth/handoff/requests");
  ASSERT_EQ(sent.size(), 1u) << answer;
  EXPECT_EQ(
      sent[0].body,
      R"({"client":"desktop","device_label":"Lanternhook Desktop","email_hint":"demo@lanternhook.test"})");
  EXPECT_EQ(*sent[0].header("content-type"), "application/json");
  EXPECT_EQ(*sent[0].header("x-client-app"), "desktop");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(sent[0].header("cookie"));

  // The expected answer is built from the site's own record, in the key order attemptId,
  // matchNumber, expiresAt.
  auto desk = p.site.pairing().requests();
  ASSERT_EQ(desk.size(), 1u);
  util::OrderedJson want;
  want["attemptId"] = id;
  want["matchNumber"] = desk[0].match_number;
  want["expiresAt"] = *util::unix_ms_to_rfc3339(desk[0].expires_at_ms);
  EXPECT_EQ(answer, want.dump());
  EXPECT_EQ(p.opener->opened(), std::vector<std::string>{"https://localhost/settings/apps"});
  EXPECT_EQ(p.poll(id), status("pending"));

  // The passkey method opens the site's sign-in page with the way back.
  EXPECT_TRUE(p.start(new_id(), "passkey").starts_with("{\"attemptId\""));
  // The passkey method opens the sign-in page with its return path percent-encoded.
  EXPECT_EQ(p.opener->opened().back(),
            "https://localhost/signin?method=passkey&redirectTo=%2Fsettings%2Fapps");
}

// Each refusal happens before any request or browser opening, and the id stays unused, so it can
// start an attempt afterwards.
TEST(PairingStart, RefusalsBeforeTheAttemptBeginLeaveNoTrace) {
  Program p;
  const std::string id = new_id();
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"apiOrigin", "https://localhost:8443"}},
       err("This app can connect only to its configured LanternHook website")},
      {{{"email", "demo lanternhook.test"}},
       err("Enter the email address you will use in your browser")},
      {{{"email", "   "}}, err("Enter the email address you will use in your browser")},
      {{{"provider", "Google"}}, err("Choose a supported browser sign-in method")},
      {{{"attemptId", "0B5E7C9A-1D2E-4F30-8A4B-5C6D7E8F9A0B"}}, err("Invalid sign-in attempt")},
  };
  for (const auto& c : cases) {
    json args = {{"apiOrigin", kOrigin},
                 {"email", "demo@lanternhook.test"},
                 {"provider", nullptr},
                 {"attemptId", id}};
    // update replaces only the case's key and keeps the other arguments valid, so each case
    // triggers one refusal.
    args.update(c.args);
    EXPECT_EQ(p.call("api_pairing_start", args), c.error) << c.args.dump();
  }
  EXPECT_TRUE(p.server.requests().empty());
  EXPECT_TRUE(p.opener->opened().empty());
  // The id was never taken.
  EXPECT_TRUE(p.start(id).starts_with("{\"attemptId\""));
}

// Every failure after the begin leaves the attempt failed; the id stays used.
TEST(PairingStart, FailuresAfterTheBeginLeaveTheAttemptFailed) {
  Program p;
  auto now_ms = [&] { return p.site.now_ms(); };
  auto iso = [](std::int64_t ms) { return *util::unix_ms_to_rfc3339(ms); };
  auto answer = [](json data) { return json{{"ok", true}, {"data", data}}.dump(); };
  // A start answer that is accepted: match number 42, a poll token with the hpt_ prefix, and an
  // expiry 120 000 ms ahead.
  auto good = [&] {
    return json{{"request_id", "hr_scripted"},
                {"poll_token", "hpt_0123456789abcdef"},
                {"match_number", 42},
                {"expires_at", iso(now_ms() + 120'000)}};
  };
  // A copy of the good answer with one field replaced.
  auto with = [&](const char* key, json value) {
    json d = good();
    d[key] = std::move(value);
    return answer(d);
  };
  struct Case {
    const char* name;
    int status;
    std::function<std::string()> body;
    std::string error;
  } cases[] = {
      {"429", 429, [] { return std::string("{}"); }, kTooMany},
      {"403", 403, [] { return std::string("{}"); }, kPlan},
      {"500", 500, [] { return std::string("{}"); }, kNotConfirmed},
      {"not ok", 200,
       [] { return std::string(R"({"ok":false,"error":{"code":"x","message":"y"}})"); },
       kNotConfirmed},
      {"match 9", 200, [&] { return with("match_number", 9); }, kNotConfirmed},
      {"match 42.5", 200, [&] { return with("match_number", 42.5); }, kNotConfirmed},
      {"no prefix", 200, [&] { return with("poll_token", "xyz_0123456789abcdef"); }, kNotConfirmed},
      {"expires now", 200, [&] { return with("expires_at", iso(now_ms())); }, kNotConfirmed},
      {"expires too late", 200, [&] { return with("expires_at", iso(now_ms() + 125'001)); },
       kNotConfirmed},
      {"65,537 bytes", 200,
       [&] {
         // Padded with spaces to 65 537 bytes in total: if the JSON is N bytes, 65 537 − N spaces
         // are appended. That is one byte more than the size accepted below.
         std::string body = answer(good());
         return body + std::string(65537 - body.size(), ' ');
       },
       kNotConfirmed},
  };
  // Each case fails the start with its mapped message, leaves the attempt failed, and uses up the
  // id, so starting it again gives kReplaced.
  for (const auto& c : cases) {
    // c refers into cases, which outlives every request the loop sends.
    p.server.route("POST", "/api/auth/handoff/requests",
                   [&c](devsite::Exchange& ex) { ex.respond_json(c.status, c.body()); });
    const std::string id = new_id();
    EXPECT_EQ(p.start(id), err(c.error)) << c.name;
    EXPECT_EQ(p.poll(id), status("failed")) << c.name;
    EXPECT_EQ(p.start(id), err(kReplaced)) << c.name;
  }
  EXPECT_TRUE(p.opener->opened().empty());

  // 65,536 bytes are read; an expiry with an offset goes back to the page as written.
  const std::int64_t expires = now_ms() + 60'000;
  // The UTC text for one hour later is cut to its first 19 characters (date and time without zone)
  // and given +01:00, so it names the same instant as expires.
  const std::string offset_text =
      iso(expires + 3'600'000).substr(0, 19) + "+01:00";  // the same instant, one hour east
  p.server.route("POST", "/api/auth/handoff/requests", [&](devsite::Exchange& ex) {
    json d = good();
    d["expires_at"] = offset_text;
    std::string body = answer(d);
    ex.respond_json(200, body + std::string(65536 - body.size(), ' '));
  });
  const std::string id = new_id();
  auto started = p.start(id);
  EXPECT_NE(started.find("\"expiresAt\":\"" + offset_text + "\""), std::string::npos) << started;
  // The attempt ends with the site's expiry, not after its own 120 seconds.
  p.advance(59s);
  // The site's expiry is 60 s ahead, so the attempt is still open after 59 s and expired at 60 s.
  EXPECT_NE(p.poll(id), status("expired"));
  p.advance(1s);
  EXPECT_EQ(p.poll(id), status("expired"));

  // A browser that cannot be started fails the attempt too.
  p.server.route("POST", "/api/auth/handoff/requests",
                 [&](devsite::Exchange& ex) { ex.respond_json(200, answer(good())); });
  // A failing opener fails the start with its own message and leaves the attempt failed.
  p.opener->fail_with("no handler");
  const std::string unopened = new_id();
  EXPECT_EQ(p.start(unopened),
            err("Could not open your browser. Try again from the sign-in screen."));
  EXPECT_EQ(p.poll(unopened), status("failed"));
}

// ---------------------------------------------------------------------------------------------
// Poll

TEST(PairingPoll, AsksTheSiteAtMostEveryTwoSecondsAndNeverWaits) {
  // The first poll asks the site with the site's poll token in x-poll-token and no authorization
  // or cookie. After 1 s further polls are answered from the attempt, and at 2 s the site is asked
  // again.
  Program p;
  const std::string id = new_id();
  const std::string rid = p.started(id);
  EXPECT_EQ(p.poll(id), status("pending"));
  EXPECT_EQ(p.polls_of(rid), 1u);
  auto sent = p.requests("GET", "/api/auth/handoff/requests/" + rid);
  EXPECT_EQ(*sent[0].header("x-poll-token"), p.site.pairing().find(rid)->poll_token);
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(sent[0].header("cookie"));
  p.advance(1s);
  EXPECT_EQ(p.poll(id), status("pending"));
  EXPECT_EQ(p.poll(id), status("pending"));
  EXPECT_EQ(p.polls_of(rid), 1u);
  p.advance(1s);
  EXPECT_EQ(p.poll(id), status("pending"));
  EXPECT_EQ(p.polls_of(rid), 2u);

  // Ids that match no attempt, of any form, are simply cancelled.
  for (std::string other : {new_id(), std::string("not-a-uuid"), std::string("")})
    EXPECT_EQ(p.poll(other), status("cancelled")) << other;
}

// A 429 with Retry-After delays the next site poll. "30" gives 30 s and "+7" gives 7 s; "1" and
// "0" are raised to the 2 s minimum; an HTTP date, a negative value and an absent header fall back
// to 2 s.
TEST(PairingPoll, RetryAfterHoldsTheNextSitePoll) {
  Program p;
  struct Case {
    std::optional<std::string> header;
    std::chrono::seconds delay;
  } cases[] = {
      // (The 120 s cap equals an attempt's whole life: the rule's table covers it.)
      {"30", 30s}, {"1", 2s},          {"0", 2s}, {"+7", 7s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 2s},
      {"-5", 2s},  {std::nullopt, 2s},
  };
  // Each case starts its own attempt, so its poll timing begins fresh and its route is keyed by
  // its own request id.
  for (const auto& c : cases) {
    const std::string id = new_id();
    const std::string rid = p.started(id);
    p.server.route("GET", "/api/auth/handoff/requests/" + rid, [&c](devsite::Exchange& ex) {
      devsite::HeaderList headers;
      if (c.header) headers.push_back({"Retry-After", *c.header});
      ex.respond_json(429, R"({"ok":false,"error":{"code":"rate_limited","message":"Slow down."}})",
                      headers);
    });
    const std::string name = c.header.value_or("<absent>");
    EXPECT_EQ(p.poll(id), status("pending")) << name;
    // 1 ms before the delay ends, the poll is still answered from the attempt and the site count
    // stays at 1.
    p.advance(c.delay - 1ms);
    EXPECT_EQ(p.poll(id), status("pending")) << name;
    EXPECT_EQ(p.polls_of(rid), 1u) << name;
    p.advance(1ms);
    EXPECT_EQ(p.poll(id), status("pending")) << name;
    EXPECT_EQ(p.polls_of(rid), 2u) << name;
  }
}

// A failing site poll returns its error to the caller but leaves the attempt pending, and the next
// due poll asks again. Each case therefore adds two site polls.
TEST(PairingPoll, ASitePollThatFailsLeavesTheAttemptPending) {
  Program p;
  const std::string id = new_id();
  const std::string rid = p.started(id);
  struct Case {
    std::function<void(devsite::Exchange&)> answer;
    std::string error;
  } cases[] = {
      {[](devsite::Exchange& ex) { ex.reset(); }, kNotConfirmed},
      {[](devsite::Exchange& ex) { ex.respond_json(403, "{}"); }, kPlan},
      {[](devsite::Exchange& ex) {
         ex.respond_json(200, R"({"ok":true,"data":{"status":"waiting"}})");
       },
       kNotConfirmed},
  };
  for (const auto& c : cases) {
    p.server.route("GET", "/api/auth/handoff/requests/" + rid, c.answer);
    const std::size_t before = p.polls_of(rid);
    EXPECT_EQ(p.poll(id), err(c.error));
    EXPECT_EQ(p.poll(id), status("pending"));  // not due yet: answered from the attempt
    p.advance(2s);
    EXPECT_EQ(p.poll(id), err(c.error));  // asked again
    EXPECT_EQ(p.polls_of(rid), before + 2);
    // Makes the next case's first poll due at once.
    p.advance(2s);
  }
}

// Denied and expired answers are final, and the site is not polled again.
TEST(PairingPoll, DeniedAndExpiredAreFinal) {
  Program p;
  const std::string denied = new_id();
  const std::string rid = p.started(denied);
  ASSERT_TRUE(p.site.pairing().decide(rid, false, p.site.now_ms()));
  EXPECT_EQ(p.poll(denied), status("denied"));
  p.advance(2s);
  EXPECT_EQ(p.poll(denied), status("denied"));
  EXPECT_EQ(p.polls_of(rid), 1u);
  // 120 s later the attempt's own deadline has passed, and denied gives way to expired.
  p.advance(120s);
  EXPECT_EQ(p.poll(denied), status("expired"));

  const std::string expired = new_id();
  const std::string rid2 = p.started(expired);
  p.server.route("GET", "/api/auth/handoff/requests/" + rid2, [](devsite::Exchange& ex) {
    ex.respond_json(200, R"({"ok":true,"data":{"status":"expired"}})");
  });
  EXPECT_EQ(p.poll(expired), status("expired"));
  p.advance(2s);
  EXPECT_EQ(p.poll(expired), status("expired"));
  EXPECT_EQ(p.polls_of(rid2), 1u);

  // Approved without a code: the call fails and the attempt is failed until its deadline.
  const std::string codeless = new_id();
  const std::string rid3 = p.started(codeless);
  p.server.route("GET", "/api/auth/handoff/requests/" + rid3, [](devsite::Exchange& ex) {
    ex.respond_json(200, R"({"ok":true,"data":{"status":"approved"}})");
  });
  EXPECT_EQ(p.poll(codeless), err(kNotConfirmed));
  EXPECT_EQ(p.poll(codeless), status("failed"));
  p.advance(120s);
  EXPECT_EQ(p.poll(codeless), status("expired"));
  EXPECT_TRUE(p.requests("POST", "/api/auth/handoff/redeem").empty());
}

// ---------------------------------------------------------------------------------------------
// Completion

TEST(PairingCompletion, ApprovalStoresTheSessionDropsEmSessionAndBringsMainForward) {
  // On approval the poll redeems the code, stores the paired record, proves it with a bearer
  // identity check, drops the cookie session and brings main forward.
  Program p;
  p.put_em_session("cookie-session");
  const std::string id = new_id();
  const std::string rid = p.started(id);
  ASSERT_TRUE(p.approve(rid));
  const std::string code = p.site.pairing().find(rid)->handoff_code;
  // A hand-off code from an approval is seven characters, unlike the six typed digits used
  // elsewhere.
  ASSERT_EQ(code.size(), 7u);
  // Marked before the poll, so only operations caused by the completion are examined.
  const std::size_t mark = p.mark();
  EXPECT_EQ(p.poll(id), status("approved"));

  auto redeemed = p.requests("POST", "/api/auth/handoff/redeem");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].body,
            R"({"client":"desktop","code":")" + code + R"(","device_name":"Lanternhook Desktop"})");
  EXPECT_FALSE(redeemed[0].header("authorization"));
  EXPECT_FALSE(redeemed[0].header("cookie"));

  auto record = p.paired_record();
  ASSERT_TRUE(record) << p.paired().value_or("<none>");
  // The stored record's exact serialisation: token, sid, user_id, tenant_id.
  EXPECT_EQ(*p.paired(), R"({"token":")" + record->token + R"(","sid":")" + record->sid +
                             R"(","user_id":"user_demo","tenant_id":"tenant_demo"})");
  EXPECT_EQ(p.site.session_sid(record->token), record->sid);
  auto proved = p.requests("GET", "/api/auth/me");
  ASSERT_EQ(proved.size(), 1u);
  EXPECT_EQ(*proved[0].header("authorization"), "Bearer " + record->token);
  EXPECT_EQ(p.em_session(), std::nullopt);
  EXPECT_TRUE(p.main_brought_forward_since(mark));

  // Later calls answer from the attempt, also past its deadline, while its session is stored.
  p.advance(130s);
  // The answer comes from the attempt; the site was asked only once.
  EXPECT_EQ(p.poll(id), status("approved"));
  EXPECT_EQ(p.polls_of(rid), 1u);
  EXPECT_EQ(p.call("api_has_session", {{"apiOrigin", kOrigin}}), "true");
  auto asked =
      p.call("api_request", {{"apiOrigin", kOrigin}, {"method", "GET"}, {"path", "/api/auth/me"}});
  EXPECT_NE(asked.find("\"status\":200"), std::string::npos) << asked;
  EXPECT_EQ(*p.requests("GET", "/api/auth/me").back().header("authorization"),
            "Bearer " + record->token);
  // Signing out ends the session: the attempt no longer reports it.
  p.call("api_logout", {{"apiOrigin", kOrigin}});
  // Logout removes the record, and the attempt then reports cancelled.
  EXPECT_EQ(p.paired(), std::nullopt);
  EXPECT_EQ(p.poll(id), status("cancelled"));
}

// After the pairing, the site's answers to the program's requests rotate and end the session.
TEST(PairingCompletion, TheSiteRotatesAndEndsThePairedSession) {
  // Redeems a freshly issued code directly, without a start. The probe rotates the token on the
  // first request and answers 401 after that.
  Program p;
  ASSERT_EQ(p.redeem(p.site.pairing().issue_code(p.site.now_ms()), new_id()), status("approved"));
  const auto issued = *p.paired_record();
  const std::string rotated = "tok_rotated_0123456789";
  std::vector<std::string> bearers;
  std::mutex bearers_mutex;  // the site's threads write, the test reads
  p.server.route("GET", "/api/demo/probe", [&](devsite::Exchange& ex) {
    std::string bearer = devsite::request_bearer(ex.request()).value_or("");
    std::size_t n;
    {
      std::lock_guard lock(bearers_mutex);
      bearers.push_back(bearer);
      n = bearers.size();
    }
    // n is read under the lock, so each handler call acts on its own position in the sequence.
    if (n == 1) {
      ex.respond_json(200, R"({"ok":true,"data":{}})", {{"x-session-token", rotated}});
    } else {
      ex.respond_json(401, R"({"ok":false,"error":{"code":"unauthenticated","message":"No."}})");
    }
  });
  const json probe = {{"apiOrigin", kOrigin}, {"method", "GET"}, {"path", "/api/demo/probe"}};
  EXPECT_NE(p.call("api_request", probe).find("\"status\":200"), std::string::npos);
  auto record = p.paired_record();
  ASSERT_TRUE(record);
  // Rotation replaces only the token; the sid stays the same.
  EXPECT_EQ(record->token, rotated);
  EXPECT_EQ(record->sid, issued.sid);
  EXPECT_NE(p.call("api_request", probe).find("\"status\":401"), std::string::npos);
  {
    std::lock_guard lock(bearers_mutex);
    EXPECT_EQ(bearers, (std::vector<std::string>{issued.token, rotated}));
  }
  // A 401 to the paired bearer deletes the record, and has_session reports false.
  EXPECT_EQ(p.paired(), std::nullopt);
  EXPECT_EQ(p.call("api_has_session", {{"apiOrigin", kOrigin}}), "false");
}

// Malformed codes are refused locally before any request: inner blanks, misplaced or doubled
// dashes, wrong lengths, letters, full-width digits and the empty string.
TEST(PairingRedeem, TypedCodesAreTrimmedAndSentAsTheyAre) {
  Program p;
  const std::string id = new_id();
  for (std::string bad : {"123 456", "12-3456", "123--456", "12345", "1234567", "12a456",
                          "\uff11\uff12\uff13\uff14\uff15\uff16", ""})
    EXPECT_EQ(p.redeem(bad, id), err(kEnterCode)) << bad;
  EXPECT_TRUE(p.server.requests().empty());
  // A well-formed code with an uppercase attempt id is refused as an invalid attempt, again
  // without a request.
  EXPECT_EQ(p.redeem("123456", "0B5E7C9A-1D2E-4F30-8A4B-5C6D7E8F9A0B"),
            err("Invalid sign-in attempt"));
  EXPECT_TRUE(p.server.requests().empty());

  // The id refused above for its code is still free; blanks around the code are trimmed.
  const std::string code = p.site.pairing().issue_code(p.site.now_ms());
  const std::size_t mark = p.mark();
  // An em space and a tab around the code are trimmed, and the body carries only the code.
  EXPECT_EQ(p.redeem(" \u2003" + code + "\t", id), status("approved"));
  EXPECT_EQ(p.requests("POST", "/api/auth/handoff/redeem")[0].body,
            R"({"client":"desktop","code":")" + code + R"(","device_name":"Lanternhook Desktop"})");
  EXPECT_TRUE(p.paired_record());
  EXPECT_TRUE(p.main_brought_forward_since(mark));
  EXPECT_EQ(p.poll(id), status("approved"));

  // A code with its '-' goes to the site with it; a used one is refused there.
  const std::string rid = p.started(new_id());
  ASSERT_TRUE(p.approve(rid));
  const std::string dashed = p.site.pairing().find(rid)->handoff_code;
  const std::string second = new_id();
  // A dashed code from an approval is sent to the site unchanged.
  EXPECT_EQ(p.redeem(dashed, second), status("approved"));
  EXPECT_NE(p.requests("POST", "/api/auth/handoff/redeem").back().body.find("\"" + dashed + "\""),
            std::string::npos);
  const std::string reused = new_id();
  // The site refuses the reused code, so the attempt fails and, with no session issued, nothing is
  // revoked.
  EXPECT_EQ(p.redeem(dashed, reused), err(kNotConfirmed));
  EXPECT_EQ(p.poll(reused), status("failed"));
  // Background work is finished before revocations are counted, so an empty list is conclusive.
  p.settle();
  EXPECT_TRUE(p.revocations().empty());
}

// Once the site has issued a session, every failure revokes it before the command answers.
TEST(PairingCompletion, EveryFailureAfterTheRedeemRevokesTheIssuedSession) {
  // Stored beforehand, to check that it is put back when the new session is rejected.
  const site_api::Credential previous{"tok_previous_0123456789", "sid_previous", "user_demo",
                                      "tenant_demo"};
  struct Case {
    const char* name;
    // Left null for the two store cases, so devsite's own identity route answers.
    std::function<void(devsite::Exchange&, const devsite::DemoAccount&)> me;  // null: devsite's
    std::string error;
    bool fail_em_delete = false;
    bool fail_paired_write = false;
  } cases[] = {
      {"another workspace",
       [](devsite::Exchange& ex, const devsite::DemoAccount& a) {
         ex.respond_json(200, me_answer(a, "tenant_other"));
       },
       kNotConfirmed},
      {"429",
       [](devsite::Exchange& ex, const devsite::DemoAccount&) { ex.respond_json(429, "{}"); },
       kTooMany},
      {"403",
       [](devsite::Exchange& ex, const devsite::DemoAccount&) { ex.respond_json(403, "{}"); },
       kPlan},
      {"no answer", [](devsite::Exchange& ex, const devsite::DemoAccount&) { ex.reset(); },
       kNotConfirmed},
      {"empty rotated token",
       [](devsite::Exchange& ex, const devsite::DemoAccount& a) {
         ex.respond_json(200, me_answer(a, a.tenant_id), {{"x-session-token", ""}});
       },
       kNotConfirmed},
      {"em_session not deleted", nullptr, kStoreUpdate, true, false},
      {"record not written", nullptr, kStoreUpdate, false, true},
  };
  // A new Program per case keeps injected store failures and site sessions from one case out of
  // the next.
  for (const auto& c : cases) {
    Program p;
    if (c.me) {
      p.server.route("GET", "/api/auth/me",
                     [&p, &c](devsite::Exchange& ex) { c.me(ex, p.site.account()); });
    }
    p.put_em_session("cookie-session");
    ASSERT_TRUE(
        p.s->store->write(kService, "paired_session_v1", site_api::paired_session_json(previous)));
    // Makes the removal of em_session fail.
    if (c.fail_em_delete)
      p.s->store->fail(platform::MemoryCredentialStore::Op::Remove, platform::StoreError::Failed);
    // Makes the write of the new paired record fail.
    if (c.fail_paired_write)
      p.s->store->fail(platform::MemoryCredentialStore::Op::Write, platform::StoreError::Failed);
    const std::string id = new_id();
    const std::string code = p.site.pairing().issue_code(p.site.now_ms());
    EXPECT_EQ(p.redeem(code, id), err(c.error)) << c.name;
    // Revoked before the answer: no waiting for background work here.
    auto revoked = p.revocations();
    ASSERT_EQ(revoked.size(), 1u) << c.name;
    // The sid is the path after the /api/auth/sessions/ prefix.
    const std::string sid = revoked[0].path().substr(std::string("/api/auth/sessions/").size());
    EXPECT_EQ(p.site.live_sessions(), 0u) << c.name;
    const std::string* bearer = revoked[0].header("authorization");
    ASSERT_TRUE(bearer && bearer->starts_with("Bearer ")) << c.name;
    // The revocation carries the same bearer as the identity check, that is, the session just
    // issued.
    EXPECT_EQ(*p.requests("GET", "/api/auth/me")[0].header("authorization"), *bearer) << c.name;
    EXPECT_TRUE(util::is_canonical_uuid_v4(*revoked[0].header("idempotency-key"))) << c.name;
    EXPECT_FALSE(revoked[0].header("cookie")) << c.name;
    // Nothing of the new session is kept; the earlier record is back where it was replaced.
    EXPECT_EQ(p.paired(), site_api::paired_session_json(previous)) << c.name;
    EXPECT_EQ(p.em_session(), "cookie-session") << c.name;
    // Store failures are cleared before the poll, so it reads the attempt normally.
    p.s->store->fail(platform::MemoryCredentialStore::Op::Remove, std::nullopt);
    p.s->store->fail(platform::MemoryCredentialStore::Op::Write, std::nullopt);
    EXPECT_EQ(p.poll(id), status("failed")) << c.name;
    // The revoked sid is the new session's, never the restored record's.
    EXPECT_NE(sid, previous.sid);
  }
}

// Redeem answers that are not a complete session: a missing workspace, a numeric sid, or a 15-byte
// token. Each fails without an identity check or a revocation, and nothing is stored.
TEST(PairingCompletion, ARedeemAnswerThatIsNotASessionRevokesNothing) {
  Program p;
  struct Case {
    const char* name;
    json data;
  } cases[] = {
      {"no workspace",
       {{"token", "tok_ABCDEFGHIJKLMN.1"}, {"sid", "s1"}, {"user", {{"id", "user_demo"}}}}},
      {"numeric sid",
       {{"token", "tok_ABCDEFGHIJKLMN.1"},
        {"sid", 1},
        {"user", {{"id", "user_demo"}}},
        {"workspace", {{"id", "tenant_demo"}}}}},
      {"15-byte token",
       {{"token", "tok_ABCDEFGHIJK"},
        {"sid", "s1"},
        {"user", {{"id", "user_demo"}}},
        {"workspace", {{"id", "tenant_demo"}}}}},
  };
  for (const auto& c : cases) {
    p.server.route("POST", "/api/auth/handoff/redeem", [&c](devsite::Exchange& ex) {
      ex.respond_json(200, json{{"ok", true}, {"data", c.data}}.dump());
    });
    EXPECT_EQ(p.redeem("123456", new_id()), err(kNotConfirmed)) << c.name;
  }
  p.settle();
  EXPECT_TRUE(p.revocations().empty());
  EXPECT_TRUE(p.requests("GET", "/api/auth/me").empty());
  EXPECT_EQ(p.paired(), std::nullopt);
}

// A valid x-session-token on the identity answer replaces the issued token in the stored record; a
// header containing byte 0x80 is ignored and the issued token is kept.
TEST(PairingCompletion, TheIdentityAnswerMayRotateTheToken) {
  const std::string rotated = "tok_rotated_0123456789";
  struct Case {
    const char* name;
    std::string header;
    bool stores_rotated;
  } cases[] = {
      {"a new valid token", rotated, true},
      {"a byte 0x80", "tok_rotated\x80xyz0123", false},
  };
  for (const auto& c : cases) {
    Program p;
    p.server.route("GET", "/api/auth/me", [&p, &c](devsite::Exchange& ex) {
      ex.respond_json(200, me_answer(p.site.account(), p.site.account().tenant_id),
                      {{"x-session-token", c.header}});
    });
    EXPECT_EQ(p.redeem(p.site.pairing().issue_code(p.site.now_ms()), new_id()), status("approved"))
        << c.name;
    auto record = p.paired_record();
    ASSERT_TRUE(record) << c.name;
    // substr(7) drops the "Bearer " prefix, leaving the token the site issued.
    auto issued = p.requests("GET", "/api/auth/me")[0].header("authorization")->substr(7);
    EXPECT_EQ(record->token, c.stores_rotated ? rotated : issued) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Cancel

TEST(PairingCancel, AfterApprovalTheSessionIsDeletedAndRevokedInTheBackground) {
  // Cancelling after approval deletes the record before answering, while the revocation runs in
  // the background, hence settle before counting.
  Program p;
  const std::string id = new_id();
  ASSERT_TRUE(p.approve(p.started(id)));
  ASSERT_EQ(p.poll(id), status("approved"));
  const auto record = *p.paired_record();
  EXPECT_EQ(p.cancel(id), status("cancelled"));
  EXPECT_EQ(p.paired(), std::nullopt);
  p.settle();
  auto revoked = p.revocations();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].path(), "/api/auth/sessions/" + record.sid);
  EXPECT_EQ(*revoked[0].header("authorization"), "Bearer " + record.token);
  EXPECT_FALSE(p.site.session_sid(record.token));
  EXPECT_EQ(p.poll(id), status("cancelled"));
  EXPECT_EQ(p.call("api_has_session", {{"apiOrigin", kOrigin}}), "false");
  // Twice: the same answer, nothing more happens.
  EXPECT_EQ(p.cancel(id), status("cancelled"));
  p.settle();
  EXPECT_EQ(p.revocations().size(), 1u);
}

// A record written after the approval is not the attempt's session, so cancel leaves it and
// revokes nothing.
TEST(PairingCancel, ASessionStoredSinceStays) {
  Program p;
  const std::string id = new_id();
  ASSERT_TRUE(p.approve(p.started(id)));
  ASSERT_EQ(p.poll(id), status("approved"));
  const site_api::Credential newer{"tok_newer_0123456789ab", "sid_newer", "user_demo",
                                   "tenant_demo"};
  ASSERT_TRUE(
      p.s->store->write(kService, "paired_session_v1", site_api::paired_session_json(newer)));
  EXPECT_EQ(p.cancel(id), status("cancelled"));
  EXPECT_EQ(p.paired(), site_api::paired_session_json(newer));
  p.settle();
  EXPECT_TRUE(p.revocations().empty());
}

// A cancelled id can never start or redeem. That includes an id cancelled before it was ever used.
TEST(PairingCancel, UsesTheIdForGood) {
  Program p;
  const std::string pending = new_id();
  p.started(pending);
  EXPECT_EQ(p.cancel(pending), status("cancelled"));
  EXPECT_EQ(p.poll(pending), status("cancelled"));

  const std::string never = new_id();
  EXPECT_EQ(p.cancel(never), status("cancelled"));
  EXPECT_EQ(p.start(never), err(kReplaced));
  EXPECT_EQ(p.redeem("123456", never), err(kReplaced));

  std::string upper = new_id();
  // The cast to unsigned char keeps toupper defined for every char value.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The uppercase form is refused as invalid, so its lowercase twin stays unused and can still
  // start.
  EXPECT_EQ(p.cancel(upper), err("Invalid sign-in attempt"));
  std::string lower = upper;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(p.start(lower).starts_with("{\"attemptId\""));

  // A delete that fails keeps the attempt and the session, and revokes nothing.
  const std::string approved = new_id();
  ASSERT_TRUE(p.approve(p.started(approved)));
  ASSERT_EQ(p.poll(approved), status("approved"));
  // With removal failing, cancel returns the store error, the attempt stays approved with its
  // session, and nothing is revoked.
  p.s->store->fail(platform::MemoryCredentialStore::Op::Remove, platform::StoreError::Failed);
  EXPECT_EQ(p.cancel(approved), err(kStoreUpdate));
  p.s->store->fail(platform::MemoryCredentialStore::Op::Remove, std::nullopt);
  EXPECT_EQ(p.poll(approved), status("approved"));
  p.settle();
  EXPECT_TRUE(p.revocations().empty());
}

// ---------------------------------------------------------------------------------------------
// The development site's approval page, as the demo user uses it

struct Page {
  // Left at 0 with an empty body when the transport fails.
  int status = 0;
  std::string body;
};

Page fetch(const Program& p, const std::string& method, const std::string& path,
           std::optional<std::string> form = std::nullopt) {
  net::TransportSettings settings;
  settings.ca_bundle = net::default_ca_bundle();
  settings.connect_to = {p.server.connect_to()};
  net::CurlTransport transport(settings);
  net::Request request{method, std::string(kOrigin) + path, {}, std::move(form)};
  if (request.body)
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  auto answer = transport.send(request);
  if (!answer) return {};
  Page page{(*answer)->status(), ""};
  // Stops when no chunk remains or a chunk reports failure, keeping the body read so far.
  while (auto chunk = (*answer)->next_chunk()) {
    if (!*chunk) break;
    page.body += **chunk;
  }
  return page;
}

// The listing shows the match number and device label, and the settings address the program opens
// lists the same request.
TEST(PairingDevSite, TheDemoUserApprovesOrDeniesOnTheApprovalPage) {
  Program p;
  const std::string approved = new_id();
  const std::string rid = p.started(approved);
  const auto request = *p.site.pairing().find(rid);
  Page list = fetch(p, "GET", "/dev/pairing-requests");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("Match number <strong>" + std::to_string(request.match_number)),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("Lanternhook Desktop for demo@lanternhook.test"), std::string::npos);
  // The browser address the program opens shows the same requests.
  EXPECT_NE(fetch(p, "GET", "/settings/apps").body.find(rid), std::string::npos);
  EXPECT_EQ(fetch(p, "POST", "/dev/pairing-requests/approve", "id=" + rid).status, 200);
  EXPECT_EQ(p.poll(approved), status("approved"));
  // An approved request is no longer listed for approval, so approving it again gives 404.
  EXPECT_EQ(fetch(p, "POST", "/dev/pairing-requests/approve", "id=" + rid).status, 404);

  const std::string denied = new_id();
  const std::string rid2 = p.started(denied);
  EXPECT_EQ(fetch(p, "POST", "/dev/pairing-requests/deny", "id=" + rid2).status, 200);
  p.advance(2s);
  EXPECT_EQ(p.poll(denied), status("denied"));
  // A denied request disappears from the listing.
  EXPECT_EQ(fetch(p, "GET", "/dev/pairing-requests").body.find(rid2), std::string::npos);

  // A code to type in the app instead.
  Page code_page = fetch(p, "POST", "/dev/pairing-requests/code", "");
  const std::string label = "<strong id=\"code\">";
  auto at = code_page.body.find(label);
  ASSERT_NE(at, std::string::npos) << code_page.body;
  // The six characters after the label are the code to type in the app.
  const std::string code = code_page.body.substr(at + label.size(), 6);
  EXPECT_EQ(p.redeem(code, new_id()), status("approved"));
}

// ---------------------------------------------------------------------------------------------
// The account's own clean-up, through the program's wiring

TEST(PairingWiring, APasswordSignInDropsThePairedSessionAndTheAttemptBeforeItSends) {
  // A password sign-in removes the paired record before the login request is sent, and cancels any
  // pending attempt.
  Program p;
  const std::string id = new_id();
  ASSERT_TRUE(p.approve(p.started(id)));
  ASSERT_EQ(p.poll(id), status("approved"));
  const std::string pending = new_id();
  p.started(pending);
  ASSERT_TRUE(p.paired());

  // The outer optional is empty if the route never ran; the inner one is the value the store held
  // at that moment.
  std::optional<std::optional<std::string>> paired_when_sent;
  p.server.route("POST", "/api/auth/login", [&](devsite::Exchange& ex) {
    paired_when_sent = p.s->store->peek(kService, "paired_session_v1");
    ex.respond_json(200, R"({"ok":true,"data":{"user":{"id":"user_demo"}}})",
                    {{"Set-Cookie", "em_session=" + p.site.issue_session(p.site.now_ms()) +
                                        "; Path=/; Secure; HttpOnly"}});
  });
  auto answer = p.call(
      "api_sign_in",
      {{"apiOrigin", kOrigin}, {"email", "demo@lanternhook.test"}, {"password", "correct horse"}});
  EXPECT_NE(answer.find("\"status\":200"), std::string::npos) << answer;
  ASSERT_TRUE(paired_when_sent);
  // The record was already gone when the login reached the site.
  EXPECT_EQ(*paired_when_sent, std::nullopt);
  auto login = p.requests("POST", "/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_FALSE(login[0].header("authorization"));
  auto stored = p.em_session();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(p.site.session_sid(*stored));
  EXPECT_EQ(p.paired(), std::nullopt);
  EXPECT_EQ(p.poll(pending), status("cancelled"));
}

// A page load starting in main cancels the attempt and uses up its id.
TEST(PairingWiring, APageLoadInMainRemovesEveryAttempt) {
  Program p;
  const std::string id = new_id();
  p.started(id);
  p.s->backend->inject_page_load("main", "lh-app://localhost/index.html",
                                 framework::PageLoadEvent::Started);
  EXPECT_EQ(p.poll(id), status("cancelled"));
  EXPECT_EQ(p.start(id), err(kReplaced));
}

}  // namespace
}  // namespace lh::browser_signin::testing
