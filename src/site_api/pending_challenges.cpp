/*
 * Holds the per-app record of pending account actions. The record has owner tokens by origin,
 * challenges that each carry an origin, and a generation counter. Starting an action signs out the
 * origin's held sessions, advances the generation twice, drops the origin's entries and installs a
 * fresh owner token. Callers take (token, generation) snapshots and later compare them to detect a
 * replaced action. Background sign-outs first decide under the site_window lock whether to remove
 * the browser's session cookie, then send DELETE /api/auth/login. Where both are taken, the
 * session lock comes before the state mutex.
 */
#include "site_api/pending_challenges.h"

#include <atomic>
#include <limits>

#include "site_api/mfa_challenges.h"
#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"

namespace lh::site_api {

namespace {

// The generation saturates at this value, and snapshots are refused from then on.
constexpr std::uint64_t kGenerationMax = std::numeric_limits<std::uint64_t>::max();

std::shared_ptr<Services> services_of(const framework::App& app) {
  return app.service<Services>();
}

std::string origin_of(const framework::App& app) {
  // Without Services, the configured site origin is used.
  if (auto s = services_of(app)) return s->origin;
  return configured_site_origin();
}

SessionLocks* locks_of(const framework::App& app) {
  if (auto s = services_of(app)) return &s->locks;
  return app.service<SessionLocks>().get();
}

// Drops the owner and every challenge of this origin. Other origins are untouched.
void erase_origin(PendingChallengesState& record, const std::string& origin) {
  record.owners.erase(origin);
  std::erase_if(record.challenges,
                [&](const auto& entry) { return entry.second.origin == origin; });
}

}  // namespace

// At the maximum the counter stays put instead of wrapping to zero, which could make an old
// snapshot match again.
void saturating_advance(std::uint64_t& generation) {
  if (generation < kGenerationMax) ++generation;
}

void begin_account_action(PendingChallengesState& record, const std::string& origin,
                          const std::string& token) {
  // Advancing the generation first invalidates every snapshot taken before the new owner is
  // installed.
  saturating_advance(record.generation);
  erase_origin(record, origin);
  record.owners[origin] = token;
}

bool is_action_owner(const PendingChallengesState& record, const std::string& origin,
                     std::string_view token) {
  auto it = record.owners.find(origin);
  return it != record.owners.end() && it->second == token;
}

std::optional<ActionSnapshot> take_action_owner(const PendingChallengesState& record,
                                                const std::string& origin) {
  // At a saturated generation two snapshots could no longer be told apart, so none is given.
  if (record.generation == kGenerationMax) return std::nullopt;
  ActionSnapshot snapshot;
  // With no owner, the token stays empty, and that empty token is part of what a snapshot
  // compares.
  if (auto it = record.owners.find(origin); it != record.owners.end()) snapshot.token = it->second;
  snapshot.generation = record.generation;
  return snapshot;
}

std::expected<void, std::string> check_action_owner(PendingChallenges& record,
                                                    const framework::Clock& clock,
                                                    const std::string& token,
                                                    const std::string& origin) {
  auto state = record.state.lock_unpoisoned();
  if (!state) return std::unexpected(kOwnershipUnreadable);
  const SteadyTime now = clock.steady_now();
  // Expiry is checked before liveness, so an expired challenge reports expiry rather than
  // replacement.
  if (owner_challenge_expired(**state, origin, token, now))
    return std::unexpected(kMfaChallengeExpired);
  if (owner_challenges_live(**state, origin, token, now)) return {};
  return std::unexpected(kActionReplacedTryAgain);
}

ActionOwner make_action_owner(std::shared_ptr<PendingChallenges> record,
                              const framework::Clock& clock, std::string token) {
  ActionOwner owner;
  owner.token = token;
  // The clock is captured by reference, so it must outlive every call of `check`.
  owner.check = [record = std::move(record), &clock,
                 token = std::move(token)](const std::string& origin) {
    return check_action_owner(*record, clock, token, origin);
  };
  return owner;
}

std::expected<ActionSnapshot, std::string> current_site_owner(const framework::App& app) {
  auto record = app.state<PendingChallenges>();
  if (!record) return std::unexpected(kSessionStateUnavailable);
  auto state = record->state.lock_unpoisoned();
  if (!state) return std::unexpected(kSessionStateUnavailable);
  auto snapshot = take_action_owner(**state, origin_of(app));
  if (!snapshot) return std::unexpected(kSessionStateUnavailable);
  return *snapshot;
}

bool site_action_is_current(const framework::App& app, const ActionSnapshot& snapshot) {
  auto now = current_site_owner(app);
  return now && *now == snapshot;
}

std::expected<std::string, std::string> start_site_action(const framework::App& app) {
  auto s = services_of(app);
  auto record = app.state<PendingChallenges>();
  if (!s || !record) return std::unexpected(kSessionStateUnavailable);
  // The session lock is held across the sign-out, the new token and the state update, so no
  // credential change can interleave.
  auto session = s->locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kSessionStateUnavailable);
  // This call takes and releases the state mutex itself, so the mutex is locked again below, and
  // the generation advances a second time there.
  sign_out_origin_sessions(app, s->origin);
  auto token = s->new_uuid();
  if (!token) return std::unexpected(kSessionStateUnavailable);
  auto state = record->state.lock_unpoisoned();
  if (!state) return std::unexpected(kSessionStateUnavailable);
  begin_account_action(**state, s->origin, *token);
  return *token;
}

