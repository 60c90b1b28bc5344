#pragma once
#include <expected>
#include <string>

#include "framework/app.h"

namespace lh::shell {

// The application's menu bar.
std::expected<framework::Menu, std::string> build_app_menu(const framework::App& app);

}  // namespace lh::shell
