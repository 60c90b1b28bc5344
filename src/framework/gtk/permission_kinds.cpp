/*
 * Maps a WebKit permission request to the framework's kinds, and folds the verdicts for those
 * kinds into one answer.
 */
#include "framework/gtk/permission_kinds.h"

namespace lh::framework::gtk {

std::vector<PermissionKind> permission_kinds(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    std::vector<PermissionKind> kinds;
    // Microphone comes before Camera when a request asks for both.
    if (webkit_user_media_permission_is_for_audio_device(media))
      kinds.push_back(PermissionKind::Microphone);
    if (webkit_user_media_permission_is_for_video_device(media))
      kinds.push_back(PermissionKind::Camera);
    if (kinds.empty()) kinds.push_back(PermissionKind::Other);  // display capture
    return kinds;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {PermissionKind::Geolocation};
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {PermissionKind::Notifications};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {PermissionKind::ClipboardRead};
  return {PermissionKind::Other};
}

PermissionVerdict combine_verdicts(std::span<const PermissionVerdict> verdicts) {
  if (verdicts.empty()) return PermissionVerdict::Deny;
  bool all_allow = true;
  for (PermissionVerdict v : verdicts) {
    if (v == PermissionVerdict::Deny) return PermissionVerdict::Deny;
    if (v != PermissionVerdict::Allow) all_allow = false;
  }
  // Example: {Allow, Default} gives Default, and {Allow, Deny} returns Deny as soon as the Deny is
  // seen.
  return all_allow ? PermissionVerdict::Allow : PermissionVerdict::Default;
}

}  // namespace lh::framework::gtk
