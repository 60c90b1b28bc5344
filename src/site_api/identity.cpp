/*
 * Reads the identity members of /api/auth/me data into SessionIdentity and uses them for two
 * decisions: whether a browser-paired credential's session still shows the same user and tenant,
 * and whether to issue a reply-draft scope. The scope is an HMAC-SHA256, keyed by the stored
 * session credential, over a length-prefixed message made of a label, the origin, the user, the
 * tenant and any active support id, given as lowercase hex. `api_reply_draft_scope` takes a
 * snapshot of the credential and calls /api/auth/me without holding SESSION_LOCK. It then takes
 * the lock and derives the scope only if the credential is unchanged.
 */
#include "site_api/identity.h"

#include "site_api/answer.h"
#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/crypto.h"

namespace lh::site_api {
namespace {

// Nothing when the value is not an object, or the member is missing or not a string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The one membership of `tenant_id`, or nothing when there is none or more than one.
const SessionIdentity::Membership* only_membership(const SessionIdentity& identity,
                                                   std::string_view tenant_id) {
  // Entries without a tenantId are skipped; two entries for the same tenant give nullptr, as does
  // no match.
  if (!identity.memberships) return nullptr;
  const SessionIdentity::Membership* found = nullptr;
  for (const auto& m : *identity.memberships) {
    if (!m.tenant_id || *m.tenant_id != tenant_id) continue;
    if (found) return nullptr;
    found = &m;
  }
  return found;
}

// Example: "abc" becomes the bytes 00 00 00 00 00 00 00 03 followed by 'a' 'b' 'c'. The length
// prefix keeps ("ab","c") and ("a","bc") distinct.
void append_field(std::string& out, std::string_view field) {
  std::uint64_t n = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xff));
  out.append(field);
}

}  // namespace

SessionIdentity SessionIdentity::read(const nlohmann::json& data) {
  SessionIdentity id;
  // For data that is not an object, every member is absent and support is None.
  if (!data.is_object()) return id;
  if (auto user = data.find("user"); user != data.end()) id.user_id = string_member(*user, "id");
  id.current_tenant_id = string_member(data, "currentTenantId");
  // An empty array gives an engaged, empty vector, unlike a missing or non-array member.
  if (auto ms = data.find("memberships"); ms != data.end() && ms->is_array()) {
    id.memberships.emplace();
    for (const auto& m : *ms) {
      if (!m.is_object()) continue;
      id.memberships->push_back(
          {string_member(m, "tenantId"), bool_member(m, "active"), string_member(m, "role")});
    }
  }
  // A null supportSession counts as absent; any other non-object value, such as a string, is
  // Malformed.
  if (auto support = data.find("supportSession"); support != data.end() && !support->is_null()) {
    if (support->is_object()) {
      id.support = Support::Object;
      id.support_active = bool_member(*support, "active");
      id.support_id = string_member(*support, "id");
    } else {
      id.support = Support::Malformed;
    }
  }
  return id;
}

// The pointers point into `array` and are only valid while it is alive and unchanged.
std::vector<const nlohmann::json*> select_by_member(const nlohmann::json& array,
                                                    std::string_view member,
                                                    std::string_view text) {
  std::vector<const nlohmann::json*> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    auto it = element.find(member);
    if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == text)
      out.push_back(&element);
  }
  return out;
}

bool paired_identity_matches(const SessionIdentity& identity, const Credential& credential) {
  if (identity.user_id != credential.user_id) return false;
  if (identity.current_tenant_id != credential.tenant_id) return false;
  // Any support session, even an inactive one, or a malformed one, fails the match.
  if (identity.support != SessionIdentity::Support::None) return false;
  const auto* m = only_membership(identity, credential.tenant_id);
  // `active` must be exactly true; a missing or non-boolean value fails.
  if (!m || m->active != true || !m->role) return false;
  const std::string& r = *m->role;
  return r == "admin" || r == "owner" || r == "member" || r == "agency";
}

bool paired_identity_matches(const nlohmann::json& data, const Credential& credential) {
  return paired_identity_matches(SessionIdentity::read(data), credential);
}

std::string to_hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Example: byte 0xA7 gives "a7"; empty input gives an empty string.
    auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string reply_draft_scope_message(std::string_view origin, std::string_view user_id,
                                      std::string_view tenant_id, std::string_view support_id) {
  std::string message;
  append_field(message, kReplyDraftLabel);
  append_field(message, origin);
  append_field(message, user_id);
  append_field(message, tenant_id);
  append_field(message, support_id);
  return message;
}

