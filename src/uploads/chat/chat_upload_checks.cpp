/*
 * Reads the site's JSON answers for the chat upload's identity and membership checks and builds
 * the chat upload's refusal answer. Each check walks the body with json_member, and a missing
 * member, a wrong type or another value fails it. The identity check also depends on site_api's
 * reply-draft scope derivation, and the membership check on select_by_member.
 */
#include "uploads/chat/chat_upload_checks.h"

#include "site_api/identity.h"
#include "uploads/chat/uploads.h"
#include "util/json.h"

namespace lh::chat_upload {

namespace {

using util::json_member;

// A null pointer or a non-string value is unequal, so a numeric id 5 does not match the text "5".
bool is_string_equal(const nlohmann::json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

bool is_ok_200(const site_api::ApiResult& answer) {
  const nlohmann::json* ok = json_member(answer.body, "ok");
  // The status must be exactly 200; any other 2xx fails.
  return answer.status == 200 && ok && *ok == true;
}

site_api::ApiResult chat_upload_error_answer(std::uint16_t status, bool support) {
  site_api::ApiResult r;
  r.status = status;
  r.body = {{"ok", false},
            {"error",
             {{"code", support ? kChatSupportRefused : kChatUploadRefused},
              {"message", kChatUploadUnavailable}}}};
  return r;
}

bool check_chat_upload_identity(const nlohmann::json& body, std::string_view origin,
                                std::string_view credential, std::string_view user_id,
                                std::string_view tenant_id) {
  if (!site_api::derive_reply_draft_scope(body, origin, credential, user_id, tenant_id))
    return false;
  const nlohmann::json* data = json_member(body, "data");
  // A body without data, or with supportSession missing or null, passes. A present supportSession
  // needs active to be the boolean false, so a missing active or the string "false" fails.
  if (!data) return true;
  const nlohmann::json* support = json_member(*data, "supportSession");
  if (!support || support->is_null()) return true;
  const nlohmann::json* active = json_member(*support, "active");
  return active && active->is_boolean() && *active == false;
}

bool is_active_support_session(const nlohmann::json& body) {
  const nlohmann::json* data = json_member(body, "data");
  const nlohmann::json* support = data ? json_member(*data, "supportSession") : nullptr;
  const nlohmann::json* active = support ? json_member(*support, "active") : nullptr;
  // Unlike the identity check, active is not required to be boolean here; only a value equal to
  // JSON true counts.
  return active && *active == true;
}

bool check_chat_membership(const site_api::ApiResult& answer, std::string_view conversation_id,
                           std::string_view user_id, std::string_view tenant_id) {
  if (!is_ok_200(answer)) return false;
  const nlohmann::json* data = json_member(answer.body, "data");
  if (!data || !is_string_equal(json_member(*data, "currentUserId"), user_id) ||
      !is_string_equal(json_member(*data, "tenantId"), tenant_id))
    return false;
  const nlohmann::json* conversations = json_member(*data, "conversations");
  if (!conversations || !conversations->is_array()) return false;
  auto found = site_api::select_by_member(*conversations, "id", conversation_id);
  // Zero matches and duplicate ids both fail, so an ambiguous list is refused rather than its
  // first entry used.
  if (found.size() != 1) return false;
  const nlohmann::json* members = json_member(*found.front(), "members");
  if (!members || !members->is_array()) return false;
  return site_api::select_by_member(*members, "userId", user_id).size() == 1;
}

}  // namespace lh::chat_upload
