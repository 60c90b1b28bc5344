#pragma once
#include <string>

#include "framework/app.h"

namespace lh::shell {

// The menu-event hook: routes a chosen menu item by its id.
void handle_menu_event(const framework::App& app, const std::string& id);

}  // namespace lh::shell
