#pragma once
// Binds the site host's account-action gate to the registered PendingChallenges record.
#include <memory>

#include "site_api/pending_challenges.h"
#include "site_api/session.h"
#include "site_host/account_action_gate.h"

namespace lh::shell {

site_host::ActionGate site_action_gate(std::shared_ptr<site_api::PendingChallenges> challenges,
                                       std::string origin);
// Binds the gate's superseded-session check to the site API's (held weakly: no cycle).
void bind_site_session_check(site_host::ActionGate& gate, const framework::App& app);

}  // namespace lh::shell
