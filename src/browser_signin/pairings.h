#pragma once
// Pairings: the browser sign-in attempt in progress per origin, and the attempt ids already used
// in this process.
//
// Lock order (a rule, never reversed): SESSION_LOCK, then `used_ids`, then the PendingChallenges
// mutex, then `attempts`. `attempts` is also taken alone (fail, forget, the poll's site step); a
// holder of `attempts` takes no other lock of these. No lock is held across a site request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "framework/app.h"
#include "framework/sync.h"
#include "site_api/services.h"

namespace lh::browser_signin {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr char kInvalidAttempt[] = "Invalid sign-in attempt";
inline constexpr char kAttemptReplaced[] = "This sign-in request was cancelled or replaced.";
inline constexpr char kNotConfirmed[] =
    "Browser sign-in could not be confirmed. Start a new sign-in request.";

// An id can begin one attempt in the life of the process; at most this many ids are ever taken.
inline constexpr std::size_t kUsedIdCap = 65536;
inline constexpr std::chrono::seconds kAttemptLifetime{120};

enum class PairingState : std::uint8_t {
  Created = 0,
  Pending = 1,
  Polling = 2,
  Approved = 3,
  Completed = 4,
  Denied = 5,
  Expired = 6,
  Failed = 7,
};

struct PendingPairing {
  std::string attempt_id;
  std::string request_id;  // empty until the hand-off request is answered, and once it is over
  std::string poll_token;  // same life as request_id
  // The origin's credential text when the attempt began; the attempt's own after completion.
  std::optional<std::string> session_snapshot;
  std::optional<std::string> paired_sid;  // sid of the session this attempt stores
  SteadyTime deadline;
  SteadyTime next_poll_at;
  PairingState state = PairingState::Created;
};

struct Pairings {
  // Grows only; at most kUsedIdCap ids.
  framework::Poisonable<std::unordered_set<std::string>> used_ids;
  // By origin: at most one attempt each.
  framework::Poisonable<std::map<std::string, PendingPairing>> attempts;
};

// The origin's current credential: "paired:" and the token of a stored paired session, else the
// stored em_session, else none. Reads only.
std::expected<std::optional<std::string>, std::string> current_credential(
    site_api::Services& s, const std::string& origin);

// Takes the id for good and puts a new attempt (replacing the origin's earlier one) in `initial`
// state; ends the origin's pending password or multi-factor sign-in. Takes SESSION_LOCK, the used
// ids and the attempts.
std::expected<std::string, std::string> begin_pairing_attempt(const framework::App& app,
                                                              site_api::Services& s, Pairings& p,
                                                              const std::string& origin,
                                                              const std::string& attempt_id,
                                                              PairingState initial);
// The attempt is still the origin's, its session unchanged and its deadline ahead (any state).
// Takes SESSION_LOCK, then the attempts.
std::expected<void, std::string> ensure_pairing_current(site_api::Services& s, Pairings& p,
                                                        const std::string& origin,
                                                        const std::string& attempt_id);
// Same id, same credential (both none or equal), deadline ahead. The caller holds the locks.
bool pairing_attempt_is_live(const PendingPairing& attempt, std::string_view attempt_id,
                             const std::optional<std::string>& credential, SteadyTime now);
// Marks the origin's attempt with this id failed and drops its hand-off ids. Attempts mutex only.
void fail_pairing_attempt(Pairings& p, const std::string& origin, const std::string& attempt_id);
// Removes the origin's attempt, whatever it is; the used ids stay. The caller holds SESSION_LOCK.
void forget_pairing_attempt(Pairings& p, const std::string& origin);
void forget_pairing_attempt(const framework::App& app, const std::string& origin);
// Empties the pairing attempts (the used ids stay). Does nothing when SESSION_LOCK or the attempts
// mutex is poisoned, or the record is not registered.
void clear_pairing_attempts(const framework::App& app);

}  // namespace lh::browser_signin
