#pragma once
// The site cookies on the shared cookie store, written and read back through `main`. Every
// operation here waits for the main thread: call them from the blocking pool, never from the main
// thread and never while holding a lock.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "site_api/pending_challenges.h"
#include "site_host/rules/cookie_rules.h"

namespace lh::site_host {

inline constexpr char kSiteSessionFailed[] = "site_session_failed";
inline constexpr char kSiteOpenFailed[] = "site_open_failed";

Cookie from_backend_cookie(const framework::Cookie& c);
framework::Cookie to_backend_cookie(const Cookie& c);

// The session token's expiry rule and the clock's now in Unix seconds, for the cookie builders.
SessionExpiry session_token_expiry_rule();
std::int64_t now_seconds(const framework::App& app);
// Sets or deletes one cookie of the shared store through `main`; fails when `main` is missing.
framework::Result set_site_cookie(const framework::App& app, const Cookie& cookie);
framework::Result delete_site_cookie(const framework::App& app, const Cookie& cookie);

// The cookies the shared store holds for the configured site origin; none when `main` is missing,
// the origin does not parse or the read fails.
std::optional<std::vector<Cookie>> main_window_site_cookies(const framework::App& app);
// Writes lh_app_host through `main` and reads it back; site_session_failed otherwise. A success
// sets SiteState's app_host_cookie_verified.
std::expected<void, std::string> ensure_app_host_cookie(const framework::App& app);
SessionCookieState read_session_cookie_state(const framework::App& app);
// Deletes the cookie of a superseded session when the account-action check allows it; answers
// whether the session is to be signed out at the site.
bool remove_session_cookie(const framework::App& app, const std::string& action_token,
                           const std::string& session_token);
// The same under SITE_WINDOW_LOCK; false when that lock is poisoned.
bool remove_session_cookie_task(const framework::App& app, const std::string& action_token,
                                const std::string& session_token);
// The site API's view of the em_session cookie: the shared store read and written through `main`.
class MainWindowSessionCookieJar final : public site_api::SessionCookieJar {
 public:
  std::optional<std::string> read_session_cookie(const framework::App& app) override;
  void delete_session_cookie(const framework::App& app, const std::string& value) override;
};

// What clearing the browsing data must also do: the app-host cookie is no longer known to be set.
void forget_app_host_cookie(const framework::App& app);

}  // namespace lh::site_host
