#pragma once
// Window-event, page-load and second-instance hooks. They report no failure.
#include <functional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace lh::site_host {
struct SiteState;
}

namespace lh::shell {

// The operations of other subsystems that the hooks call. The defaults are the real ones; an App
// may be given another set as a service (tests record the order of the calls that way).
struct HookOperations {
  std::function<void(const framework::App&)> clear_pairing_attempts;
  std::function<void(const framework::App&)> reset_pending_challenges;
  std::function<void(const framework::Webview&)> drop_webview_streams;
  std::function<void(const framework::App&, const std::string&)> drop_window_streams;
  std::function<void(site_host::SiteState&, const std::string&)> forget_site_window;
  std::function<void(const framework::App&, const std::vector<std::string>&)>
      take_second_instance_deep_link;
  std::function<void(const framework::App&)> focus_app_window;
};

HookOperations default_hook_operations();

void handle_window_event(const framework::Window& window, const framework::WindowEvent& event);
void handle_page_load(const framework::Webview& webview, const std::string& url,
                      framework::PageLoadEvent event);
// The event loop has ended (main thread): a menu sign-out still under way keeps its promise.
void handle_exit(const framework::App& app);
void handle_second_instance(const framework::App& app, std::vector<std::string> args,
                            std::string cwd);

}  // namespace lh::shell
