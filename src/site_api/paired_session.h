#pragma once
// The browser-paired session of an origin: its record in the credential-store entry
// paired_session_v1, the credential text "paired:<token>" under which it travels, its check against
// a fresh /api/auth/me answer, its rotation and deletion from site answers and its revocation.
//
// No lock of its own: callers that store, delete, rotate or confirm hold SESSION_LOCK across the
// comparison and the change; reads may run with or without it. Revocation runs without it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "net/http.h"
#include "site_api/services.h"

namespace lh::site_api {

inline constexpr char kPairedRequestReplaced[] = "This sign-in request was cancelled or replaced.";

// 16 to 8192 bytes of ASCII letters, digits, '-', '.' and '_'.
bool is_valid_session_token(std::string_view text);
bool is_well_formed(const Credential& credential);
// Compact JSON, members in the order token, sid, user_id, tenant_id.
std::string paired_session_json(const Credential& credential);
// The four members in any order, each once, each a string, nothing else; none when unreadable or
// not well-formed.
std::optional<Credential> parse_paired_session(std::string_view text);

std::expected<std::optional<Credential>, std::string> read_paired_session(
    Services& s, const std::string& origin);
// A record is written; none deletes a stored record. On success, changed or not, the origin's chat
// streams stop and its board uploads are forgotten.
std::expected<void, std::string> store_paired_session(Services& s, const std::string& origin,
                                                      const std::optional<Credential>& record);
// "paired:" + token of the stored record, or none.
std::expected<std::optional<std::string>, std::string> current_paired_session(
    Services& s, const std::string& origin);
std::expected<Credential, std::string> paired_credential_for(Services& s, const std::string& origin,
                                                             std::string_view credential);
bool has_session_token_header(const Credential& stored, const Credential& sent,
                              const net::Headers& headers);
// true: confirmed; false: not confirmed and the record deleted.
std::expected<bool, std::string> confirm_paired_session(Services& s, const std::string& origin,
                                                        const Credential& sent,
                                                        const net::Headers& headers,
                                                        const nlohmann::json& body);
std::expected<void, std::string> apply_paired_response(Services& s, const std::string& origin,
                                                       std::string_view used, int status,
                                                       const net::Headers& headers);
// DELETE /api/auth/sessions/<sid> with the record's bearer token. Changes nothing locally.
std::expected<void, std::string> revoke_paired_session(Services& s, const std::string& origin,
                                                       const Credential& record);

// The same, detached on the app's runtime with the app's site-API services: nobody waits for it or
// reads its outcome.
void revoke_paired_session_task(const framework::App& app, std::string origin, Credential record);

// Points the paired-session seams of `s` (clear_paired_session included) at the functions above,
// over `s` itself.
void bind_paired_session(Services& s);

}  // namespace lh::site_api
