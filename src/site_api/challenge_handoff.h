#pragma once
// The hand-off of a verified challenge's session to the site window. The site host runs, off the
// event-loop thread and under SITE_WINDOW_LOCK:
//
//   auto handoff = begin_challenge_handoff(app, id, pending_route, destination, path_rules);
//   check_challenge_handoff(app, *handoff)   // before and after writing and reading back the
//   cookie
//   ... open the site window at handoff->site_path ...
//   finish_challenge_handoff(app, *handoff)  // once the window holds the cookie
//
// and discard_challenge(app, id) when a step fails with MFA_CHALLENGE_EXPIRED. Each operation takes
// SESSION_LOCK, then the PendingChallenges mutex, for its own steps only; none holds a lock when it
// returns. A failed step leaves the challenge as it was, so the hand-off may be retried until the
// challenge's deadline; the chosen path is kept in the challenge so a retry opens the same page.
//
// The verified session is never written to the credential store: finish deletes the stored
// em_session (the older session the verification was sent with) and drops the challenge without
// signing its session out, since the site window now holds it.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "site_api/pending_challenges.h"

namespace lh::site_api {

inline constexpr char kSignInChanged[] = "This sign-in changed. Start again.";
inline constexpr char kVerificationNotCompleted[] = "Verification has not completed";
inline constexpr char kSignInReplaced[] = "This sign-in was replaced or cancelled.";

// What begin answers and the caller passes back unchanged to check and finish. Holds the session:
// never log it or show it to the page.
struct ChallengeHandoff {
  std::string challenge_id;
  std::string action_token;
  std::string verified_session;
  std::string site_path;  // the site host joins it to the origin
  std::optional<std::string> credential_at_verification;
  std::optional<std::string> route_used;
};

// The site host's path rules, injected because this module sits below the site host.
struct SitePathRules {
  // The path unchanged when it is an acceptable site path, else nothing.
  std::function<std::optional<std::string>(std::string_view)> normalize;
  std::string default_path;  // "/overview"
};

// Caller holds the PendingChallenges mutex. The pure step of begin: checks the challenge and
// chooses (or keeps) its site path.
std::expected<ChallengeHandoff, std::string> complete_verification_handoff(
    PendingChallengesState& record, const std::string& origin, const std::string& id,
    const std::optional<std::string>& current_credential,
    const std::optional<std::string>& pending_route, const std::optional<std::string>& destination,
    SteadyTime now, const SitePathRules& paths);

// Caller holds the PendingChallenges mutex. Whether the record still describes the origin's live
// action and a challenge holding that session, with the stored credential unchanged.
bool challenge_holds_session(const PendingChallengesState& record, const std::string& origin,
                             const ChallengeHandoff& handoff,
                             const std::optional<std::string>& current_credential, SteadyTime now);

// `pending_route`: a copy of the site host's pending route, if any; `destination`: the page's
// `destination` argument of api_open_site, if any.
std::expected<ChallengeHandoff, std::string> begin_challenge_handoff(
    const framework::App& app, const std::string& challenge_id,
    const std::optional<std::string>& pending_route, const std::optional<std::string>& destination,
    const SitePathRules& paths);
// false when the action, the challenge's session or the stored credential changed meanwhile.
std::expected<bool, std::string> check_challenge_handoff(const framework::App& app,
                                                         const ChallengeHandoff& handoff);
std::expected<void, std::string> finish_challenge_handoff(const framework::App& app,
                                                          const ChallengeHandoff& handoff);

}  // namespace lh::site_api
