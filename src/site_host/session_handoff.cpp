/*
 * Moves a signed-in session into the main window's cookie store and opens the site window on a
 * checked path. open_site_task takes the site-window lock and then either hands off an MFA
 * challenge's verified session or copies the stored session into a cookie. It then opens the
 * window and records which action owns the session. Shared SiteState, reached under its own lock,
 * holds the hand-off flag, the pending route, the session owner and the entry hand-off.
 * site_page_loaded later compares each loaded page against that state to decide whether the user's
 * sign-in has taken effect.
 */
#include "site_host/session_handoff.h"

#include "site_api/challenge_handoff.h"
#include "site_api/locks.h"
#include "site_api/mfa_challenges.h"
#include "site_api/pending_challenges.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "site_host/account_action_gate.h"
#include "site_host/cookie_store.h"
#include "site_host/pending_route.h"
#include "site_host/rules/site_paths.h"
#include "site_host/site_window.h"

namespace lh::site_host {

namespace {

using framework::App;
using Fail = std::unexpected<std::string>;

Fail fail(const char* code) {
  return Fail(std::string(code));
}

const std::string& origin() {
  return site_api::configured_site_origin();
}

std::optional<Cookie> session_cookie_for(const App& app, const std::string& token) {
  return build_session_cookie(origin(), token, now_seconds(app), session_token_expiry_rule());
}

// The cookie is confirmed by reading the main window's cookies back, so a set that did not take is
// caught.
bool session_cookie_reads_back(const App& app, const std::string& token) {
  auto list = main_window_site_cookies(app);
  return list && has_site_session_cookie(origin(), token, *list);
}

std::optional<PendingRoute> pending_route_copy(const App& app) {
  auto state = app.state<SiteState>();
  if (!state) return std::nullopt;
  return peek_pending_route(*state);
}

// The page's destination, only when it is an acceptable site path.
std::string chosen_path(const std::optional<PendingRoute>& route,
                        const std::optional<std::string>& destination) {
  // The order of choice is a pending route, then a destination that passes checked_site_path, then
  // "/overview"; a destination "/api/keys" fails and gives "/overview".
  if (route) return route->path;
  if (destination)
    if (auto path = checked_site_path(*destination)) return *path;
  return default_site_path();
}

void turn_handoff(const App& app, bool value) {
  if (auto state = app.state<SiteState>()) state->state.lock()->handoff_in_progress = value;
}

}  // namespace

std::expected<void, std::string> drop_stored_session_if_same(const App& app,
                                                             const std::string& token) {
  auto s = app.service<site_api::Services>();
  if (!s) return fail(kSiteSessionFailed);
  // The read, compare and delete all run under the session lock, so a writer that holds the same
  // lock cannot replace the stored session between the compare and the delete.
  auto held = s->locks.session.lock_unpoisoned();
  if (!held) return fail(kSiteSessionFailed);
  auto stored = site_api::read_stored_session(*s, origin());
  if (!stored) return Fail(stored.error());
  // A session stored meanwhile is someone else's: it stays.
  if (*stored && **stored == token) {
    if (auto deleted = site_api::store_site_session(*s, origin(), std::nullopt); !deleted)
      return Fail(deleted.error());
  }
  return {};
}

std::expected<bool, std::string> handoff_stored_session(const App& app) {
  auto s = app.service<site_api::Services>();
  if (!s) return fail(kSiteSessionFailed);
  std::string token;
  {
    auto held = s->locks.session.lock_unpoisoned();
    if (!held) return fail(kSiteSessionFailed);
    auto stored = site_api::read_stored_session(*s, origin());
    if (!stored) return Fail(stored.error());
    // Having no stored session is not an error: the answer is false, and the caller goes on to
    // look at existing cookies.
    if (!*stored) return false;
    token = **stored;
  }
  auto cookie = session_cookie_for(app, token);
  if (!cookie) {
    // Expired or about to: it can never make a cookie, so it goes.
    if (auto dropped = drop_stored_session_if_same(app, token); !dropped)
      return Fail(dropped.error());
    return false;
  }
  if (!app.get_window(kMainLabel)) return fail(kSiteSessionFailed);
  // The stored copy is deleted only after the cookie is set and read back; if the read back fails,
  // the cookie is removed and the stored session stays.
  if (!set_site_cookie(app, *cookie)) return fail(kSiteSessionFailed);
  if (!session_cookie_reads_back(app, token)) {
    (void)delete_site_cookie(app, *cookie);
    return fail(kSiteSessionFailed);
  }
  if (auto dropped = drop_stored_session_if_same(app, token); !dropped)
    return Fail(dropped.error());
  return true;
}

std::expected<void, std::string> handoff_challenge_session(
    const App& app, const std::string& handle, const std::optional<std::string>& destination,
    const ActionSnapshot& snapshot) {
  auto state = app.state<SiteState>();
  if (!state) return fail(kSiteSessionFailed);
  // Copied before the hand-off, so end_handoff can later clear the route only if it is still this
  // one.
  const auto route = pending_route_copy(app);
  if (!site_action_is_current(app, snapshot)) return fail(kSiteOpenFailed);

  site_api::SitePathRules rules{[](std::string_view text) { return checked_site_path(text); },
                                default_site_path()};
  auto handoff = site_api::begin_challenge_handoff(
      app, handle, route ? std::optional<std::string>(route->path) : std::nullopt, destination,
      rules);
  if (!handoff) {
    // An expired challenge is discarded as well; any other error leaves the challenge in place.
    if (handoff.error() == site_api::kMfaChallengeExpired)
      (void)site_api::discard_challenge(app, handle);
    return Fail(handoff.error());
  }
  // The hand-off must belong to this action's owner token; a snapshot without one is refused.
  if (!snapshot.owner_token || *snapshot.owner_token != handoff->action_token)
    return fail(kSiteOpenFailed);
  auto cookie = session_cookie_for(app, handoff->verified_session);
  if (!cookie) return fail(kSiteSessionMissing);
  if (!app.get_window(kMainLabel)) return fail(kSiteSessionFailed);

  // While the flag is set, mark_site_session_established does not count pages that load during
  // these steps as the user's sign-in.
  turn_handoff(app, true);
  auto steps = [&]() -> std::expected<void, std::string> {
    // The challenge is checked before the cookie is set and again after the cookie reads back. The
    // cookie is then read back once more after the window opens, so a change at any of these
    // points stops before the finish step.
    auto first = site_api::check_challenge_handoff(app, *handoff);
    if (!first) return Fail(first.error());
    if (!*first) return fail(kSiteSessionMissing);
    if (!set_site_cookie(app, *cookie)) return fail(kSiteSessionFailed);
    if (!session_cookie_reads_back(app, handoff->verified_session)) return fail(kSiteSessionFailed);
    auto second = site_api::check_challenge_handoff(app, *handoff);
    if (!second) return Fail(second.error());
    if (!*second) return fail(kSiteSessionFailed);
    auto url = join_site_url(origin(), handoff->site_path);
    if (!url) return fail(kSiteOpenFailed);
    if (auto opened = open_site_window(app, *url, true, HandoffOpen{snapshot}); !opened)
      return opened;
    if (!session_cookie_reads_back(app, handoff->verified_session)) return fail(kSiteSessionFailed);
    return site_api::finish_challenge_handoff(app, *handoff);
  };
  // Any failed step clears the flag and removes the cookie set for this hand-off.
  if (auto done = steps(); !done) {
    turn_handoff(app, false);
    (void)remove_session_cookie(app, handoff->action_token, handoff->verified_session);
    if (done.error() == site_api::kMfaChallengeExpired)
      (void)site_api::discard_challenge(app, handle);
    return done;
  }

  // The finish step ended the action: what is current now has no token and the same generation.
  const ActionSnapshot after{std::nullopt, snapshot.generation};
  auto recorded = with_current_action(app, after, [&] {
    auto g = state->state.lock();
    record_session_owner(*g, after);
    end_handoff(*g, false, route);
    return true;
  });
  // If the action is no longer current, the flag is still cleared, but no owner is recorded and
  // the pending route is left alone.
  if (!recorded) end_handoff(*state->state.lock(), false, std::nullopt);
  open_pending_route(app);
  return {};
}

std::expected<void, std::string> open_site_task(const App& app,
                                                const std::optional<std::string>& mfa_handle,
                                                const std::optional<std::string>& destination,
                                                const ActionSnapshot& snapshot) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return fail(kSiteSessionFailed);
  // The site-window lock is held for the whole task, the challenge hand-off included, so two tasks
  // never open the window at once.
  auto window_lock = locks->site_window.lock_unpoisoned();
  if (!window_lock) return fail(kSiteSessionFailed);

