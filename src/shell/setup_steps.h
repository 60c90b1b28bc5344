#pragma once
// The setup hook's steps over a small host interface, so their order and failures hold without a
// running framework: identity check, menu bar, main-window fit, then the site host's ready mark.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "framework/menu_model.h"

namespace lh::shell {

inline constexpr std::size_t APP_IDENTIFIER_LENGTH = 27;
inline constexpr std::string_view APP_IDENTITY_MISMATCH =
    "App identity does not match its compiled environment";
inline constexpr int SETUP_FAILURE_EXIT_CODE = 101;

// The configuration's identifier against the compiled one: lengths first, then every byte.
std::expected<void, std::string> check_app_identity(std::string_view configured,
                                                    std::string_view compiled);

// What the setup hook does to the application; the framework-facing setup_app binds it.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual std::string configured_identifier() = 0;
  virtual std::expected<framework::MenuBar, std::string> build_menu() = 0;
  // Makes the bar the application-wide menu, shown on every window without a menu of its own.
  virtual std::expected<void, std::string> install_menu(framework::MenuBar bar) = 0;
  // Looks up the webview window "main"; fit_main_window is called only when it exists.
  virtual bool find_main_window() = 0;
  virtual void fit_main_window() = 0;
  virtual void mark_site_host_ready() = 0;
};

// Runs the steps in order and returns the first error unchanged; nothing after a failed step runs.
std::expected<void, std::string> setup_app_steps(SetupHost& host,
                                                 std::string_view compiled_identifier);

// The standard-error line for a failed setup hook (the process then exits with 101).
std::string setup_failure_line(std::string_view hook_error);

}  // namespace lh::shell
