#pragma once
// The page's browser sign-in commands: start a hand-off request and open the browser, poll it,
// redeem a code, cancel; and the completion that turns a hand-off code into the stored paired
// session. Each runs as a task on the asynchronous runtime, with the app's site-API services.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "browser_signin/pairings.h"
#include "framework/app.h"
#include "site_api/services.h"
#include "util/json.h"

namespace lh::browser_signin {

using Answer = std::expected<util::OrderedJson, std::string>;

// {"status": status}: "pending", "approved", "denied", "expired", "cancelled" or "failed".
util::OrderedJson pairing_status(std::string_view status);

// {"attemptId", "matchNumber", "expiresAt"} once the request is registered and the browser opened.
Answer api_pairing_start(const framework::App& app, site_api::Services& s, Pairings& p,
                         std::string_view api_origin, std::string_view email,
                         const std::optional<std::string>& provider, const std::string& attempt_id);
// Answers from the attempt; asks the site at most once per poll spacing and completes the pairing
// when the site reports the approval.
Answer api_pairing_poll(const framework::App& app, site_api::Services& s, Pairings& p,
                        std::string_view api_origin, const std::string& attempt_id);
Answer api_pairing_redeem(const framework::App& app, site_api::Services& s, Pairings& p,
                          std::string_view api_origin, std::string_view code,
                          const std::string& attempt_id);
// Uses the id for good, removes its attempt and, when that attempt stored the current paired
// session, deletes it and revokes it in the background.
Answer api_pairing_cancel(const framework::App& app, site_api::Services& s, Pairings& p,
                          std::string_view api_origin, const std::string& attempt_id);

// Redeems the code, proves the new session with /api/auth/me, stores it as the origin's paired
// session, deletes em_session and brings `main` forward. The caller has put the attempt in state
// approved and marks it failed on an error. A session issued by the site and not kept is revoked
// before the error is returned.
std::expected<void, std::string> complete_pairing(const framework::App& app, site_api::Services& s,
                                                  Pairings& p, const std::string& origin,
                                                  const std::string& attempt_id,
                                                  const std::string& code);

// The attempt with this id that is polling, or null.
PendingPairing* polling_pairing(PendingPairing* attempt, std::string_view attempt_id);
// The attempt with this id, approved, completed or failed, produced the stored session (by sid).
bool pairing_matches_session(const std::optional<site_api::Credential>& stored,
                             const PendingPairing& attempt, std::string_view attempt_id);

}  // namespace lh::browser_signin
