#include "shell/setup.h"

#include <cstring>

#include "build_config.h"
#include "shell/app_menu.h"
#include "site_host/site_state.h"

namespace lh::shell {

static_assert(build::kAppIdentifier.size() == 27, "the identifier is 27 bytes");

std::expected<void, std::string> setup_app(const framework::App& app) {
  const std::string& identifier = app.context().config.identifier;
  constexpr std::string_view compiled = build::kAppIdentifier;
  if (identifier.size() != compiled.size() ||
      std::memcmp(identifier.data(), compiled.data(), compiled.size()) != 0)
    return std::unexpected(std::string(kIdentityMismatch));
  auto menu = build_app_menu(app);
  if (!menu) return std::unexpected(menu.error());
  if (auto installed = app.set_app_menu(std::move(*menu)); !installed)
    return std::unexpected(installed.error());
  if (auto main = app.get_window("main")) site_host::fit_main_window(*main);
  site_host::mark_site_host_ready(app);
  return {};
}

}  // namespace lh::shell
