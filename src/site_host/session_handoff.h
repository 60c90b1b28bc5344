#pragma once
// The hand-off of the site session to the webviews by cookie: from the credential store after a
// password sign-in, or from a verified multi-factor challenge; and the bookkeeping once a `site`
// page has loaded with a usable session. Everything here waits for the main thread (cookie and
// window work): run it on the blocking pool, never on the main thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "framework/app.h"
#include "site_host/site_pages.h"
#include "site_host/site_state.h"

namespace lh::site_host {

inline constexpr char kSiteSessionMissing[] = "site_session_missing";

// The body of api_open_site: takes SITE_WINDOW_LOCK for its whole run.
std::expected<void, std::string> open_site_task(const framework::App& app,
                                                const std::optional<std::string>& mfa_handle,
                                                const std::optional<std::string>& destination,
                                                const ActionSnapshot& snapshot);
// Puts the stored session into the shared store and deletes the stored entry once it reads back;
// true when a stored session was handed over.
std::expected<bool, std::string> handoff_stored_session(const framework::App& app);
// Deletes the stored entry only while it still holds `token`.
std::expected<void, std::string> drop_stored_session_if_same(const framework::App& app,
                                                             const std::string& token);
std::expected<void, std::string> handoff_challenge_session(
    const framework::App& app, const std::string& handle,
    const std::optional<std::string>& destination, const ActionSnapshot& snapshot);

// Blocking pool, after a `site` page finished loading (the page-load handler builds the record).
void site_page_loaded(const framework::App& app, const PageLoadedRecord& record);

// ---- steps under the SiteState mutex (the caller holds it) ----
void record_session_owner(SiteWindowState& s, const ActionSnapshot& snapshot);
void end_handoff(SiteWindowState& s, bool value, const std::optional<PendingRoute>& copy);
bool mark_site_session_established(SiteWindowState& s, const PageLoadedRecord& record,
                                   const SessionCookieState& state);

}  // namespace lh::site_host
