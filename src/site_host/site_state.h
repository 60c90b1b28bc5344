#pragma once
// SiteState: the site host's record, and the few site-host services the shell calls.
// Lock order: SITE_WINDOW_LOCK, then SESSION_LOCK, then `state`; `downloads` is a leaf lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/sync.h"

namespace lh::site_host {

struct PendingRoute {
  std::string path;
  std::uint64_t seq = 0;
};

struct WindowPolicyRecord {
  std::string label;
};

struct SiteStateInner {
  std::optional<PendingRoute> pending_route;
  std::uint64_t route_counter = 0;
  std::map<std::string, WindowPolicyRecord> window_policies;  // by label
  std::map<std::string, std::uint64_t> child_windows;         // label -> child number
  bool app_ready = false;
  bool site_up = false;
};

struct SiteState {
  explicit SiteState(SiteStateInner inner) : state(std::move(inner)) {}
  framework::Poisonable<SiteStateInner> state;
  framework::Poisonable<std::vector<std::int64_t>> downloads;  // recent download times
  std::atomic<std::uint64_t> child_counter{0};
  std::atomic<std::uint64_t> zoom_generation{0};
};

// The initial contents: no pending route, every map empty, every flag cleared.
SiteStateInner new_site_state();
// Stores a path that normalises as the pending route (replacing an earlier one); nothing else
// changes anything. A poisoned mutex is used all the same.
void store_pending_route(SiteState& state, const std::optional<std::string>& path);
// Removes the window policy record and the child-window record of `label`.
void forget_site_window(SiteState& state, const std::string& label);
// Marks the application as set up, then opens a waiting pending route.
void mark_site_host_ready(const framework::App& app);
// Hands a stored pending route to the site host's window work (comes with the site window).
void open_pending_route(const framework::App& app);
// Fits `main` to the work area of its monitor; failures are ignored.
void fit_main_window(const framework::Window& window);
// Brings `site` (when up) or `main` to the front; failures are ignored.
void focus_app_window(const framework::App& app);
// Keeps the deep link of a later launch as the pending route and opens it.
void take_second_instance_deep_link(const framework::App& app,
                                    const std::vector<std::string>& args);

}  // namespace lh::site_host
