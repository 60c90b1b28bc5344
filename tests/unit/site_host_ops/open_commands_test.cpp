// The three commands that open the hosted workspace, and the session hand-off behind them, on the
// whole shell over the headless backend: a fake clock, an in-memory credential store and the
// backend's one cookie jar. Calls go through the shell's commands where the page could make them;
// the steps that need a precise state are called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../headless_drive.h"
#include "../shell/shell_fixture.h"
#include "../site_api/fakes.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "site_api/challenge_handoff.h"
#include "site_api/locks.h"
#include "site_api/pending_challenges.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "site_host/account_action_gate.h"
#include "site_host/open_commands.h"
#include "site_host/session_handoff.h"
#include "site_host/site_pages.h"
#include "site_host/site_state.h"
#include "util/base64.h"
#include "util/json.h"

using namespace lh;
using namespace lh::site_host;
using namespace std::chrono_literals;
using lh::shell::testing::err;

namespace {

// Every command in these tests is called with this origin, and the Env helpers write the same text
// literally into their payloads. The origin table shows that only an exact match passes: a
// trailing slash or the http scheme is refused.
const std::string kOrigin = "https://localhost";
// This answer is expected for any caller label other than "main". The cases include "site",
// "site-child-1" and "Main", so the label check is case-sensitive.
const std::string kSignInWindowOnly = "This action is only available in the app's sign-in window.";
// The tests compare whole answer strings, so any change to this wording breaks them.
const std::string kOriginRefused =
    "This app can connect only to its configured LanternHook website";
// kChooseProvider answers the "provider" entry when the provider is not one of the lower-case
// names apple, microsoft or linkedin. kChooseOption answers unknown entries, a provider entry with
// no provider, and a provider given to a non-provider entry.
const std::string kChooseProvider = "Choose email, Apple, Microsoft or LinkedIn sign-in.";
const std::string kChooseOption = "Choose a supported sign-in option.";
// Any link that is not one of the site's complete verification link forms gets this answer,
// including empty input and relative paths.
const std::string kPasteLink = "Paste the complete link from your LanternHook email.";
// A successful open through the shell answers with exactly this JSON text, compared as a string.
const std::string kOpened = R"({"opened":true})";
// The fake clock's wall time at start (Unix seconds).
constexpr std::int64_t kNow = 1'800'000'000;

// A session token of the site's form: claims with `sid` and `exp` (milliseconds), then a signature.
std::string session_token(const std::string& sid, std::int64_t exp_seconds) {
  // The claims carry `exp` in milliseconds, so the caller's seconds are multiplied by 1000; kNow +
  // 3600 becomes 1800003600000. The cookie checks expect expires_unix to be this value divided
  // back to seconds. `sid` is spliced in unescaped, so callers pass plain ids only.
  return util::base64url_encode(R"({"sid":")" + sid + R"(","exp":)" +
                                std::to_string(exp_seconds * 1000) + "}") +
         ".sig";
}

// Each Env is one started shell. Tables that must not share state build a fresh Env for every
// case.
struct Env {
  // `s` gives access to the app, the headless backend, the fake clock and the in-memory credential
  // store used throughout.
  std::unique_ptr<shell::testing::Started> s = shell::testing::start();
  // Site requests (the background sign-outs of discarded sessions) reach no network.
  std::shared_ptr<site_api::testing::FakeTransport> transport = [this] {
    auto t = std::make_shared<site_api::testing::FakeTransport>();
    t->next.no_head = true;
    s->app().service<site_api::Services>()->transport = t;
    return t;
  }();
  // Background work still waiting for the main thread ends before the app does.
  ~Env() { lh::testing::settle(app(), backend()); }

  // Thin accessors over the started shell; the state<...>() results are dereferenced on the
  // assumption that start() installed them.
  framework::App& app() { return s->app(); }
  framework::headless::HeadlessBackend& backend() { return *s->backend; }
  SiteState& state() { return *app().state<SiteState>(); }
  site_api::PendingChallenges& challenges() { return *app().state<site_api::PendingChallenges>(); }

