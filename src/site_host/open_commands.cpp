/*
 * Answers the sign-in window's commands to open `site`: open the established session, open a
 * sign-in entry, or follow an email link. Each command first checks that the caller is `main` and
 * that the API origin is accepted. It then runs its work on the blocking pool, waits, and answers
 * {"opened": true} or an error string. Entry and link opens start and claim a new account action,
 * then record an entry hand-off under SITE_WINDOW_LOCK before opening the window; open_site runs
 * under the current owner.
 */
#include "site_host/open_commands.h"

#include <future>
#include <limits>

#include "site_api/locks.h"
#include "site_api/pending_challenges.h"
#include "site_api/services.h"
#include "site_api/validators.h"
#include "site_host/account_action_gate.h"
#include "site_host/cookie_store.h"
#include "site_host/rules/page_policy.h"
#include "site_host/rules/site_entries.h"
#include "site_host/session_handoff.h"
#include "site_host/site_pages.h"
#include "site_host/site_window.h"

namespace lh::site_host {

namespace {

using framework::App;
using Answer = std::expected<util::OrderedJson, std::string>;

constexpr char kSignInWindowOnly[] = "This action is only available in the app's sign-in window.";

const std::string& origin() {
  return site_api::configured_site_origin();
}

std::expected<void, std::string> first_checks(const std::string& caller_label,
                                              const std::string& api_origin) {
  // Any label other than `main` is refused before the origin is checked.
  if (caller_label != kMainLabel) return std::unexpected(std::string(kSignInWindowOnly));
  if (auto guard = site_api::check_origin(origin(), api_origin); !guard)
    return std::unexpected(guard.error());
  return {};
}

// Runs `work` on the blocking pool and waits; `ended` when the task ends without a result.
Answer on_blocking_pool(const App& app, std::function<std::expected<void, std::string>()> work,
                        const char* ended) {
  // The promise carries the work's result out of the pool, and an exception becomes the `ended`
  // message.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  auto task = app.runtime().spawn_blocking([done, work = std::move(work), ended](std::stop_token) {
    try {
      done->set_value(work());
    } catch (...) {
      // Broken off: no result, so it answers as a task that never ran.
      done->set_value(std::unexpected(std::string(ended)));
    }
  });
  task.join();
  // A promise that is still unset after join means the task never ran, so it answers `ended`.
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return std::unexpected(std::string(ended));
  auto outcome = result.get();
  if (!outcome) return std::unexpected(outcome.error());
  return site_open_result();
}

// Starts a new account action and claims it: the snapshot the entry or link open runs under.
std::expected<ActionSnapshot, std::string> start_and_claim(const App& app) {
  // An error from either starting or claiming the action is returned as it stands.
  auto token = site_api::start_site_action(app);
  if (!token) return std::unexpected(token.error());
  auto claimed = site_api::claim_site_action(app, *token);
  if (!claimed) return std::unexpected(claimed.error());
  return ActionSnapshot{claimed->token, claimed->generation};
}

Answer open_url_for_new_action(const App& app, const util::Url& url) {
  auto snapshot = start_and_claim(app);
  if (!snapshot) return std::unexpected(snapshot.error());
  return on_blocking_pool(
      app, [app, url, s = *snapshot] { return open_site_url_task(app, url, s); }, kSiteOpenFailed);
}

}  // namespace

util::OrderedJson site_open_result() {
  util::OrderedJson out = util::OrderedJson::object();
  out["opened"] = true;
  return out;
}

Answer api_open_site(const App& app, const std::string& caller_label, const std::string& api_origin,
                     const std::optional<std::string>& destination,
                     const std::optional<std::string>& mfa_handle) {
  if (auto checked = first_checks(caller_label, api_origin); !checked)
    return std::unexpected(checked.error());
  // A malformed MFA handle is refused before any work runs.
  if (mfa_handle && !is_mfa_handle(*mfa_handle))
    return std::unexpected(std::string(kSiteOpenFailed));
  auto owner = site_api::current_site_owner(app);
  if (!owner) return std::unexpected(owner.error());
  const ActionSnapshot snapshot{owner->token, owner->generation};
  return on_blocking_pool(
      app,
      [app, mfa_handle, destination, snapshot] {
        return open_site_task(app, mfa_handle, destination, snapshot);
      },
      kSiteSessionFailed);
}

Answer api_open_site_entry(const App& app, const std::string& caller_label,
                           const std::string& api_origin, const std::string& entry,
                           const std::optional<std::string>& provider) {
  if (auto checked = first_checks(caller_label, api_origin); !checked)
    return std::unexpected(checked.error());
  auto kind = entry_kind_of(entry, provider);
  if (!kind) return std::unexpected(kind.error());
  auto state = app.state<SiteState>();
  if (!state) return std::unexpected(std::string(kSiteOpenFailed));
  auto route = peek_pending_route(*state);
  // The pending route's path is passed into the entry URL, so the sign-in can lead to it.
  auto url = site_entry_url(origin(), *kind,
                            route ? std::optional<std::string_view>(route->path) : std::nullopt);
  if (!url) return std::unexpected(std::string(kSiteOpenFailed));
  // For entry kinds that name a provider, the provider is recorded for `site` before the window
  // opens.
  if (auto provider_kind = entry_site_provider(*kind)) {
    record_site_provider(*state, kSiteLabel, *provider_kind, app.clock().steady_now());
  }
  return open_url_for_new_action(app, *url);
}

Answer api_open_email_link(const App& app, const std::string& caller_label,
                           const std::string& api_origin, const std::string& link) {
  if (auto checked = first_checks(caller_label, api_origin); !checked)
    return std::unexpected(checked.error());
  auto url = email_link_site_path(origin(), link);
  // A link that does not map onto a site path answers with the paste-email-link message.
  if (!url) return std::unexpected(std::string(kPasteEmailLink));
  return open_url_for_new_action(app, *url);
}

std::expected<void, std::string> open_site_url_task(const App& app, const util::Url& url,
                                                    const ActionSnapshot& snapshot) {
  auto locks = app.service<site_api::SessionLocks>();
  auto state = app.state<SiteState>();
  if (!locks || !state) return std::unexpected(std::string(kSiteSessionFailed));
  auto window_lock = locks->site_window.lock_unpoisoned();
  if (!window_lock) return std::unexpected(std::string(kSiteSessionFailed));
  // The cookie state is read under the lock and stored in the hand-off.
  const auto cookie_state = read_session_cookie_state(app);
  // Recording happens inside the gate; a refused gate fails the open.
  auto recorded = with_current_action(app, snapshot, [&] {
    record_entry_handoff(*state->state.lock(), snapshot, cookie_state, url);
    return true;
  });
  if (!recorded) return std::unexpected(std::string(kSiteOpenFailed));
  // Currency is checked once more right before the window opens.
  if (!site_action_is_current(app, snapshot)) return std::unexpected(std::string(kSiteOpenFailed));
  return open_site_window(app, url, false, EntryOpen{snapshot});
}

void record_entry_handoff(SiteWindowState& s, const ActionSnapshot& snapshot,
                          const SessionCookieState& cookie_state, const util::Url& url) {
  // Bumping the ticket, which stops at the maximum, makes tokens copied earlier stop matching; the
  // page and owner are cleared, and the hand-off keeps only a digest of the URL.
  if (s.open_ticket != std::numeric_limits<std::uint64_t>::max()) ++s.open_ticket;
  s.current_page.reset();
  s.page_confirmed = false;
  s.session_owner.reset();
  s.entry_handoff = EntryHandoff{snapshot, cookie_state, EntryPending{url_digest(url.href())}};
}

}  // namespace lh::site_host
