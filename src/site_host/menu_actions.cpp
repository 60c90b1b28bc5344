/*
 * Carries out the application menu's commands on the site windows: choosing the target window,
 * turning a destination into a pending route plus a plan, and running the zoom, script, reload,
 * window-toggle and new-window commands. Main-thread entry points read SiteWindowState under its
 * mutex, inside the account-action gate when there is a current owner, and copy what they saw into
 * a token. They then hand that token to a blocking-pool task. Each pool task takes
 * SITE_WINDOW_LOCK and re-checks the token against the live state through still_current before
 * every window step, so a changed action, ticket, route counter or route ends it silently. The
 * zoom level is one record provided as an app service and read by every site window.
 */
#include "site_host/menu_actions.h"

#include <atomic>

#include "site_api/locks.h"
#include "site_api/services.h"
#include "site_host/account_action_gate.h"
#include "site_host/blocking_work.h"
#include "site_host/pending_route.h"
#include "site_host/rules/page_policy.h"
#include "site_host/rules/site_paths.h"
#include "site_host/site_handlers.h"
#include "site_host/site_window.h"

namespace lh::site_host {

namespace {

using framework::App;
using framework::Window;

// The menu's zoom level; the menu hook is its only writer, on the main thread.
struct SiteZoomLevel {
  std::atomic<std::uint32_t> percent{kDefaultZoom};
};

// Returns the app's zoom record, creating and providing it on first use so later calls share the
// same object.
std::shared_ptr<SiteZoomLevel> zoom_record(const App& app) {
  auto record = app.service<SiteZoomLevel>();
  if (!record) {
    record = std::make_shared<SiteZoomLevel>();
    app.provide(record);
  }
  return record;
}

// None when `label` has no webview or the webview has no URL yet.
std::optional<std::string> url_of(const App& app, const std::string& label) {
  auto webview = app.get_webview(label);
  if (!webview) return std::nullopt;
  auto url = webview->url();
  if (!url) return std::nullopt;
  return *url;
}

// Reads the label list on the main thread and waits for the answer.
std::vector<std::string> window_labels(const App& app) {
  return app.run_on_main_sync([](framework::Backend& b) { return b.window_labels(); });
}

// A window whose state cannot be read counts as not focused.
bool is_focused(const Window& w) {
  auto st = w.state();
  return st && st->focused;
}

// A window whose state cannot be read counts as not visible.
bool is_visible(const Window& w) {
  auto st = w.state();
  return st && st->visible;
}

// The policy context of the `site` window, as its own handlers see it.
std::optional<SitePolicyContext> site_context(const App& app, SiteState& state) {
  // The provider record and session flag are copied under the mutex, which is released before the
  // context is built with the current steady time.
  std::optional<ProviderRecord> provider;
  bool established = false;
  {
    auto g = state.state.lock();
    if (auto it = g->providers.find(kSiteLabel); it != g->providers.end()) provider = it->second;
    established = g->session_established;
  }
  return make_site_policy_context(site_api::configured_site_origin(), kSiteLabel, provider,
                                  established, app.clock().steady_now());
}

bool live_for(const SiteWindowState& s, const ActionSnapshot& owner) {
  // An exhausted open_ticket (kCounterMax) never counts as live, and neither does a session while
  // either kind of hand-off is under way.
  return s.host_ready && s.session_established && s.site_opened && !s.handoff_in_progress &&
         !s.entry_handoff && s.open_ticket != kCounterMax && s.session_owner &&
         *s.session_owner == owner;
}

bool forward_ready(const SiteWindowState& s, const BringForwardMain& d) {
  // Revealing `main` needs no established session and no opened `site`, and the ticket and pending
  // route must still be the ones the plan copied.
  return s.host_ready && !s.handoff_in_progress && !s.session_established && !s.site_opened &&
         !s.entry_handoff && s.open_ticket != kCounterMax && s.open_ticket == d.open_ticket &&
         s.pending_route && *s.pending_route == d.route;
}

bool forward_ready(const SiteWindowState& s, const BringForwardSite& d) {
  // Every field BringForwardSite copied must still match, so a reopen, a new route counter or a
  // session change since the plan makes it stale.
  return s.host_ready && !s.handoff_in_progress && s.site_opened && s.open_ticket != kCounterMax &&
         s.open_ticket == d.open_ticket && s.route_counter == d.route_counter &&
         s.session_established == d.session_established && owner_matches_site(s, d.owner) &&
         s.pending_route && *s.pending_route == d.route;
}

bool reload_ready(const SiteWindowState& s, const ReloadToken& t) {
  // Holds the same fields as the site reveal except the pending route, which a reload does not
  // use.
  return s.host_ready && s.site_opened && !s.handoff_in_progress && s.open_ticket != kCounterMax &&
         s.open_ticket == t.open_ticket && s.route_counter == t.route_counter &&
         s.session_established == t.session_established && owner_matches_site(s, t.owner);
}

// Runs `check` on the window state under the account-action gate; false when either fails.
template <class Check>
bool still_current(const App& app, SiteState& state, const ActionSnapshot& owner, Check check) {
  // A gate that refuses (no value) and a check that answers false both count as not current.
  auto ok = with_current_action(app, owner, [&] { return check(*state.state.lock()); });
  return ok && *ok;
}

}  // namespace

// ---- window choice ----

bool is_shown_site_window(const App& app, const std::string& label) {
  // A site-labelled window counts as shown only when it is visible and its webview is at a URL on
  // the configured site origin.
  if (!is_site_window_label(label)) return false;
  auto window = app.get_window(label);
  if (!window || !is_visible(*window)) return false;
  auto url = url_of(app, label);
  return url && is_site_origin_url(site_api::configured_site_origin(), *url);
}

std::optional<Window> active_site_webview(const App& app) {
  // The focused window wins only when it is a shown site window. For example, focus on `main` ends
  // the loop and falls back to `site` when `site` is shown.
  for (const auto& label : window_labels(app)) {
    auto window = app.get_window(label);
    if (window && is_focused(*window)) {
      if (is_shown_site_window(app, label)) return window;
      break;  // at most one window has the focus
    }
  }
  if (is_shown_site_window(app, kSiteLabel)) return app.get_window(kSiteLabel);
  return std::nullopt;
}

std::optional<Window> focused_window_target(const App& app) {
  // Unlike active_site_webview, this accepts a window of any label, but that window must be both
  // focused and visible.
  for (const auto& label : window_labels(app)) {
    auto window = app.get_window(label);
    if (!window) continue;
    auto st = window->state();
    if (st && st->focused && st->visible) return window;
  }
  if (auto active = active_site_webview(app)) return active;
  // This is the last fallback and is none when `main` does not exist.
  return app.get_window(kMainLabel);
}

// ---- destinations ----

DestinationPlan site_destination_path(SiteState& state, const SiteDestination& destination,
                                      const std::optional<ActionSnapshot>& owner,
                                      bool site_exists) {
  // The pending route and the plan come from one locked view, so the plan never describes a state
  // the route was not stored under.
  auto g = state.state.lock();
  SiteWindowState& s = *g;
  // Live requires a `site` window, a known owner and live_for, so a call without an owner is never
  // live.
  const bool live = site_exists && owner && live_for(s, *owner);
  // Help without a live session is opened outside the program and stores no route.
  if (!live && destination.kind == SiteDestinationKind::Help) return HelpOutside{};
  std::string path;
  if (destination.kind == SiteDestinationKind::Page) {
    // Only a path that passes the site-path checks may become the pending route.
    if (!normalize_site_path(destination.page_path)) return DestinationStored{};
    path = destination.page_path;
  } else {
    // A fixed kind with no path from destination_path stores nothing.
    auto fixed = destination_path(destination.kind);
    if (!fixed) return DestinationStored{};
    path = std::string(*fixed);
  }
  auto route = put_pending_route(s, std::move(path));
  if (!route) return DestinationStored{};
  // A live session navigates `site` in place; the token carries the ticket so the pool task can
  // detect a reopen.
  if (live) return DestinationToken{*route, *owner, s.open_ticket};
  // Otherwise the route stays pending. A reveal is planned only for a ready host with no session,
  // no hand-off and an unexhausted ticket.
  if (!owner || !s.host_ready || s.session_established || s.handoff_in_progress ||
      s.open_ticket == kCounterMax)
    return DestinationStored{};
  // When `site` has not been opened, `main` is brought forward, unless an entry hand-off is under
  // way. For example, host_ready, no session, site_opened false and no entry_handoff give
  // BringForwardMain.
  if (!s.site_opened) {
    if (s.entry_handoff) return DestinationStored{};
    return BringForwardMain{*route, *owner, s.open_ticket};
  }
  // When `site` has been opened but the session is not yet established, it is revealed only if it
  // exists and its owner matches.
  if (!site_exists || !owner_matches_site(s, *owner)) return DestinationStored{};
  return BringForwardSite{*route, *owner, s.open_ticket, s.route_counter, s.session_established};
}

void open_site_destination(const App& app, const SiteDestination& destination,
                           const OpenOutsideFromWindow& open_outside) {
  auto state = app.state<SiteState>();
  if (!state) return;
  const bool site_exists = app.get_window(kSiteLabel).has_value();
  std::optional<DestinationPlan> plan;
  // With a current owner, planning runs inside the account-action gate. If the gate refuses, or
  // there is no owner, it plans again without an owner, which can only store the route or send
  // Help outside.
  if (auto owner = current_site_owner(app)) {
    plan = with_current_action(app, *owner, [&] {
      return site_destination_path(*state, destination, owner, site_exists);
    });
  }
  if (!plan) plan = site_destination_path(*state, destination, std::nullopt, site_exists);

  // Each plan is copied into its pool task; DestinationStored leaves the route pending and does
  // nothing more.
  if (auto* token = std::get_if<DestinationToken>(&*plan)) {
    on_blocking_pool(app, [token = *token](const App& a) { open_destination_task(a, token); });
  } else if (auto* main = std::get_if<BringForwardMain>(&*plan)) {
    on_blocking_pool(app, [data = *main](const App& a) { bring_site_forward_task(a, data); });
  } else if (auto* site = std::get_if<BringForwardSite>(&*plan)) {
    on_blocking_pool(app, [data = *site](const App& a) { bring_site_forward_task(a, data); });
  } else if (std::holds_alternative<HelpOutside>(*plan)) {
    auto help = join_site_url(site_api::configured_site_origin(), kHelpPath);
    // The empty label opens the help page without naming any window.
    if (help && open_outside) open_outside(app, std::string(), *help);
  }
}

void open_destination_task(const App& app, const DestinationToken& token) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  std::optional<PendingRoute> after;
  {
    auto held = locks->site_window.lock_unpoisoned();
    if (!held) return;
    auto ready = [&] {
      return still_current(app, *state, token.owner,
                           [&](const SiteWindowState& s) { return destination_ready(s, token); });
    };
    // Readiness is checked before and after the URL is read, so the URL belongs to an action that
    // is still current.
    if (!ready()) return;
    if (!app.get_window(kSiteLabel)) return;
    auto u1 = url_of(app, kSiteLabel);
    if (!u1 || !ready()) return;
    auto context = site_context(app, *state);
    // Navigation happens only when the sign-in detector lets the current page show.
    if (!context || !sign_in_decision_may_show(detect_sign_in_page(*context, *u1))) return;
    auto target = join_site_url(site_api::configured_site_origin(), token.route.path);
    if (!target) return;
    if (open_site_window(app, *target, true, DestinationOpen{token, *u1})) {
      (void)with_current_action(app, token.owner, [&] {
        auto g = state->state.lock();
        // The pending route is cleared only while the session is still live for this owner;
        // clear_pending_route_if clears only this route.
        if (live_for(*g, token.owner)) clear_pending_route_if(*g, token.route);
        return true;
      });
    }
    // The pending route is read while the lock is still held, so the comparison below sees the
    // state this task left.
    after = peek_pending_route(*state);
  }
  // A route stored meanwhile goes next, once the lock is released.
  if (after && after->id != token.route.id) open_pending_route(app);
}

