/*
 * Binds the setup hook's steps to a running application. AppSetupHost answers each SetupHost call
 * from the App's context, menu and windows, and setup_app passes it with the compiled identifier
 * to setup_app_steps, which fixes the order and stops at the first failure. The host keeps the
 * "main" window it found, so the later fit call works on that same window.
 */
#include "shell/setup.h"

#include "build_config.h"
#include "context/app_config.h"
#include "shell/menu_bar.h"
#include "shell/setup_steps.h"
#include "site_host/pending_route.h"
#include "site_host/site_state.h"
#include "site_host/site_window.h"

namespace lh::shell {

namespace {

// Stops the build when the compiled identifier's size differs from the length check_app_identity
// demands, so that mismatch cannot first appear at start-up.
static_assert(build::kAppIdentifier.size() == APP_IDENTIFIER_LENGTH, "the identifier is 27 bytes");

// The setup steps bound to a running application.
class AppSetupHost final : public SetupHost {
 public:
  explicit AppSetupHost(const framework::App& app) : app_(app) {}

  std::string configured_identifier() override { return app_.context().config.identifier; }

  std::expected<framework::MenuBar, std::string> build_menu() override {
    framework::MenuFactory factory;
    const auto& v = app_.context().package.version;
    // Version 1, 4, 0 gives the text "1.4.0". The menu's origin is the compiled one, not taken
    // from the context.
    AppMenuInputs inputs{
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch),
        std::string(build::kSiteOrigin)};
    return build_app_menu(factory, inputs);
  }

  std::expected<void, std::string> install_menu(framework::MenuBar bar) override {
    return app_.set_app_menu(std::move(bar));
  }

  bool find_main_window() override {
    // Stored for fit_main_window. It is left empty when the lookup fails, and fitting then does
    // nothing.
    main_ = app_.get_window("main");
    return main_.has_value();
  }

  void fit_main_window() override {
    if (main_) site_host::fit_main_window(*main_);
  }

  void mark_site_host_ready() override { site_host::mark_site_host_ready(app_); }

 private:
  const framework::App& app_;
  std::optional<framework::Window> main_;
};

}  // namespace

std::expected<void, std::string> setup_app(const framework::App& app) {
  AppSetupHost host(app);
  return setup_app_steps(host, build::kAppIdentifier);
}

}  // namespace lh::shell
