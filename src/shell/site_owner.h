#pragma once
// Binds the site host's account-action gate to the registered PendingChallenges record.
#include <memory>

#include "site_api/pending_challenges.h"
#include "site_host/action_snapshot.h"

namespace lh::shell {

site_host::ActionGate site_action_gate(std::shared_ptr<site_api::PendingChallenges> challenges,
                                       std::string origin);

}  // namespace lh::shell