void bring_site_forward_task(const App& app,
                             const std::variant<BringForwardMain, BringForwardSite>& data) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  auto held = locks->site_window.lock_unpoisoned();
  if (!held) return;
  // Both plan kinds carry an owner, which the gate checks against.
  const ActionSnapshot& owner =
      std::visit([](const auto& d) -> const ActionSnapshot& { return d.owner; }, data);
  auto ready = [&] {
    return still_current(app, *state, owner, [&](const SiteWindowState& s) {
      return std::visit([&](const auto& d) { return forward_ready(s, d); }, data);
    });
  };
  // Readiness is re-checked before each of show, unminimize and focus, so no step runs after the
  // action or route has changed.
  if (!ready()) return;
  // A Main plan reveals `main`; a Site plan reveals `site`.
  const char* label = std::holds_alternative<BringForwardMain>(data) ? kMainLabel : kSiteLabel;
  auto window = app.get_window(label);
  if (!window) return;
  if (!ready()) return;
  (void)window->show();
  if (!ready()) return;
  (void)window->set_minimized(false);
  if (!ready()) return;
  (void)window->set_focus();
}

// ---- page scripts, zoom, window toggles ----

void run_site_script(const App& app, int index) {
  // An unknown index yields no script, and nothing runs.
  auto script = site_script(index);
  if (!script) return;
  auto target = active_site_webview(app);
  if (!target) return;
  if (auto webview = app.get_webview(target->label())) (void)webview->eval(std::string(*script));
}