  if (mfa_handle) return handoff_challenge_session(app, *mfa_handle, destination, snapshot);

  if (!site_action_is_current(app, snapshot)) return fail(kSiteOpenFailed);
  // A false answer (no stored session, or an expired one) is not a failure; the cookie check below
  // decides.
  if (auto handed = handoff_stored_session(app); !handed) return Fail(handed.error());
  // Only name and value count: a cookie left by an earlier hand-off opens the site as well.
  auto list = main_window_site_cookies(app);
  bool has_session = false;
  if (list)
    for (const auto& c : *list) has_session |= c.name == kSessionCookie && !c.value.empty();
  if (!has_session) return fail(kSiteSessionMissing);

  const auto route = pending_route_copy(app);
  auto url = join_site_url(origin(), chosen_path(route, destination));
  if (!url) return fail(kSiteOpenFailed);
  // The action is checked again both before and after the window opens, so a stale action neither
  // opens it nor records itself as owner.
  if (!site_action_is_current(app, snapshot)) return fail(kSiteOpenFailed);
  if (auto opened = open_site_window(app, *url, true, HandoffOpen{snapshot}); !opened)
    return opened;
  if (!site_action_is_current(app, snapshot)) return fail(kSiteOpenFailed);
  auto recorded = with_current_action(app, snapshot, [&] {
    auto g = state->state.lock();
    record_session_owner(*g, snapshot);
    clear_pending_route_if(*g, route);
    return true;
  });
  if (!recorded) return fail(kSiteOpenFailed);
  open_pending_route(app);
  return {};
}

