/*
 * Tests the workspace-switch and logout commands against the fake Env, which has a recording
 * transport, an in-memory credential store and lock and side-effect counters. The Commands fixture
 * binds the paired-session seams and counts the cancel and forget-pairing callbacks, so a test can
 * see whether a stored paired record changed the path a command took. A test typically queues one
 * canned answer, runs a command, and then checks the recorded requests, the stored session and the
 * counters.
 */
#include <gtest/gtest.h>

#include "../site_api/fakes.h"
#include "site_api/logout.h"
#include "site_api/paired_session.h"
#include "site_api/switch_tenant.h"

namespace lh::site_api {
namespace account_commands_test {

using nlohmann::json;
using testing::Env;
using testing::FakeAnswer;

// The configured origin. The expected request URLs are this origin plus an API path.
constexpr char kOrigin[] = "https://localhost";
// The refusal a switch returns while a paired record is stored. A test also pins its length at 120
// bytes.
constexpr char kPairedRefusal[] =
    "Choose the other workspace in browser Settings > Apps, then pair this app again. Your current "
    "workspace has not changed.";
// Returned when a paired revocation cannot be confirmed, for example when the transport gets no
// response head.
constexpr char kNotConfirmed[] =
    "Browser sign-in could not be confirmed. Start a new sign-in request.";
// The fields are token, sid, user and tenant. The sid "sid_1" is the last path segment of the
// revocation URL.
const Credential kRecord{"tok_ABCDEFGHIJKLMN.1", "sid_1", "user_demo", "tenant_demo"};

struct Commands : ::testing::Test {
  Env env;
  int cancelled = 0;
  int pairing_forgotten = 0;
  Commands() {
    // Makes a stored paired record take precedence over the cookie session, as
    // BoundSeamsMakeThePairedSessionWinInRequests in the paired-session tests shows.
    bind_paired_session(env.services);
    env.services.cancel_account_action = [this](const std::string&) { ++cancelled; };
    env.services.forget_pairing_attempt = [this](const std::string&) { ++pairing_forgotten; };
  }
  // Writes straight into the fake store and discards the result, so setup does not go through
  // store_paired_session and its stream and upload side effects.
  void put_paired(const Credential& c) {
    (void)env.store.write(env.service(), "paired_session_v1", paired_session_json(c));
  }
  // Reads the raw entry without parsing. Presence alone tells whether the record survived a
  // command.
  std::optional<std::string> paired_raw() const {
    return env.store.peek(env.service(), "paired_session_v1");
  }
  // Queues a single reply whose body is dumped as one chunk. Only `next` is set, so a second call
  // replaces the first.
  void answer(int status, json body, net::Headers extra = {}) {
    FakeAnswer a;
    a.status = status;
    a.chunks = {body.dump()};
    for (auto& h : extra) a.headers.push_back(h);
    env.transport->next = a;
  }
  std::vector<net::Request> sent() { return env.transport->sent; }
};

// The workspace is padded with escaped UTF-8 space characters as well as ASCII ones, and only
// "tenant_b" may reach the request body.
TEST_F(Commands, SwitchSendsTheTrimmedWorkspace) {
  env.put_session("old.session");
  answer(200, {{"ok", true}, {"data", {{"tenantId", "tenant_b"}, {"sessionToken", "secret"}}}},
         {{"Set-Cookie", "em_session=new.session; Path=/; HttpOnly"}});
  auto r = api_switch_tenant(env.services, kOrigin, "\xC2\xA0 tenant_b\t\xE3\x80\x80 ");
  ASSERT_TRUE(r) << r.error();
  // The site's sessionToken is dropped from the returned data. retryAfter is null because no
  // Retry-After header came back.
  EXPECT_EQ(
      r->dump(),
      R"({"status":200,"body":{"data":{"tenantId":"tenant_b"},"ok":true},"retryAfter":null})");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].method, "POST");
  EXPECT_EQ(sent()[0].url, "https://localhost/api/auth/switch_tenant");
  EXPECT_EQ(sent()[0].body, R"({"tenantId":"tenant_b"})");
  // The request carries the old cookie, and the Set-Cookie value is stored only afterwards. Unlike
  // revocation, no Idempotency-Key header is sent.
  EXPECT_EQ(*net::find_header(sent()[0].headers, "Cookie"), "em_session=old.session");
  EXPECT_EQ(net::find_header(sent()[0].headers, "Idempotency-Key"), nullptr);
  EXPECT_EQ(env.stored(), "new.session");  // rotated by the answer
  // A successful switch cancels one account action, and it stops streams and forgets uploads.
  EXPECT_EQ(cancelled, 1);
  EXPECT_GE(env.streams_stopped, 1);
  EXPECT_GE(env.uploads_forgotten, 1);
}

