#include "shell/site_owner.h"

#include <limits>

namespace lh::shell {

namespace {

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
    auto held = challenges->state.lock_unpoisoned();
    if (!held) return std::nullopt;
    return snapshot_of(**held, origin);
  };
  gate.run_if_current = [challenges, origin](const site_host::ActionSnapshot& expected,
                                             const std::function<void()>& step) {
    auto held = challenges->state.lock_unpoisoned();
    if (!held) return false;
    auto now = snapshot_of(**held, origin);
    if (!now || *now != expected) return false;
    step();
    return true;
  };
  return gate;
}

}  // namespace lh::shell