std::uint32_t site_zoom_level(const App& app) {
  return zoom_record(app)->percent.load();
}

void zoom_site(const App& app, ZoomAction action) {
  auto target = active_site_webview(app);
  if (!target) return;
  auto record = zoom_record(app);
  // The next level is computed from the stored percent and stored before it is applied.
  const std::uint32_t level = next_zoom_level(record->percent.load(), action);
  record->percent.store(level);
  // Every site-labelled webview gets the new factor, not only the target, so all site windows keep
  // one zoom level.
  for (const auto& label : window_labels(app)) {
    if (!is_site_window_label(label)) continue;
    if (auto webview = app.get_webview(label)) (void)webview->set_zoom(zoom_factor(level));
  }
  (void)target->set_focus();
}

void toggle_site_maximize(const App& app) {
  auto target = focused_window_target(app);
  if (!target) return;
  // Unreadable state counts as not maximized, so the toggle maximizes.
  auto st = target->state();
  (void)target->set_maximized(!(st && st->maximized));
}

void toggle_site_full_screen(const App& app) {
  auto target = focused_window_target(app);
  if (!target) return;
  // Unreadable state counts as not full screen, so the toggle enters full screen.
  auto st = target->state();
  (void)target->set_fullscreen(!(st && st->fullscreen));
}

