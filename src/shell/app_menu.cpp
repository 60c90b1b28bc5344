/*
 * Builds the application menu bar from the package version, formatted "major.minor.patch" (for
 * example 1.4.0), and the compiled-in site origin, using a fresh MenuFactory.
 */
#include "shell/app_menu.h"

#include "build_config.h"
#include "shell/menu_bar.h"

namespace lh::shell {

std::expected<framework::MenuBar, std::string> build_app_menu(const framework::App& app) {
  const auto& version = app.context().package.version;
  AppMenuInputs inputs;
  inputs.package_version = std::to_string(version.major) + "." + std::to_string(version.minor) +
                           "." + std::to_string(version.patch);
  inputs.site_origin = std::string(build::kSiteOrigin);
  framework::MenuFactory factory;
  return build_app_menu(factory, inputs);
}

}  // namespace lh::shell
