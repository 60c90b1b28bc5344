/*
 * Runs the setup hook's steps over a SetupHost, starting with the identifier comparison. Each step
 * returns at once on error, so the host gets no further calls after a failure.
 */
#include "shell/setup_steps.h"

#include <utility>

namespace lh::shell {

std::expected<void, std::string> check_app_identity(std::string_view configured,
                                                    std::string_view compiled) {
  // Both sizes must equal the fixed length. Two identical 26-byte identifiers still fail.
  if (configured.size() != compiled.size() || compiled.size() != APP_IDENTIFIER_LENGTH) {
    return std::unexpected(std::string(APP_IDENTITY_MISMATCH));
  }
  // The sizes are already equal, so indexing configured up to compiled's size stays in range.
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    if (configured[i] != compiled[i]) return std::unexpected(std::string(APP_IDENTITY_MISMATCH));
  }
  return {};
}

std::expected<void, std::string> setup_app_steps(SetupHost& host,
                                                 std::string_view compiled_identifier) {
  if (auto identity = check_app_identity(host.configured_identifier(), compiled_identifier);
      !identity) {
    return identity;
  }
  auto bar = host.build_menu();
  // The menu's error text is passed through, and install_menu is never called.
  if (!bar) return std::unexpected(std::move(bar.error()));
  if (auto installed = host.install_menu(std::move(*bar)); !installed) return installed;
  // A missing main window is not an error: the site host is still marked ready.
  if (host.find_main_window()) host.fit_main_window();
  host.mark_site_host_ready();
  return {};
}

std::string setup_failure_line(std::string_view hook_error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(hook_error);
}

}  // namespace lh::shell
