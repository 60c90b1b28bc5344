/*
 * Answers the sign-in window's state question from two probes: a GET to the site's auth endpoint
 * sent without any session credential, for reachability, and a sign-in read that checks the main
 * window's site cookies first and falls back to the stored session's expiry. site_state_probes
 * binds both probes to one services object by reference, so that object must outlive the probes.
 * api_site_state rejects any caller but `main` and any wrong origin, runs the reachability probe
 * on the calling worker, then runs the sign-in read on the blocking pool and joins it before
 * building the JSON answer.
 */
#include "site_host/site_state_command.h"

#include <future>

#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "site_host/cookie_store.h"
#include "site_host/rules/state_query.h"
#include "site_host/site_state.h"

namespace lh::site_host {

bool probe_site_reachable(const site_api::Services& services) {
  auto client = site_api::build_site_client(services);
  // A client that cannot be built counts as unreachable rather than as an error.
  if (!client) return false;
  // No session credential: neither the cookie nor a bearer token goes with the probe.
  auto request = client->request("GET", services.origin + "/api/auth/me", kReachabilityTimeout);
  auto answer = client->send(request);
  // Any response, whatever its status, counts as reachable; only a failed send gives false.
  return answer.has_value();
}

bool stored_session_is_valid(site_api::Services& services) {
  auto stored = site_api::read_stored_session(services, services.origin);
  // A failed read and a read that found no session both give false.
  if (!stored || !*stored) return false;
  const auto now = unix_seconds(services.clock.system_now());
  return site_api::session_token_expiry(**stored, now).has_value();
}

SiteStateProbes site_state_probes(site_api::Services& services) {
  return SiteStateProbes{[&services] { return probe_site_reachable(services); },
                         [&services] { return stored_session_is_valid(services); }};
}

bool read_site_sign_in_task(const framework::App& app, const SiteStateProbes& probes) {
  if (cookies_show_signed_in(main_window_site_cookies(app))) return true;
  // An empty probe function counts as not signed in instead of being called.
  return probes.stored_session_is_valid && probes.stored_session_is_valid();
}

std::expected<std::string, std::string> api_site_state(const framework::App& app,
                                                       const std::string& caller_label,
                                                       const std::string& api_origin,
                                                       const SiteStateProbes& probes) {
  if (caller_label != kMainLabel) return std::unexpected(std::string(kSignInWindowOnly));
  if (auto guard = site_api::check_origin(site_api::configured_site_origin(), api_origin); !guard)
    return std::unexpected(guard.error());
  const bool reachable = probes.reachable && probes.reachable();

  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  // The promise is shared so the task can fulfil it independently of this frame; a throwing read
  // still sets false, so a task that runs always sets a value.
  auto task = app.runtime().spawn_blocking([done, app, probes](std::stop_token) {
    bool signed_in = false;
    try {
      signed_in = read_site_sign_in_task(app, probes);
    } catch (...) {
      signed_in = false;
    }
    done->set_value(signed_in);
  });
  bool signed_in = false;
  // A task dropped before it ran (runtime shutting down) counts as a failed read.
  task.join();
  // A zero wait reads the result only if the task already set it; otherwise signed_in stays false
  // instead of blocking.
  if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    signed_in = answer.get();
  return site_state_result_json(signed_in, reachable);
}

}  // namespace lh::site_host
