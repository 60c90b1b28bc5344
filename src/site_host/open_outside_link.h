#pragma once
// Opening links outside the program from the site windows: the burst guard on SiteState, the
// system handler on the blocking pool, and the close of a child that existed only for the link.
#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "platform/url_opener.h"
#include "site_host/site_state.h"

namespace lh::site_host {

// Hands a web, mail, telephone or SMS address to the system's handler; any other scheme is
// refused, whoever the caller is. kCouldNotOpenBrowser on any failure.
std::expected<void, std::string> open_in_browser(platform::UrlOpener& opener,
                                                 std::string_view url_text);
// A browser URL or a mail, telephone or SMS link through open_in_browser; anything else
// kCannotOpenOutside.
std::expected<void, std::string> open_link_outside(platform::UrlOpener& opener,
                                                   std::string_view url_text);

// The throttle over SiteState's outside_opens (mutex used even when poisoned).
bool allow_outside_open(SiteState& state, std::string_view url_text, SteadyTime now);

// Main thread: decides at once, then opens (and closes a fresh child) on the blocking pool. The
// label may be empty (no window is ever closed then).
void open_outside_from_window(const framework::App& app, const std::string& label,
                              const std::string& url_text);
// Blocking pool: the opening when allowed, then the close when asked; failures are ignored.
void open_link_outside_task(const framework::App& app, const std::string& url_text, bool allowed,
                            bool close, const std::string& label);

}  // namespace lh::site_host
