#pragma once
// The menu's sign-out: a new account action that cancels every earlier one, then, while that
// action stays current, the session cookie is read, the session ended at the site, the origin's
// cookies cleared and the user returned to `main`. The stored em_session entry is not touched.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "site_host/rules/cookie_rules.h"
#include "site_host/site_state.h"

namespace lh::site_host {

struct SiteSignOut {
  std::string token;
  ActionSnapshot owner;
  std::optional<PendingRoute> route_ticket;
  std::optional<std::vector<Cookie>> cookies;
  std::optional<std::string> session;
};

// Main thread: starts the action and the sign-out task; never waits.
void sign_out_from_menu(const framework::App& app);
// Runtime worker: the two blocking steps on the blocking pool, the site request in between.
void site_sign_out_task(const framework::App& app, SiteSignOut data);
// Blocking pool, under SITE_WINDOW_LOCK: the origin's cookies while `token` is current.
std::optional<std::vector<Cookie>> read_session_cookie_task(const framework::App& app,
                                                            const std::string& token);
// Blocking pool, under SITE_WINDOW_LOCK: clears the cookies and returns to sign-in when the
// action is still current and the session cookie has not changed.
void finish_site_sign_out_task(const framework::App& app, const SiteSignOut& data);

}  // namespace lh::site_host
