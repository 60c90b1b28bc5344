#pragma once
// Command `api_sign_in`: password sign-in, e-mail-first sign-in, sign-in link, registration and the
// registration e-mail again. Each call is a new account action.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "site_api/answer.h"

namespace lh::site_api {

inline constexpr char kUnsupportedAction[] = "Choose a supported account action";
inline constexpr char kInvalidEmail[] = "Enter a valid email address";
inline constexpr char kInvalidEmailPassword[] = "Enter a valid email and password";
inline constexpr char kPasswordLength[] = "Use a password between 8 and 200 characters";
inline constexpr char kAccountAnswerIncomplete[] =
    "The account response was incomplete. Try again.";
inline constexpr char kMfaChallengeMissing[] = "MFA challenge was missing";
inline constexpr char kOwnershipInitFailed[] = "Could not initialize sign-in ownership";
inline constexpr char kOwnershipUpdateFailed[] = "Could not update sign-in ownership";

enum class AccountActionKind { PasswordSignIn, Continue, SendLink, Register, ResendRegistration };

struct PreparedAction {
  std::string path;
  AccountActionKind kind;
  nlohmann::ordered_json body;
};

std::expected<PreparedAction, std::string> prepare_account_action(
    std::string_view email, const std::string& password, const std::optional<std::string>& action);

struct MfaChallenge {
  std::string challenge;
  std::optional<std::string> device_request_id;
  int match_number = 0;  // 10..99 when there is a device request
};

std::expected<MfaChallenge, std::string> parse_mfa_challenge(const nlohmann::json& data);
// Rewrites the answer's `data` for the page and scrubs it; answers the challenge it announces.
std::expected<std::optional<MfaChallenge>, std::string> interpret_sign_in_answer(
    AccountActionKind kind, std::string_view email, nlohmann::json& body);

std::expected<ApiResult, std::string> api_sign_in(const framework::App& app,
                                                  std::string_view api_origin,
                                                  const std::string& email,
                                                  const std::string& password,
                                                  const std::optional<std::string>& action);

}  // namespace lh::site_api