// ---- new site window ----

void open_new_site_window(const App& app, const InstallSiteHandlers& install) {
  // The command works only while some site webview is active; the build itself runs on the pool.
  if (!active_site_webview(app)) return;
  on_blocking_pool(app, [install](const App& a) { open_new_site_window_task(a, install); });
}

void open_new_site_window_task(const App& app, const InstallSiteHandlers& install) {
  auto state = app.state<SiteState>();
  if (!state || !install) return;
  auto url = join_site_url(site_api::configured_site_origin(), kNewWindowPath);
  if (!url) return;
  const std::uint64_t n = next_child_number(*state);
  if (n == kCounterMax) return;  // an exhausted counter names no new window
  const std::string label = child_label(n);
  framework::WindowConfig config;
  config.label = label;
  config.title = kSiteWindowTitle;
  config.url = url->href();
  config.size = kMenuWindowSize;
  config.min_size = kMenuWindowMinSize;
  (void)app.create_window(install(std::move(config), app, label));
}

// ---- reload ----

void reload_site(const App& app) {
  auto state = app.state<SiteState>();
  if (!state) return;
  auto owner = current_site_owner(app);
  if (!owner) return;
  // The token is taken inside the gate; a refused gate yields no value, and a state that forbids a
  // reload yields an empty optional.
  auto token = with_current_action(app, *owner, [&]() -> std::optional<ReloadToken> {
    auto g = state->state.lock();
    const SiteWindowState& s = *g;
    if (!s.host_ready || !s.site_opened || s.handoff_in_progress || s.open_ticket == kCounterMax ||
        !owner_matches_site(s, *owner))
      return std::nullopt;
    return ReloadToken{*owner, s.open_ticket, s.route_counter, s.session_established};
  });
  if (!token || !*token) return;
  on_blocking_pool(app, [t = **token](const App& a) { reload_site_task(a, t); });
}

void reload_site_task(const App& app, const ReloadToken& token) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  auto held = locks->site_window.lock_unpoisoned();
  if (!held) return;
  auto ready = [&] {
    return still_current(app, *state, token.owner,
                         [&](const SiteWindowState& s) { return reload_ready(s, token); });
  };
  if (!ready()) return;
  auto site = app.get_window(kSiteLabel);
  // Only a visible `site` window is reloaded.
  if (!site || !is_visible(*site)) return;
  auto u1 = url_of(app, kSiteLabel);
  if (!u1) return;
  if (!ready() || !site_window_may_show(*state, *u1, app.clock().steady_now())) return;
  // The URL is read again, so a navigation since u1 cancels the reload.
  if (url_of(app, kSiteLabel) != u1 || !ready()) return;
  if (auto webview = app.get_webview(kSiteLabel)) (void)webview->reload();
}

}  // namespace lh::site_host
