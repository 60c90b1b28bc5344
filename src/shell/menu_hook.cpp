#include "shell/menu_hook.h"

#include "shell/menu_routing.h"

namespace lh::shell {

namespace {

// The site host's operations bound to the application. The site window work they start lands with
// the site host; until then a chosen item changes nothing.
class AppSiteHostOps final : public SiteHostOps {
 public:
  explicit AppSiteHostOps(const framework::App& app) : app_(app) {}
  void open_site_destination(const SiteDestination&) override {}
  void run_site_script(SiteScript) override {}
  void zoom_site(ZoomStep) override {}
  void toggle_site_maximize() override {}
  void toggle_site_full_screen() override {}
  void open_new_site_window() override {}
  void reload_site() override {}
  void sign_out_from_menu() override {}

 private:
  [[maybe_unused]] const framework::App& app_;
};

}  // namespace

void on_menu_event(const framework::App& app, const std::string& id) {
  AppSiteHostOps ops(app);
  handle_menu_event(ops, id);
}

}  // namespace lh::shell
