#pragma once
// api_site_state: the sign-in window's first question (mode, signed in, reachable). Reads only.
#include <expected>
#include <functional>
#include <string>

#include "framework/app.h"
#include "site_api/services.h"

namespace lh::site_host {

inline constexpr char kSignInWindowOnly[] =
    "This action is only available in the app's sign-in window.";
inline constexpr std::chrono::seconds kReachabilityTimeout{8};

// The two reads behind the answer, so the command can be built over any site services.
struct SiteStateProbes {
  // GET /api/auth/me without a session within 8 s: any answer means reachable.
  std::function<bool()> reachable;
  // A stored session whose expiry is still acceptable.
  std::function<bool()> stored_session_is_valid;
};

bool probe_site_reachable(const site_api::Services& services);
bool stored_session_is_valid(site_api::Services& services);
SiteStateProbes site_state_probes(site_api::Services& services);

// Any em_session cookie with a value in the shared store, else a valid stored session. Waits for
// the main thread: blocking pool only.
bool read_site_sign_in_task(const framework::App& app, const SiteStateProbes& probes);

// Runs on a worker: the caller check, the origin guard, the probe, then the sign-in read on the
// blocking pool. Answers {"mode":"hosted","signedIn":..,"reachable":..}.
std::expected<std::string, std::string> api_site_state(const framework::App& app,
                                                       const std::string& caller_label,
                                                       const std::string& api_origin,
                                                       const SiteStateProbes& probes);

}  // namespace lh::site_host
