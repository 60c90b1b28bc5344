#pragma once
// The webview permission policy: only `site`, while it shows the configured origin over HTTPS, may
// use the microphone, notifications and autoplay; there clipboard read and multiple automatic
// downloads keep the webview's default; everything else is denied.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace lh::shell {

// Whether `url` is an https URL without user name or password whose origin is exactly `origin`.
bool is_site_origin_url(std::string_view origin, std::string_view url);

// The pure decision: `url` is the webview's current address (none when it cannot be read).
framework::PermissionVerdict permission_policy(std::string_view label,
                                               const std::optional<std::string>& url,
                                               framework::PermissionKind kind,
                                               std::string_view site_origin);

// The application-wide permission hook.
framework::PermissionVerdict decide_permission_request(const framework::Webview& webview,
                                                       framework::PermissionKind kind);

}  // namespace lh::shell