std::optional<std::string> derive_reply_draft_scope(const nlohmann::json& answer,
                                                    std::string_view origin, std::string_view key,
                                                    std::string_view user_id,
                                                    std::string_view tenant_id) {
  if (!is_valid_id(user_id) || !is_valid_id(tenant_id)) return std::nullopt;
  // `key` is the stored session credential; an empty one yields no scope.
  if (key.empty()) return std::nullopt;
  if (!answer.is_object()) return std::nullopt;
  auto ok = answer.find("ok");
  // Only the JSON boolean true passes, not a truthy value such as 1.
  if (ok == answer.end() || *ok != true) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end()) return std::nullopt;

  SessionIdentity identity = SessionIdentity::read(*data);
  if (identity.user_id != user_id || identity.current_tenant_id != tenant_id) return std::nullopt;
  const auto* m = only_membership(identity, tenant_id);
  if (!m || m->active != true || !m->role) return std::nullopt;
  const std::string& r = *m->role;
  // This role set differs from the paired test's: superadmin is accepted here and agency is not.
  if (r != "admin" && r != "owner" && r != "superadmin" && r != "member") return std::nullopt;

  std::string support;
  switch (identity.support) {
    case SessionIdentity::Support::None:
      break;
    case SessionIdentity::Support::Malformed:
      return std::nullopt;
    case SessionIdentity::Support::Object:
      // An active member that is missing or not a boolean refuses the scope.
      if (!identity.support_active) return std::nullopt;
      // An inactive support session leaves `support` empty, so its scope equals the scope with no
      // support session.
      if (*identity.support_active) {
        if (!identity.support_id || !is_valid_id(*identity.support_id)) return std::nullopt;
        support = *identity.support_id;
      }
      break;
  }
  auto tag = util::hmac_sha256(key, reply_draft_scope_message(origin, user_id, tenant_id, support));
  // The 32-byte tag becomes 64 hex characters.
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
}

std::expected<nlohmann::ordered_json, std::string> api_reply_draft_scope(
    Services& s, std::string_view api_origin, std::string_view user_id,
    std::string_view tenant_id) {
  if (auto ok = check_origin(s.origin, api_origin); !ok) return std::unexpected(ok.error());
  if (!is_valid_id(user_id) || !is_valid_id(tenant_id))
    return std::unexpected(kInvalidReplyDraftIdentity);

  auto scope_result = [](std::optional<std::string> scope) {
    nlohmann::json body;
    body["ok"] = true;
    body["data"] = {{"scope", scope ? nlohmann::json(*scope) : nlohmann::json(nullptr)}};
    return to_page_json(ApiResult{200, std::move(body), std::nullopt});
  };

  auto snapshot = current_session_credential(s, s.origin);
  if (!snapshot) return std::unexpected(snapshot.error());
  // With no stored credential there is no network call: the answer is 200 with a null scope.
  if (!*snapshot) return scope_result(std::nullopt);

  ApiRequest request;
  request.origin = s.origin;
  request.path = "/api/auth/me";
  request.method = "GET";
  // Sent without SESSION_LOCK, following the rule against holding a lock across a request.
  auto answer = site_api_call(s, std::move(request));
  if (!answer) return std::unexpected(answer.error());

  const nlohmann::json& body = answer->body;
  bool ok = body.is_object() && body.contains("ok") && body["ok"] == true;
  // A non-2xx status or an `ok` that is not true gives the refusal envelope, keeping the site's
  // status and Retry-After.
  if (answer->status < 200 || answer->status > 299 || !ok) {
    nlohmann::json refusal;
    refusal["ok"] = false;
    refusal["error"] = {{"code", kDraftScopeUnavailable},
                        {"message", kDraftScopeUnavailableMessage}};
    return to_page_json(ApiResult{answer->status, std::move(refusal), answer->retry_after});
  }

  auto guard = s.locks.session.lock_unpoisoned();
  if (!guard) return std::unexpected(kStorageUnavailable);
  auto again = current_session_credential(s, s.origin);
  if (!again) return std::unexpected(again.error());
  std::optional<std::string> scope;
  // If a sign-in or sign-out changed the credential during the request, the scope is null rather
  // than one derived with the new key from an answer for the old session.
  if (*again == *snapshot)
    scope = derive_reply_draft_scope(body, s.origin, **again, user_id, tenant_id);
  return scope_result(std::move(scope));
}

}  // namespace lh::site_api
