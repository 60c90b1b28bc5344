// api_pairing_cancel: the id is used for good, its attempt goes, and a paired session that this
// attempt stored is deleted here and revoked at the site in the background.
#include "browser_signin/pairing_commands.h"
#include "site_api/paired_session.h"
#include "site_api/validators.h"
#include "util/uuid.h"

namespace lh::browser_signin {
namespace {

// The stored session when the origin's attempt with this id produced it; else none.
std::optional<site_api::Credential> take_finished_pairing(
    std::optional<site_api::Credential> stored,
    const std::map<std::string, PendingPairing>& attempts, const std::string& origin,
    const std::string& attempt_id) {
  auto it = attempts.find(origin);
  if (it == attempts.end() || !pairing_matches_session(stored, it->second, attempt_id))
    return std::nullopt;
  return stored;
}

std::expected<std::optional<site_api::Credential>, std::string> cancel_locally(
    site_api::Services& s, Pairings& p, const std::string& origin, const std::string& attempt_id) {
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kNotConfirmed);
  auto used = p.used_ids.lock_unpoisoned();
  if (!used) return std::unexpected(kNotConfirmed);
  if ((*used)->size() >= kUsedIdCap && !(*used)->contains(attempt_id))
    return std::unexpected(kNotConfirmed);
  (*used)->insert(attempt_id);
  auto attempts = p.attempts.lock_unpoisoned();
  if (!attempts) return std::unexpected(kNotConfirmed);
  auto stored = site_api::read_paired_session(s, origin);
  if (!stored) return std::unexpected(stored.error());
  auto finished = take_finished_pairing(std::move(*stored), **attempts, origin, attempt_id);
  if (finished) {
    if (auto deleted = site_api::store_paired_session(s, origin, std::nullopt); !deleted)
      return std::unexpected(deleted.error());
  }
  auto it = (*attempts)->find(origin);
  if (it != (*attempts)->end() && it->second.attempt_id == attempt_id) (*attempts)->erase(it);
  // Released in reverse order of taking: attempts, used ids, SESSION_LOCK.
  return finished;
}

}  // namespace

Answer api_pairing_cancel(const framework::App& app, site_api::Services& s, Pairings& p,
                          std::string_view api_origin, const std::string& attempt_id) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  if (!util::is_canonical_uuid_v4(attempt_id)) return std::unexpected(kInvalidAttempt);
  const std::string origin = s.origin;
  auto finished = cancel_locally(s, p, origin, attempt_id);
  if (!finished) return std::unexpected(finished.error());
  if (*finished) site_api::revoke_paired_session_task(app, origin, std::move(**finished));
  return pairing_status("cancelled");
}

}  // namespace lh::browser_signin
