/*
 * Holds the locked transitions on SiteWindowState that sequence opening the site, routing and
 * signing out. Every open bumps a saturating open ticket. Callers keep tickets, route counters and
 * owners in tokens (OpenBegin, DestinationToken, ReturnToken), and later checks compare these
 * against the live state, refusing a step once the state has moved on. Functions taking
 * SiteWindowState expect the caller to hold the mutex; those taking SiteState lock it themselves.
 */
#include "site_host/site_state.h"

#include "site_host/rules/site_paths.h"
#include "util/crypto.h"

namespace lh::site_host {

namespace {

// kCounterMax is a ceiling: once reached the ticket stops advancing, and the readiness and step
// checks below refuse it.
std::uint64_t saturating_next(std::uint64_t v) {
  return v == kCounterMax ? v : v + 1;
}

bool same_page(const std::optional<CurrentPage>& page, const CurrentPage& expected) {
  return page && page->ticket == expected.ticket && page->url.href() == expected.url.href();
}

}  // namespace

SiteWindowState new_site_state() {
  return SiteWindowState{};
}

std::uint64_t next_child_number(SiteState& state) {
  // fetch_add gives concurrent callers distinct numbers without the mutex; a caller that sees
  // kCounterMax stores it back so the counter stays pinned there.
  const auto previous = state.child_counter.fetch_add(1);
  if (previous == kCounterMax) {
    state.child_counter.store(kCounterMax);
    return kCounterMax;
  }
  return previous + 1;
}

std::string child_label(std::uint64_t n) {
  // Example: n = 3 gives the prefix followed by "3".
  return std::string(kChildLabelPrefix) + std::to_string(n);
}

UrlDigest url_digest(std::string_view url_text) {
  return util::sha256(url_text);
}

std::optional<OpenBegin> begin_site_open(SiteWindowState& s, bool flag,
                                         const std::optional<ActionSnapshot>& owner,
                                         const std::optional<std::string>& target) {
  // An open without an established session (flag false) needs the owning action, a target, and a
  // Pending entry hand-off of that owner whose digest equals the target's; flag true skips these
  // checks.
  if (!flag) {
    if (!owner || !target || !s.entry_handoff || s.entry_handoff->owner != *owner)
      return std::nullopt;
    const auto* pending = std::get_if<EntryPending>(&s.entry_handoff->stage);
    if (!pending || pending->url_digest != url_digest(*target)) return std::nullopt;
  }
  OpenBegin begin;
  // The current page is taken out and handed to the caller so restore_current_page can put it
  // back.
  begin.taken_page = std::exchange(s.current_page, std::nullopt);
  s.open_ticket = saturating_next(s.open_ticket);
  begin.ticket = s.open_ticket;
  s.session_established = flag;
  s.site_opened = true;
  begin.old_page_confirmed = s.page_confirmed;
  s.page_confirmed = false;
  if (!flag) {
    // The Pending check above makes this std::get hold; the stage becomes Opened with the new
    // ticket and the same digest.
    const auto digest = std::get<EntryPending>(s.entry_handoff->stage).url_digest;
    s.entry_handoff->stage = EntryOpened{s.open_ticket, digest};
  }
  return begin;
}

bool owner_matches_site(const SiteWindowState& s, const ActionSnapshot& snapshot) {
  // With an established session only the recorded owner matches; otherwise the entry hand-off
  // owner matches only after its page loaded under the current open ticket.
  if (s.session_established) return s.session_owner && *s.session_owner == snapshot;
  if (!s.entry_handoff || s.entry_handoff->owner != snapshot) return false;
  const auto* loaded = std::get_if<EntryLoaded>(&s.entry_handoff->stage);
  return loaded && loaded->ticket == s.open_ticket;
}

bool route_ready(const SiteWindowState& s, const PendingRoute& route, const ActionSnapshot& owner) {
  return s.host_ready && s.session_owner && *s.session_owner == owner && s.session_established &&
         !s.handoff_in_progress && s.pending_route && *s.pending_route == route;
}

bool destination_still_ready_locked(const SiteWindowState& s, const DestinationToken& token) {
  // Ready needs a finished hand-off (no entry hand-off left), an unexhausted ticket, and the
  // token's owner and route still pending.
  return s.host_ready && s.session_established && s.site_opened && !s.handoff_in_progress &&
         !s.entry_handoff && s.open_ticket != kCounterMax && s.session_owner &&
         *s.session_owner == token.owner && s.pending_route && *s.pending_route == token.route;
}

bool destination_ready(const SiteWindowState& s, const DestinationToken& token) {
  // Unlike the still-ready check, this also requires that no open happened since the token was
  // made.
  return destination_still_ready_locked(s, token) && s.open_ticket == token.open_ticket;
}

bool destination_step_current_locked(const SiteWindowState& s, const DestinationToken& token,
                                     const OpenBegin& begin) {
  // A step stays current while no page has started or been confirmed since this open began.
  return destination_still_ready_locked(s, token) && begin.ticket != kCounterMax &&
         begin.ticket == s.open_ticket && !s.current_page && !s.page_confirmed;
}

bool route_step_current_locked(const SiteWindowState& s, const OpenBegin& begin,
                               const PendingRoute& route, const ActionSnapshot& owner) {
  return begin.ticket != kCounterMax && begin.ticket == s.open_ticket && !s.current_page &&
         !s.page_confirmed && route_ready(s, route, owner);
}

const char* sign_out_reason_text(SignOutReason reason) {
  switch (reason) {
    case SignOutReason::SignedOut:
      return "signed_out";
    case SignOutReason::NativeSignOut:
      return "native_sign_out";
    case SignOutReason::EntryClosed:
      return "entry_closed";
    case SignOutReason::GoogleUnavailable:
      return "google_unavailable";
    case SignOutReason::SignInRequired:
      return "sign_in_required";
  }
  // Reached only for values outside the enumeration.
  return "signed_out";
}

bool reset_site_session(SiteWindowState& s, SignOutReason reason,
                        const std::optional<std::string>& return_path) {
  // A plain sign-out before the site was opened changes nothing and returns false; any other
  // reason always resets.
  const bool force = reason != SignOutReason::SignedOut || s.site_opened;
  if (!force) return false;
  s.session_established = false;
  s.site_opened = false;
  s.providers.clear();
  s.entry_handoff.reset();
  s.session_owner.reset();
  s.page_confirmed = false;
  // An existing pending route wins over the return path, and a path normalize_site_path rejects is
  // dropped. open_ticket and route_counter are kept, so tokens taken earlier still compare against
  // them.
  if (return_path && normalize_site_path(*return_path) && !s.pending_route)
    put_pending_route(s, *return_path);
  return true;
}

std::optional<PendingRoute> put_pending_route(SiteWindowState& s, std::string path) {
  // At the ceiling no route is stored and the existing one stays. Example: route_counter 4 gives
  // the route ticket 5.
  if (s.route_counter == kCounterMax) return std::nullopt;
  ++s.route_counter;
  s.pending_route = PendingRoute{std::move(path), s.route_counter};
  return s.pending_route;
}

bool clear_pending_route_if(SiteWindowState& s, const std::optional<PendingRoute>& ticket) {
  // Both empty counts as cleared; a route that differs from the ticket is left in place and false
  // is returned.
  if (!s.pending_route && !ticket) return true;
  if (s.pending_route && ticket && *s.pending_route == *ticket) {
    s.pending_route.reset();
    return true;
  }
  return false;
}

std::optional<OpenBegin> begin_site_open_locked(SiteState& state, bool flag,
                                                const std::optional<ActionSnapshot>& owner,
                                                const std::optional<std::string>& target) {
  auto g = state.state.lock();
  return begin_site_open(*g, flag, owner, target);
}

std::optional<OpenBegin> begin_destination_open(SiteState& state, const DestinationToken& token) {
  auto g = state.state.lock();
  if (!destination_ready(*g, token)) return std::nullopt;
  return begin_site_open(*g, true, std::nullopt, std::nullopt);
}

std::optional<OpenBegin> begin_route_open(SiteState& state, const PendingRoute& route,
                                          const ActionSnapshot& owner,
                                          const CurrentPage& expected) {
  auto g = state.state.lock();
  if (!g->page_confirmed || !same_page(g->current_page, expected) || !route_ready(*g, route, owner))
    return std::nullopt;
  return begin_site_open(*g, true, std::nullopt, std::nullopt);
}

bool destination_still_ready(SiteState& state, const DestinationToken& token) {
  auto g = state.state.lock();
  return destination_still_ready_locked(*g, token);
}

bool destination_step_current(SiteState& state, const DestinationToken& token,
                              const OpenBegin& begin) {
  auto g = state.state.lock();
  return destination_step_current_locked(*g, token, begin);
}

bool route_step_current(SiteState& state, const OpenBegin& begin, const PendingRoute& route,
                        const ActionSnapshot& owner) {
  auto g = state.state.lock();
  return route_step_current_locked(*g, begin, route, owner);
}

bool restore_current_page(SiteState& state, std::string_view origin, const OpenBegin& begin,
                          const ActionSnapshot& owner, const util::Url& expected,
                          const std::optional<std::string>& present_url) {
  // The page is restored only if it was confirmed before the open, the webview still shows exactly
  // the expected href, and that URL is a site page. The locked checks then make sure nothing
  // started since the open.
  if (!begin.old_page_confirmed || !present_url || !begin.taken_page ||
      begin.ticket == kCounterMax || *present_url != expected.href() ||
      !site_path_of_url(origin, expected))
    return false;
  auto g = state.state.lock();
  if (g->open_ticket != begin.ticket || g->current_page || g->page_confirmed ||
      !g->session_established || !g->session_owner || *g->session_owner != owner ||
      g->handoff_in_progress)
    return false;
  g->current_page = begin.taken_page;
  g->page_confirmed = true;
  return true;
}

std::optional<PendingRoute> peek_pending_route(SiteState& state) {
  auto g = state.state.lock();
  return g->pending_route;
}

void forget_site_window(SiteState& state, const std::string& label) {
  auto g = state.state.lock();
  g->providers.erase(label);
  g->window_pages.erase(label);
}

void store_pending_route(SiteState& state, const std::optional<std::string>& path) {
  if (!path || !normalize_site_path(*path)) return;
  auto g = state.state.lock();
  put_pending_route(*g, *path);
}

std::optional<ReturnToken> take_return_token(SiteState& state, const ActionSnapshot& owner) {
  auto g = state.state.lock();
  if (!owner_matches_site(*g, owner)) return std::nullopt;
  // The token records the counters and session flag so reset_for_return can tell whether anything
  // moved since.
  return ReturnToken{owner, g->open_ticket, g->route_counter, g->session_established};
}

bool reset_for_return(SiteState& state, const ReturnToken& token, SignOutReason reason,
                      const std::optional<std::string>& return_path) {
  auto g = state.state.lock();
  // Any new open, new route or change of the session flag since the token refuses the reset.
  if (g->open_ticket == kCounterMax || g->open_ticket != token.open_ticket ||
      g->route_counter != token.route_counter ||
      g->session_established != token.session_established || !owner_matches_site(*g, token.owner))
    return false;
  return reset_site_session(*g, reason, return_path);
}

CloseDecision decide_site_close(SiteState& state) {
  auto g = state.state.lock();
  // An established session closes directly. An entry hand-off whose page loaded under the current
  // ticket yields a return token for the caller to reset with; otherwise neither applies.
  if (g->session_established) return {true, std::nullopt};
  if (g->entry_handoff && owner_matches_site(*g, g->entry_handoff->owner))
    return {false, ReturnToken{g->entry_handoff->owner, g->open_ticket, g->route_counter,
                               g->session_established}};
  return {false, std::nullopt};
}

}  // namespace lh::site_host
