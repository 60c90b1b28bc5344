/*
 * After a site page loads, confirms that the site session is established for that page, then opens
 * the pending route. site_page_loaded checks, under the site-window lock, that the account action
 * is unchanged and that the site webview still shows the recorded URL, and it reads the session
 * cookie state. It then marks the page confirmed under the action gate and the SiteState lock. The
 * route is opened only after the site-window lock is released.
 */
#include "site_host/handoff.h"

#include "site_api/locks.h"
#include "site_host/cookie_ops.h"
#include "site_host/pending_route.h"

namespace lh::site_host {

// Every condition must hold: a present session cookie, the same page ticket and URL, no handoff
// running or recorded, and an established session owned by the same snapshot. Only then is
// page_confirmed set.
bool mark_site_session_established(SiteWindowState& s, const PageLoadedRecord& record,
                                   const SessionCookieState& cookie) {
  if (cookie.kind != SessionCookieState::Kind::Present) return false;
  if (!s.current_page || s.current_page->ticket != record.page.ticket ||
      s.current_page->url.href() != record.page.url.href())
    return false;
  if (s.entry_handoff || record.entry_handoff || s.handoff_in_progress) return false;
  if (!s.session_established || !s.session_owner || *s.session_owner != record.snapshot)
    return false;
  s.page_confirmed = true;
  return true;
}

void site_page_loaded(const framework::App& app, const PageLoadedRecord& record) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  bool confirmed = false;
  {
    auto held = locks->site_window.lock_unpoisoned();
    if (!held) return;
    // The owner is checked here and again by the gate, so an action that begins in between stops
    // the marking.
    auto owner = current_site_owner(app);
    if (!owner || *owner != record.snapshot) return;
    auto site = app.get_webview(kSiteLabel);
    if (!site) return;
    auto shown = site->url();
    if (!shown || *shown != record.page.url.href()) return;
    // The cookie read waits for the main thread, so it runs before the gate and the SiteState lock
    // are taken.
    const auto cookie = read_session_cookie_state(app);
    auto marked = with_current_action(app, record.snapshot, [&] {
      auto g = state->state.lock();
      return mark_site_session_established(*g, record, cookie);
    });
    // marked is none when the gate did not run the step.
    confirmed = marked && *marked;
  }
  // Runs after the block ends, so the site-window lock is no longer held when the route opens.
  if (confirmed) open_pending_route(app);
}

}  // namespace lh::site_host
