/*
 * Tests for the session store and credential rules, each run on a fresh Env whose
 * MemoryCredentialStore can be told to fail reads, writes or removes and whose session lock can be
 * poisoned. They cover storing and clearing the em_session entry with its hook side effects, and
 * choosing between a stored cookie and a paired session. They also cover turning a credential into
 * a header, applying a response's new session or 401, and decoding token claims. token builds a
 * token as the base64url of the claims JSON, a dot and a signature.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "site_api/session.h"
#include "util/base64.h"

namespace lh::site_api {
namespace {

using platform::MemoryCredentialStore;
using platform::StoreError;
using testing::Env;

std::string token(const std::string& claims_json, const std::string& sig = "sig") {
  return util::base64url_encode(claims_json) + "." + sig;
}

TEST(CredentialStore, ServiceNameDropsEveryLeadingScheme) {
  EXPECT_EQ(credential_service_name("https://localhost"), "lanternhook.desktop.dev:localhost");
  EXPECT_EQ(credential_service_name("https://https://x.test"), "lanternhook.desktop.dev:x.test");
}

// Both hooks run once exactly when the stored value changes: a first value, a different value, or
// clearing an existing one. Writing the same value, or an empty string when nothing is stored,
// runs neither, and an empty string clears just as nullopt does.
TEST(StoreSiteSession, SideEffectsOnlyWhenTheSessionChanges) {
  struct Case {
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
    std::optional<std::string> after;
    int effects;
  } cases[] = {
      {std::nullopt, "a.b", "a.b", 1},
      {"a.b", "a.b", "a.b", 0},
      {"a.b", "c.d", "c.d", 1},
      {std::nullopt, std::nullopt, std::nullopt, 0},
      {std::nullopt, "", std::nullopt, 0},
      {"a.b", std::nullopt, std::nullopt, 1},
      {"a.b", "", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.old_value) env.put_session(*c.old_value);
    std::optional<std::string_view> v;
    if (c.new_value) v = *c.new_value;
    ASSERT_TRUE(store_site_session(env.services, env.services.origin, v));
    EXPECT_EQ(env.stored(), c.after);
    EXPECT_EQ(env.streams_stopped, c.effects)
        << c.old_value.value_or("-") << " -> " << c.new_value.value_or("-");
    EXPECT_EQ(env.uploads_forgotten, c.effects);
  }
}

// An unchanged value is still written again, which is why the injected write failure surfaces.
// Clearing an empty store succeeds despite the injected remove failure.
TEST(StoreSiteSession, RewritesTheSameValueAndDeletesOnlyWhatIsStored) {
  Env env;
  env.put_session("a.b");
  env.store.fail(MemoryCredentialStore::Op::Write, StoreError::Failed);
  auto same = store_site_session(env.services, env.services.origin, std::string_view("a.b"));
  ASSERT_FALSE(same);  // written again, so the write failure shows
  EXPECT_EQ(same.error(), kStoreUpdateFailed);

  Env empty;
  empty.store.fail(MemoryCredentialStore::Op::Remove, StoreError::Failed);
  EXPECT_TRUE(store_site_session(empty.services, empty.services.origin, std::nullopt));
}

// A read failure gives kStorageUnavailable before any hook runs. A failed remove gives
// kStoreUpdateFailed and keeps the old entry.
TEST(StoreSiteSession, Failures) {
  Env unreadable;
  unreadable.store.fail(MemoryCredentialStore::Op::Read, StoreError::Unavailable);
  auto r =
      store_site_session(unreadable.services, unreadable.services.origin, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStorageUnavailable);
  EXPECT_EQ(unreadable.streams_stopped, 0);

  // Streams stop before the write and stay stopped; uploads are kept when the write fails.
  Env unwritable;
  unwritable.store.fail(MemoryCredentialStore::Op::Write, StoreError::Failed);
  r = store_site_session(unwritable.services, unwritable.services.origin, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStoreUpdateFailed);
  EXPECT_EQ(unwritable.streams_stopped, 1);
  EXPECT_EQ(unwritable.uploads_forgotten, 0);

  Env undeletable;
  undeletable.put_session("a.b");
  undeletable.store.fail(MemoryCredentialStore::Op::Remove, StoreError::Failed);
  r = store_site_session(undeletable.services, undeletable.services.origin, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStoreUpdateFailed);
  EXPECT_EQ(undeletable.stored(), "a.b");
}

// Stored values containing CR/LF, a space, DEL, non-ASCII bytes or an embedded NUL read
// successfully as no session rather than as an error.
TEST(StoredSession, ValueWithControlBytesIsTreatedAsUnreadable) {
  for (std::string bad : {std::string("abc\r\nX-Evil: 1"), std::string("a b"), std::string("a\x7f"),
                          std::string("caf\xc3\xa9"), std::string("a\0b", 3)}) {
    Env env;
    env.put_session(bad);
    auto read = read_stored_session(env.services, env.services.origin);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    auto has = api_has_session(env.services, env.services.origin);
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, false);
    // Clearing still removes the unreadable entry.
    ASSERT_TRUE(store_site_session(env.services, env.services.origin, std::nullopt));
    EXPECT_EQ(env.stored(), std::nullopt);
  }
}

// A paired session takes precedence over the stored cookie, and an error from the paired lookup is
// returned as is instead of falling back to the cookie. A store read failure is passed through
// too.
TEST(CurrentCredential, PairedSessionWinsAndFailuresPassThrough) {
  Env env;
  env.put_session("a.b");
  auto c = current_session_credential(env.services, env.services.origin);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "a.b");

  env.services.current_paired_session = [](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>("paired:0123456789abcdef");
  };
  c = current_session_credential(env.services, env.services.origin);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "paired:0123456789abcdef");

  env.services.current_paired_session = [](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>(
        std::unexpected(kPairedNotConfirmed));
  };
  c = current_session_credential(env.services, env.services.origin);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kPairedNotConfirmed);

  Env broken;
  broken.store.fail(MemoryCredentialStore::Op::Read, StoreError::Unavailable);
  c = current_session_credential(broken.services, broken.services.origin);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kStorageUnavailable);
}

// Only the paired: prefix selects Bearer, so "paired" without a colon is just a cookie value. The
// token after the prefix must be 16 to 8192 characters, and a + is refused. Every refusal gives
// kPairedNotConfirmed and adds no header.
TEST(AttachCredential, CookieOrBearer) {
  struct Case {
    std::string credential;
    std::string header, value;  // empty header: refused
  } cases[] = {
      {"a.b", "Cookie", "em_session=a.b"},
      {"paired", "Cookie", "em_session=paired"},
      {"paired:", "", ""},
      {"paired:" + std::string(15, 't'), "", ""},
      {"paired:" + std::string(16, 't'), "Authorization", "Bearer " + std::string(16, 't')},
      {"paired:" + std::string(8192, 't'), "Authorization", "Bearer " + std::string(8192, 't')},
      {"paired:" + std::string(8193, 't'), "", ""},
      {"paired:abcdefghijklmno+", "", ""},
  };
  for (const auto& c : cases) {
    net::Request r;
    auto ok = attach_session_credential(r, c.credential);
    if (c.header.empty()) {
      ASSERT_FALSE(ok) << c.credential;
      EXPECT_EQ(ok.error(), kPairedNotConfirmed);
      EXPECT_TRUE(r.headers.empty());
    } else {
      ASSERT_TRUE(ok) << c.credential;
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].name, c.header);
      EXPECT_EQ(r.headers[0].value, c.value);
    }
  }
}

// The stored value is replaced only if it still equals the credential the request used, or both
// are absent. A 401 clears it even when the reply set a new cookie, except on sign-in paths, where
// the query is ignored. A session stored meanwhile is touched by neither rotation nor 401, and a
// reply without a cookie keeps the stored value.
TEST(ApplyResponseSession, RotationAndClearing) {
  const std::string origin = "https://localhost";
  struct Case {
    const char* name;
    std::optional<std::string> stored, used;
    std::string path;
    int status;
    std::optional<std::string> new_session;
    std::optional<std::string> after;
  } cases[] = {
      {"rotates", "old.s", "old.s", "/api/x", 200, "new.s", "new.s"},
      {"first session", std::nullopt, std::nullopt, "/api/x", 200, "new.s", "new.s"},
      {"401 clears", "old.s", "old.s", "/api/x", 401, std::nullopt, std::nullopt},
      {"401 clears despite cookie", "old.s", "old.s", "/api/x", 401, "new.s", std::nullopt},
      {"401 without credential", std::nullopt, std::nullopt, "/api/x", 401, std::nullopt,
       std::nullopt},
      {"401 on sign-in path", "old.s", "old.s", "/api/auth/login", 401, std::nullopt, "old.s"},
      {"401 on sign-in path with query", "old.s", "old.s", "/api/auth/login?x=1", 401, std::nullopt,
       "old.s"},
      {"replaced meanwhile", "other.s", "old.s", "/api/x", 200, "new.s", "other.s"},
      {"401 after replacement", "other.s", "old.s", "/api/x", 401, std::nullopt, "other.s"},
      {"stored meanwhile", "other.s", std::nullopt, "/api/x", 200, "new.s", "other.s"},
      {"no cookie", "old.s", "old.s", "/api/x", 200, std::nullopt, "old.s"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.stored) env.put_session(*c.stored);
    auto r = apply_response_session(env.services, origin, c.path, c.status, {}, c.used,
                                    c.new_session, nullptr);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(env.stored(), c.after) << c.name;
  }
}

// With an owner, a session replaced meanwhile becomes an error rather than the silent skip of the
// previous test. The owner's own error passes through, and a poisoned lock gives
// kStoreUpdateFailed and writes nothing.
TEST(ApplyResponseSession, OwnerAndLockFailures) {
  Env env;
  env.put_session("other.s");
  ActionOwner owner{"tok", [](const std::string&) { return std::expected<void, std::string>{}; }};
  auto r = apply_response_session(env.services, env.services.origin, "/api/x", 200, {},
                                  std::string("old.s"), std::string("new.s"), &owner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReplacedBySessionTryAgain);
  EXPECT_EQ(env.stored(), "other.s");

  ActionOwner gone{"tok", [](const std::string&) {
                     return std::expected<void, std::string>(std::unexpected("owner gone"));
                   }};
  r = apply_response_session(env.services, env.services.origin, "/api/x", 200, {},
                             std::string("other.s"), std::string("new.s"), &gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "owner gone");

  env.locks.session.poison();
  r = apply_response_session(env.services, env.services.origin, "/api/x", 200, {},
                             std::string("other.s"), std::string("new.s"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStoreUpdateFailed);
  EXPECT_EQ(env.stored(), "other.s");
}

// When the credential used is the current paired session, the response goes once to
// apply_paired_response with that credential and the status, instead of to the cookie rules.
TEST(ApplyResponseSession, PairedCredentialGoesToThePairingRule) {
  Env env;
  const std::string paired = "paired:0123456789abcdef";
  env.services.current_paired_session = [&](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>(paired);
  };
  int calls = 0;
  env.services.apply_paired_response = [&](const std::string&, const std::string& used, int status,
                                           const net::Headers&) {
    ++calls;
    EXPECT_EQ(used, paired);
    EXPECT_EQ(status, 401);
    return std::expected<void, std::string>{};
  };
  env.put_session("em.s");
  ASSERT_TRUE(apply_response_session(env.services, env.services.origin, "/api/x", 401, {}, paired,
                                     std::nullopt, nullptr));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(env.stored(), "em.s");  // the em_session entry is not the pairing's business
}

// Passes when the stored session equals the expected one. A mismatch (here expecting none) gives
// kReplacedBySession, and a poisoned lock gives kSessionStateUnavailable.
TEST(EnsureSessionUnchanged, Outcomes) {
  Env env;
  env.put_session("a.s");
  ActionOwner owner{"tok", [](const std::string&) { return std::expected<void, std::string>{}; }};
  EXPECT_TRUE(ensure_session_unchanged(env.services, env.services.origin, "a.s", owner));
  auto r = ensure_session_unchanged(env.services, env.services.origin, std::nullopt, owner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReplacedBySession);
  env.locks.session.poison();
  r = ensure_session_unchanged(env.services, env.services.origin, "a.s", owner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSessionStateUnavailable);
}

// Exact paths, with an optional query, match; a different case, a trailing slash or a longer name
// does not.
TEST(SignInPaths, ExactAndCaseSensitive) {
  for (const char* p : {"/api/auth/login", "/api/auth/start", "/api/auth/register",
                        "/api/auth/login/mfa", "/api/auth/register/resend", "/api/auth/login?x"})
    EXPECT_TRUE(is_account_sign_in_path(p)) << p;
  for (const char* p : {"/api/auth/Login", "/api/auth/login/", "/api/auth/me", "/api/auth/loginx"})
    EXPECT_FALSE(is_account_sign_in_path(p)) << p;
}

// now is in seconds while exp is in milliseconds. An expiry at most 60 s ahead counts as none,
// while 61 s gives now+61. Fractions are dropped, and anything beyond 2592000 s is capped there,
// as the 40-day and 1e300 cases show. A missing or empty sid, a text exp, any impersonation claim
// even when null, or non-object claims yield none.
TEST(SessionToken, ClaimsAndExpiry) {
  const std::int64_t now = 1'800'000'000;
  auto exp_ms = [&](std::int64_t secs) { return std::to_string((now + secs) * 1000); };
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::int64_t> expiry;
  } cases[] = {
      {"61 s ahead", token(R"({"sid":"s1","exp":)" + exp_ms(61) + "}"), now + 61},
      {"60 s ahead", token(R"({"sid":"s1","exp":)" + exp_ms(60) + "}"), std::nullopt},
      {"40 days", token(R"({"sid":"s1","exp":)" + exp_ms(40 * 86400) + "}"), now + 2592000},
      {"fraction", token(R"({"sid":"s1","exp":)" + exp_ms(100) + ".999}"), now + 100},
      {"huge exp", token(R"({"sid":"s1","exp":1e300})"), now + 2592000},
      {"no sid", token(R"({"exp":)" + exp_ms(100) + "}"), std::nullopt},
      {"empty sid", token(R"({"sid":"","exp":)" + exp_ms(100) + "}"), std::nullopt},
      {"exp text", token(R"({"sid":"s1","exp":"9999999999999"})"), std::nullopt},
      {"impersonation null",
       token(R"({"sid":"s1","impersonationSessionId":null,"exp":)" + exp_ms(100) + "}"),
       std::nullopt},
      {"impersonating",
       token(R"({"sid":"s1","impersonatingFromUserId":"u","exp":)" + exp_ms(100) + "}"),
       std::nullopt},
      {"array claims", token("[1]"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_token_expiry(c.token, now), c.expiry) << c.name;

  // session_token_sid still reads sid from a token that the expiry check refuses because of its
  // impersonation claim.
  EXPECT_EQ(session_token_sid(token(R"({"sid":"s1","impersonationSessionId":null,"exp":1})")),
            "s1");
}

// Each of these is refused: more than one dot or none, an empty payload or signature, padded
// standard base64, an overlong payload, a + in the signature, and a payload that is not JSON.
TEST(SessionToken, MalformedTokensYieldNoClaims) {
  std::string good = token(R"({"sid":"s1"})");
  ASSERT_TRUE(decode_session_claims(good));
  std::string payload = util::base64url_encode(R"({"sid":"s1"})");
  for (std::string bad : {payload + ".a.b", payload, "." + std::string("sig"), payload + ".",
                          util::base64_encode(R"({"sid":"s12"})") + ".sig",  // with padding
                          payload + std::string(4096, 'x') + ".s", payload + ".s+g",
                          util::base64url_encode("not json") + ".sig"})
    EXPECT_FALSE(decode_session_claims(bad)) << bad;
}

// Two tokens count as one session when their sid claims match; tokens without a sid match only
// when the whole strings are equal.
TEST(SessionToken, SameSession) {
  std::string a = token(R"({"sid":"s1","n":1})"), b = token(R"({"sid":"s1","n":2})");
  std::string c = token(R"({"n":1})"), d = token(R"({"n":2})");
  EXPECT_TRUE(same_session(a, b));
  EXPECT_FALSE(same_session(c, d));
  EXPECT_TRUE(same_session("x", "x"));
  EXPECT_FALSE(same_session(a, token(R"({"sid":"s2"})")));
}

// The origin must match exactly, so a trailing slash is refused, and a paired session counts as
// having a session. A store read failure and a poisoned lock give distinct errors.
TEST(ApiHasSession, Answers) {
  Env env;
  auto r = api_has_session(env.services, "https://localhost/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This app can connect only to its configured LanternHook website");

  r = api_has_session(env.services, env.services.origin);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, false);
  env.put_session("a.s");
  r = api_has_session(env.services, env.services.origin);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, true);

  Env paired;
  paired.services.current_paired_session = [](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>("paired:0123456789abcdef");
  };
  r = api_has_session(paired.services, paired.services.origin);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, true);

  Env broken;
  broken.store.fail(MemoryCredentialStore::Op::Read, StoreError::Unavailable);
  r = api_has_session(broken.services, broken.services.origin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStorageUnavailable);

  env.locks.session.poison();
  r = api_has_session(env.services, env.services.origin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSessionStateUnavailable);
}

}  // namespace
}  // namespace lh::site_api
