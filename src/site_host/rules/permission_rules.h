#pragma once
// The one permission policy of the shell's permission hook and of every site webview's handler.
#include <cstdint>
#include <optional>
#include <string_view>

namespace lh::site_host {

// Numbers as the framework derives them from the webview's request kind; 5, 8 and 11 never occur.
enum class WebPermissionKind : std::uint8_t {
  Microphone = 0,
  Camera = 1,
  Geolocation = 2,
  Notifications = 3,
  ClipboardRead = 4,
  MidiSystemExclusive = 6,
  OtherSensors = 7,
  LocalFonts = 9,
  WindowManagement = 10,
  MultipleAutomaticDownloads = 12,
  FileReadWrite = 13,
  Autoplay = 14,
  Other = 15,
};

enum class PermissionVerdict : std::uint8_t { Allow = 0, Deny = 1, Default = 2 };

// Any number that is not one of the kinds above is Other.
WebPermissionKind permission_kind_from_number(int number);

// Only the webview labelled exactly "site", while its current URL is known and on the configured
// origin over HTTPS, gets Allow (microphone, notifications, autoplay) or Default (clipboard read,
// multiple automatic downloads); everything else is Deny.
PermissionVerdict decide_permission(std::string_view label,
                                    std::optional<std::string_view> current_url,
                                    WebPermissionKind kind, std::string_view configured_origin);

}  // namespace lh::site_host
