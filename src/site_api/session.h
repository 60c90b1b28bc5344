#pragma once
// The stored site session and the choice of the credential a request carries.
//
// SESSION_LOCK (SessionLocks::session) is taken around every read-and-change of the stored session:
// after SITE_WINDOW_LOCK, before any record mutex (PendingChallenges, Pairings, Streams, Uploads).
// It is never held across a network request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "site_api/services.h"

namespace lh::site_api {

inline constexpr char kStorageUnavailable[] = "OS credential storage is unavailable";
inline constexpr char kStoreUpdateFailed[] = "Could not update the OS credential store";
inline constexpr char kSessionStateUnavailable[] = "Session state is unavailable";
inline constexpr char kReplacedBySession[] = "This sign-in was replaced by a newer session.";
inline constexpr char kReplacedBySessionTryAgain[] =
    "This sign-in was replaced by a newer session. Try again.";
inline constexpr char kPairedNotConfirmed[] =
    "Browser sign-in could not be confirmed. Start a new sign-in request.";

inline constexpr char kSessionEntry[] = "em_session";
inline constexpr char kPairedEntry[] = "paired_session_v1";
inline constexpr char kMcpEntry[] = "mcp_bearer";

std::string credential_service_name(std::string_view origin);

// The stored em_session value. A value that is not all visible ASCII (33-126) counts as unreadable,
// i.e. nothing stored, so it can never reach a header line.
std::expected<std::optional<std::string>, std::string> read_stored_session(
    Services& s, const std::string& origin);
// Caller holds SESSION_LOCK. A non-empty value is written; none or empty deletes.
std::expected<void, std::string> store_site_session(Services& s, const std::string& origin,
                                                    std::optional<std::string_view> value);
// Takes SESSION_LOCK: deletes the stored em_session entry when it holds this session (perhaps
// rotated since). Failures are dropped.
void forget_stored_session(Services& s, const std::string& origin, std::string_view session);
// "paired:" + token of a stored paired session, else the stored em_session, else none.
std::expected<std::optional<std::string>, std::string> current_session_credential(
    Services& s, const std::string& origin);

bool is_paired_credential(std::string_view credential);
// Cookie "em_session=<value>", or Authorization "Bearer <token>" for a paired credential.
std::expected<void, std::string> attach_session_credential(net::Request& request,
                                                           std::string_view credential);

// Rotation and clearing of the stored session after an answer; takes SESSION_LOCK.
std::expected<void, std::string> apply_response_session(
    Services& s, const std::string& origin, std::string_view path, int status,
    const net::Headers& headers, const std::optional<std::string>& used,
    const std::optional<std::string>& new_session, const ActionOwner* owner);
bool should_clear_session_on_401(std::string_view path, int status,
                                 const std::optional<std::string>& used,
                                 const std::optional<std::string>& current);
// Takes SESSION_LOCK; succeeds while the owner holds its action and the stored credential is
// `used`.
std::expected<void, std::string> ensure_session_unchanged(Services& s, const std::string& origin,
                                                          const std::optional<std::string>& used,
                                                          const ActionOwner& owner);
bool is_account_sign_in_path(std::string_view path);

// Session-token claims (payload "." signature, payload strict base64url JSON).
std::optional<nlohmann::json> decode_session_claims(std::string_view token);
std::optional<std::int64_t> session_token_expiry(std::string_view token, std::int64_t now);
std::optional<std::string> session_token_sid(std::string_view token);
bool same_session(std::string_view a, std::string_view b);

// Command: whether a session is stored for the configured origin (never the value).
std::expected<nlohmann::ordered_json, std::string> api_has_session(Services& s,
                                                                   std::string_view api_origin);

}  // namespace lh::site_api
