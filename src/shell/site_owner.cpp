/*
 * Builds the site host's account-action gate over the shared PendingChallenges state. A snapshot
 * pairs the state's generation with the owner token held for one origin. A step captured under one
 * snapshot runs only if a fresh snapshot taken under the same lock still equals it. The session
 * check holds the framework core weakly and answers an error once the core is gone.
 */
#include "shell/site_owner.h"

#include <limits>

namespace lh::shell {

namespace {

// With no owner entry for the origin, owner_token keeps its default, and snapshots then differ
// only by generation.
std::optional<site_host::ActionSnapshot> snapshot_of(const site_api::PendingChallengesState& s,
                                                     const std::string& origin) {
  // An exhausted generation can no longer tell actions apart.
  if (s.generation == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  site_host::ActionSnapshot out;
  out.generation = s.generation;
  if (auto it = s.owners.find(origin); it != s.owners.end()) out.owner_token = it->second;
  return out;
}

}  // namespace

site_host::ActionGate site_action_gate(std::shared_ptr<site_api::PendingChallenges> challenges,
                                       std::string origin) {
  site_host::ActionGate gate;
  gate.current_site_owner = [challenges, origin]() -> std::optional<site_host::ActionSnapshot> {
    // A failed lock gives no snapshot, so nothing later can be matched against it.
    auto held = challenges->state.lock_unpoisoned();
    if (!held) return std::nullopt;
    return snapshot_of(**held, origin);
  };
  gate.run_if_current = [challenges, origin](const site_host::ActionSnapshot& expected,
                                             const std::function<void()>& step) {
    auto held = challenges->state.lock_unpoisoned();
    if (!held) return false;
    // The comparison and the step run under one lock, so the state cannot change between them.
    auto now = snapshot_of(**held, origin);
    // Example: a snapshot captured at generation 5 with owner "a" fails once the generation reads
    // 6 or the owner differs. The step is then skipped and false returned.
    if (!now || *now != expected) return false;
    step();
    return true;
  };
  return gate;
}

void bind_site_session_check(site_host::ActionGate& gate, const framework::App& app) {
  // Each call locks the core again and wraps it in a temporary App. Once the core is destroyed,
  // the check reports kSessionStateUnavailable.
  std::weak_ptr<framework::Core> weak = app.core();
  gate.site_session_is_current = [weak](const std::string& action_token,
                                        const std::string& session_token,
                                        const std::optional<std::string>& cookie)
      -> std::expected<std::pair<bool, bool>, std::string> {
    auto core = weak.lock();
    if (!core) return std::unexpected(std::string(site_api::kSessionStateUnavailable));
    auto answer = site_api::site_session_is_current(framework::App(core), action_token,
                                                    session_token, cookie);
    if (!answer) return std::unexpected(answer.error());
    // The pair holds, in order, whether to remove the cookie and whether to sign out.
    return std::pair{answer->remove_cookie, answer->sign_out};
  };
}

}  // namespace lh::shell
