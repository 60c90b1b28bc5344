#pragma once
// What the application menu does to the site windows: destinations, page scripts, zoom, reload,
// maximise, full screen and a new site window. The entry points run on the main thread, never
// wait for it, and end silently when there is no suitable window or the account action changed;
// window building, navigation, the reveal steps and the reload run on the blocking pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "framework/app.h"
#include "site_host/rules/menu_rules.h"
#include "site_host/site_state.h"
#include "util/url.h"

namespace lh::site_host {

inline constexpr framework::Size kMenuWindowSize{1440, 900};
inline constexpr framework::Size kMenuWindowMinSize{390, 600};
inline constexpr char kNewWindowPath[] = "/overview";
inline constexpr char kHelpPath[] = "/help";

struct SiteDestination {
  SiteDestinationKind kind = SiteDestinationKind::NewTask;
  std::string page_path;  // kind Page only
};

// The page policies a site window needs before it may exist (window config, app, label).
using InstallSiteHandlers = std::function<framework::WindowConfig(
    framework::WindowConfig config, const framework::App& app, const std::string& label)>;
// Opens a URL outside the program on behalf of a window (empty label: no window).
using OpenOutsideFromWindow =
    std::function<void(const framework::App& app, const std::string& label, const util::Url& url)>;

// ---- window choice (main thread) ----

bool is_shown_site_window(const framework::App& app, const std::string& label);
// The focused shown site window, else `site` when shown; none otherwise.
std::optional<framework::Window> active_site_webview(const framework::App& app);
// The focused visible window of any label, else active_site_webview, else `main`.
std::optional<framework::Window> focused_window_target(const framework::App& app);

// ---- destinations ----

struct BringForwardMain {
  PendingRoute route;
  ActionSnapshot owner;
  std::uint64_t open_ticket = 0;
};
struct BringForwardSite {
  PendingRoute route;
  ActionSnapshot owner;
  std::uint64_t open_ticket = 0;
  std::uint64_t route_counter = 0;
  bool session_established = false;
};
struct HelpOutside {};
struct DestinationStored {};
using DestinationPlan = std::variant<DestinationToken, BringForwardMain, BringForwardSite,
                                     HelpOutside, DestinationStored>;

// Under the SiteState mutex: stores the destination as the pending route and says what follows.
DestinationPlan site_destination_path(SiteState& state, const SiteDestination& destination,
                                      const std::optional<ActionSnapshot>& owner, bool site_exists);

void open_site_destination(const framework::App& app, const SiteDestination& destination,
                           const OpenOutsideFromWindow& open_outside);
// Blocking pool; each holds SITE_WINDOW_LOCK for its whole run.
void open_destination_task(const framework::App& app, const DestinationToken& token);
void bring_site_forward_task(const framework::App& app,
                             const std::variant<BringForwardMain, BringForwardSite>& data);

// ---- page scripts, zoom, window toggles (main thread) ----

void run_site_script(const framework::App& app, int index);
void zoom_site(const framework::App& app, ZoomAction action);
// The process-wide zoom level (percent) shared by every site window.
std::uint32_t site_zoom_level(const framework::App& app);
void toggle_site_maximize(const framework::App& app);
void toggle_site_full_screen(const framework::App& app);

// ---- new site window ----

void open_new_site_window(const framework::App& app, const InstallSiteHandlers& install);
// Blocking pool, no lock: a child window at /overview with the site handlers. Without handlers no
// window is built, so no site window ever exists without its page policies.
void open_new_site_window_task(const framework::App& app, const InstallSiteHandlers& install);

// ---- reload ----

struct ReloadToken {
  ActionSnapshot owner;
  std::uint64_t open_ticket = 0;
  std::uint64_t route_counter = 0;
  bool session_established = false;
};
void reload_site(const framework::App& app);
// Blocking pool: reloads `site` under SITE_WINDOW_LOCK while the token still holds.
void reload_site_task(const framework::App& app, const ReloadToken& token);

}  // namespace lh::site_host
