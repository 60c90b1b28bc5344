#include "shell/permission.h"

#include "build_config.h"

namespace lh::shell {

using framework::PermissionKind;
using framework::PermissionVerdict;

bool is_site_origin_url(std::string_view origin, std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  auto rest = url.substr(kScheme.size());
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (authority.find_first_of("\\ \t\r\n") != std::string_view::npos) return false;
  std::string host(authority);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.ends_with(":443")) host.resize(host.size() - 4);
  if (host.ends_with(":")) return false;
  return "https://" + host == origin;
}

PermissionVerdict permission_policy(std::string_view label, const std::optional<std::string>& url,
                                    PermissionKind kind, std::string_view site_origin) {
  if (!url) return PermissionVerdict::Deny;
  if (label != "site") return PermissionVerdict::Deny;
  bool on_site = is_site_origin_url(site_origin, *url);
  switch (static_cast<int>(kind)) {
    case static_cast<int>(PermissionKind::Microphone):
    case static_cast<int>(PermissionKind::Notifications):
    case static_cast<int>(PermissionKind::Autoplay):
      return on_site ? PermissionVerdict::Allow : PermissionVerdict::Deny;
    case static_cast<int>(PermissionKind::ClipboardRead):
    case static_cast<int>(PermissionKind::MultipleAutomaticDownloads):
      return on_site ? PermissionVerdict::Default : PermissionVerdict::Deny;
    default:
      return PermissionVerdict::Deny;
  }
}

PermissionVerdict decide_permission_request(const framework::Webview& webview,
                                            PermissionKind kind) {
  auto url = webview.url();
  return permission_policy(webview.label(), url ? std::optional<std::string>(*url) : std::nullopt,
                           kind, build::kSiteOrigin);
}

}  // namespace lh::shell
