// api_pairing_start: registers the hand-off request, records it in the attempt and opens the
// browser where the user approves it.
#include <chrono>

#include "browser_signin/handoff_answer.h"
#include "browser_signin/pairing_commands.h"
#include "browser_signin/pairing_rules.h"
#include "build_config.h"
#include "site_api/request.h"
#include "site_api/validators.h"
#include "site_host/open_outside_link.h"
#include "site_host/site_platform.h"

namespace lh::browser_signin {
namespace {

// The checked hand-off request together with its wall-clock reading, so run_start can turn the
// site's wall-clock expiry into a steady-clock deadline.
struct Registered {
  HandoffRequest request;
  std::int64_t wall_ms = 0;  // the wall-clock reading the expiry was checked against
};

std::expected<Registered, std::string> register_handoff(site_api::Services& s,
                                                        const std::string& origin,
                                                        const std::string& email_hint) {
  // Runs with no lock held; the caller re-checks the attempt afterwards.
  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(client.error());
  net::Request request = client->request("POST", origin + "/api/auth/handoff/requests");
  request.headers.push_back({"Content-Type", "application/json"});
  util::OrderedJson body;
  body["client"] = "desktop";
  body["device_label"] = "Lanternhook Desktop";
  body["email_hint"] = email_hint;
  request.body = body.dump();
  auto answer = client->send(request);
  // A transport failure is reported as kNotConfirmed rather than with its own text.
  if (!answer) return std::unexpected(kNotConfirmed);
  auto data = read_handoff_answer(**answer);
  if (!data) return std::unexpected(data.error());
  // The wall clock is read after the answer arrives; a reading before the epoch is refused rather
  // than passed on as a negative millisecond count.
  const auto wall = s.clock.system_now().time_since_epoch();
  if (wall.count() < 0) return std::unexpected(kNotConfirmed);
  Registered out;
  out.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  auto checked = check_handoff_request(*data, out.wall_ms, build::kHandoffPollTokenPrefix);
  if (!checked) return std::unexpected(checked.error());
  out.request = std::move(*checked);
  return out;
}

// Everything after the attempt began; the caller marks the attempt failed on an error.
std::expected<HandoffRequest, std::string> run_start(
    const framework::App& app, site_api::Services& s, Pairings& p, const std::string& origin,
    const std::string& attempt_id, const std::string& email_hint, const std::string& browser_url) {
  // Each step done without locks is followed by ensure_pairing_current, because the attempt can be
  // replaced, cancelled or run past its deadline meanwhile.
  auto registered = register_handoff(s, origin, email_hint);
  if (!registered) return std::unexpected(registered.error());
  if (auto ok = ensure_pairing_current(s, p, origin, attempt_id); !ok)
    return std::unexpected(ok.error());
  {
    auto attempts = p.attempts.lock_unpoisoned();
    if (!attempts) return std::unexpected(kNotConfirmed);
    auto it = (*attempts)->find(origin);
    // ensure_pairing_current has already released its locks, so the id is checked again under the
    // attempts mutex before anything is written.
    if (it == (*attempts)->end() || it->second.attempt_id != attempt_id)
      return std::unexpected(kAttemptReplaced);
    PendingPairing& a = it->second;
    a.request_id = registered->request.request_id;
    a.poll_token = registered->request.poll_token;
    // Worked example: if the site's expiry is 90000 ms past wall_ms, the deadline becomes steady
    // now + 90 s. This replaces the lifetime set by begin_pairing_attempt and is not affected by
    // later wall-clock changes.
    a.deadline = s.clock.steady_now() +
                 std::chrono::milliseconds(registered->request.expires_at_ms - registered->wall_ms);
    // Pending with next_poll_at still at the begin time lets the first poll go out at once.
    a.state = PairingState::Pending;
  }
  // Checked once more, so a replaced or cancelled attempt does not open the browser.
  if (auto ok = ensure_pairing_current(s, p, origin, attempt_id); !ok)
    return std::unexpected(ok.error());
  auto opener = site_host::site_platform(app).url_opener;
  if (auto opened = site_host::open_in_browser(*opener, browser_url); !opened)
    return std::unexpected(opened.error());
  return std::move(registered->request);
}

}  // namespace

util::OrderedJson pairing_status(std::string_view status) {
  util::OrderedJson out;
  out["status"] = status;
  return out;
}

// Input is validated before begin_pairing_attempt, so a bad address or method uses up no attempt
// id and leaves the origin's other sign-ins untouched.
Answer api_pairing_start(const framework::App& app, site_api::Services& s, Pairings& p,
                         std::string_view api_origin, std::string_view email,
                         const std::optional<std::string>& provider,
                         const std::string& attempt_id) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  const std::string origin = s.origin;
  auto hint = pairing_email_hint(email);
  if (!hint) return std::unexpected(hint.error());
  auto browser_url = pairing_browser_url(origin, provider);
  if (!browser_url) return std::unexpected(browser_url.error());
  // The attempt starts in Created, which polls answer as "pending" until the request is
  // registered.
  auto begun = begin_pairing_attempt(app, s, p, origin, attempt_id, PairingState::Created);
  if (!begun) return std::unexpected(begun.error());

  auto request = run_start(app, s, p, origin, attempt_id, *hint, *browser_url);
  if (!request) {
    // Marks the attempt failed only if it still has this id; a newer attempt is left alone.
    fail_pairing_attempt(p, origin, attempt_id);
    return std::unexpected(request.error());
  }
  util::OrderedJson out;
  out["attemptId"] = attempt_id;
  out["matchNumber"] = request->match_number;
  out["expiresAt"] = request->expires_at;
  return out;
}

}  // namespace lh::browser_signin
