/*
 * Brings the user from `site` back to `main`. request_return_to_sign_in and the close handler take
 * a ReturnToken on the main thread and start return_to_sign_in_task on the blocking pool. That
 * task, under the site_window lock, resets the session for the token and then calls
 * return_to_sign_in. The return closes child windows, hides and blanks `site`, raises `main` and
 * emits kSiteReturnEvent. Between these steps it checks that the owner's action is still current,
 * so a newer action is not undone half-way.
 */
#include "site_host/return_to_sign_in.h"

#include "site_api/locks.h"
#include "site_host/account_action_gate.h"
#include "site_host/site_window.h"

namespace lh::site_host {

namespace {

void start_return_task(const framework::App& app, ReturnToken token,
                       std::optional<std::string> return_path, SignOutReason reason) {
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn_blocking(
      [weak, token = std::move(token), path = std::move(return_path), reason](std::stop_token) {
        if (auto core = weak.lock())
          return_to_sign_in_task(framework::App(core), token, path, reason);
      });
}

}  // namespace

std::string site_return_payload(SignOutReason reason) {
  return std::string(R"({"reason":")") + sign_out_reason_text(reason) + "\"}";
}

void request_return_to_sign_in(const framework::App& app, SignOutReason reason,
                               const std::optional<std::string>& return_path) {
  auto owner = current_site_owner(app);
  if (!owner) return;
  auto state = app.state<SiteState>();
  if (!state) return;
  auto token = take_return_token(*state, *owner);
  // Without a token, nothing starts and no return happens.
  if (!token) return;
  start_return_task(app, std::move(*token), return_path, reason);
}

void return_to_sign_in_task(const framework::App& app, const ReturnToken& token,
                            const std::optional<std::string>& return_path, SignOutReason reason) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  auto held = locks->site_window.lock_unpoisoned();
  if (!held) return;
  auto reset = with_current_action(
      app, token.owner, [&] { return reset_for_return(*state, token, reason, return_path); });
  // Stops when with_current_action gave no answer or the reset answered false.
  if (!reset || !*reset) return;
  if (!site_action_is_current(app, token.owner)) return;
  return_to_sign_in(app, reason, token.owner);
}

void return_to_sign_in(const framework::App& app, SignOutReason reason,
                       const ActionSnapshot& owner) {
  // reveal_ticket is cleared before the owner check, so it is dropped even when the return stops
  // early.
  if (auto state = app.state<SiteState>()) state->state.lock()->reveal_ticket.reset();
  auto still_owner = [&] { return site_action_is_current(app, owner); };
  if (!still_owner()) return;
  // Window labels are read on the main thread; each child label found is closed below.
  auto labels = app.run_on_main_sync([](framework::Backend& b) { return b.window_labels(); });
  for (const auto& label : labels) {
    if (label.starts_with(kChildLabelPrefix)) {
      if (auto w = app.get_window(label)) (void)w->close();
    }
  }
  if (!still_owner()) return;
  auto main = app.get_window(kMainLabel);
  if (auto site = app.get_window(kSiteLabel)) {
    // A visible `site` lends its geometry to `main`, so `main` reappears where `site` was.
    if (main && window_is_visible(*site)) mirror_window_geometry(*site, *main);
    (void)site->hide();
    // Blanking the webview after hiding unloads the site page.
    if (auto webview = app.get_webview(kSiteLabel)) (void)webview->navigate("about:blank");
  }
  if (!still_owner()) return;
  if (!main) return;
  (void)main->show();
  (void)main->set_minimized(false);
  (void)main->set_focus();
  if (!still_owner()) return;
  app.emit_to(kMainLabel, kSiteReturnEvent, site_return_payload(reason));
}

bool handle_site_close_request(const framework::App& app) {
  auto state = app.state<SiteState>();
  if (!state) return false;
  auto decision = decide_site_close(*state);
  // On exit the program quits and the close goes ahead; otherwise false keeps `site` open, and a
  // token, if one was given, starts the return with EntryClosed.
  if (decision.exit) {
    app.exit(0);
    return true;
  }
  if (decision.token)
    start_return_task(app, *decision.token, std::nullopt, SignOutReason::EntryClosed);
  return false;
}

}  // namespace lh::site_host
