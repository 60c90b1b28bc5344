#pragma once
// PendingChallenges: the current account action of each origin, the open multi-factor challenges
// and a saturating generation counter; the ownership tests that later steps of an action use, and
// the detached background sign-out of sessions that a replaced or cancelled action leaves behind.
//
// Lock order: SITE_WINDOW_LOCK, then SESSION_LOCK, then this record's mutex, then SiteState.
// Nothing takes SESSION_LOCK while holding the record's mutex; the mutex is never held across a
// request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/clock.h"
#include "framework/sync.h"
#include "site_api/services.h"

namespace lh::site_api {

inline constexpr char kActionReplacedTryAgain[] =
    "This account action was replaced or cancelled. Try again.";
inline constexpr char kActionReplaced[] = "This account action was replaced or cancelled.";
inline constexpr char kOwnershipUnreadable[] = "Could not read sign-in ownership";
inline constexpr char kMfaChallengeExpired[] = "MFA_CHALLENGE_EXPIRED";

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::seconds kChallengeLifetime{300};
inline constexpr std::chrono::seconds kDeviceWindow{120};

// One multi-factor challenge, keyed by its local id.
struct PendingChallenge {
  std::string origin;
  std::string action_token;
  std::optional<std::string> server_challenge;
  std::optional<std::string> device_request_id;
  std::optional<std::string> verified_session;
  std::optional<std::string> credential_at_verification;
  std::optional<std::string> site_path;
  std::optional<std::string> route_used;
  SteadyTime deadline{};
  std::optional<SteadyTime> device_requested_at;
  bool device_available = false;
  bool denied = false;
};

struct PendingChallengesState {
  std::map<std::string, std::string> owners;  // origin -> account-action token
  std::map<std::string, PendingChallenge> challenges;
  std::uint64_t generation = 0;  // saturates at its largest value
};

// Registered once at start-up; lives until the process ends.
struct PendingChallenges {
  // Guards all of the record; after SESSION_LOCK, before the SiteState mutex.
  framework::Poisonable<PendingChallengesState> state;
};

// The origin's owner token (or none) and the generation, read together.
struct ActionSnapshot {
  std::optional<std::string> token;
  std::uint64_t generation = 0;
  bool operator==(const ActionSnapshot&) const = default;
};

// The site host's view of the em_session cookie in the shared cookie store (through `main`). The
// background sign-out reads and deletes through it on the pool for blocking work; without one
// provided to the app, no cookie is seen.
class SessionCookieJar {
 public:
  virtual ~SessionCookieJar() = default;
  // The value of the configured origin's first em_session cookie; nothing when the list cannot be
  // read or holds none.
  virtual std::optional<std::string> read_session_cookie(const framework::App& app) = 0;
  // Deletes that cookie as it was read; failures are dropped.
  virtual void delete_session_cookie(const framework::App& app, const std::string& value) = 0;
};

// --- Record operations; the caller holds the record's mutex. ---

void saturating_advance(std::uint64_t& generation);
void begin_account_action(PendingChallengesState& record, const std::string& origin,
                          const std::string& token);
bool is_action_owner(const PendingChallengesState& record, const std::string& origin,
                     std::string_view token);
// Nothing ("unavailable") once the generation stands at its largest value.
std::optional<ActionSnapshot> take_action_owner(const PendingChallengesState& record,
                                                const std::string& origin);

// Whether a request or answer of the action `token` is still wanted: MFA_CHALLENGE_EXPIRED for a
// current action whose challenge ran out, the replaced sentence for a token that is not current.
// Takes the mutex; callers may hold SESSION_LOCK.
std::expected<void, std::string> check_action_owner(PendingChallenges& record,
                                                    const framework::Clock& clock,
                                                    const std::string& token,
                                                    const std::string& origin);
// The owner that the request and answer routines carry for an account action.
// The clock must outlive the owner.
ActionOwner make_action_owner(std::shared_ptr<PendingChallenges> record,
                              const framework::Clock& clock, std::string token);

// --- Application-level operations (the record and Services registered with the app). ---

std::expected<ActionSnapshot, std::string> current_site_owner(const framework::App& app);
bool site_action_is_current(const framework::App& app, const ActionSnapshot& snapshot);
// Cancels the current action (signing out the sessions its challenges held) and starts a new one.
std::expected<std::string, std::string> start_site_action(const framework::App& app);
std::expected<ActionSnapshot, std::string> claim_site_action(const framework::App& app,
                                                             const std::string& token);
bool is_current_action_owner(const framework::App& app, const std::string& token);
// Cancels the origin's current account action. The caller holds SESSION_LOCK.
void sign_out_origin_sessions(const framework::App& app, const std::string& origin);
// Forgets every action and challenge (page load in `main`, `main` destroyed).
void reset_pending_challenges(const framework::App& app);

// Starts the detached background sign-out; never fails, may be called while holding locks. It is
// farewell work: the program's exit lets it finish for a short while.
void spawn_session_sign_out(const framework::App& app, SignOutRequest request);
// Binds Services::spawn_session_sign_out to this app (held weakly: no cycle through the services).
void bind_session_sign_out(Services& s, const framework::App& app);
// The background task itself: cookie step on the blocking pool, then the site request when told,
// which ends once `stop` is asked to.
void session_sign_out_task(const framework::App& app, const SignOutRequest& request,
                           std::stop_token stop);
// The cookie step: under SITE_WINDOW_LOCK reads the cookie, asks site_session_is_current, deletes
// the cookie when told; answers whether the session is to be signed out (false when poisoned).
bool remove_session_cookie_task(const framework::App& app, const SignOutRequest& request);

struct SessionCurrency {
  bool remove_cookie = false;
  bool sign_out = false;
  bool operator==(const SessionCurrency&) const = default;
};
std::expected<SessionCurrency, std::string> site_session_is_current(
    const framework::App& app, const std::string& token, const std::string& session,
    const std::optional<std::string>& cookie);
// DELETE /api/auth/login with the session as cookie, 10 s; the outcome is ignored. Ends at the
// program's exit, or, given `until`, once that is asked to stop.
void sign_out_site_session(Services& s, const std::string& session,
                           std::optional<std::stop_token> until = {});
void sign_out_site_session(const framework::App& app, const std::string& session,
                           std::optional<std::stop_token> until = {});

}  // namespace lh::site_api
