#pragma once
// Opening links outside the program: which URLs may leave, and the burst guard for site windows.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lh::site_host {

inline constexpr std::string_view kCannotOpenOutside =
    "This link cannot be opened outside the app.";
inline constexpr std::string_view kCouldNotOpenBrowser =
    "Could not open your browser. Try again from the sign-in screen.";
inline constexpr std::chrono::seconds kOutsideWindow{10};
inline constexpr std::chrono::seconds kOutsideRepeat{2};
inline constexpr std::size_t kMaxOutsideOpens = 5;

// Recent openings from site windows: (monotonic time, URL text), oldest first.
using OutsideOpens = std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>>;

// Drops entries 10 whole seconds old or more, refuses a repeat of a URL opened less than 2 whole
// seconds ago and a sixth opening; records an allowed one. The caller holds the record's mutex.
bool allow_outside_open(OutsideOpens& opens, std::string_view url_text,
                        std::chrono::steady_clock::time_point now);

// The URL text handed to the system's handler: a browser URL or a mail, telephone or SMS link (a
// mailto link reduced to its address fields); none when the link may not leave the program.
std::optional<std::string> outside_link_target(std::string_view url_text);

// A child window that never showed a site page exists only for the link and is closed after it.
bool closes_after_outside_open(std::string_view label, bool window_has_page);

}  // namespace lh::site_host
