/*
 * Hands a verified challenge's session to the site window in three steps (begin, check, finish),
 * each built on helpers that expect the PendingChallenges mutex to be held. `with_handoff_locks`
 * gets the Services and the PendingChallenges record from the app, takes SESSION_LOCK, reads the
 * stored credential and then locks the record mutex, so every step sees a credential that cannot
 * change under it. Begin checks the challenge and fixes its site path. Check and finish test again
 * that the record still holds the same session and credential. Only finish clears the stored
 * em_session and drops the challenge and the origin's owner entry.
 */
#include "site_api/challenge_handoff.h"

#include "site_api/mfa_challenges.h"
#include "site_api/session.h"

namespace lh::site_api {

namespace {

struct Held {
  std::shared_ptr<Services> services;
  std::shared_ptr<PendingChallenges> record;
};

// Fails with kSessionStateUnavailable when the app lacks either the Services service or the
// PendingChallenges state.
std::expected<Held, std::string> held_of(const framework::App& app) {
  auto s = app.service<Services>();
  auto record = app.state<PendingChallenges>();
  if (!s || !record) return std::unexpected(kSessionStateUnavailable);
  return Held{std::move(s), std::move(record)};
}

// Runs `step` with SESSION_LOCK, the current credential and the PendingChallenges mutex, in that
// order; both locks are released (mutex first) before the result is answered.
template <class F>
auto with_handoff_locks(const framework::App& app, F step)
    -> decltype(step(std::declval<Services&>(), std::declval<PendingChallengesState&>(),
                     std::declval<const std::optional<std::string>&>())) {
  auto held = held_of(app);
  if (!held) return std::unexpected(held.error());
  Services& s = *held->services;
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kSessionStateUnavailable);
  // Read while SESSION_LOCK is held, so the credential the step compares against stays current
  // until the step returns.
  auto current = current_session_credential(s, s.origin);
  if (!current) return std::unexpected(current.error());
  // This guard is declared after `session`, so it is destroyed first and the mutex is released
  // before SESSION_LOCK.
  auto state = held->record->state.lock_unpoisoned();
  if (!state) return std::unexpected(kSessionStateUnavailable);
  return step(s, **state, *current);
}

}  // namespace

std::expected<ChallengeHandoff, std::string> complete_verification_handoff(
    PendingChallengesState& record, const std::string& origin, const std::string& id,
    const std::optional<std::string>& current_credential,
    const std::optional<std::string>& pending_route, const std::optional<std::string>& destination,
    SteadyTime now, const SitePathRules& paths) {
  std::optional<std::string> route;
  // A pending route that the site rules reject becomes nothing, as if no route was pending.
  if (pending_route && paths.normalize) route = paths.normalize(*pending_route);
  if (!owned_challenge(record, origin, id)) return std::unexpected(kSignInChanged);
  PendingChallenge& c = record.challenges.at(id);
  if (challenge_expired(c, now)) return std::unexpected(kMfaChallengeExpired);
  if (!c.verified_session) return std::unexpected(kVerificationNotCompleted);
  // A credential stored after verification means another sign-in replaced the one this challenge
  // was verified against.
  if (c.credential_at_verification != current_credential)
    return std::unexpected(kReplacedBySession);

  // Keeps the earlier path when a path is already chosen and there is no route now or the route
  // matches the last one. Example: a first call with route "/a" sets site_path "/a"; a retry with
  // "/a" or with no route keeps it; a retry with "/b" chooses "/b".
  const bool keep = c.site_path && (!route || (c.route_used && *c.route_used == *route));
  if (!keep) {
    std::optional<std::string> chosen = route;
    // Without a route, an acceptable destination is used, and failing that the default path.
    if (!chosen && destination && paths.normalize) chosen = paths.normalize(*destination);
    c.site_path = chosen ? *chosen : paths.default_path;
    c.route_used = route;
  }
  // The dereferences are safe: the check at 136 ensured a verified session, and site_path was
  // either kept (so present) or just set.
  return ChallengeHandoff{
      id,          c.action_token, *c.verified_session, *c.site_path, c.credential_at_verification,
      c.route_used};
}

// False when the action is no longer live, the credential changed, the challenge was removed, or
// its origin, token or session no longer match the hand-off.
bool challenge_holds_session(const PendingChallengesState& record, const std::string& origin,
                             const ChallengeHandoff& handoff,
                             const std::optional<std::string>& current_credential, SteadyTime now) {
  if (!owner_challenges_live(record, origin, handoff.action_token, now)) return false;
  if (handoff.credential_at_verification != current_credential) return false;
  auto it = record.challenges.find(handoff.challenge_id);
  if (it == record.challenges.end()) return false;
  const PendingChallenge& c = it->second;
  return c.origin == origin && c.action_token == handoff.action_token && c.verified_session &&
         *c.verified_session == handoff.verified_session;
}

std::expected<ChallengeHandoff, std::string> begin_challenge_handoff(
    const framework::App& app, const std::string& challenge_id,
    const std::optional<std::string>& pending_route, const std::optional<std::string>& destination,
    const SitePathRules& paths) {
  return with_handoff_locks(
      app,
      [&](Services& s, PendingChallengesState& record, const std::optional<std::string>& current)
          -> std::expected<ChallengeHandoff, std::string> {
        return complete_verification_handoff(record, s.origin, challenge_id, current, pending_route,
                                             destination, s.clock.steady_now(), paths);
      });
}

std::expected<bool, std::string> check_challenge_handoff(const framework::App& app,
                                                         const ChallengeHandoff& handoff) {
  return with_handoff_locks(
      app,
      [&](Services& s, PendingChallengesState& record,
          const std::optional<std::string>& current) -> std::expected<bool, std::string> {
        const SteadyTime now = s.clock.steady_now();
        // Expiry is an error rather than false, so the caller can tell it apart and discard the
        // challenge.
        if (owner_challenge_expired(record, s.origin, handoff.action_token, now))
          return std::unexpected(kMfaChallengeExpired);
        return challenge_holds_session(record, s.origin, handoff, current, now);
      });
}

std::expected<void, std::string> finish_challenge_handoff(const framework::App& app,
                                                          const ChallengeHandoff& handoff) {
  return with_handoff_locks(
      app,
      [&](Services& s, PendingChallengesState& record,
          const std::optional<std::string>& current) -> std::expected<void, std::string> {
        const SteadyTime now = s.clock.steady_now();
        if (owner_challenge_expired(record, s.origin, handoff.action_token, now))
          return std::unexpected(kMfaChallengeExpired);
        if (!challenge_holds_session(record, s.origin, handoff, current, now))
          return std::unexpected(kSignInReplaced);
        // With no stored credential there is nothing to delete. If deletion fails, the error
        // returns before anything is erased, so the hand-off can be retried.
        if (current) {
          if (auto ok = store_site_session(s, s.origin, std::nullopt); !ok) return ok;
        }
        // Not signed out: the site window holds this session now.
        record.challenges.erase(handoff.challenge_id);
        // Removes the origin's owner entry as well, ending the action.
        record.owners.erase(s.origin);
        return {};
      });
}

}  // namespace lh::site_api
