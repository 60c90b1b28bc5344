#include "shell/app_menu.h"

namespace lh::shell {

// The menu bar with its items comes with the menu work; until then the bar is empty.
std::expected<framework::Menu, std::string> build_app_menu(const framework::App&) {
  return framework::Menu{};
}

}  // namespace lh::shell
