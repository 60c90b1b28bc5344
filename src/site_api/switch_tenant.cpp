/*
 * Switches the stored site session to another workspace. It checks the origin and the tenant id
 * and refuses while a paired session exists. It forgets board uploads and, under SESSION_LOCK,
 * stops streams and cancels any account action. It then posts the trimmed id to
 * /api/auth/switch_tenant with no lock held and returns the scrubbed answer in page form.
 */
#include "site_api/switch_tenant.h"

#include "site_api/paired_session.h"
#include "site_api/request.h"
#include "site_api/scrub.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/unicode.h"

namespace lh::site_api {

std::expected<nlohmann::ordered_json, std::string> api_switch_tenant(Services& s,
                                                                     std::string_view api_origin,
                                                                     std::string_view tenant_id) {
  if (auto ok = check_origin(s.origin, api_origin); !ok) return std::unexpected(ok.error());
  // The 200-byte cap applies to the untrimmed id, so surrounding white space counts toward it.
  if (tenant_id.size() > kMaxTenantIdBytes) return std::unexpected(kInvalidWorkspace);
  std::string_view trimmed = util::trim_white_space(tenant_id);
  if (trimmed.empty()) return std::unexpected(kInvalidWorkspace);

  // A paired session is bound to its workspace: it is chosen in the browser.
  auto paired = current_paired_session(s, s.origin);
  if (!paired) return std::unexpected(paired.error());
  // Any stored paired session refuses the switch, before anything is cleared.
  if (*paired) return std::unexpected(kPairedSwitchRefused);

  // Everything tied to the old workspace is stale from here on.
  if (s.forget_origin_board_uploads) s.forget_origin_board_uploads(s.origin);
  {
    // The guard is released at the end of this block, before the request, because SESSION_LOCK is
    // never held across a network request.
    auto guard = s.locks.session.lock_unpoisoned();
    if (!guard) return std::unexpected(kStorageUnavailable);
    if (s.stop_origin_streams) s.stop_origin_streams(s.origin);
    if (s.cancel_account_action) s.cancel_account_action(s.origin);
  }

  ApiRequest request;
  request.origin = s.origin;
  request.path = "/api/auth/switch_tenant";
  request.method = "POST";
  nlohmann::ordered_json body;
  body["tenantId"] = std::string(trimmed);
  request.body = std::move(body);
  auto answer = site_api_call(s, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  scrub_sensitive_fields(answer->body);
  return to_page_json(*answer);
}

}  // namespace lh::site_api
