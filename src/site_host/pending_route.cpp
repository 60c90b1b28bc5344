/*
 * Holds a site route until it can open. A deep link from a later launch is stored in SiteState,
 * and open_pending_route schedules open_pending_route_task on the blocking pool for the current
 * site owner. That task takes the site_window lock, and open_under_lock re-checks the confirmed
 * page, the owner and the route between steps, because the window and state can change in between.
 * With a session cookie present the route opens in `site`; with none, the session is reset and the
 * user goes back to sign-in. A route stored meanwhile is started only after the lock is released.
 */
#include "site_host/pending_route.h"

#include "site_api/locks.h"
#include "site_api/services.h"
#include "site_host/account_action_gate.h"
#include "site_host/cookie_store.h"
#include "site_host/return_to_sign_in.h"
#include "site_host/rules/deep_link.h"
#include "site_host/rules/site_paths.h"
#include "site_host/site_window.h"

namespace lh::site_host {

namespace {

// Answers none when the webview is gone or reports no URL, which every caller treats as a reason
// not to open.
std::optional<std::string> site_url_text(const framework::App& app) {
  auto webview = app.get_webview(kSiteLabel);
  if (!webview) return std::nullopt;
  auto url = webview->url();
  if (!url) return std::nullopt;
  return *url;
}

bool same_page(const std::optional<CurrentPage>& page, const CurrentPage& copy) {
  // Both the ticket and the full href must match; no recorded page never matches.
  return page && page->ticket == copy.ticket && page->url.href() == copy.url.href();
}

bool route_still_ready(SiteState& state, const CurrentPage& copy, const PendingRoute& ticket,
                       const ActionSnapshot& owner) {
  // The three checks are made under one lock, so they all see the same state.
  auto g = state.state.lock();
  return g->page_confirmed && same_page(g->current_page, copy) && route_ready(*g, ticket, owner);
}

// Steps 2 to 8 of the task; answers the pending route found after a successful open.
std::optional<PendingRoute> open_under_lock(const framework::App& app, SiteState& state,
                                            const PendingRoute& ticket,
                                            const ActionSnapshot& owner) {
  const auto& origin = site_api::configured_site_origin();
  if (!app.get_window(kSiteLabel)) return std::nullopt;
  auto u1 = site_url_text(app);
  if (!u1) return std::nullopt;
  auto u1_parsed = util::parse_url(*u1);
  std::optional<CurrentPage> copy;
  {
    auto g = state.state.lock();
    // A copy of the current page is taken only when it is confirmed and the webview URL is a site
    // path under the configured origin.
    if (g->page_confirmed && u1_parsed && site_path_of_url(origin, *u1_parsed) && g->current_page)
      copy = g->current_page;
  }
  if (!copy) return std::nullopt;
  if (!site_action_is_current(app, owner)) return std::nullopt;
  if (!route_still_ready(state, *copy, ticket, owner)) return std::nullopt;

  const auto cookie = read_session_cookie_state(app);
  // An Unknown cookie state opens nothing and resets nothing; only a definite Absent leads back to
  // sign-in.
  if (cookie.kind == SessionCookieState::Kind::Unknown) return std::nullopt;
  if (cookie.kind == SessionCookieState::Kind::Absent) {
    // The URL must still be u1, so the reset applies to the page that was checked; inside, the
    // state checks are repeated under the lock.
    if (site_url_text(app) != u1) return std::nullopt;
    auto reset = with_current_action(app, owner, [&] {
      auto g = state.state.lock();
      if (!g->page_confirmed || !same_page(g->current_page, *copy) ||
          !route_ready(*g, ticket, owner))
        return false;
      return reset_site_session(*g, SignOutReason::SignInRequired, std::nullopt);
    });
    // Sign-in follows only when the closure ran and the reset answered true.
    if (reset && *reset) return_to_sign_in(app, SignOutReason::SignInRequired, owner);
    return std::nullopt;
  }

  auto target = join_site_url(origin, ticket.path);
  if (!target) return std::nullopt;
  // The URL, owner and route checks are repeated right before the window is opened, after the
  // target was joined.
  if (site_url_text(app) != u1 || !site_action_is_current(app, owner) ||
      !route_still_ready(state, *copy, ticket, owner))
    return std::nullopt;
  auto opened = open_site_window(app, *target, true, RouteOpen{owner, *u1, ticket, *copy});
  if (opened) {
    (void)with_current_action(app, owner, [&] {
      auto g = state.state.lock();
      // The ticket is cleared only if it is still ready for this owner, so a route replaced in the
      // meantime stays pending.
      if (route_ready(*g, ticket, owner)) clear_pending_route_if(*g, ticket);
      return true;
    });
  }
  // Answers whatever route is pending now, which may still be this same ticket; the caller
  // compares ids before chaining.
  return peek_pending_route(state);
}

}  // namespace

void mark_site_host_ready(const framework::App& app) {
  auto state = app.state<SiteState>();
  if (!state) return;
  // host_ready is set under the state lock before the open is attempted.
  state->state.lock()->host_ready = true;
  open_pending_route(app);
}

void take_second_instance_deep_link(const framework::App& app,
                                    const std::vector<std::string>& args) {
  auto path = parse_deep_link(kDeepLinkScheme, args);
  if (!path) return;
  auto state = app.state<SiteState>();
  if (!state) return;
  // A path that does not parse has already returned above, so an invalid link never replaces the
  // pending route.
  store_pending_route(*state, path);
  open_pending_route(app);
}

void open_pending_route(const framework::App& app) {
  auto state = app.state<SiteState>();
  if (!state) return;
  auto route = peek_pending_route(*state);
  if (!route) return;
  auto owner = current_site_owner(app);
  if (!owner) return;
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn_blocking([weak, ticket = *route, snapshot = *owner](std::stop_token) {
    if (auto core = weak.lock()) open_pending_route_task(framework::App(core), ticket, snapshot);
  });
}

void open_pending_route_task(const framework::App& app, const PendingRoute& ticket,
                             const ActionSnapshot& owner) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  std::optional<PendingRoute> after;
  {
    auto held = locks->site_window.lock_unpoisoned();
    // If the lock cannot be taken, the task gives up without retrying.
    if (!held) return;
    after = open_under_lock(app, *state, ticket, owner);
  }
  // A route stored while this one was opened goes next, after the lock is released.
  if (after && after->id != ticket.id) open_pending_route(app);
}

}  // namespace lh::site_host