std::expected<ActionSnapshot, std::string> claim_site_action(const framework::App& app,
                                                             const std::string& token) {
  auto record = app.state<PendingChallenges>();
  if (!record) return std::unexpected(kSessionStateUnavailable);
  auto state = record->state.lock_unpoisoned();
  if (!state) return std::unexpected(kSessionStateUnavailable);
  auto snapshot = take_action_owner(**state, origin_of(app));
  // A missing owner, a different token or a saturated generation all count as replaced.
  if (!snapshot || !snapshot->token || *snapshot->token != token)
    return std::unexpected(kActionReplaced);
  return *snapshot;
}

bool is_current_action_owner(const framework::App& app, const std::string& token) {
  auto record = app.state<PendingChallenges>();
  if (!record) return false;
  auto state = record->state.lock_unpoisoned();
  return state && is_action_owner(**state, origin_of(app), token);
}

void sign_out_origin_sessions(const framework::App& app, const std::string& origin) {
  auto record = app.state<PendingChallenges>();
  if (!record) return;
  auto state = record->state.lock_unpoisoned();
  if (!state) return;
  // Held sessions are collected before the origin's challenges are erased. Otherwise they could no
  // longer be found to sign out.
  auto held = held_challenge_sessions(**state, origin);
  saturating_advance((*state)->generation);
  erase_origin(**state, origin);
  for (auto& request : held) spawn_session_sign_out(app, std::move(request));
}

// Clears owners and challenges for every origin, but collects held sessions only for the app's own
// origin.
void reset_pending_challenges(const framework::App& app) {
  auto record = app.state<PendingChallenges>();
  SessionLocks* locks = locks_of(app);
  if (!locks) return;
  auto session = locks->session.lock_unpoisoned();
  if (!session || !record) return;
  auto state = record->state.lock_unpoisoned();
  if (!state) return;
  auto held = held_challenge_sessions(**state, origin_of(app));
  saturating_advance((*state)->generation);
  (*state)->owners.clear();
  (*state)->challenges.clear();
  for (auto& request : held) spawn_session_sign_out(app, std::move(request));
}

void spawn_session_sign_out(const framework::App& app, SignOutRequest request) {
  // Without a core, no sign-out is started.
  if (!app.core()) return;
  // Detached: the handle is dropped and nobody reads the outcome.
  (void)app.runtime().spawn_farewell([app, request = std::move(request)](std::stop_token stop) {
    session_sign_out_task(app, request, std::move(stop));
  });
}

