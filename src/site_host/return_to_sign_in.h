#pragma once
// The way back to `main`: a two-stage request (a token taken on the main thread, re-checked under
// SITE_WINDOW_LOCK on the blocking pool), the rearrangement of the windows and the site-return
// event, and the close request of `site`.
#include <optional>
#include <string>

#include "framework/app.h"
#include "site_host/site_state.h"

namespace lh::site_host {

inline constexpr char kSiteReturnEvent[] = "site-return";

// {"reason":"<reason>"}
std::string site_return_payload(SignOutReason reason);

// Main thread: takes a token for the current action and starts the return task; no token, no
// return.
void request_return_to_sign_in(const framework::App& app, SignOutReason reason,
                               const std::optional<std::string>& return_path);
// Blocking pool: SITE_WINDOW_LOCK, the re-check and reset, then the return itself.
void return_to_sign_in_task(const framework::App& app, const ReturnToken& token,
                            const std::optional<std::string>& return_path, SignOutReason reason);
// The caller holds SITE_WINDOW_LOCK and has already reset the site session for `owner`.
void return_to_sign_in(const framework::App& app, SignOutReason reason,
                       const ActionSnapshot& owner);
// Main thread, on the close request of `site`; true lets the window close.
bool handle_site_close_request(const framework::App& app);

}  // namespace lh::site_host
