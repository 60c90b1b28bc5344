#include "shell/menu_hook.h"

#include "shell/menu_routing.h"
#include "site_host/menu_actions.h"
#include "site_host/menu_sign_out.h"
#include "site_host/open_outside_link.h"
#include "site_host/site_handlers.h"

namespace lh::shell {

namespace {

// The site handlers a new child window is built with, and the outside opener of the help page.
const site_host::InstallSiteHandlers kInstallSiteHandlers = site_host::install_site_handlers;
const site_host::OpenOutsideFromWindow kOpenOutsideFromWindow =
    [](const framework::App& app, const std::string& label, const util::Url& url) {
      site_host::open_outside_from_window(app, label, url.href());
    };

// The site host's operations bound to the application; all run on the main thread and hand their
// window work to the blocking pool.
class AppSiteHostOps final : public SiteHostOps {
 public:
  explicit AppSiteHostOps(const framework::App& app) : app_(app) {}
  void open_site_destination(const SiteDestination& destination) override {
    site_host::SiteDestination d{static_cast<site_host::SiteDestinationKind>(destination.kind),
                                 std::string(destination.path.value_or(""))};
    site_host::open_site_destination(app_, d, kOpenOutsideFromWindow);
  }
  void run_site_script(SiteScript script) override {
    site_host::run_site_script(app_, static_cast<int>(script));
  }
  void zoom_site(ZoomStep step) override {
    site_host::zoom_site(app_, static_cast<site_host::ZoomAction>(step));
  }
  void toggle_site_maximize() override { site_host::toggle_site_maximize(app_); }
  void toggle_site_full_screen() override { site_host::toggle_site_full_screen(app_); }
  void open_new_site_window() override {
    site_host::open_new_site_window(app_, kInstallSiteHandlers);
  }
  void reload_site() override { site_host::reload_site(app_); }
  void sign_out_from_menu() override { site_host::sign_out_from_menu(app_); }

 private:
  const framework::App& app_;
};

}  // namespace

void on_menu_event(const framework::App& app, const std::string& id) {
  AppSiteHostOps ops(app);
  handle_menu_event(ops, id);
}

}  // namespace lh::shell
