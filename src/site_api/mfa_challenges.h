#pragma once
// The multi-factor challenges of PendingChallenges: clock rules, expiry, phases, and the queries
// and updates other steps use. Unless noted, the caller holds the PendingChallenges mutex and
// passes one reading of "now" taken at its start.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "site_api/pending_challenges.h"

namespace lh::site_api {

inline constexpr char kMfaGone[] = "MFA verification expired or was replaced. Sign in again.";
inline constexpr char kMfaAlreadyComplete[] =
    "Verification is already complete. Continue to your workspace.";
inline constexpr char kVerificationReplaced[] = "This verification was replaced or cancelled.";
inline constexpr char kVerificationUnavailable[] = "This verification is unavailable";
inline constexpr char kMfaStateUnreadable[] = "Could not read MFA verification state";

// Now not earlier than start and less than 120 s after it.
bool within_challenge_window(std::optional<SteadyTime> start, std::optional<SteadyTime> now);
// Milliseconds left of the 120 s window, rounded up; 0 outside it.
std::uint64_t challenge_time_left(std::optional<SteadyTime> start, std::optional<SteadyTime> now);
bool challenge_expired(const PendingChallenge& challenge, SteadyTime now);

struct MfaDeviceState {
  std::string phase;  // "expired", "committed", "code" or "device"
  std::optional<std::uint64_t> remaining_ms;
  bool denied = false;
  bool operator==(const MfaDeviceState&) const = default;
};
// {"phase", "remainingMs", "denied"} in that order.
nlohmann::ordered_json to_page_json(const MfaDeviceState& state);
MfaDeviceState phase_of(const PendingChallenge& challenge, SteadyTime now);

// The challenge exists, is of this origin and belongs to the origin's current action; else null.
const PendingChallenge* owned_challenge(const PendingChallengesState& record,
                                        const std::string& origin, const std::string& id);

bool owner_challenge_expired(const PendingChallengesState& record, const std::string& origin,
                             const std::string& token, SteadyTime now);
bool owner_challenges_live(const PendingChallengesState& record, const std::string& origin,
                           const std::string& token, SteadyTime now);

struct TakenChallenge {
  bool found = false;
  std::optional<SignOutRequest> sign_out;
};
TakenChallenge take_challenge(PendingChallengesState& record, const std::string& origin,
                              const std::string& id);
TakenChallenge remove_expired_challenge(PendingChallengesState& record, const std::string& origin,
                                        const std::string& id, SteadyTime now);
std::expected<void, std::string> switch_to_code_verification(PendingChallengesState& record,
                                                             const std::string& origin,
                                                             const std::string& id, SteadyTime now,
                                                             const std::string& fresh_token);
std::vector<SignOutRequest> held_challenge_sessions(const PendingChallengesState& record,
                                                    const std::string& origin);
std::expected<MfaDeviceState, std::string> challenge_phase(const PendingChallengesState& record,
                                                           const std::string& origin,
                                                           const std::string& id, SteadyTime now);
// Takes SESSION_LOCK and the mutex itself; true when an expired challenge was removed.
std::expected<bool, std::string> discard_challenge(const framework::App& app,
                                                   const std::string& id);

// The checks every multi-factor command runs first: the origin guard, the caller `main`, a
// challenge id in UUID form; then the app's services and record.
struct MfaCall {
  std::shared_ptr<Services> services;
  std::shared_ptr<PendingChallenges> record;
};
std::expected<MfaCall, std::string> mfa_call_checks(const framework::App& app,
                                                    std::string_view caller,
                                                    std::string_view api_origin,
                                                    std::string_view challenge);

// A UUID in one of its standard text forms (hyphenated, simple, braced, URN), any letter case.
bool is_uuid_text(std::string_view text);

// The three immediate commands; the caller is the calling webview's label.
std::expected<bool, std::string> api_mfa_use_code(const framework::App& app,
                                                  std::string_view caller,
                                                  std::string_view api_origin,
                                                  const std::string& challenge);
std::expected<MfaDeviceState, std::string> api_mfa_device_state(const framework::App& app,
                                                                std::string_view caller,
                                                                std::string_view api_origin,
                                                                const std::string& challenge);
std::expected<bool, std::string> api_cancel_mfa(const framework::App& app, std::string_view caller,
                                                std::string_view api_origin,
                                                const std::string& challenge);

}  // namespace lh::site_api
