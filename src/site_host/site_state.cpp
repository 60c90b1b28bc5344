#include "site_host/site_state.h"

#include <algorithm>

#include "site_host/deep_link.h"
#include "site_host/site_paths.h"

namespace lh::site_host {

SiteStateInner new_site_state() {
  return SiteStateInner{};
}

void store_pending_route(SiteState& state, const std::optional<std::string>& path) {
  if (!path || !normalize_site_path(*path)) return;
  auto guard = state.state.lock();
  if (guard->route_counter == UINT64_MAX) return;
  guard->pending_route = PendingRoute{*path, ++guard->route_counter};
}

void forget_site_window(SiteState& state, const std::string& label) {
  auto guard = state.state.lock();
  guard->window_policies.erase(label);
  guard->child_windows.erase(label);
}

void mark_site_host_ready(const framework::App& app) {
  auto record = app.state<SiteState>();
  if (!record) return;
  {
    auto guard = record->state.lock();
    guard->app_ready = true;
  }
  open_pending_route(app);
}

void open_pending_route(const framework::App&) {
  // The route stays stored until the site window can open it.
}

void fit_main_window(const framework::Window& window) {
  auto monitor = window.current_monitor();
  auto state = window.state();
  if (!monitor || !state) return;
  const auto& area = monitor->work_area;
  framework::Size size{std::min(state->rect.size.width, area.size.width),
                       std::min(state->rect.size.height, area.size.height)};
  framework::Point pos{std::clamp(state->rect.position.x, area.position.x,
                                  area.position.x + area.size.width - size.width),
                       std::clamp(state->rect.position.y, area.position.y,
                                  area.position.y + area.size.height - size.height)};
  (void)window.set_rect({pos, size});
}

void focus_app_window(const framework::App& app) {
  auto record = app.state<SiteState>();
  bool site_up = false;
  if (record) {
    auto guard = record->state.lock();
    site_up = guard->site_up;
  }
  auto window = site_up ? app.get_window("site") : std::nullopt;
  if (!window) window = app.get_window("main");
  if (!window) return;
  (void)window->set_minimized(false);
  (void)window->show();
  (void)window->set_focus();
}

void take_second_instance_deep_link(const framework::App& app,
                                    const std::vector<std::string>& args) {
  auto path = parse_deep_link(kDeepLinkScheme, args);
  if (!path) return;
  auto record = app.state<SiteState>();
  if (!record) return;
  store_pending_route(*record, path);
  open_pending_route(app);
}

}  // namespace lh::site_host
