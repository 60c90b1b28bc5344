#pragma once
// What the site's answers must show before a chat attachment is sent: the session belongs to the
// user and workspace and is no active support session, and the user is a member of the
// conversation. Also the refusal answer of the chat upload. Pure.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "site_api/answer.h"

namespace lh::chat_upload {

inline constexpr char kChatUploadRefused[] = "chat_upload_unavailable";
inline constexpr char kChatSupportRefused[] = "chat_support";

// {status, {"ok": false, "error": {"code", "message"}}, no retryAfter}: code "chat_support" for an
// active support session, else "chat_upload_unavailable"; the one chat upload sentence.
site_api::ApiResult chat_upload_error_answer(std::uint16_t status, bool support);

// The /api/auth/me answer body: the reply-draft identity check holds for the user and workspace
// with this origin and credential, and a support session, if any, is marked inactive.
bool check_chat_upload_identity(const nlohmann::json& body, std::string_view origin,
                                std::string_view credential, std::string_view user_id,
                                std::string_view tenant_id);

// Whether the body's data holds a supportSession object whose active is JSON true.
bool is_active_support_session(const nlohmann::json& body);

// Status 200 and ok JSON true.
bool is_ok_200(const site_api::ApiResult& answer);

// The /api/chat/conversations answer: status 200 and ok true; data.currentUserId and data.tenantId
// are the user and workspace; exactly one conversation has the id, and exactly one of its members
// has the user's id.
bool check_chat_membership(const site_api::ApiResult& answer, std::string_view conversation_id,
                           std::string_view user_id, std::string_view tenant_id);

}  // namespace lh::chat_upload
