/*
 * Connects the framework's window, page-load, exit and second-instance events to cleanup and focus
 * work in other subsystems. When the main window is destroyed, pairing attempts, pending
 * challenges and main's streams are cleared; when any other window is destroyed, it is forgotten
 * in the site state. When a page starts loading in main, the same state is cleared and that
 * webview's streams are dropped. The operations come from an App service when one is given,
 * otherwise from the defaults.
 */
#include "shell/hooks.h"

#include "browser_signin/pairings.h"
#include "chat_realtime/streams.h"
#include "site_api/pending_challenges.h"
#include "site_host/menu_sign_out.h"
#include "site_host/pending_route.h"
#include "site_host/site_state.h"
#include "site_host/site_window.h"

namespace lh::shell {

using framework::WindowEventKind;

HookOperations default_hook_operations() {
  return HookOperations{browser_signin::clear_pairing_attempts,
                        site_api::reset_pending_challenges,
                        chat_realtime::drop_webview_streams,
                        chat_realtime::drop_window_streams,
                        site_host::forget_site_window,
                        site_host::take_second_instance_deep_link,
                        site_host::focus_app_window};
}

namespace {

// A provided HookOperations replaces all seven defaults together; the two sets are never mixed.
HookOperations operations(const framework::App& app) {
  if (auto ops = app.service<HookOperations>()) return *ops;
  return default_hook_operations();
}

}  // namespace

void handle_window_event(const framework::Window& window, const framework::WindowEvent& event) {
  auto app = window.app();
  // Without a core every event is ignored, close requests included.
  if (!app.core()) return;
  if (event.kind() == WindowEventKind::CloseRequested) {
    // The close itself is not held back: main closes and the program ends.
    if (window.label() == "main") app.exit(0);
    return;
  }
  // Page-independent events other than close requests and destruction are ignored.
  if (event.kind() != WindowEventKind::Destroyed) return;
  auto ops = operations(app);
  if (window.label() == "main") {
    ops.clear_pairing_attempts(app);
    ops.reset_pending_challenges(app);
    ops.drop_window_streams(app, "main");
    return;
  }
  // When the app holds no SiteState, the closed window is simply not forgotten anywhere.
  if (auto state = app.state<site_host::SiteState>())
    ops.forget_site_window(*state, window.label());
}

void handle_page_load(const framework::Webview& webview, const std::string&,
                      framework::PageLoadEvent event) {
  // Only the start of a load in "main" clears state; finished loads and other webviews pass
  // through.
  if (webview.label() != "main" || event != framework::PageLoadEvent::Started) return;
  auto app = webview.app();
  if (!app.core()) return;
  auto ops = operations(app);
  ops.clear_pairing_attempts(app);
  ops.reset_pending_challenges(app);
  ops.drop_webview_streams(webview);
}

void handle_exit(const framework::App& app) {
  if (app.core()) site_host::end_menu_sign_out_at_exit(app);
}

// The working directory is unused; the arguments go to deep-link handling as received.
void handle_second_instance(const framework::App& app, std::vector<std::string> args, std::string) {
  auto ops = operations(app);
  // The deep link is stored before the window is focused, so focus lands on a window that already
  // has its route.
  ops.take_second_instance_deep_link(app, args);
  ops.focus_app_window(app);
}

}  // namespace lh::shell
