#pragma once
#include <string>

#include "framework/app.h"

namespace lh::shell {

// The framework's menu-event hook: routes the item's id to the site host's operations.
void on_menu_event(const framework::App& app, const std::string& id);

}  // namespace lh::shell
