#pragma once
// The application menu bar: File, View, Go, AI, Tools, Window and Help, with the page groups placed
// at fixed spots. Built once during setup; the menu items raise events that menu_routing serves.
#include <expected>
#include <string>
#include <string_view>

#include "framework/menu_model.h"

namespace lh::shell {

inline constexpr std::string_view PRODUCT_NAME = "LanternHook Dev";
inline constexpr std::string_view ABOUT_COPYRIGHT = "Copyright \u00a9 LanternHook";

struct AppMenuInputs {
  std::string package_version;  // the package information's version, as text
  std::string site_origin;      // the configured site origin, with its scheme
};

// The About box data: name, version, rights line and website; the other fields stay unset.
framework::AboutMetadata about_metadata(const AppMenuInputs& inputs);

// Builds the whole menu bar through `factory`. The first failing step's error comes back unchanged
// and nothing built so far survives.
std::expected<framework::MenuBar, std::string> build_app_menu(framework::MenuFactory& factory,
                                                              const AppMenuInputs& inputs);

}  // namespace lh::shell
