#pragma once
// Command `api_sign_in_mfa`: one verification attempt (device approval or a code) for a challenge,
// and the two steps the answer routine runs for the answer to a verification. A verified session
// is kept in its challenge ("committed"), never in the credential store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "site_api/answer.h"
#include "site_api/pending_challenges.h"

namespace lh::site_api {

inline constexpr char kVerificationPath[] = "/api/auth/login/mfa";

inline constexpr char kUnsupportedVerificationMethod[] = "Choose a supported verification method";
inline constexpr char kMfaStateUpdateFailed[] = "Could not update MFA verification state";
inline constexpr char kReplacedByBrowserSignIn[] =
    "This verification was replaced by a browser sign-in. Start again to change accounts.";
inline constexpr char kDeviceReplacedByCode[] = "Device approval was replaced by code verification";
inline constexpr char kOneMethodOnly[] = "Choose one verification method";
inline constexpr char kDeviceUnavailable[] = "Device approval is unavailable for this sign-in";
inline constexpr char kEnterCode[] = "Enter an authenticator or recovery code";
inline constexpr char kVerificationReplacedTryAgain[] =
    "This verification was replaced or cancelled. Try again.";
inline constexpr char kVerificationIncomplete[] =
    "The verification response was incomplete. Start again.";
inline constexpr char kVerificationSessionMissing[] =
    "The verification session was missing. Start again.";
inline constexpr char kVerificationNotDistinct[] =
    "The verification did not return a distinct session. Start again.";
inline constexpr char kVerificationDone[] =
    "This verification is already complete or was cancelled.";

inline constexpr std::size_t kMaxCodeBytes = 64;

enum class VerificationMethod { Code, Device };

// Absent or "totp": code; "device": device approval; anything else (case matters) is refused.
std::expected<VerificationMethod, std::string> parse_verification_method(
    const std::optional<std::string>& method);
// The code with Unicode white space trimmed: 1 to 64 bytes, no C0 or C1 control character.
std::expected<std::string, std::string> normalize_verification_code(
    const std::optional<std::string>& code);

struct VerificationAttempt {
  nlohmann::ordered_json body;  // holds the code or the server challenge: never logged
  std::string token;
};
// Caller holds the PendingChallenges mutex. Checks the challenge for the method, builds the request
// body and moves the challenge and the origin's action to `fresh_token`. A code attempt ends device
// approval even when the request is never sent.
std::expected<VerificationAttempt, std::string> choose_verification_method(
    PendingChallengesState& record, const std::string& origin, const std::string& id,
    VerificationMethod method, const std::optional<std::string>& code, SteadyTime now,
    const std::string& fresh_token);

// Caller holds SESSION_LOCK and the PendingChallenges mutex. Commits a successful answer's new
// session into the action's challenge; `unix_now` is whole seconds (0 before 1970).
std::expected<void, std::string> record_verification_status(
    PendingChallengesState& record, const std::string& origin, const std::string& token, int status,
    const nlohmann::json& answer, const std::optional<std::string>& new_session,
    const std::optional<std::string>& used, SteadyTime now, std::int64_t unix_now);

// The 2xx branch of a verification answer: under SESSION_LOCK the stored credential must still be
// the one sent, then record_verification_status under the PendingChallenges mutex. On failure the
// answer's new session is signed out in the background. Takes the locks itself.
std::expected<void, std::string> record_mfa_answer(Services& s, PendingChallenges& challenges,
                                                   const AnswerContext& context, int status,
                                                   const nlohmann::json& answer,
                                                   const std::optional<std::string>& new_session);

// For an answer whose body could not be read: a 2xx verification answer ends its challenge (and
// the action) and signs out every session it may have created; true when a challenge was taken.
// Takes the locks itself; the sign-outs start after they are released.
bool settle_mfa_login_response(Services& s, PendingChallenges& challenges,
                               const AnswerContext& context, int status,
                               const std::optional<std::string>& new_session);

// Points the verification seams of `s` at the two functions above. `s` and `challenges` must
// outlive every request sent with `s`.
void bind_mfa_verification(Services& s, std::shared_ptr<PendingChallenges> challenges);

// The command; `caller` is the calling webview's label.
std::expected<ApiResult, std::string> api_sign_in_mfa(const framework::App& app,
                                                      std::string_view caller,
                                                      std::string_view api_origin,
                                                      const std::string& challenge,
                                                      const std::optional<std::string>& code,
                                                      const std::optional<std::string>& method);

}  // namespace lh::site_api
