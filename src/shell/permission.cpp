/*
 * Adapts the framework's permission request to the site host's policy. It passes the webview's
 * label, its URL when it has one, the kind by its numeric value and the build's site origin, then
 * maps the verdict back.
 */
#include "shell/permission.h"

#include "build_config.h"
#include "site_host/rules/permission_rules.h"

namespace lh::shell {

framework::PermissionVerdict decide_permission_request(const framework::Webview& webview,
                                                       framework::PermissionKind kind) {
  auto url = webview.url();
  auto verdict = site_host::decide_permission(
      webview.label(), url ? std::optional<std::string_view>(*url) : std::nullopt,
      site_host::permission_kind_from_number(static_cast<int>(kind)), build::kSiteOrigin);
  // Deny, and any value outside the three cases, falls through to Deny.
  switch (verdict) {
    case site_host::PermissionVerdict::Allow:
      return framework::PermissionVerdict::Allow;
    case site_host::PermissionVerdict::Default:
      return framework::PermissionVerdict::Default;
    case site_host::PermissionVerdict::Deny:
      break;
  }
  return framework::PermissionVerdict::Deny;
}

}  // namespace lh::shell
