#include "shell/menu_routing.h"

namespace lh::shell {

// The menu bar has no items of its own yet, so no id is routed.
void handle_menu_event(const framework::App&, const std::string&) {}

}  // namespace lh::shell
