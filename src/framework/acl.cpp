/*
 * Decides whether a page call may go on by matching the calling window, webview and page URL
 * against the access table's glob patterns. Denied grants are checked before allowed ones.
 * Unprefixed application commands from local pages skip the table unless checks_app_commands is
 * set.
 */
#include "framework/acl.h"

namespace lh::framework {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match that remembers the last '*' and, on a mismatch, retries with that star taking one
  // more byte. For "a*c" against "abbc", the star first takes nothing, then "b", then "bb", after
  // which "c" matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool grant_matches(const CommandGrant& grant, const CallOrigin& origin) {
  // A grant with remote_url applies only to remote pages whose URL matches it; one without applies
  // only to local pages. After that, any window pattern or any webview pattern is enough, and
  // empty lists match nothing.
  if (grant.remote_url) {
    if (origin.local || !glob_match(*grant.remote_url, origin.url)) return false;
  } else if (!origin.local) {
    return false;
  }
  for (const auto& w : grant.windows)
    if (glob_match(w, origin.window_label)) return true;
  for (const auto& w : grant.webviews)
    if (glob_match(w, origin.webview_label)) return true;
  return false;
}

bool any_match(const std::map<std::string, std::vector<CommandGrant>>& grants, std::string_view key,
               const CallOrigin& origin) {
  auto it = grants.find(std::string(key));
  if (it == grants.end()) return false;
  for (const auto& g : it->second)
    if (grant_matches(g, origin)) return true;
  return false;
}

}  // namespace

bool access_allowed(const AccessTable& table, std::string_view command, const CallOrigin& origin) {
  // A command that is both denied and allowed for the same origin is refused.
  bool plugin = command.starts_with("plugin:");
  if (!plugin && origin.local && !table.checks_app_commands) return true;
  if (any_match(table.denied, command, origin)) return false;
  return any_match(table.allowed, command, origin);
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace lh::framework
