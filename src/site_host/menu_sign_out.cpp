/*
 * Runs the menu's sign-out as farewell work and coordinates it with the program's exit through a
 * shared SignOutUnderWay record. sign_out_from_menu starts a new account action, notes it in the
 * record and spawns site_sign_out_task. That task reads the session cookies under
 * SITE_WINDOW_LOCK, asks the site to end the session, then clears the cookies and returns to
 * sign-in under the lock again. If the exit comes first, end_menu_sign_out_at_exit deletes the
 * cookies itself and leaves the session it found in the record, so the later read still has the
 * session for its request. The record holds one sign-out at a time, matched by action token.
 */
#include "site_host/menu_sign_out.h"

#include "site_api/locks.h"
#include "site_api/pending_challenges.h"
#include "site_api/session.h"
#include "site_host/account_action_gate.h"
#include "site_host/cookie_store.h"
#include "site_host/return_to_sign_in.h"

namespace lh::site_host {

namespace {

using framework::App;

// Runs `fn` on the blocking pool and waits for it; none when the task never ran.
template <class F>
auto run_blocking(const App& app, F fn) -> std::optional<decltype(fn())> {
  // The result lives in a shared optional that is set only when `fn` actually ran; after join it
  // is moved out, so a task that never ran answers none.
  auto out = std::make_shared<std::optional<decltype(fn())>>();
  auto job = app.runtime().spawn_blocking(
      [out, fn = std::move(fn)](std::stop_token) mutable { *out = fn(); });
  job.join();
  return std::move(*out);
}

// Answers the value of the first session cookie in the list, or none.
std::optional<std::string> session_of(const std::optional<std::vector<Cookie>>& cookies) {
  auto cookie = first_session_cookie(cookies);
  if (!cookie) return std::nullopt;
  return cookie->value;
}

}  // namespace

void SignOutUnderWay::begin(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Replaces the progress of any earlier sign-out; only the latest is kept.
  latest_ = Progress{token, std::nullopt, false, std::nullopt};
}

std::optional<std::string> SignOutUnderWay::read(const std::string& token,
                                                 const std::vector<Cookie>& cookies) {
  std::lock_guard lock(mutex_);
  // Only the matching sign-out records its cookie list, which the exit later uses, and receives
  // the session the exit noted.
  if (!latest_ || latest_->token != token) return std::nullopt;
  latest_->cookies = cookies;
  return latest_->exit_session;
}

void SignOutUnderWay::end(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (latest_ && latest_->token == token) latest_.reset();
}

std::optional<SignOutUnderWay::Progress> SignOutUnderWay::take_over() {
  // Marks whichever sign-out is under way, whatever its token, and returns a copy of its progress.
  std::lock_guard lock(mutex_);
  if (!latest_) return std::nullopt;
  latest_->exit_took_over = true;
  return latest_;
}

void SignOutUnderWay::set_exit_session(const std::string& token,
                                       std::optional<std::string> session) {
  std::lock_guard lock(mutex_);
  if (latest_ && latest_->token == token) latest_->exit_session = std::move(session);
}

bool SignOutUnderWay::taken_over(const std::string& token) {
  std::lock_guard lock(mutex_);
  return latest_ && latest_->token == token && latest_->exit_took_over;
}

void sign_out_from_menu(const App& app) {
  auto state = app.state<SiteState>();
  if (!state) return;
  // The route is peeked before the action starts, so finishing clears exactly that route.
  auto route = peek_pending_route(*state);
  auto token = site_api::start_site_action(app);
  if (!token) return;
  auto snapshot = site_api::current_site_owner(app);
  // The owner snapshot must belong to the action just started; a later action in between ends the
  // sign-out here.
  if (!snapshot || !snapshot->token || *snapshot->token != *token) return;
  if (auto under_way = app.service<SignOutUnderWay>()) under_way->begin(*token);
  SiteSignOut data{*token, ActionSnapshot{snapshot->token, snapshot->generation}, route,
                   std::nullopt, std::nullopt};
  // The task holds only a weak pointer, so it does not keep the core alive; if the core is gone,
  // nothing runs.
  std::weak_ptr<framework::Core> weak = app.core();
  // Farewell work: an exit does not cut the user's sign-out short.
  (void)app.runtime().spawn_farewell([weak, data = std::move(data)](std::stop_token stop) mutable {
    if (auto core = weak.lock()) site_sign_out_task(App(core), std::move(data), stop);
  });
}

void site_sign_out_task(const App& app, SiteSignOut data, std::stop_token stop) {
  auto under_way = app.service<SignOutUnderWay>();
  auto cookies =
      run_blocking(app, [app, token = data.token] { return read_session_cookie_task(app, token); });
  // The outer none means the read never ran; the inner none means the lock or the owner check
  // failed. Either way the record is released.
  if (!cookies || !*cookies) {
    if (under_way) under_way->end(data.token);
    return;
  }
  data.cookies = std::move(*cookies);
  data.session = session_of(data.cookies);
  // An exit that came first has deleted the cookies; it found the session for the request.
  if (auto found = under_way ? under_way->read(data.token, *data.cookies) : std::nullopt;
      !data.session)
    data.session = std::move(found);
  // The request to the site is made only for a known session, and `stop` cuts it short once the
  // exit's grace is over.
  if (data.session) site_api::sign_out_site_session(app, *data.session, stop);
  (void)run_blocking(app, [app, &data] {
    finish_site_sign_out_task(app, data);
    return true;
  });
  if (under_way) under_way->end(data.token);
}

std::optional<std::vector<Cookie>> read_session_cookie_task(const App& app,
                                                            const std::string& token) {
  auto locks = app.service<site_api::SessionLocks>();
  if (!locks) return std::nullopt;
  auto held = locks->site_window.lock_unpoisoned();
  if (!held) return std::nullopt;
  // Ownership is checked only after the lock is held, so it cannot change while the cookies are
  // read.
  if (!site_api::is_current_action_owner(app, token)) return std::nullopt;
  return main_window_site_cookies(app);
}

void finish_site_sign_out_task(const App& app, const SiteSignOut& data) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  auto held = locks->site_window.lock_unpoisoned();
  if (!held) return;
  if (!site_api::is_current_action_owner(app, data.token)) return;
  // The exit has done what outlives the program; no window is to show any more.
  if (auto under_way = app.service<SignOutUnderWay>();
      under_way && under_way->taken_over(data.token))
    return;
  // A new session that arrived meanwhile is left alone.
  if (!session_cookie_unchanged(data.session, main_window_site_cookies(app))) return;
  // Cookies are deleted only when `main` exists and the read returned them.
  if (app.get_window(kMainLabel) && data.cookies) {
    for (const auto& cookie : *data.cookies) {
      (void)app.run_on_main_sync(
          [c = to_backend_cookie(cookie)](framework::Backend& b) { return b.delete_cookie(c); });
    }
    (void)app.run_on_main_sync(
        [](framework::Backend& b) { return b.clear_browsing_data(kMainLabel); });
    // The app-host cookie went with the others.
    forget_app_host_cookie(app);
  }
  // The reset runs inside the gate; return_to_sign_in follows only when reset_site_session
  // answered true.
  auto reset = with_current_action(app, data.owner, [&] {
    auto g = state->state.lock();
    (void)clear_pending_route_if(*g, data.route_ticket);
    return reset_site_session(*g, SignOutReason::NativeSignOut, std::nullopt);
  });
  if (reset && *reset) return_to_sign_in(app, SignOutReason::NativeSignOut, data.owner);
}

void end_menu_sign_out_at_exit(const App& app) {
  auto under_way = app.service<SignOutUnderWay>();
  // take_over marks the progress before the owner check, so a sign-out that is no longer current
  // is still seen as taken over.
  auto progress = under_way ? under_way->take_over() : std::nullopt;
  if (!progress || !site_api::is_current_action_owner(app, progress->token)) return;
  const auto now = main_window_site_cookies(app);
  // The cookies to delete come from comparing what the sign-out read with what is present now.
  const auto ending = cookies_a_sign_out_ends(progress->cookies, now);
  // The session comes from the list the sign-out read, or from the current cookies when it has
  // read nothing yet.
  const auto session = session_of(progress->cookies ? progress->cookies : now);
  // Noted before the cookies go: a sign-out that reads them after this still has its request.
  under_way->set_exit_session(progress->token, session);
  for (const auto& cookie : ending) (void)delete_site_cookie(app, cookie);
  if (session) {
    if (auto s = app.service<site_api::Services>())
      site_api::forget_stored_session(*s, s->origin, *session);
  }
}

}  // namespace lh::site_host
