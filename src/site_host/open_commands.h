#pragma once
// The three commands with which the sign-in window opens the hosted workspace in `site`: after a
// sign-in (the session handed over by cookie), on one of the site's sign-in entries, or on a pasted
// e-mail link. Each checks its caller first and its origin second, then waits for its window work
// on the blocking pool; run them from a command task, never on the main thread.
#include <expected>
#include <optional>
#include <string>

#include "framework/app.h"
#include "site_host/site_state.h"
#include "util/json.h"
#include "util/url.h"

namespace lh::site_host {

// SiteOpenResult: {"opened":true}.
util::OrderedJson site_open_result();

std::expected<util::OrderedJson, std::string> api_open_site(
    const framework::App& app, const std::string& caller_label, const std::string& api_origin,
    const std::optional<std::string>& destination, const std::optional<std::string>& mfa_handle);
std::expected<util::OrderedJson, std::string> api_open_site_entry(
    const framework::App& app, const std::string& caller_label, const std::string& api_origin,
    const std::string& entry, const std::optional<std::string>& provider);
std::expected<util::OrderedJson, std::string> api_open_email_link(const framework::App& app,
                                                                  const std::string& caller_label,
                                                                  const std::string& api_origin,
                                                                  const std::string& link);

// Blocking pool, under SITE_WINDOW_LOCK: opens an entry or link URL in `site` for the action.
std::expected<void, std::string> open_site_url_task(const framework::App& app, const util::Url& url,
                                                    const ActionSnapshot& snapshot);
// SiteState mutex held by the caller.
void record_entry_handoff(SiteWindowState& s, const ActionSnapshot& snapshot,
                          const SessionCookieState& cookie_state, const util::Url& url);

}  // namespace lh::site_host