void bind_session_sign_out(Services& s, const framework::App& app) {
  // The weak pointer keeps Services from holding the core alive. Once the core is gone, requests
  // are dropped.
  std::weak_ptr<framework::Core> core = app.core();
  s.spawn_session_sign_out = [core](SignOutRequest request) {
    if (auto alive = core.lock()) spawn_session_sign_out(framework::App(alive), std::move(request));
  };
}

void session_sign_out_task(const framework::App& app, const SignOutRequest& request,
                           std::stop_token stop) {
  // Cookie reads wait for the event loop, so they run on the pool for blocking work.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  auto job = app.runtime().spawn_blocking([app, request, answer](std::stop_token) {
    *answer = remove_session_cookie_task(app, request);
  });
  // Waits for the cookie decision before any network sign-out.
  job.join();
  if (!answer->load()) return;
  sign_out_site_session(app, request.session, std::move(stop));
}

bool remove_session_cookie_task(const framework::App& app, const SignOutRequest& request) {
  SessionLocks* locks = locks_of(app);
  if (!locks) return false;
  // The site_window lock is held across the cookie read, the decision and the deletion.
  auto window = locks->site_window.lock_unpoisoned();
  if (!window) return false;
  auto jar = app.service<SessionCookieJar>();
  std::optional<std::string> cookie;
  if (jar) cookie = jar->read_session_cookie(app);
  auto decision = site_session_is_current(app, request.action_token, request.session, cookie);
  if (!decision) return false;
  if (decision->remove_cookie && jar && cookie) jar->delete_session_cookie(app, *cookie);
  return decision->sign_out;
}

std::expected<SessionCurrency, std::string> site_session_is_current(
    const framework::App& app, const std::string& token, const std::string& session,
    const std::optional<std::string>& cookie) {
  auto s = services_of(app);
  auto record = app.state<PendingChallenges>();
  if (!s || !record) return std::unexpected(kSessionStateUnavailable);
  auto guard = s->locks.session.lock_unpoisoned();
  if (!guard) return std::unexpected(kSessionStateUnavailable);
  auto current = current_session_credential(*s, s->origin);
  if (!current) return std::unexpected(current.error());
  auto state = record->state.lock_unpoisoned();
  if (!state) return std::unexpected(kSessionStateUnavailable);
  std::optional<std::string> owner;
  if (auto it = (*state)->owners.find(s->origin); it != (*state)->owners.end()) owner = it->second;

  // If the stored credential is the same session, it is still in use, so nothing happens. With no
  // cookie, the session is only signed out. Only a cookie exactly equal to the session can set the
  // first value, and only when there is no owner or the owner matches the request's token. A
  // cookie that is the same session but not byte-equal leaves everything alone.
  if (*current && same_session(**current, session)) return SessionCurrency{false, false};
  if (!cookie) return SessionCurrency{false, true};
  if (*cookie == session) return SessionCurrency{!owner || *owner == token, true};
  if (same_session(*cookie, session)) return SessionCurrency{false, false};
  return SessionCurrency{false, true};
}

void sign_out_site_session(Services& s, const std::string& session,
                           std::optional<std::stop_token> until) {
  // With a stop token, the client is bound to it so that shutdown can cut the request short.
  auto client = until ? build_site_client(s, std::move(*until)) : build_site_client(s);
  if (!client) return;
  net::Request request =
      client->request("DELETE", s.origin + "/api/auth/login", kBackgroundSignOutTimeout);
  // The session is sent as the em_session cookie with an empty JSON object body and the background
  // time-out.
  request.headers.push_back({"Cookie", "em_session=" + session});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = "{}";
  // Status, body, cookies, failures and time-outs are all ignored.
  (void)client->send(request);
}

void sign_out_site_session(const framework::App& app, const std::string& session,
                           std::optional<std::stop_token> until) {
  // Without Services, nothing is sent.
  if (auto s = services_of(app)) sign_out_site_session(*s, session, std::move(until));
}

}  // namespace lh::site_api