  // `extra` is spliced raw before the closing brace, so it must begin with a comma and be valid
  // JSON, e.g. R"(,"mfaHandle":"...")".
  std::string open_site(const std::string& extra = "") {
    return s->call("main", "api_open_site", R"({"apiOrigin":"https://localhost")" + extra + "}");
  }
  // With no provider the key is left out of the payload entirely rather than sent as null.
  std::string open_entry(const std::string& entry, const std::optional<std::string>& provider) {
    std::string payload = R"({"apiOrigin":"https://localhost","entry":)" + util::json_string(entry);
    if (provider) payload += R"(,"provider":)" + util::json_string(*provider);
    return s->call("main", "api_open_site_entry", payload + "}");
  }
  // The link is JSON-escaped, so leading spaces and a trailing newline reach the command intact.
  std::string open_link(const std::string& link) {
    return s->call("main", "api_open_email_link",
                   R"({"apiOrigin":"https://localhost","link":)" + util::json_string(link) + "}");
  }

  // The stored session lives under the origin's credential service with the account "em_session";
  // the site host reads the same key.
  std::string service() { return site_api::credential_service_name(kOrigin); }
  void store_session(const std::string& token) {
    ASSERT_TRUE(s->store->write(service(), "em_session", token));
  }
  std::optional<std::string> stored_session() { return s->store->peek(service(), "em_session"); }

  // Returns the first cookie of that name anywhere in the jar, or nothing, so tests can check both
  // presence and value.
  std::optional<framework::Cookie> cookie(const std::string& name) {
    for (const auto& c : backend().all_cookies())
      if (c.name == name) return c;
    return std::nullopt;
  }
  // A session cookie as an earlier hand-off would have left it.
  void put_session_cookie(const std::string& value) {
    // The fields are positional: name, value, domain, path, secure, http-only, then an expiry ten
    // minutes after kNow, so the cookie is still live throughout a test. An empty value is allowed
    // and is used by the jar table.
    ASSERT_TRUE(backend().set_cookie({"em_session", value, "localhost", "/", true, true,
                                      std::optional<std::int64_t>(kNow + 600)}));
  }
  // Returns nothing when no "site" window was ever created, which is how tests detect that an open
  // built no window.
  std::optional<std::string> site_url() {
    auto w = backend().window("site");
    return w ? std::optional<std::string>(w->url) : std::nullopt;
  }
  // Peeks without consuming, unlike an open_site hand-off, which clears the route it used.
  std::optional<PendingRoute> route() { return peek_pending_route(state()); }
  // The current account action as the site host sees it.
  std::optional<ActionSnapshot> owner() {
    // Reduces the current site owner to a token and generation. Comparing the result before and
    // after a call shows whether the call began a new account action.
    auto o = site_api::current_site_owner(app());
    if (!o) return std::nullopt;
    return ActionSnapshot{o->token, o->generation};
  }
  // Runs `fn` away from the main thread, where the *_task steps called directly by tests expect to
  // run.
  template <class F>
  auto off_main(F fn) -> decltype(fn()) {
    return lh::testing::off_main(backend(), std::move(fn));
  }

  // A verified multi-factor challenge of a new account action, as a verification would leave it.
  void verified_challenge(const std::string& id, const std::string& action,
                          const std::string& verified,
                          const std::optional<std::string>& stored_at_verification) {
    // The lock is held across beginning the action and inserting the challenge, so both appear
    // together.
    auto g = challenges().state.lock();
    // Makes `action` the origin's current owner; a successful challenge hand-off is expected to
    // remove the origin from `owners`.
    site_api::begin_account_action(*g, kOrigin, action);
    site_api::PendingChallenge c;
    c.origin = kOrigin;
    c.action_token = action;
    c.verified_session = verified;
    // This is what the store held at verification. A later stored session that differs makes the
    // hand-off answer kReplacedBySession, as the failure table shows.
    c.credential_at_verification = stored_at_verification;
    // The deadline comes from the fake steady clock, so advancing it by kChallengeLifetime + 1s
    // expires the challenge.
    c.deadline = s->clock->steady_now() + site_api::kChallengeLifetime;
    // The key is the id exactly as given; the braced upper-case handle case depends on lookups
    // using the same text.
    g->challenges[id] = c;
  }
  bool challenge_exists(const std::string& id) {
    return challenges().state.lock()->challenges.contains(id);
  }
};

// Traced on "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b": the length is 36, index 14 is '4', hyphens sit
// at 8, 13, 18 and 23, and every other character is 0-9 or a-f. Upper-case hex fails; the
// character at 19 is not checked beyond being hex.
bool is_uuid_v4_lower(const std::string& t) {
  if (t.size() != 36 || t[14] != '4') return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = t[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- caller and origin ----

TEST(OpenCommands, CallerIsCheckedBeforeTheOriginAndTheOriginBeforeTheArguments) {
  Env e;
  // Taken before any call, so the final comparison proves the refused calls began no account
  // action.
  const auto before = e.owner();
  using Call = std::function<std::expected<util::OrderedJson, std::string>(
      const std::string& label, const std::string& origin)>;
  struct Command {
    const char* name;
    Call call;
  };
  const std::vector<Command> commands = {
      {"api_open_site",
       [&](const std::string& label, const std::string& origin) {
         // Each command gets a deliberately bad argument (handle "abc", entry "nope", "not a
         // link"). Because the expected answers are the caller and origin refusals, those checks
         // must run before argument validation.
         return api_open_site(e.app(), label, origin, std::nullopt, std::string("abc"));
       }},
      {"api_open_site_entry",
       [&](const std::string& label, const std::string& origin) {
         return api_open_site_entry(e.app(), label, origin, "nope", std::nullopt);
       }},
      {"api_open_email_link",
       [&](const std::string& label, const std::string& origin) {
         return api_open_email_link(e.app(), label, origin, "not a link");
       }},
  };
  struct Case {
    std::string label;
    std::string origin;
    std::string answer;
  };
  // The first four cases fail on the caller whatever the origin is. Only "main" gets as far as the
  // origin check, where a trailing slash or the http scheme is enough to refuse.
  const std::vector<Case> cases = {
      {"site", "https://evil.example", kSignInWindowOnly},
      {"site-child-1", "https://evil.example", kSignInWindowOnly},
      {"site", kOrigin, kSignInWindowOnly},
      {"Main", kOrigin, kSignInWindowOnly},
      {"main", "https://evil.example", kOriginRefused},
      {"main", "https://localhost/", kOriginRefused},
      {"main", "http://localhost", kOriginRefused},
  };
  // Three commands times seven cases gives 21 calls; the stream output names the failing command,
  // label and origin.
  for (const auto& command : commands)
    for (const auto& c : cases) {
      auto answer = command.call(c.label, c.origin);
      ASSERT_FALSE(answer) << command.name << " " << c.label << " " << c.origin;
      EXPECT_EQ(answer.error(), c.answer) << command.name << " " << c.label << " " << c.origin;
    }
  // Refused calls change nothing: no window, no new account action.
  EXPECT_FALSE(e.backend().window("site"));
  EXPECT_EQ(e.owner(), before);
}

TEST(OpenCommands, AWindowTaskThatEndsWithoutAResultAnswersForItsCommand) {
  Env e;
  // A live stored session is needed so api_open_site reaches its window task; without one it
  // answers site_session_missing instead.
  const auto token = session_token("s1", kNow + 3600);
  e.store_session(token);
  // A stopped runtime ends every task it is given without running it.
  e.app().runtime().shutdown();
  struct Case {
    const char* command;
    std::expected<util::OrderedJson, std::string> answer;
    std::string expected;
  };
  // Each answer is computed while the array is built, one command after another, all on the
  // stopped runtime. The plain open reports a session failure, while both entry commands report an
  // open failure.
  const Case cases[] = {
      {"api_open_site", api_open_site(e.app(), "main", kOrigin, std::nullopt, std::nullopt),
       "site_session_failed"},
      {"api_open_site_entry", api_open_site_entry(e.app(), "main", kOrigin, "signin", std::nullopt),
       "site_open_failed"},
      {"api_open_email_link",
       api_open_email_link(e.app(), "main", kOrigin, kOrigin + "/verify/" + std::string(40, 'a')),
       "site_open_failed"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.answer) << c.command;
    EXPECT_EQ(c.answer.error(), c.expected) << c.command;
  }
  // Nothing is handed over: the stored token stays, the jar has no session cookie and no window
  // was built.
  EXPECT_TRUE(e.stored_session() == token);
  EXPECT_FALSE(e.cookie("em_session"));
  EXPECT_FALSE(e.backend().window("site"));
}

TEST(OpenCommands, AWindowTaskThatBreaksOffAnswersLikeOneThatEndedWithoutAResult) {
  struct Case {
    const char* command;
    std::function<std::string(Env&)> call;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"api_open_site_entry", [](Env& e) { return e.open_entry("signin", std::nullopt); },
       err("site_open_failed")},
      {"api_open_email_link",
       [](Env& e) { return e.open_link(kOrigin + "/verify/" + std::string(40, 'a')); },
       err("site_open_failed")},
      {"api_open_site",
       [](Env& e) {
         // A stored session is written first so the plain open reaches the throwing check rather
         // than stopping at site_session_missing.
         e.store_session(session_token("s1", kNow + 3600));
         return e.open_site();
       },
       err("site_session_failed")},
  };
  for (const auto& c : cases) {
    // A fresh Env per case, because the replaced gate below would otherwise carry into the next
    // case.
    Env e;
    // The account-action check inside the window task throws instead of answering.
    e.app().service<ActionGate>()->run_if_current = [](const ActionSnapshot&,
                                                       const std::function<void()>&) -> bool {
      throw std::runtime_error("account-action record unreadable");
    };
    EXPECT_EQ(c.call(e), c.answer) << c.command;
  }
}

// ---- api_open_site: the handle ----

TEST(OpenSite, HandleMustBeAUuidAndTravelsOnAsWritten) {
  struct Case {
    std::string handle;
    std::string answer;
  };
  // An unknown challenge answers as the challenge lookup does; a malformed handle never gets there.
  const std::string unknown = site_api::kSignInChanged;
  // The format check accepts the plain, upper-case, braced, unhyphenated and urn:uuid: spellings.
  // It refuses a handle one digit short, one with a non-hex character, an unclosed brace and an
  // empty string.
  const std::vector<Case> cases = {
      {"abc", "site_open_failed"},
      {"", "site_open_failed"},
      {"0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0", "site_open_failed"},
      {"0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0g", "site_open_failed"},
      {"{0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b", "site_open_failed"},
      {"0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b", unknown},
      {"0B5E7C9A-1D2E-4F30-8A4B-5C6D7E8F9A0B", unknown},
      {"{0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b}", unknown},
      {"0b5e7c9a1d2e4f308a4b5c6d7e8f9a0b", unknown},
      {"urn:uuid:0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b", unknown},
  };
  for (const auto& c : cases) {
    Env e;
    EXPECT_EQ(e.open_site(R"(,"mfaHandle":)" + util::json_string(c.handle)), err(c.answer))
        << c.handle;
    EXPECT_FALSE(e.backend().window("site")) << c.handle;
  }
  // A challenge kept under the braced upper-case form is found under exactly that form.
  Env e;
  // The challenge is stored under the braced upper-case spelling. The lower-case spelling passes
  // the format check but is not found, so lookup is by the handle as written, not a normalised
  // form.
  const std::string braced = "{0B5E7C9A-1D2E-4F30-8A4B-5C6D7E8F9A0B}";
  e.verified_challenge(braced, "mfa-action", session_token("s2", kNow + 3600), std::nullopt);
  EXPECT_EQ(e.open_site(R"(,"mfaHandle":"0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b")"),
            err(site_api::kSignInChanged));
  EXPECT_EQ(e.open_site(R"(,"mfaHandle":)" + util::json_string(braced)), kOpened);
  // A completed hand-off removes the challenge it used.
  EXPECT_FALSE(e.challenge_exists(braced));
}

// ---- api_open_site: the stored session ----

TEST(OpenSite, StoredSessionBecomesTheCookieAndSiteOpensHiddenAtOverview) {
  Env e;
  const auto token = session_token("s1", kNow + 3600);
  e.store_session(token);
  EXPECT_EQ(e.open_site(), kOpened);

  auto cookie = e.cookie("em_session");
  ASSERT_TRUE(cookie);
  // The cookie carries the stored token unchanged. Its expiry equals the token's exp converted
  // back to seconds, and it is restricted to the origin's host with path "/".
  EXPECT_TRUE(cookie->value == token);
  EXPECT_EQ(cookie->domain, "localhost");
  EXPECT_EQ(cookie->path, "/");
  EXPECT_TRUE(cookie->secure);
  EXPECT_TRUE(cookie->http_only);
  EXPECT_EQ(cookie->expires_unix, kNow + 3600);
  // The hand-off also leaves an lh_app_host cookie alongside the session.
  EXPECT_TRUE(e.cookie("lh_app_host"));
  // The session now lives only in the cookie store.
  EXPECT_FALSE(e.stored_session());

  // With no route or destination, the site opens at /overview.
  EXPECT_EQ(e.site_url(), kOrigin + "/overview");
  // Revealed by the page's ready signal, not before; the sign-in window stays meanwhile.
  EXPECT_FALSE(e.backend().window("site")->state.visible);
  EXPECT_TRUE(e.backend().window("main")->state.visible);
  // The account action first: its record comes before SiteState in the lock order.
  const auto owner = e.owner();
  // session_owner is the account action current at the open, so later pages are confirmed only for
  // that owner.
  auto g = e.state().state.lock();
  EXPECT_TRUE(g->session_established);
  EXPECT_EQ(g->session_owner, owner);
}

// A stored token with 60 seconds or less left (kNow + 60, kNow - 1) counts as missing, while kNow
// + 61 opens. With nothing usable stored, a non-empty session cookie already in the jar is enough,
// but an empty one is not. In every case the stored entry is gone afterwards, including the
// unusable ones.
TEST(OpenSite, WhatIsStoredAndWhatTheJarHoldsDecideTheOpen) {
  const auto earlier = session_token("s0", kNow + 600);
  struct Case {
    const char* what;
    std::optional<std::int64_t> stored_expiry;  // none: nothing stored
    std::optional<std::string> earlier_cookie;  // left in the jar before the call
    std::string answer;
    bool stored_after;
  };
  const std::vector<Case> cases = {
      {"nothing at all", std::nullopt, std::nullopt, err("site_session_missing"), false},
      {"expires within 60 s", kNow + 60, std::nullopt, err("site_session_missing"), false},
      {"already expired", kNow - 1, std::nullopt, err("site_session_missing"), false},
      {"expires in 61 s", kNow + 61, std::nullopt, kOpened, false},
      {"cookie of an earlier hand-off", std::nullopt, earlier, kOpened, false},
      {"empty cookie of an earlier hand-off", std::nullopt, "", err("site_session_missing"), false},
      {"unusable token beside an earlier cookie", kNow + 30, earlier, kOpened, false},
  };
  for (const auto& c : cases) {
    Env e;
    if (c.stored_expiry) e.store_session(session_token("s1", *c.stored_expiry));
    if (c.earlier_cookie) e.put_session_cookie(*c.earlier_cookie);
    EXPECT_EQ(e.open_site(), c.answer) << c.what;
    EXPECT_EQ(e.stored_session().has_value(), c.stored_after) << c.what;
    // A successful open is expected to leave both a non-empty cookie and a window; a refusal
    // leaves neither.
    const bool opened = c.answer == kOpened;
    auto cookie = e.cookie("em_session");
    EXPECT_EQ(cookie && !cookie->value.empty(), opened) << c.what;
    EXPECT_EQ(e.backend().window("site").has_value(), opened) << c.what;
    if (opened) {
      EXPECT_EQ(e.site_url(), kOrigin + "/overview") << c.what;
    }
  }
}

TEST(OpenSite, ACookieThatCannotBeWrittenOrReadBackKeepsTheStoredSession) {
  struct Case {
    const char* what;
    const char* failing_op;
  };
  // The cookie write and the read-back after it are each made to fail. In both cases the open
  // answers site_session_failed and the stored token stays.
  for (auto c : {Case{"write fails", "set_cookie"}, Case{"read-back fails", "cookies_for"}}) {
    Env e;
    const auto token = session_token("s1", kNow + 3600);
    e.store_session(token);
    e.backend().fail(c.failing_op, "cookie store unavailable", -1);
    EXPECT_EQ(e.open_site(), err("site_session_failed")) << c.what;
    EXPECT_FALSE(e.cookie("em_session")) << c.what;
    EXPECT_TRUE(e.stored_session() == token) << c.what;
    EXPECT_FALSE(e.backend().window("site")) << c.what;
  }
}

TEST(OpenSite, ACookieNotFoundAgainIsDeletedBeforeItFails) {
  Env e;
  e.store_session(session_token("s1", kNow + 3600));
  e.backend().fail("cookies_for", "cookie store unavailable", -1);
  EXPECT_EQ(e.open_site(), err("site_session_failed"));
  const auto ops = e.backend().ops();
  // The ops log is searched from the write onward, which proves the cookie was deleted after it
  // was written and not merely never created.
  const auto set = std::find(ops.begin(), ops.end(), "set_cookie em_session");
  ASSERT_NE(set, ops.end());
  EXPECT_NE(std::find(set, ops.end(), "delete_cookie em_session"), ops.end());
}

TEST(OpenSite, AStoredEntryThatCannotBeDeletedFailsTheOpenButKeepsTheCookie) {
  Env e;
  const auto token = session_token("s1", kNow + 3600);
  e.store_session(token);
  // If the stored entry cannot be removed after the cookie is written, the open fails with
  // kStoreUpdateFailed. Both copies of the session are then left: the cookie and the stored token.
  e.s->store->fail(platform::MemoryCredentialStore::Op::Remove, platform::StoreError::Failed);
  EXPECT_EQ(e.open_site(), err(site_api::kStoreUpdateFailed));
  auto cookie = e.cookie("em_session");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(cookie->value == token);
  EXPECT_TRUE(e.stored_session() == token);
  EXPECT_FALSE(e.backend().window("site"));
}

TEST(OpenSite, PendingRouteWinsOverTheDestinationWhichMustNormalise) {
  struct Case {
    const char* what;
    std::optional<std::string> route;
    std::optional<std::string> destination;  // JSON text of the argument
    std::string opened_path;
  };
  // A destination is kept only as a path beginning with a single "/". A protocol-relative, full,
  // slash-less, empty or null destination falls back to /overview, and a pending route replaces
  // any destination.
  const std::vector<Case> cases = {
      {"no destination", std::nullopt, std::nullopt, "/overview"},
      {"null destination", std::nullopt, "null", "/overview"},
      {"site path", std::nullopt, R"("/tasks?view=mine")", "/tasks?view=mine"},
      {"another host", std::nullopt, R"("//evil.example/tasks")", "/overview"},
      {"full URL", std::nullopt, R"("https://localhost/tasks")", "/overview"},
      {"no leading slash", std::nullopt, R"("tasks")", "/overview"},
      {"empty", std::nullopt, R"("")", "/overview"},
      {"route and destination", "/inbox", R"("/tasks")", "/inbox"},
      {"route alone", "/chat", std::nullopt, "/chat"},
  };
  for (const auto& c : cases) {
    Env e;
    e.store_session(session_token("s1", kNow + 3600));
    // The route is stored before the open so the hand-off finds it pending.
    if (c.route) store_pending_route(e.state(), *c.route);
    const std::string extra = c.destination ? R"(,"destination":)" + *c.destination : "";
    EXPECT_EQ(e.open_site(extra), kOpened) << c.what;
    EXPECT_EQ(e.site_url(), kOrigin + c.opened_path) << c.what;
    // The route the open used is consumed.
    EXPECT_FALSE(e.route()) << c.what;
  }
}

TEST(OpenSite, AReplacedActionOpensNothing) {
  Env e;
  e.store_session(session_token("s1", kNow + 3600));
  const auto before = e.owner();
  ASSERT_TRUE(before);
  (void)site_api::start_site_action(e.app());
  auto answer =
      e.off_main([&] { return open_site_task(e.app(), std::nullopt, std::nullopt, *before); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "site_open_failed");
  EXPECT_FALSE(e.backend().window("site"));
  EXPECT_FALSE(e.cookie("em_session"));
}

// ---- api_open_site: the verified challenge ----

struct ChallengeCase {
  const char* what;
  std::optional<std::string> route;
  std::optional<std::string> destination;
  std::string opened_path;
};

TEST(OpenSiteChallenge, VerifiedSessionBecomesTheCookieAndTheChallengeEnds) {
  const std::string id = "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b";
  const std::vector<ChallengeCase> cases = {
      {"destination", std::nullopt, "/tasks", "/tasks"},
      {"no destination", std::nullopt, std::nullopt, "/overview"},
      {"destination off the site", std::nullopt, "//evil.example/x", "/overview"},
      {"route first", "/inbox", "/tasks", "/inbox"},
  };
  for (const auto& c : cases) {
    Env e;
    // The older token is what the store holds; the verified token, with a later expiry, is the one
    // that must reach the cookie.
    const auto older = session_token("s1", kNow + 3600);
    const auto verified = session_token("s2", kNow + 7200);
    e.store_session(older);
    // Passing `older` as the credential at verification matches the store, so the replaced-session
    // check passes.
    e.verified_challenge(id, "mfa-action", verified, older);
    if (c.route) store_pending_route(e.state(), *c.route);
    std::string extra = R"(,"mfaHandle":")" + id + "\"";
    if (c.destination) extra += R"(,"destination":)" + util::json_string(*c.destination);

    EXPECT_EQ(e.open_site(extra), kOpened) << c.what;
    auto cookie = e.cookie("em_session");
    ASSERT_TRUE(cookie) << c.what;
    EXPECT_TRUE(cookie->value == verified) << c.what;
    EXPECT_TRUE(cookie->secure && cookie->http_only) << c.what;
    // The cookie expiry is taken from the verified token (kNow + 7200), not the older stored one
    // (kNow + 3600).
    EXPECT_EQ(cookie->expires_unix, kNow + 7200) << c.what;
    EXPECT_EQ(e.site_url(), kOrigin + c.opened_path) << c.what;
    EXPECT_FALSE(e.backend().window("site")->state.visible) << c.what;
    // Neither the challenge, its action nor the older stored session survives the hand-off.
    EXPECT_FALSE(e.challenge_exists(id)) << c.what;
    EXPECT_FALSE(e.stored_session()) << c.what;
    EXPECT_FALSE(e.challenges().state.lock()->owners.contains(kOrigin)) << c.what;
    EXPECT_FALSE(e.route()) << c.what;
    auto g = e.state().state.lock();
    EXPECT_FALSE(g->handoff_in_progress) << c.what;
    EXPECT_TRUE(g->session_established) << c.what;
    ASSERT_TRUE(g->session_owner) << c.what;
    // After a challenge hand-off the recorded session owner has no owner token, only a generation.
    EXPECT_FALSE(g->session_owner->owner_token) << c.what;
  }
}

TEST(OpenSiteChallenge, AnExpiredChallengeIsDiscarded) {
  Env e;
  const std::string id = "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b";
  const auto older = session_token("s1", kNow + 3600);
  e.store_session(older);
  e.verified_challenge(id, "mfa-action", session_token("s2", kNow + 7200), older);
  // Moves the fake clock one second past the challenge deadline.
  e.s->clock->advance(site_api::kChallengeLifetime + 1s);
  EXPECT_EQ(e.open_site(R"(,"mfaHandle":")" + id + "\""), err("MFA_CHALLENGE_EXPIRED"));
  EXPECT_FALSE(e.challenge_exists(id));
  EXPECT_FALSE(e.cookie("em_session"));
  EXPECT_FALSE(e.backend().window("site"));
  // Only a completed hand-off deletes the stored session.
  EXPECT_TRUE(e.stored_session() == older);
}

TEST(OpenSiteChallenge, AFailedHandOffLeavesNoCookieAndKeepsTheChallenge) {
  const std::string id = "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b";
  struct Case {
    const char* what;
    // A backend operation named here is made to refuse once. With none named, the failure comes
    // from the token or the store instead.
    const char* failing_op;  // fails once
    std::int64_t verified_expiry;
    bool stored_changed;
    std::string answer;
    bool retry_opens;
  };
  // After a one-off backend failure the challenge survives and a retry opens and consumes it. A
  // verified token ending within 60 seconds, or a store changed since verification, fails again on
  // retry, so the challenge is still there afterwards.
  const std::vector<Case> cases = {
      {"window cannot be built", "create_window", kNow + 7200, false, err("site_open_failed"),
       true},
      {"cookie cannot be written", "set_cookie", kNow + 7200, false, err("site_session_failed"),
       true},
      {"verified session ends within a minute", nullptr, kNow + 60, false,
       err("site_session_missing"), false},
      {"stored session changed since the verification", nullptr, kNow + 7200, true,
       err(site_api::kReplacedBySession), false},
  };
  for (const auto& c : cases) {
    Env e;
    const auto older = session_token("s1", kNow + 3600);
    e.store_session(older);
    e.verified_challenge(id, "mfa-action", session_token("s2", c.verified_expiry), older);
    // Overwrites the older token with s3, so the store no longer matches
    // credential_at_verification.
    if (c.stored_changed) e.store_session(session_token("s3", kNow + 3600));
    if (c.failing_op) e.backend().fail(c.failing_op, "refused", 1);
    const std::string extra = R"(,"mfaHandle":")" + id + "\"";

    EXPECT_EQ(e.open_site(extra), c.answer) << c.what;
    EXPECT_FALSE(e.cookie("em_session")) << c.what;
    EXPECT_TRUE(e.challenge_exists(id)) << c.what;
    // The store still holds something in every case: the older token, or s3 in the changed-session
    // case.
    EXPECT_TRUE(e.stored_session()) << c.what;
    EXPECT_FALSE(e.state().state.lock()->handoff_in_progress) << c.what;

    // The challenge stays usable until its deadline.
    EXPECT_EQ(e.open_site(extra) == kOpened, c.retry_opens) << c.what;
    EXPECT_EQ(e.challenge_exists(id), !c.retry_opens) << c.what;
  }
}

// ---- what every open needs ----

TEST(OpenCommands, UnusableSessionStateFailsEveryOpenAndHandsNothingOver) {
  struct Case {
    const char* what;
    std::function<void(Env&)> spoil;
    std::string site_answer;
    std::string entry_answer;
  };
  const std::string unavailable = err(site_api::kSessionStateUnavailable);
  // Each spoiler breaks one shared piece. The answers differ by command: a poisoned session lock
  // fails the plain open as a session failure but both entries as kSessionStateUnavailable. An
  // exhausted generation fails the plain open as unavailable but both entries as kActionReplaced.
  const std::vector<Case> cases = {
      {"window lock poisoned",
       [](Env& e) { e.app().service<site_api::SessionLocks>()->site_window.poison(); },
       err("site_session_failed"), err("site_session_failed")},
      {"session lock poisoned",
       [](Env& e) { e.app().service<site_api::SessionLocks>()->session.poison(); },
       err("site_session_failed"), unavailable},
      {"account actions poisoned", [](Env& e) { e.challenges().state.poison(); }, unavailable,
       unavailable},
      // The new action's claim finds no snapshot to read.
      {"generation exhausted",
       [](Env& e) { e.challenges().state.lock()->generation = kCounterMax; }, unavailable,
       err(site_api::kActionReplaced)},
  };
  // A well-formed link, so only the spoiled state can refuse it.
  const std::string link = kOrigin + "/verify/" + std::string(40, 'a');
  for (const auto& c : cases) {
    Env e;
    const auto token = session_token("s1", kNow + 3600);
    e.store_session(token);
    c.spoil(e);
    EXPECT_EQ(e.open_site(), c.site_answer) << c.what;
    EXPECT_EQ(e.open_entry("signin", std::nullopt), c.entry_answer) << c.what;
    EXPECT_EQ(e.open_link(link), c.entry_answer) << c.what;
    EXPECT_TRUE(e.stored_session() == token) << c.what;
    EXPECT_FALSE(e.cookie("em_session")) << c.what;
    EXPECT_FALSE(e.backend().window("site")) << c.what;
  }
}

// ---- api_open_site_entry ----

TEST(OpenSiteEntry, UnsupportedEntriesAreRefusedAndChangeNothing) {
  struct Case {
    std::string entry;
    std::optional<std::string> provider;
    std::string answer;
  };
  // Entries and providers are matched case-sensitively ("Signin", "Apple" are refused), and only
  // three providers exist. A provider beside signin or create, or a missing one for "provider",
  // gets kChooseOption.
  const std::vector<Case> cases = {
      {"provider", "google", kChooseProvider}, {"provider", "Apple", kChooseProvider},
      {"provider", "github", kChooseProvider}, {"provider", std::nullopt, kChooseOption},
      {"Signin", std::nullopt, kChooseOption}, {"signin", "apple", kChooseOption},
      {"create", "microsoft", kChooseOption},  {"register", std::nullopt, kChooseOption},
      {"", std::nullopt, kChooseOption},
  };
  for (const auto& c : cases) {
    Env e;
    const auto before = e.owner();
    EXPECT_EQ(e.open_entry(c.entry, c.provider), err(c.answer))
        << c.entry << "/" << c.provider.value_or("-");
    EXPECT_FALSE(e.backend().window("site")) << c.entry;
    EXPECT_EQ(e.owner(), before) << c.entry;
    // A refused entry must record no provider.
    EXPECT_TRUE(e.state().state.lock()->providers.empty()) << c.entry;
  }
}

TEST(OpenSiteEntry, EachEntryOpensItsPageWithThePendingRoute) {
  struct Case {
    std::string entry;
    std::optional<std::string> provider;
    std::optional<std::string> route;
    std::string opened;  // path and query
    std::optional<SiteProvider> recorded;
  };
  // The route is percent-encoded into redirectTo for signin and create (create puts intent=create
  // first), ignored for forgot, and passed as returnTo for providers. With no route, returnTo
  // falls back to %2Foverview; "/inbox?f=1" becomes %2Finbox%3Ff%3D1.
  const std::vector<Case> cases = {
      {"signin", std::nullopt, "/tasks", "/signin?redirectTo=%2Ftasks", std::nullopt},
      {"signin", std::nullopt, std::nullopt, "/signin", std::nullopt},
      {"create", std::nullopt, "/tasks", "/signin?intent=create&redirectTo=%2Ftasks", std::nullopt},
      {"create", std::nullopt, std::nullopt, "/signin?intent=create", std::nullopt},
      {"forgot", std::nullopt, "/tasks", "/forgot-password", std::nullopt},
      {"provider", "apple", "/tasks", "/api/auth/social/apple/start?returnTo=%2Ftasks",
       SiteProvider::Apple},
      {"provider", "apple", std::nullopt, "/api/auth/social/apple/start?returnTo=%2Foverview",
       SiteProvider::Apple},
      {"provider", "microsoft", "/inbox?f=1",
       "/api/auth/social/microsoft/start?returnTo=%2Finbox%3Ff%3D1", SiteProvider::Microsoft},
      {"provider", "linkedin", std::nullopt, "/api/auth/social/linkedin/start?returnTo=%2Foverview",
       SiteProvider::LinkedIn},
  };
  for (const auto& c : cases) {
    Env e;
    if (c.route) store_pending_route(e.state(), *c.route);
    const auto route_before = e.route();
    const std::string what = c.entry + "/" + c.provider.value_or("-") + " " + c.route.value_or("-");
    EXPECT_EQ(e.open_entry(c.entry, c.provider), kOpened) << what;
    EXPECT_EQ(e.site_url(), kOrigin + c.opened) << what;
    // The route is only borrowed: it stays pending for after the sign-in.
    EXPECT_EQ(e.route(), route_before) << what;
    // No session was handed over: the page's own sign-in is awaited.
    EXPECT_FALSE(e.cookie("em_session")) << what;
    const auto owner = e.owner();
    auto g = e.state().state.lock();
    EXPECT_FALSE(g->session_established) << what;
    // The entry hand-off records the account action that opened it, which a later page load must
    // match.
    ASSERT_TRUE(g->entry_handoff) << what;
    EXPECT_EQ(g->entry_handoff->owner, owner) << what;
    // A provider is recorded under the "site" key only for provider entries.
    auto recorded = g->providers.find("site");
    EXPECT_EQ(recorded != g->providers.end(), c.recorded.has_value()) << what;
    if (c.recorded && recorded != g->providers.end()) {
      EXPECT_EQ(recorded->second.provider, *c.recorded) << what;
    }
  }
}

TEST(OpenSiteEntry, StartsANewAccountActionWhoseStartEndsTheEarlierOne) {
  Env e;
  ActionSnapshot earlier;
  {
    // The snapshot is taken under the same lock that began the action, so its generation is that
    // action's own.
    auto g = e.challenges().state.lock();
    site_api::begin_account_action(*g, kOrigin, "earlier-action");
    earlier = ActionSnapshot{std::string("earlier-action"), g->generation};
  }
  EXPECT_EQ(e.open_entry("signin", std::nullopt), kOpened);
  const auto now = e.owner();
  // The new action carries a fresh owner token in lower-case UUID form and a higher generation
  // than the earlier one.
  ASSERT_TRUE(now && now->owner_token);
  EXPECT_TRUE(is_uuid_v4_lower(*now->owner_token));
  EXPECT_GT(now->generation, earlier.generation);

  // The earlier action's later steps fail.
  auto later = e.off_main([&] {
    // A step still carrying the earlier snapshot must fail and leave the site window at /signin,
    // with the entry owned by the new action.
    return open_site_url_task(e.app(), *util::parse_url(kOrigin + "/overview"), earlier);
  });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "site_open_failed");
  EXPECT_EQ(e.site_url(), kOrigin + "/signin");
  EXPECT_EQ(e.state().state.lock()->entry_handoff->owner, *now);
}

// ---- api_open_email_link ----

TEST(OpenEmailLink, OnlyTheCompleteLinkFormsOfTheSiteAreOpened) {
  const std::string token(40, 'a');
  // The token sits in the one kept query parameter; the "&pad=" filler after it is dropped from
  // the opened URL.
  const std::string padded = kOrigin + "/api/auth/verify?token=" + token + "&pad=";
  // 2048 bytes once the surrounding white space is trimmed, and one more.
  const std::string longest = padded + std::string(2048 - padded.size(), 'x');
  struct Case {
    std::string link;
    std::optional<std::string> opened;  // path and query; none: refused
  };
  // Only the token survives: other parameters and the fragment are dropped, white space around the
  // link is trimmed, and "~" is sent as %7E. A /verify/ token must be 20 to 512 characters long.
  // Percent escapes, a duplicated token, a missing token, a trailing slash, another host or
  // scheme, and credentials in the URL are refused.
  const std::vector<Case> cases = {
      {kOrigin + "/api/auth/verify?token=" + token + "&next=%2Finbox&utm=mail#section",
       "/api/auth/verify?token=" + token},
      {"  " + kOrigin + "/api/auth/verify?token=A-b.c_d~" + token + "\n",
       "/api/auth/verify?token=A-b.c_d%7E" + token},
      {kOrigin + "/verify/" + token + "?next=x#f", "/verify/" + token},
      {kOrigin + "/verify/" + std::string(20, 'z'), "/verify/" + std::string(20, 'z')},
      {kOrigin + "/verify/" + std::string(512, 'z'), "/verify/" + std::string(512, 'z')},
      {" " + longest + " ", "/api/auth/verify?token=" + token},
      {longest + "x", std::nullopt},
      {kOrigin + "/verify/" + std::string(19, 'z'), std::nullopt},
      {kOrigin + "/verify/" + std::string(513, 'z'), std::nullopt},
      {kOrigin + "/verify/" + token + "%41", std::nullopt},
      {kOrigin + "/api/auth/verify?token=" + token + "&token=" + token, std::nullopt},
      {kOrigin + "/api/auth/verify?token=" + token + "%21", std::nullopt},
      {kOrigin + "/api/auth/verify", std::nullopt},
      {kOrigin + "/api/auth/verify/?token=" + token, std::nullopt},
      {"https://evil.example/verify/" + token, std::nullopt},
      {"http://localhost/verify/" + token, std::nullopt},
      {"https://user:pw@localhost/verify/" + token, std::nullopt},
      {kOrigin + "/overview", std::nullopt},
      {"/verify/" + token, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Env e;
    const auto before = e.owner();
    const auto answer = e.open_link(c.link);
    if (!c.opened) {
      EXPECT_EQ(answer, err(kPasteLink)) << c.link;
      EXPECT_FALSE(e.backend().window("site")) << c.link;
      EXPECT_EQ(e.owner(), before) << c.link;
      continue;
    }
    EXPECT_EQ(answer, kOpened) << c.link;
    EXPECT_EQ(e.site_url(), kOrigin + *c.opened) << c.link;
    ASSERT_TRUE(e.owner()) << c.link;
    // Every accepted link begins a new account action.
    EXPECT_NE(e.owner(), before) << c.link;
  }
}

// ---- the session of a loaded entry page ----

struct EstablishCase {
  const char* what;
  SessionCookieState at_open;
  SessionCookieState now;
  bool handoff_in_progress;
  bool established;
};

TEST(SiteSessionEstablished, OnlyASessionThatChangedAfterTheEntryOpenedCounts) {
  using Kind = SessionCookieState::Kind;
  const auto a = session_token("s1", kNow + 3600);
  const auto a_renewed = session_token("s1", kNow + 7200);
  const auto b = session_token("s2", kNow + 3600);
  const SessionCookieState absent{Kind::Absent, ""};
  const SessionCookieState unknown{Kind::Unknown, ""};
  // Sessions are compared by sid, not by token text: a renewal of s1 with a later exp does not
  // count. A sign-in counts only when the cookie is present now, was absent or a different sid at
  // open, was readable at open, and no hand-off is running.
  const std::vector<EstablishCase> cases = {
      {"same cookie as at open", {Kind::Present, a}, {Kind::Present, a}, false, false},
      {"same session renewed", {Kind::Present, a}, {Kind::Present, a_renewed}, false, false},
      {"unknown at open", unknown, {Kind::Present, b}, false, false},
      {"no cookie now", absent, absent, false, false},
      {"unreadable now", absent, unknown, false, false},
      {"signed in from none", absent, {Kind::Present, b}, false, true},
      {"signed in as another session", {Kind::Present, a}, {Kind::Present, b}, false, true},
      {"hand-off running", absent, {Kind::Present, b}, true, false},
  };
  // Ticket 5 is shared by open_ticket, the current page and the loaded entry stage, so the record
  // matches the state in every field except the cookie.
  const ActionSnapshot owner{std::string("entry-action"), 7};
  const auto page_url = *util::parse_url(kOrigin + "/signin");
  for (const auto& c : cases) {
    SiteWindowState s = new_site_state();
    s.open_ticket = 5;
    s.current_page = CurrentPage{page_url, 5};
    s.entry_handoff = EntryHandoff{owner, c.at_open, EntryLoaded{5}};
    s.handoff_in_progress = c.handoff_in_progress;
    // The record carries the loaded page, the snapshot it loaded under, and a copy of the entry
    // hand-off as it stood.
    const PageLoadedRecord record{CurrentPage{page_url, 5}, owner, s.entry_handoff};

    // On success the result is mirrored into session_established and page_confirmed, and the entry
    // hand-off is cleared with its owner taken as session owner.
    EXPECT_EQ(mark_site_session_established(s, record, c.now), c.established) << c.what;
    EXPECT_EQ(s.session_established, c.established) << c.what;
    EXPECT_EQ(s.page_confirmed, c.established) << c.what;
    EXPECT_EQ(s.entry_handoff.has_value(), !c.established) << c.what;
    if (c.established) {
      EXPECT_EQ(s.session_owner, owner) << c.what;
    } else {
      EXPECT_FALSE(s.session_owner) << c.what;
    }
  }
}

TEST(SiteSessionEstablished, TheLoadedPageMustBeTheEntrysOwnPage) {
  using Kind = SessionCookieState::Kind;
  const ActionSnapshot owner{std::string("entry-action"), 7};
  const ActionSnapshot other{std::string("other-action"), 8};
  const auto page_url = *util::parse_url(kOrigin + "/signin");
  const SessionCookieState signed_in{Kind::Present, session_token("s2", kNow + 3600)};
  struct Case {
    const char* what;
    std::function<void(SiteWindowState&, PageLoadedRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"entry opened, page not loaded yet",
       [](SiteWindowState& s, PageLoadedRecord& r) {
         // The record is updated too, so only the stage differs: an entry that was opened but not
         // yet loaded.
         s.entry_handoff->stage = EntryOpened{5, {}};
         r.entry_handoff = s.entry_handoff;
       }},
      {"another ticket", [](SiteWindowState&, PageLoadedRecord& r) { r.page.ticket = 4; }},
      {"another page",
       [&](SiteWindowState&, PageLoadedRecord& r) {
         r.page.url = *util::parse_url(kOrigin + "/overview");
       }},
      {"loaded under another action",
       [&](SiteWindowState&, PageLoadedRecord& r) { r.snapshot = other; }},
      {"entry replaced after the load",
       [&](SiteWindowState& s, PageLoadedRecord&) { s.entry_handoff->owner = other; }},
      {"no entry at all",
       [](SiteWindowState& s, PageLoadedRecord& r) {
         s.entry_handoff.reset();
         r.entry_handoff.reset();
       }},
  };
  for (const auto& c : cases) {
    SiteWindowState s = new_site_state();
    s.open_ticket = 5;
    s.current_page = CurrentPage{page_url, 5};
    // This baseline would establish (absent at open, signed in now); each change below breaks one
    // link between the record and the state.
    s.entry_handoff = EntryHandoff{owner, {Kind::Absent, ""}, EntryLoaded{5}};
    PageLoadedRecord record{CurrentPage{page_url, 5}, owner, s.entry_handoff};
    c.change(s, record);
    EXPECT_FALSE(mark_site_session_established(s, record, signed_in)) << c.what;
    EXPECT_FALSE(s.session_established) << c.what;
    EXPECT_FALSE(s.page_confirmed) << c.what;
  }
}

TEST(SiteSessionEstablished, AnEstablishedSessionConfirmsEachPageOfItsOwner) {
  using Kind = SessionCookieState::Kind;
  // An owner with no token, as a challenge hand-off records it.
  const ActionSnapshot owner{std::nullopt, 3};
  const auto page_url = *util::parse_url(kOrigin + "/overview");
  const SessionCookieState present{Kind::Present, session_token("s1", kNow + 3600)};
  for (bool same_owner : {true, false}) {
    SiteWindowState s = new_site_state();
    s.session_established = true;
    // Once a session is established, a page load is confirmed only when its snapshot equals
    // session_owner.
    s.session_owner = same_owner ? owner : ActionSnapshot{std::string("x"), 2};
    s.current_page = CurrentPage{page_url, 2};
    const PageLoadedRecord record{CurrentPage{page_url, 2}, owner, std::nullopt};
    EXPECT_EQ(mark_site_session_established(s, record, present), same_owner);
    EXPECT_EQ(s.page_confirmed, same_owner);
  }
}

// Through the shell: the entry page loads in `site`, the user signs in there, the next page loads.
TEST(SiteSessionEstablished, ASignInOnTheEntryPageIsNoticedWhenTheNextPageLoads) {
  enum class Meanwhile { Nothing, PageMovedOn, NewerAction };
  struct Case {
    const char* what;
    std::optional<std::string> cookie_at_open;
    std::optional<std::string> cookie_after_sign_in;
    Meanwhile meanwhile;  // between the start and the end of the second page load
    bool established;
  };
  const auto a = session_token("s1", kNow + 3600);
  const auto b = session_token("s2", kNow + 3600);
  const std::vector<Case> cases = {
      {"signed in from none", std::nullopt, b, Meanwhile::Nothing, true},
      {"signed in as another session", a, b, Meanwhile::Nothing, true},
      {"the session of before", a, a, Meanwhile::Nothing, false},
      {"no sign-in", std::nullopt, std::nullopt, Meanwhile::Nothing, false},
      {"site shows another page by then", std::nullopt, b, Meanwhile::PageMovedOn, false},
      {"a newer account action began", std::nullopt, b, Meanwhile::NewerAction, false},
  };
  for (const auto& c : cases) {
    Env e;
    // The cookie state at open is read from the jar when the entry opens, so it is set before the
    // open.
    if (c.cookie_at_open) e.put_session_cookie(*c.cookie_at_open);
    ASSERT_EQ(e.open_entry("signin", std::nullopt), kOpened) << c.what;
    const auto owner = e.owner();
    // Injects a start, optionally disturbs the state, injects the finish, and then settles so the
    // work queued by the load completes before checks.
    auto load = [&](const std::string& path, Meanwhile meanwhile) {
      e.backend().inject_page_load("site", kOrigin + path, framework::PageLoadEvent::Started);
      // The window's URL is moved away between start and finish, so the finished load no longer
      // matches the page shown.
      if (meanwhile == Meanwhile::PageMovedOn) e.backend().set_url("site", kOrigin + "/inbox");
      if (meanwhile == Meanwhile::NewerAction) {
        ASSERT_TRUE(site_api::start_site_action(e.app()));
      }
      e.backend().inject_page_load("site", kOrigin + path, framework::PageLoadEvent::Finished);
      lh::testing::settle(e.app(), e.backend());
    };
    // Loading the entry page alone establishes nothing; a changed cookie is only seen on a later
    // load.
    load("/signin", Meanwhile::Nothing);
    EXPECT_FALSE(e.state().state.lock()->session_established) << c.what;
    // A sign-in on the page is simulated by replacing the jar's session cookie.
    if (c.cookie_after_sign_in) e.put_session_cookie(*c.cookie_after_sign_in);
    load("/overview", c.meanwhile);
    auto g = e.state().state.lock();
    EXPECT_EQ(g->session_established, c.established) << c.what;
    EXPECT_EQ(g->page_confirmed, c.established) << c.what;
    EXPECT_EQ(g->entry_handoff.has_value(), !c.established) << c.what;
    if (c.established) {
      EXPECT_EQ(g->session_owner, owner) << c.what;
    }
  }
}

// ---- bookkeeping steps ----

TEST(HandoffSteps, EndingAHandOffClearsOnlyTheRouteItUsed) {
  SiteWindowState s = new_site_state();
  // Each put returns a distinct handle, even for the same path, so the second put below yields a
  // different value.
  auto used = put_pending_route(s, "/inbox");
  ASSERT_TRUE(used);
  // Replaced meanwhile by the same path under a new id: the newer one stays.
  auto newer = put_pending_route(s, "/inbox");
  s.handoff_in_progress = true;
  // The bool sets handoff_in_progress, and the route is cleared only when it equals the handle
  // passed. Here that is `used`, which was already replaced by `newer`, so `newer` stays. Nothing
  // clears it, and finally `newer` itself does.
  end_handoff(s, false, used);
  EXPECT_FALSE(s.handoff_in_progress);
  EXPECT_EQ(s.pending_route, newer);
  end_handoff(s, false, std::nullopt);
  EXPECT_EQ(s.pending_route, newer);
  end_handoff(s, false, newer);
  EXPECT_FALSE(s.pending_route);
  end_handoff(s, true, newer);
  EXPECT_TRUE(s.handoff_in_progress);
  EXPECT_FALSE(s.pending_route);
}

TEST(HandoffSteps, RecordingAnOwnerOrAnEntryReplacesWhatWasThere) {
  SiteWindowState s = new_site_state();
  const ActionSnapshot first{std::string("a"), 1};
  const ActionSnapshot second{std::string("b"), 2};
  const auto url = *util::parse_url(kOrigin + "/signin");
  s.current_page = CurrentPage{url, 3};
  s.open_ticket = 3;
  s.page_confirmed = true;
  s.session_owner = first;
  // Recording an entry advances open_ticket (3 to 4) and clears the current page, confirmation and
  // session owner. The stage starts as pending on the URL's digest.
  record_entry_handoff(s, second, {SessionCookieState::Kind::Absent, ""}, url);
  EXPECT_EQ(s.open_ticket, 4u);
  EXPECT_FALSE(s.current_page);
  EXPECT_FALSE(s.page_confirmed);
  EXPECT_FALSE(s.session_owner);
  ASSERT_TRUE(s.entry_handoff);
  EXPECT_EQ(s.entry_handoff->owner, second);
  EXPECT_EQ(s.entry_handoff->stage, EntryStage(EntryPending{url_digest(url.href())}));

  // At kCounterMax the ticket stays put instead of wrapping, yet the entry owner is still
  // replaced.
  s.open_ticket = kCounterMax;
  record_entry_handoff(s, first, {}, url);
  EXPECT_EQ(s.open_ticket, kCounterMax);
  EXPECT_EQ(s.entry_handoff->owner, first);

  // Recording a session owner drops any entry hand-off.
  record_session_owner(s, second);
  EXPECT_EQ(s.session_owner, second);
  EXPECT_FALSE(s.entry_handoff);
}

// ---- the stored entry is deleted only while it holds the handed-over token ----

TEST(HandoffSteps, TheStoredEntryIsDroppedOnlyWhileItIsTheSameToken) {
  Env e;
  const auto handed = session_token("s1", kNow + 3600);
  const auto newer = session_token("s9", kNow + 3600);
  e.store_session(newer);
  // With a different token stored, the call still reports true and leaves the store untouched;
  // with the same token it removes the entry.
  EXPECT_TRUE(e.off_main([&] { return drop_stored_session_if_same(e.app(), handed); }));
  EXPECT_TRUE(e.stored_session() == newer);
  EXPECT_TRUE(e.off_main([&] { return drop_stored_session_if_same(e.app(), newer); }));
  EXPECT_FALSE(e.stored_session());
}

}  // namespace
