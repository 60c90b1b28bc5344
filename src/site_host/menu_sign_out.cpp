#include "site_host/menu_sign_out.h"

#include "site_api/locks.h"
#include "site_api/pending_challenges.h"
#include "site_host/account_action_gate.h"
#include "site_host/cookie_store.h"
#include "site_host/return_to_sign_in.h"

namespace lh::site_host {

namespace {

using framework::App;

// Runs `fn` on the blocking pool and waits for it; none when the task never ran.
template <class F>
auto run_blocking(const App& app, F fn) -> std::optional<decltype(fn())> {
  auto out = std::make_shared<std::optional<decltype(fn())>>();
  auto job = app.runtime().spawn_blocking(
      [out, fn = std::move(fn)](std::stop_token) mutable { *out = fn(); });
  job.join();
  return std::move(*out);
}

std::optional<std::string> session_of(const std::optional<std::vector<Cookie>>& cookies) {
  auto cookie = first_session_cookie(cookies);
  if (!cookie) return std::nullopt;
  return cookie->value;
}

}  // namespace

void sign_out_from_menu(const App& app) {
  auto state = app.state<SiteState>();
  if (!state) return;
  auto route = peek_pending_route(*state);
  auto token = site_api::start_site_action(app);
  if (!token) return;
  auto snapshot = site_api::current_site_owner(app);
  if (!snapshot || !snapshot->token || *snapshot->token != *token) return;
  SiteSignOut data{*token, ActionSnapshot{snapshot->token, snapshot->generation}, route,
                   std::nullopt, std::nullopt};
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn([weak, data = std::move(data)](std::stop_token) mutable {
    if (auto core = weak.lock()) site_sign_out_task(App(core), std::move(data));
  });
}

void site_sign_out_task(const App& app, SiteSignOut data) {
  auto cookies =
      run_blocking(app, [app, token = data.token] { return read_session_cookie_task(app, token); });
  if (!cookies || !*cookies) return;
  data.cookies = std::move(*cookies);
  data.session = session_of(data.cookies);
  if (data.session) site_api::sign_out_site_session(app, *data.session);
  (void)run_blocking(app, [app, &data] {
    finish_site_sign_out_task(app, data);
    return true;
  });
}

std::optional<std::vector<Cookie>> read_session_cookie_task(const App& app,
                                                            const std::string& token) {
  auto locks = app.service<site_api::SessionLocks>();
  if (!locks) return std::nullopt;
  auto held = locks->site_window.lock_unpoisoned();
  if (!held) return std::nullopt;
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
  auto now = main_window_site_cookies(app);
  if (data.session) {
    if (!now || session_of(now) != data.session) return;
  } else if (now && first_session_cookie(now)) {
    return;  // a new session arrived meanwhile and is left alone
  }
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
  auto reset = with_current_action(app, data.owner, [&] {
    auto g = state->state.lock();
    (void)clear_pending_route_if(*g, data.route_ticket);
    return reset_site_session(*g, SignOutReason::NativeSignOut, std::nullopt);
  });
  if (reset && *reset) return_to_sign_in(app, SignOutReason::NativeSignOut, data.owner);
}

}  // namespace lh::site_host
