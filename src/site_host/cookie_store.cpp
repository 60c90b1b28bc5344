/*
 * Converts between the site host's cookie type and the backend's, and reads and writes the site's
 * cookies in the shared store by running each backend call on the main thread with
 * run_on_main_sync, after checking that the main window exists. main_window_site_cookies is the
 * common read path. ensure_app_host_cookie writes a cookie and reads it back to verify it,
 * read_session_cookie_state classifies what is read, and the session-cookie removers pick the
 * first session cookie from it. Removal asks the ActionGate service whether the session is current
 * before deleting anything. SiteState's app_host_cookie_verified is set after a verified write and
 * cleared by forget_app_host_cookie.
 */
#include "site_host/cookie_store.h"

#include "site_api/locks.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "site_host/account_action_gate.h"
#include "site_host/rules/state_query.h"
#include "site_host/site_state.h"

namespace lh::site_host {

// This is the expiry rule handed to classify_session_cookie below. The lambda captures nothing and
// passes the token and now through unchanged.
SessionExpiry session_token_expiry_rule() {
  return [](std::string_view token, std::int64_t now) {
    return site_api::session_token_expiry(token, now);
  };
}

// Uses the wall clock rather than the steady clock, because cookie expiry is compared in Unix
// seconds.
std::int64_t now_seconds(const framework::App& app) {
  return unix_seconds(app.clock().system_now());
}

// The window check comes first, so a missing main window fails with a message and no main-thread
// work is queued. The converted cookie is captured by value into the lambda.
framework::Result set_site_cookie(const framework::App& app, const Cookie& cookie) {
  if (!app.get_window(kMainLabel)) return std::unexpected(std::string("no main window"));
  return app.run_on_main_sync(
      [c = to_backend_cookie(cookie)](framework::Backend& b) { return b.set_cookie(c); });
}

framework::Result delete_site_cookie(const framework::App& app, const Cookie& cookie) {
  if (!app.get_window(kMainLabel)) return std::unexpected(std::string("no main window"));
  return app.run_on_main_sync(
      [c = to_backend_cookie(cookie)](framework::Backend& b) { return b.delete_cookie(c); });
}

namespace {

// Unset breaks out of the switch, as would any value not listed, and the return after the switch
// maps it to Unset.
CookieSameSite from_backend_same_site(framework::CookieSameSite s) {
  switch (s) {
    case framework::CookieSameSite::Strict:
      return CookieSameSite::Strict;
    case framework::CookieSameSite::Lax:
      return CookieSameSite::Lax;
    case framework::CookieSameSite::None:
      return CookieSameSite::None;
    case framework::CookieSameSite::Unset:
      break;
  }
  return CookieSameSite::Unset;
}

framework::CookieSameSite to_backend_same_site(CookieSameSite s) {
  switch (s) {
    case CookieSameSite::Strict:
      return framework::CookieSameSite::Strict;
    case CookieSameSite::Lax:
      return framework::CookieSameSite::Lax;
    case CookieSameSite::None:
      return framework::CookieSameSite::None;
    case CookieSameSite::Unset:
      break;
  }
  return framework::CookieSameSite::Unset;
}

}  // namespace

// An empty backend domain becomes an absent domain. The path is always set, even when it is empty,
// whereas to_backend_cookie fills an absent path with "/".
Cookie from_backend_cookie(const framework::Cookie& c) {
  Cookie out;
  out.name = c.name;
  out.value = c.value;
  if (!c.domain.empty()) out.domain = c.domain;
  out.path = c.path;
  out.expires = c.expires_unix;
  out.secure = c.secure ? CookieFlag::On : CookieFlag::Off;
  out.http_only = c.http_only ? CookieFlag::On : CookieFlag::Off;
  out.same_site = from_backend_same_site(c.same_site);
  return out;
}

// An absent domain becomes "" and an absent path becomes "/". For example, domain nullopt gives ""
// here, and from_backend_cookie turns "" back into nullopt, so the round trip keeps the domain
// absent.
framework::Cookie to_backend_cookie(const Cookie& c) {
  framework::Cookie out;
  out.name = c.name;
  out.value = c.value;
  out.domain = c.domain.value_or("");
  out.path = c.path.value_or("/");
  out.expires_unix = c.expires;
  out.secure = c.secure == CookieFlag::On;
  out.http_only = c.http_only == CookieFlag::On;
  out.same_site = to_backend_same_site(c.same_site);
  return out;
}

// Returns none, not an empty list, when the store cannot be read, so callers can tell "no cookies"
// apart from "could not read". The list is fetched for the origin string on the main thread and
// then converted.
std::optional<std::vector<Cookie>> main_window_site_cookies(const framework::App& app) {
  if (!app.get_window(kMainLabel)) return std::nullopt;
  const auto& origin = site_api::configured_site_origin();
  if (!util::parse_url(origin)) return std::nullopt;
  auto list =
      app.run_on_main_sync([origin](framework::Backend& b) { return b.cookies_for(origin); });
  if (!list) return std::nullopt;
  std::vector<Cookie> out;
  out.reserve(list->size());
  for (const auto& c : *list) out.push_back(from_backend_cookie(c));
  return out;
}

std::expected<void, std::string> ensure_app_host_cookie(const framework::App& app) {
  // Every failure collapses into the same site_session_failed error, including a cookie that reads
  // back missing.
  const auto fail = std::unexpected(std::string(kSiteSessionFailed));
  if (!app.get_window(kMainLabel)) return fail;
  const auto& origin = site_api::configured_site_origin();
  // The configured origin is passed as both arguments. If the build fails, there is nothing to
  // set.
  auto built = build_app_host_cookie(origin, origin);
  if (!built) return fail;
  auto set = app.run_on_main_sync(
      [c = to_backend_cookie(*built)](framework::Backend& b) { return b.set_cookie(c); });
  if (!set) return fail;
  // The write only counts once app_host_cookie_present finds the built cookie in a fresh read. A
  // successful set call alone is not enough.
  auto list = main_window_site_cookies(app);
  if (!list || !app_host_cookie_present(*list, *built)) return fail;
  // The flag is set only after the read-back. Without SiteState the function still succeeds and
  // sets no flag.
  if (auto state = app.state<SiteState>()) state->state.lock()->app_host_cookie_verified = true;
  return {};
}

void forget_app_host_cookie(const framework::App& app) {
  if (auto state = app.state<SiteState>()) state->state.lock()->app_host_cookie_verified = false;
}

// The cookie list, possibly none, goes straight to the classifier, so an unreadable store is
// classified there and not here.
SessionCookieState read_session_cookie_state(const framework::App& app) {
  return classify_session_cookie(site_api::configured_site_origin(), main_window_site_cookies(app),
                                 now_seconds(app), session_token_expiry_rule());
}

bool remove_session_cookie(const framework::App& app, const std::string& action_token,
                           const std::string& session_token) {
  // The cookie is read before the gate is asked, so the gate can compare its value. None is passed
  // when the store holds no session cookie.
  const auto cookie = first_session_cookie(main_window_site_cookies(app));
  auto gate = app.service<ActionGate>();
  // With no gate, no check function or a failed check, nothing is deleted and false means "do not
  // sign out".
  if (!gate || !gate->site_session_is_current) return false;
  auto answer = gate->site_session_is_current(
      action_token, session_token,
      cookie ? std::optional<std::string>(cookie->value) : std::nullopt);
  if (!answer) return false;
  const auto [remove, sign_out] = *answer;
  // Deletion needs three things: the gate's remove answer, a cookie to delete and the main window.
  // The deletion's result is ignored, and sign_out is returned either way.
  if (remove && cookie && app.get_window(kMainLabel)) {
    (void)app.run_on_main_sync(
        [c = to_backend_cookie(*cookie)](framework::Backend& b) { return b.delete_cookie(c); });
  }
  return sign_out;
}

std::optional<std::string> MainWindowSessionCookieJar::read_session_cookie(
    const framework::App& app) {
  auto cookie = first_session_cookie(main_window_site_cookies(app));
  if (!cookie) return std::nullopt;
  return cookie->value;
}

void MainWindowSessionCookieJar::delete_session_cookie(const framework::App& app,
                                                       const std::string& value) {
  // Reads the store again, so the value comparison below uses what the store holds now.
  auto cookie = first_session_cookie(main_window_site_cookies(app));
  // Only the cookie that was read: a newer session's cookie stays.
  if (!cookie || cookie->value != value || !app.get_window(kMainLabel)) return;
  (void)app.run_on_main_sync(
      [c = to_backend_cookie(*cookie)](framework::Backend& b) { return b.delete_cookie(c); });
}

// The site-window lock is held across the whole sequence: the cookie read, the gate check and the
// deletion. If SessionLocks is missing or the lock cannot be taken, the answer is false.
bool remove_session_cookie_task(const framework::App& app, const std::string& action_token,
                                const std::string& session_token) {
  auto locks = app.service<site_api::SessionLocks>();
  if (!locks) return false;
  auto held = locks->site_window.lock_unpoisoned();
  if (!held) return false;
  return remove_session_cookie(app, action_token, session_token);
}

}  // namespace lh::site_host
