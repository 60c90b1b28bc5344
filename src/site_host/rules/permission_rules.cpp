/*
 * Decides web permission requests for the main site window and maps raw permission numbers to
 * kinds.
 */
#include "site_host/rules/permission_rules.h"

#include "site_host/rules/site_paths.h"

namespace lh::site_host {

WebPermissionKind permission_kind_from_number(int n) {
  // Only the listed numbers become their own kinds; gaps such as 5, 8 and 11, negatives, and 15 or
  // more become Other, which is denied.
  switch (n) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
      return static_cast<WebPermissionKind>(n);
    default:
      return WebPermissionKind::Other;
  }
}

PermissionVerdict decide_permission(std::string_view label,
                                    std::optional<std::string_view> current_url,
                                    WebPermissionKind kind, std::string_view configured_origin) {
  // Only the main "site" window, with a current page on the configured origin, gets anything but
  // Deny; child windows are always denied.
  if (!current_url || label != "site") return PermissionVerdict::Deny;
  if (!is_site_origin_url(configured_origin, *current_url)) return PermissionVerdict::Deny;
  switch (kind) {
    case WebPermissionKind::Microphone:
    case WebPermissionKind::Notifications:
    case WebPermissionKind::Autoplay:
      return PermissionVerdict::Allow;
    case WebPermissionKind::ClipboardRead:
    case WebPermissionKind::MultipleAutomaticDownloads:
      return PermissionVerdict::Default;
    default:
      return PermissionVerdict::Deny;
  }
}

}  // namespace lh::site_host
