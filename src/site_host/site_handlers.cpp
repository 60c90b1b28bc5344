/*
 * Builds the handler set each site window carries and carries out what those handlers decide.
 * Navigations and new-window requests go through the site policy rules, and permission requests
 * are mapped between the rule verdicts and the framework's. Page loads update the page bookkeeping
 * in SiteState. A finished load in a window whose context is not a child hands a record to the
 * session hand-off. Each handler reaches the application through a weak core pointer locked per
 * call. Work that touches windows or cookies is posted with on_blocking_pool, so the handler
 * returns before that work runs.
 */
#include "site_host/site_handlers.h"

#include <memory>
#include <utility>

#include "site_api/services.h"
#include "site_host/account_action_gate.h"
#include "site_host/blocking_work.h"
#include "site_host/handle_downloads.h"
#include "site_host/open_outside_link.h"
#include "site_host/return_to_sign_in.h"
#include "site_host/rules/page_policy.h"
#include "site_host/rules/permission_rules.h"
#include "site_host/rules/site_entries.h"
#include "site_host/rules/site_paths.h"
#include "site_host/session_handoff.h"
#include "site_host/site_pages.h"
#include "site_host/site_window.h"

namespace lh::site_host {

namespace {

using framework::App;

using WeakCore = std::weak_ptr<framework::Core>;

// The page's window features place the new window; the framework's window description has no
// position, so the move is posted after the window exists.
void place_child_window(const App& app, const std::string& label, framework::Rect rect) {
  // The window named `label` may be gone by the time the task runs; then nothing moves, and a
  // failed set_rect is dropped.
  on_blocking_pool(app, [label, rect](const App& task_app) {
    if (auto window = task_app.get_window(label)) (void)window->set_rect(rect);
  });
}

}  // namespace

bool handle_site_navigation(const App& app, const std::string& label, const std::string& url_text,
                            bool user_gesture) {
  auto state = app.state<SiteState>();
  if (!state) return false;
  const auto now = app.clock().steady_now();
  auto context = site_policy_context(*state, label, now);
  // No policy context (site_policy_context gives none for a label site_window_is_child rejects)
  // refuses the navigation, as does a missing SiteState.
  if (!context) return false;
  const auto decision = decide_site_navigation_policy(*context, url_text);
  using Kind = NavDecision::Kind;
  switch (decision.kind) {
    case Kind::Allow:
      return true;
    case Kind::AllowProvider:
      // The provider record is stamped with the same `now` the context was built with, so the
      // decision and its record share one time.
      if (decision.provider) record_site_provider(*state, label, *decision.provider, now);
      return true;
    case Kind::OpenInBrowser:
    case Kind::OpenWithSystem:
      // Only the user's own navigation leaves the program: a frame or a script of the page
      // (which this platform cannot tell from the top document) is only stopped.
      if (decision.url && user_gesture) open_outside_from_window(app, label, decision.url->href());
      return false;
    // The window stays where it is; the return to sign-in is requested with no return path.
    case Kind::GoogleUnavailable:
      request_return_to_sign_in(app, SignOutReason::GoogleUnavailable, std::nullopt);
      return false;
    case Kind::Block:
      return false;
  }
  // Reached only for a decision kind outside the listed ones, which is refused.
  return false;
}

std::optional<framework::WindowConfig> open_site_child_window(
    const App& app, const framework::NewWindowRequest& request) {
  const auto decision = decide_new_window(site_api::configured_site_origin(), request.url);
  using Kind = NewWindowDecision::Kind;
  if (decision.kind == Kind::OpenInBrowser || decision.kind == Kind::OpenWithSystem) {
    // An empty label is passed because the child window does not exist yet.
    if (decision.url) open_outside_from_window(app, "", decision.url->href());
    return std::nullopt;
  }
  if (decision.kind != Kind::InApp) return std::nullopt;
  auto state = app.state<SiteState>();
  if (!state) return std::nullopt;
  // The handler must answer at once: a host cookie not yet verified refuses the window.
  if (!state->state.lock()->app_host_cookie_verified) return std::nullopt;
  const auto n = next_child_number(*state);
  if (n == kCounterMax) return std::nullopt;  // an exhausted counter names no new window
  const std::string label = child_label(n);
  framework::WindowConfig config;
  config.label = label;
  config.title = kSiteWindowTitle;
  config.url = "about:blank";
  config.size = request.size.value_or(kChildWindowSize);
  config.min_size = kChildWindowMinSize;
  // The child gets the same six handlers under its own label, so its navigations and loads run
  // through the same policy.
  config = install_site_handlers(std::move(config), app, label);
  // Only a requested position triggers the posted move, and it uses the size just chosen: a
  // request with a position but no size is placed at kChildWindowSize.
  if (request.position) place_child_window(app, label, {*request.position, config.size});
  return config;
}

framework::PermissionVerdict decide_site_permission(const framework::Webview& webview,
                                                    framework::PermissionKind kind) {
  std::optional<std::string> url;
  // A webview with no URL yet is judged with no URL.
  if (auto current = webview.url()) url = *current;
  const auto verdict =
      decide_permission(webview.label(), url, permission_kind_from_number(static_cast<int>(kind)),
                        site_api::configured_site_origin());
  switch (verdict) {
    case PermissionVerdict::Allow:
      return framework::PermissionVerdict::Allow;
    case PermissionVerdict::Default:
      return framework::PermissionVerdict::Default;
    case PermissionVerdict::Deny:
      break;
  }
  // Deny and any unlisted verdict both end here.
  return framework::PermissionVerdict::Deny;
}

void handle_site_page_load(const App& app, const framework::Webview& webview,
                           const std::string& url_text, framework::PageLoadEvent event) {
  auto state = app.state<SiteState>();
  if (!state) return;
  const std::string& label = webview.label();
  auto context = site_policy_context(*state, label, app.clock().steady_now());
  if (!context) return;
  const auto url = util::parse_url(url_text);

  if (event == framework::PageLoadEvent::Finished) {
    // A finished load counts only for a window whose context is not a child and whose URL parses.
    // The record is taken under the state lock here but handled on the pool, since
    // site_page_loaded waits for cookie and window work.
    if (context->is_child || !url) return;
    auto owner = current_site_owner(app);
    if (!owner) return;
    auto record = take_page_loaded_record(*state, *url, *owner);
    if (!record) return;
    on_blocking_pool(app, [record = std::move(*record)](const App& task_app) {
      site_page_loaded(task_app, record);
    });
    return;
  }

  // Every event other than Finished is treated as a start; for the non-child window it issues a
  // new open ticket before the sign-in check below.
  if (!context->is_child) note_site_page_start(*state, context->origin, url_text);
  const auto decision = detect_sign_in_page(*context, url_text);
  using Kind = SignInPageDecision::Kind;
  switch (decision.kind) {
    case Kind::ReturnToSignIn:
      request_return_to_sign_in(app, SignOutReason::SignedOut, decision.return_path);
      return;
    case Kind::Stay:
      if (url) record_window_page(*state, label, *url);
      return;
    case Kind::AllowedThirdParty:
    case Kind::InlineScheme:
      return;
    case Kind::OpenOutside: {
      // The window's last recorded page is read before the outside link opens, and the window is
      // then sent back to it. For `site` with none it falls back to the overview or the sign-in
      // entry; a child with none is closed.
      auto previous = page_of_window(*state, label);
      if (decision.url) open_outside_from_window(app, label, decision.url->href());
      on_blocking_pool(app, [label, previous = std::move(previous)](const App& task_app) {
        navigate_site_window(task_app, label, previous);
      });
      return;
    }
  }
}

void navigate_site_window(const App& app, const std::string& label,
                          const std::optional<util::Url>& target) {
  auto window = app.get_window(label);
  if (!window) return;
  std::optional<util::Url> destination = target;
  // Only `site` gets a fallback; the session flag is read under a brief lock that is released
  // before navigating. Example: an established session goes to /overview on the configured origin.
  if (label == kSiteLabel && !destination) {
    auto state = app.state<SiteState>();
    const bool established = state && state->state.lock()->session_established;
    const auto& origin = site_api::configured_site_origin();
    destination = established ? join_site_url(origin, "/overview")
                              : site_entry_url(origin, EntryKind::SignIn, std::nullopt);
  }
  if (!destination) {
    (void)window->close();
    return;
  }
  // A missing webview or a failed navigate is ignored, leaving the window on its current page.
  if (auto webview = app.get_webview(label)) (void)webview->navigate(destination->href());
}

bool site_window_may_show(SiteState& state, const std::string& url_text, SteadyTime now) {
  auto context = site_policy_context(state, kSiteLabel, now);
  return context && sign_in_decision_may_show(detect_sign_in_page(*context, url_text));
}

framework::WindowConfig install_site_handlers(framework::WindowConfig config, const App& app,
                                              const std::string& label) {
  // Each handler captures this weak pointer rather than the App and locks it per call.
  WeakCore weak = app.core();
  config.navigation_handler = [weak, label](const framework::Webview&, const std::string& url,
                                            bool user_gesture) {
    auto core = weak.lock();
    // Once the core is gone every navigation is refused.
    return core && handle_site_navigation(App(core), label, url, user_gesture);
  };
  config.new_window_handler =
      [weak](const framework::Webview&,
             const framework::NewWindowRequest& request) -> std::optional<framework::WindowConfig> {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    return open_site_child_window(App(core), request);
  };
  config.page_load_handler = [weak](const framework::Webview& webview, const std::string& url,
                                    framework::PageLoadEvent event) {
    if (auto core = weak.lock()) handle_site_page_load(App(core), webview, url, event);
  };
  config.title_handler = [weak](const framework::Webview& webview, const std::string& title) {
    if (auto core = weak.lock()) handle_site_title_change(App(core), webview.label(), title);
  };
  config.download_handler = [weak](const framework::Webview& webview,
                                   framework::DownloadEvent& event) {
    auto core = weak.lock();
    // With no core the download handler returns false.
    return core && handle_site_download(App(core), webview, event);
  };
  // The permission handler needs no application state, so it captures nothing.
  config.permission_handler = [](const framework::Webview& webview,
                                 framework::PermissionKind kind) {
    return decide_site_permission(webview, kind);
  };
  // Only `site` gets the page-ready script; child windows load without it.
  if (label == kSiteLabel) config.initialization_script = std::string(page_ready_script());
  return config;
}

}  // namespace lh::site_host
