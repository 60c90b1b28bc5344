/*
 * Turns the default capability into the command access table: each "core:<group>:allow-<command>"
 * permission becomes a grant for the capability's windows under the key
 * "plugin:<group>|<command>", and other permissions are skipped.
 */
#include "context/access.h"

namespace lh::context {

Capability default_capability() {
  return Capability{"default", {"main"}, {"core:event:allow-listen", "core:event:allow-unlisten"}};
}

framework::AccessTable resolve_capability(const Capability& capability) {
  framework::AccessTable table;
  table.checks_app_commands = false;
  for (const auto& permission : capability.permissions) {
    // "core:<group>:allow-<command>"
    auto last = permission.rfind(':');
    if (last == std::string::npos || !permission.starts_with("core:")) continue;
    // For "core:event:allow-listen", the last ':' is at index 10, so the group is "event", the
    // member is "allow-listen" and the key is "plugin:event|listen".
    std::string group = permission.substr(5, last - 5);
    std::string member = permission.substr(last + 1);
    if (!member.starts_with("allow-") || group.empty()) continue;
    std::string command = member.substr(6);
    // Dashes become underscores: "allow-emit-to" gives the command "emit_to".
    for (char& c : command)
      if (c == '-') c = '_';
    std::string key = "plugin:" + group + "|" + command;
    // If two permissions map to the same key, only the first grant is kept.
    if (table.allowed.contains(key)) continue;
    table.allowed[key].push_back(framework::CommandGrant{capability.windows, {}, std::nullopt});
  }
  return table;
}

framework::AccessTable access_table() {
  return resolve_capability(default_capability());
}

}  // namespace lh::context
