#pragma once
// The `site` window: its open or re-target, the page-ready reveal and its fallback, and the window
// helpers the shell and the rest of the site host use. open_site_window and the helpers that read
// window state wait for the main thread: run them on the blocking pool, never on the main thread,
// and hold no lock but SITE_WINDOW_LOCK while they run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "framework/app.h"
#include "site_host/site_state.h"

namespace lh::site_host {

inline constexpr char kSiteWindowTitle[] = "LanternHook Dev";
inline constexpr std::chrono::seconds kRevealFallback{4};
inline constexpr char kRevealMarker[] = "\xE2\x81\xA3";  // U+2063

struct HandoffOpen {
  ActionSnapshot owner;
};
struct RouteOpen {
  ActionSnapshot owner;
  std::string shown_url;  // the URL the caller found `site` showing
  PendingRoute route;
  CurrentPage page;  // current_page as the caller read it
};
struct DestinationOpen {
  DestinationToken token;
  std::string shown_url;
};
struct EntryOpen {
  ActionSnapshot owner;
};
using SiteOpenRequest = std::variant<HandoffOpen, RouteOpen, DestinationOpen, EntryOpen>;

// Under SITE_WINDOW_LOCK (held by the caller), on the blocking pool. Failure: site_open_failed, or
// the host cookie's site_session_failed.
std::expected<void, std::string> open_site_window(const framework::App& app,
                                                  const util::Url& target, bool handed_over,
                                                  const SiteOpenRequest& request);
// Shows `site` and hides `main` when a reveal is due for this ticket (none: whatever is due).
void reveal_site_window(const framework::App& app, std::optional<std::uint64_t> ticket);
// Reveals after kRevealFallback on the runtime's clock; detached.
void reveal_site_window_task(const framework::App& app, std::uint64_t ticket);
// The title handler of site windows (main thread).
void handle_site_title_change(const framework::App& app, const std::string& label,
                              const std::string& title);
// The script every document of `site` runs at start: it appends kRevealMarker to the title for
// 50 ms once the page is no longer busy (3.8 s at the latest). The backend installs it as the
// window's initialization script.
std::string_view page_ready_script();
// Whether a title carries the page-ready marker at its end.
bool title_signals_ready(std::string_view title);
// A child window's title: the page title cut to 120 characters, or the product name when blank.
std::string child_window_title(std::string_view page_title);

// Maximized state, outer position and inner size of `source` onto `target`.
void mirror_window_geometry(const framework::Window& source, const framework::Window& target);

struct FitInput {
  framework::Size work_area;
  framework::Size outer;
  framework::Size inner;
};
// The new inner size of a window that is larger than its work area; none when it fits.
std::optional<framework::Size> fit_inner_size(const FitInput& in);
// Where a window of outer size `size` goes on the work area: centred, never below its smallest
// outer size, and inside the area wherever it fits (at the area's top left where it does not).
framework::Rect centred_in_work_area(const framework::Rect& work_area, framework::Size size,
                                     std::optional<framework::Size> min_size);
void fit_main_window(const framework::Window& main);
void focus_app_window(const framework::App& app);

framework::Result show_window(const framework::Window& window);
framework::Result focus_window(const framework::Window& window);
bool window_is_visible(const framework::Window& window);
std::optional<util::Url> webview_url(const framework::App& app, const std::string& label);

}  // namespace lh::site_host
