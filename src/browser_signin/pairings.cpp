/*
 * Keeps each origin's browser sign-in attempt and the set of attempt ids already used, and checks
 * whether an attempt still belongs to the origin's current credential. begin_pairing_attempt takes
 * an id once, ends the origin's other sign-ins and stores a fresh attempt. ensure_pairing_current
 * is what callers run after any step done without locks. fail, forget and clear change or remove
 * attempts, and every path that takes both locks takes SESSION_LOCK before the attempts mutex.
 */
#include "browser_signin/pairings.h"

#include "site_api/locks.h"
#include "site_api/paired_session.h"
#include "site_api/pending_challenges.h"
#include "site_api/session.h"
#include "util/uuid.h"

namespace lh::browser_signin {

// A stored paired session takes precedence, and only when none exists is the plain stored session
// read. An error from the paired read is returned without trying the other.
std::expected<std::optional<std::string>, std::string> current_credential(
    site_api::Services& s, const std::string& origin) {
  auto paired = site_api::current_paired_session(s, origin);
  if (!paired) return std::unexpected(paired.error());
  if (*paired) return paired;
  return site_api::read_stored_session(s, origin);
}

std::expected<std::string, std::string> begin_pairing_attempt(const framework::App& app,
                                                              site_api::Services& s, Pairings& p,
                                                              const std::string& origin,
                                                              const std::string& attempt_id,
                                                              PairingState initial) {
  // Ids must be canonical version-4 UUIDs.
  if (!util::is_canonical_uuid_v4(attempt_id)) return std::unexpected(kInvalidAttempt);
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kNotConfirmed);
  auto credential = current_credential(s, origin);
  if (!credential) return std::unexpected(credential.error());
  auto used = p.used_ids.lock_unpoisoned();
  if (!used) return std::unexpected(kNotConfirmed);
  // After 65536 ids have been taken, every begin fails with kAttemptReplaced for the rest of the
  // process; reusing any id fails the same way.
  if ((*used)->size() >= kUsedIdCap || (*used)->contains(attempt_id))
    return std::unexpected(kAttemptReplaced);
  (*used)->insert(attempt_id);
  // The id stays taken even if a later step fails. Sign-out runs after the used-ids lock and
  // before the attempts mutex, the slot the lock order gives the PendingChallenges mutex.
  site_api::sign_out_origin_sessions(app, origin);
  auto attempts = p.attempts.lock_unpoisoned();
  if (!attempts) return std::unexpected(kNotConfirmed);
  // The assignment below overwrites any earlier attempt for the origin. next_poll_at = now lets
  // the first poll go at once, and the 120 s deadline holds until start sets the site's own.
  const SteadyTime now = s.clock.steady_now();
  (**attempts)[origin] = PendingPairing{.attempt_id = attempt_id,
                                        .request_id = {},
                                        .poll_token = {},
                                        .session_snapshot = std::move(*credential),
                                        .paired_sid = std::nullopt,
                                        .deadline = now + kAttemptLifetime,
                                        .next_poll_at = now,
                                        .state = initial};
  // Released in reverse order of taking: attempts, used ids, SESSION_LOCK.
  attempts.reset();
  used.reset();
  return attempt_id;
}

// Two absent credentials count as equal, so an attempt begun while signed out stays live as long
// as no credential appears.
bool pairing_attempt_is_live(const PendingPairing& attempt, std::string_view attempt_id,
                             const std::optional<std::string>& credential, SteadyTime now) {
  return attempt.attempt_id == attempt_id && attempt.session_snapshot == credential &&
         now < attempt.deadline;
}

// Looks only at the id, the credential and the deadline, never the state, so a failed or completed
// attempt still passes.
std::expected<void, std::string> ensure_pairing_current(site_api::Services& s, Pairings& p,
                                                        const std::string& origin,
                                                        const std::string& attempt_id) {
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kNotConfirmed);
  auto credential = current_credential(s, origin);
  if (!credential) return std::unexpected(credential.error());
  auto attempts = p.attempts.lock_unpoisoned();
  if (!attempts) return std::unexpected(kNotConfirmed);
  auto it = (*attempts)->find(origin);
  if (it == (*attempts)->end() ||
      !pairing_attempt_is_live(it->second, attempt_id, *credential, s.clock.steady_now()))
    return std::unexpected(kAttemptReplaced);
  return {};
}

// A stale id leaves a newer attempt untouched; a poisoned mutex makes this call do nothing.
void fail_pairing_attempt(Pairings& p, const std::string& origin, const std::string& attempt_id) {
  auto attempts = p.attempts.lock_unpoisoned();
  if (!attempts) return;
  auto it = (*attempts)->find(origin);
  if (it == (*attempts)->end() || it->second.attempt_id != attempt_id) return;
  it->second.state = PairingState::Failed;
  it->second.request_id.clear();
  it->second.poll_token.clear();
}

void forget_pairing_attempt(Pairings& p, const std::string& origin) {
  auto attempts = p.attempts.lock_unpoisoned();
  if (!attempts) return;
  (*attempts)->erase(origin);
}

// Does nothing when no Pairings record is registered with the app.
void forget_pairing_attempt(const framework::App& app, const std::string& origin) {
  if (auto record = app.state<Pairings>()) forget_pairing_attempt(*record, origin);
}

// Takes SESSION_LOCK before the attempts mutex, following the lock order.
void clear_pairing_attempts(const framework::App& app) {
  auto record = app.state<Pairings>();
  auto locks = app.service<site_api::SessionLocks>();
  if (!record || !locks) return;
  auto session = locks->session.lock_unpoisoned();
  if (!session) return;
  auto attempts = record->attempts.lock_unpoisoned();
  if (!attempts) return;
  (*attempts)->clear();
}

}  // namespace lh::browser_signin
