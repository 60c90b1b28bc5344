#pragma once
// The pending route: a deep link (command line or a later launch), a menu destination or a return
// path waits in SiteState until a confirmed site page with a live session shows; then it is opened
// in `site`.
#include <string>
#include <vector>

#include "framework/app.h"
#include "site_host/site_state.h"

namespace lh::site_host {

// End of setup (main thread): host_ready, then open a waiting route.
void mark_site_host_ready(const framework::App& app);
// A later launch's arguments (program path first): its deep link becomes the pending route.
void take_second_instance_deep_link(const framework::App& app,
                                    const std::vector<std::string>& args);
// Schedules the opening of the pending route on the blocking pool; never waits.
void open_pending_route(const framework::App& app);
// Blocking pool: opens the route under SITE_WINDOW_LOCK, or returns to sign-in when the shared
// store no longer holds a session cookie; reports nothing.
void open_pending_route_task(const framework::App& app, const PendingRoute& ticket,
                             const ActionSnapshot& owner);

}  // namespace lh::site_host
