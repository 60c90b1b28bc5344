#pragma once
// The command gate: compiled-in grants of page commands, checked for every page call before it
// reaches a plugin or the application's command handler.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::framework {

struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling webview's label
  // Local: the page is served from the application's own assets. Remote: its URL matches this glob.
  std::optional<std::string> remote_url;
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  // Whether the application's own (unprefixed) commands are checked for local pages too.
  bool checks_app_commands = false;
};

struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // served from the application's own assets
  std::string url;
};

// '*' matches any run of bytes, '?' one byte; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the call may go on. Plugin commands ("plugin:...") and, for remote pages or when
// checks_app_commands is set, the application's commands must match an allowed grant and no denied
// one.
bool access_allowed(const AccessTable& table, std::string_view command, const CallOrigin& origin);

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view command);

}  // namespace lh::framework
