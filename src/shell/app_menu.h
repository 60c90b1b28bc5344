#pragma once
#include <expected>
#include <string>

#include "framework/app.h"
#include "framework/menu_model.h"

namespace lh::shell {

// The application's menu bar (menu_bar.h), with the package version and the site origin.
std::expected<framework::MenuBar, std::string> build_app_menu(const framework::App& app);

}  // namespace lh::shell