TEST_F(Commands, SwitchRefusesBlankOrLongWorkspacesBeforeChangingAnything) {
  // Raw length is 201 bytes, so it is refused even though 199 bytes remain after trimming. The
  // byte limit therefore applies to the input before it is trimmed.
  const std::string padded_201 =
      " " + std::string(199, 't') + " ";  // 201 bytes, 199 after trimming
  for (const std::string& bad : {std::string(""), std::string("   \t\n"),
                                 std::string("\xE2\x80\x83"), padded_201, std::string(201, 't')}) {
    auto r = api_switch_tenant(env.services, kOrigin, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid workspace");
  }
  // Exactly 200 bytes is accepted. The single recorded request shows that none of the five refused
  // inputs reached the transport.
  EXPECT_TRUE(api_switch_tenant(env.services, kOrigin, std::string(200, 't')));  // the limit itself
  EXPECT_EQ(sent().size(), 1u);
}

// With a paired record present, the switch is refused before any request, cancel or cleanup, and
// the record stays stored.
TEST_F(Commands, SwitchWithAPairedSessionChangesNothing) {
  put_paired(kRecord);
  auto r = api_switch_tenant(env.services, kOrigin, "tenant_b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPairedRefusal);
  EXPECT_EQ(std::string(kPairedRefusal).size(), 120u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(env.streams_stopped, 0);
  EXPECT_EQ(env.uploads_forgotten, 0);
  EXPECT_TRUE(paired_raw());

  // An origin that only starts with the configured one is refused.
  auto wrong = api_switch_tenant(env.services, "https://localhost.evil", "tenant_b");
  EXPECT_EQ(wrong.error(), "This app can connect only to its configured LanternHook website");
}

// Uploads are forgotten even though the command fails at the poisoned lock. No cancel and no
// request happen.
TEST_F(Commands, SwitchWithAPoisonedLockKeepsUploadsForgotten) {
  env.locks.session.poison();
  auto r = api_switch_tenant(env.services, kOrigin, "tenant_b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OS credential storage is unavailable");
  EXPECT_EQ(env.uploads_forgotten, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_TRUE(sent().empty());
}

// Paired logout sends only the revocation DELETE for sid_1 and deletes the local record, leaving
// the cookie session alone. The site's 204 is reported as 200 with revoked:true.
TEST_F(Commands, PairedLogoutDeletesThenRevokes) {
  put_paired(kRecord);
  env.put_session("cookie.session");
  answer(204, json::object());
  auto r = api_logout(env.services, kOrigin);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"status":200,"body":{"data":{"revoked":true},"ok":true},"retryAfter":null})");
  ASSERT_EQ(sent().size(), 1u);  // no DELETE /api/auth/login
  EXPECT_EQ(sent()[0].url, "https://localhost/api/auth/sessions/sid_1");
  EXPECT_FALSE(paired_raw());
  EXPECT_EQ(env.stored(), "cookie.session");  // the em_session path is not taken
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(pairing_forgotten, 1);
}

// The local record is gone even though revocation failed, so deletion does not wait for the site's
// answer.
TEST_F(Commands, PairedLogoutFailsWithTheRevocationButStaysDeleted) {
  put_paired(kRecord);
  env.transport->next.no_head = true;
  auto r = api_logout(env.services, kOrigin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNotConfirmed);
  EXPECT_FALSE(paired_raw());
}

// Cookie logout removes the stored session even when the site gives no response head. The DELETE
// goes out with body "{}" and the stored cookie.
TEST_F(Commands, LogoutDeletesTheSessionWhenTheSiteIsUnreachable) {
  env.put_session("cookie.session");
  env.transport->next.no_head = true;
  auto r = api_logout(env.services, kOrigin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CRM service is unavailable");
  EXPECT_EQ(env.stored(), std::nullopt);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].method, "DELETE");
  EXPECT_EQ(sent()[0].url, "https://localhost/api/auth/login");
  EXPECT_EQ(sent()[0].body, "{}");
  EXPECT_EQ(*net::find_header(sent()[0].headers, "Cookie"), "em_session=cookie.session");
}

// With nothing stored, no Cookie header is sent. The site's 409 passes through with csrfToken
// stripped from the error and Retry-After copied into retryAfter.
TEST_F(Commands, LogoutPassesTheSiteAnswerOnScrubbed) {
  answer(409, {{"ok", false}, {"error", {{"code", "conflict"}, {"csrfToken", "x"}}}},
         {{"Retry-After", "3"}});
  auto r = api_logout(env.services, kOrigin);  // nothing stored
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"status":409,"body":{"error":{"code":"conflict"},"ok":false},"retryAfter":"3"})");
  EXPECT_EQ(net::find_header(sent()[0].headers, "Cookie"), nullptr);
}

// on_send stores a newer session while the request is under way. Logout leaves that newer session
// in place rather than deleting it.
TEST_F(Commands, LogoutKeepsASessionStoredWhileTheRequestWasUnderWay) {
  env.put_session("cookie.session");
  env.transport->on_send = [this](const net::Request&) { env.put_session("newer.session"); };
  auto r = api_logout(env.services, kOrigin);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(env.stored(), "newer.session");
}

TEST_F(Commands, LogoutLockFailuresHaveTheirOwnSentences) {
  env.locks.session.poison();
  auto r = api_logout(env.services, kOrigin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OS credential storage is unavailable");
  EXPECT_TRUE(sent().empty());

  // A second Env poisons the lock during the send, so the failure comes after the request. That
  // failure has a different message, and the cookie stays stored.
  Env other;
  other.put_session("cookie.session");
  other.transport->on_send = [&other](const net::Request&) { other.locks.session.poison(); };
  auto late = api_logout(other.services, kOrigin);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Could not update the OS credential store");
  EXPECT_EQ(other.stored(), "cookie.session");
}

}  // namespace account_commands_test
}  // namespace lh::site_api
