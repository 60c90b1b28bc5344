#pragma once
// The handlers every site window carries (`site` and its children): navigation, new window, page
// load, title, download and permission. They run on the main thread, never block, and hand window,
// cookie and browser work to the blocking pool.
#include <optional>
#include <string>

#include "framework/app.h"
#include "site_host/site_state.h"
#include "util/url.h"

namespace lh::site_host {

inline constexpr framework::Size kChildWindowSize{960, 720};
inline constexpr framework::Size kChildWindowMinSize{390, 480};

// Attaches the six handlers, holding the application weakly so that no window keeps it alive;
// `site` also gets the page-ready script.
framework::WindowConfig install_site_handlers(framework::WindowConfig config,
                                              const framework::App& app, const std::string& label);

// True lets the navigation proceed.
// A navigation to a place outside the program opens there only when the user started it.
bool handle_site_navigation(const framework::App& app, const std::string& label,
                            const std::string& url_text, bool user_gesture = true);
// The child window to create for a page's new-window request, or nothing to refuse it.
std::optional<framework::WindowConfig> open_site_child_window(
    const framework::App& app, const framework::NewWindowRequest& request);
framework::PermissionVerdict decide_site_permission(const framework::Webview& webview,
                                                    framework::PermissionKind kind);
void handle_site_page_load(const framework::App& app, const framework::Webview& webview,
                           const std::string& url_text, framework::PageLoadEvent event);
// Blocking pool: back to `target` (for `site` without one: the overview or the sign-in entry);
// a window with nowhere to go is closed. Failures are ignored.
void navigate_site_window(const framework::App& app, const std::string& label,
                          const std::optional<util::Url>& target);
// Whether `site` may keep showing this URL (it is a site page, a sign-in page or an allowed
// third-party page).
bool site_window_may_show(SiteState& state, const std::string& url_text, SteadyTime now);

}  // namespace lh::site_host
