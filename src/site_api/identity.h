#pragma once
// Who the current session belongs to (the data of GET /api/auth/me), the two tests against it and
// the reply-draft scope that keeps the page's local drafts apart per user, workspace, support
// session and session credential.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_api/services.h"

namespace lh::site_api {

inline constexpr char kInvalidReplyDraftIdentity[] = "Invalid reply draft identity";
inline constexpr char kDraftScopeUnavailable[] = "draft_scope_unavailable";
inline constexpr char kDraftScopeUnavailableMessage[] =
    "The current session could not authorize local reply draft storage.";
inline constexpr char kReplyDraftLabel[] = "lanternhook.desktop.reply-draft.v1";

// The members of a /api/auth/me answer's data that the tests read; other members are ignored.
// A member of the wrong JSON type reads as absent.
struct SessionIdentity {
  struct Membership {
    std::optional<std::string> tenant_id;
    std::optional<bool> active;
    std::optional<std::string> role;
  };
  enum class Support { None, Object, Malformed };  // None: absent or null

  std::optional<std::string> user_id;            // user.id
  std::optional<std::string> current_tenant_id;  // currentTenantId
  // Absent when memberships is not an array; elements that are not objects are left out.
  std::optional<std::vector<Membership>> memberships;
  Support support = Support::None;
  std::optional<bool> support_active;     // supportSession.active
  std::optional<std::string> support_id;  // supportSession.id

  static SessionIdentity read(const nlohmann::json& data);
};

// The elements, in order, that are objects whose `member` is a string equal to `text`.
std::vector<const nlohmann::json*> select_by_member(const nlohmann::json& array,
                                                    std::string_view member, std::string_view text);

// Whether the identity belongs to the browser-paired session `credential`.
bool paired_identity_matches(const SessionIdentity& identity, const Credential& credential);
bool paired_identity_matches(const nlohmann::json& data, const Credential& credential);

std::string to_hex_lower(std::string_view bytes);
// Five fields, each as its 8-byte big-endian length followed by its bytes.
std::string reply_draft_scope_message(std::string_view origin, std::string_view user_id,
                                      std::string_view tenant_id, std::string_view support_id);
// The 64-hex scope, or none when the answer does not show this user in this workspace.
std::optional<std::string> derive_reply_draft_scope(const nlohmann::json& answer,
                                                    std::string_view origin, std::string_view key,
                                                    std::string_view user_id,
                                                    std::string_view tenant_id);

// Command: {"status", "body", "retryAfter"} with data.scope (text or null), or the failure
// sentence.
std::expected<nlohmann::ordered_json, std::string> api_reply_draft_scope(
    Services& s, std::string_view api_origin, std::string_view user_id, std::string_view tenant_id);

}  // namespace lh::site_api
