/*
 * Opens links outside the program from the site windows. open_outside_from_window decides two
 * things on the main thread: whether the throttle on SiteState allows the link, and whether the
 * calling window should close. It hands both answers to open_link_outside_task on the blocking
 * pool. That task passes the text through open_link_outside and open_in_browser to the system
 * opener, and each step can only refuse, never widen, what reaches it.
 */
#include "site_host/open_outside_link.h"

#include "site_host/rules/link_rules.h"
#include "site_host/site_pages.h"
#include "site_host/site_platform.h"
#include "util/url.h"

namespace lh::site_host {

std::expected<void, std::string> open_in_browser(platform::UrlOpener& opener,
                                                 std::string_view url_text) {
  // The system handler would start whatever program a scheme is registered to (file:, custom
  // schemes), so only the schemes these links may have ever reach it.
  const auto url = util::parse_url(url_text);
  // A URL that does not parse counts as not allowed, so both an unparseable string and a file: URL
  // end in kCouldNotOpenBrowser without reaching the opener.
  const bool allowed_scheme =
      url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto" ||
              url->scheme == "tel" || url->scheme == "sms");
  if (!allowed_scheme) return std::unexpected(std::string(kCouldNotOpenBrowser));
  if (!opener.open(url_text)) return std::unexpected(std::string(kCouldNotOpenBrowser));
  return {};
}

std::expected<void, std::string> open_link_outside(platform::UrlOpener& opener,
                                                   std::string_view url_text) {
  auto target = outside_link_target(url_text);
  // The target that outside_link_target answers, not the raw text, is what goes on to
  // open_in_browser.
  if (!target) return std::unexpected(std::string(kCannotOpenOutside));
  return open_in_browser(opener, *target);
}

bool allow_outside_open(SiteState& state, std::string_view url_text, SteadyTime now) {
  auto g = state.state.lock();
  return allow_outside_open(g->outside_opens, url_text, now);
}

void open_outside_from_window(const framework::App& app, const std::string& label,
                              const std::string& url_text) {
  auto state = app.state<SiteState>();
  if (!state) return;
  // Whether the window closes is fixed here, from the label and whether a page is recorded for it,
  // before the throttle is consulted.
  const bool close = closes_after_outside_open(label, page_of_window(*state, label).has_value());
  const bool allowed = allow_outside_open(*state, url_text, app.clock().steady_now());
  // Only a weak reference crosses into the task, so a task that runs after the core is gone does
  // nothing.
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn_blocking([weak, url_text, allowed, close, label](std::stop_token) {
    if (auto core = weak.lock())
      open_link_outside_task(framework::App(core), url_text, allowed, close, label);
  });
}

void open_link_outside_task(const framework::App& app, const std::string& url_text, bool allowed,
                            bool close, const std::string& label) {
  // A refused or failed open is dropped, and the close below still happens when asked.
  if (allowed) (void)open_link_outside(*site_platform(app).url_opener, url_text);
  if (!close) return;
  if (auto window = app.get_window(label)) (void)window->close();
}

}  // namespace lh::site_host