void record_session_owner(SiteWindowState& s, const ActionSnapshot& snapshot) {
  s.session_owner = snapshot;
  s.entry_handoff.reset();
}

void end_handoff(SiteWindowState& s, bool value, const std::optional<PendingRoute>& copy) {
  s.handoff_in_progress = value;
  // A route stored after the copy was taken differs from the copy and so stays pending.
  if (copy && s.pending_route && *s.pending_route == *copy) s.pending_route.reset();
}

bool mark_site_session_established(SiteWindowState& s, const PageLoadedRecord& record,
                                   const SessionCookieState& state) {
  using Kind = SessionCookieState::Kind;
  // In order, this requires a present session cookie, the record's page still current by ticket
  // and URL, no hand-off in progress, and an entry hand-off that matches the record's and has
  // loaded this page.
  if (state.kind != Kind::Present) return false;
  if (!s.current_page || s.current_page->ticket != record.page.ticket ||
      s.current_page->url.href() != record.page.url.href())
    return false;
  if (s.handoff_in_progress) return false;
  if (!s.entry_handoff) {
    if (record.entry_handoff) return false;
  } else {
    const auto* loaded = std::get_if<EntryLoaded>(&s.entry_handoff->stage);
    if (!record.entry_handoff || *record.entry_handoff != *s.entry_handoff ||
        s.entry_handoff->owner != record.snapshot || !loaded ||
        loaded->ticket != record.page.ticket)
      return false;
  }
  // Once the session is established, a later page only confirms it, and only for the same owner.
  if (s.session_established) {
    if (!s.session_owner || *s.session_owner != record.snapshot) return false;
    s.page_confirmed = true;
    return true;
  }
  if (!s.entry_handoff) return false;
  const auto* loaded = std::get_if<EntryLoaded>(&s.entry_handoff->stage);
  if (!loaded || loaded->ticket != s.current_page->ticket) return false;
  const auto& before = s.entry_handoff->cookie_state;
  // Example: an entry opened with the cookie Absent accepts any present cookie, one opened with it
  // Present needs a session that same_session calls different, and Unknown never accepts.
  if (before.kind == Kind::Unknown) return false;
  // Only a session that changed since the entry opened is the user's new sign-in.
  if (before.kind == Kind::Present && site_api::same_session(before.value, state.value))
    return false;
  s.session_established = true;
  s.session_owner = record.snapshot;
  s.entry_handoff.reset();
  s.page_confirmed = true;
  return true;
}

void site_page_loaded(const App& app, const PageLoadedRecord& record) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return;
  bool established = false;
  {
    auto window_lock = locks->site_window.lock_unpoisoned();
    if (!window_lock) return;
    // A page load from a stale owner, or for a URL the site webview no longer shows, is ignored.
    auto owner = current_site_owner(app);
    if (!owner || *owner != record.snapshot) return;
    auto shown = webview_url(app, kSiteLabel);
    if (!shown || shown->href() != record.page.url.href()) return;
    auto cookie_state = read_session_cookie_state(app);
    auto ran = with_current_action(app, record.snapshot, [&] {
      return mark_site_session_established(*state->state.lock(), record, cookie_state);
    });
    established = ran && *ran;
  }
  if (established) open_pending_route(app);
}

}  // namespace lh::site_host
