#pragma once
// The command gate's table: one capability, "default", for the local page in `main`.
#include <string>
#include <vector>

#include "framework/acl.h"

namespace lh::context {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "core:event:allow-listen" style
};

// The capability the configuration names. Of the framework's own commands the front end uses only
// event subscription, so only that is granted.
Capability default_capability();

// Resolves a capability's permissions into grants: "<catalogue>:allow-<command>" becomes the key
// "plugin:<group>|<command>" ("-" back to "_"), granted to the capability's windows for local
// pages.
framework::AccessTable resolve_capability(const Capability& capability);

// The compiled-in table.
framework::AccessTable access_table();

}  // namespace lh::context
