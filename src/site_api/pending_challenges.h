#pragma once
// PendingChallenges: the current account action per origin, the open multi-factor challenges and a
// generation counter. Lock order: SESSION_LOCK, then this record's mutex.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/sync.h"

namespace lh::site_api {

struct AccountAction {
  std::uint64_t id = 0;
};

struct Challenge {
  std::string origin;
  // The verified session that the challenge holds until it is handed to the site window.
  std::optional<std::string> held_session;
};

struct PendingChallengesState {
  std::map<std::string, AccountAction> current;  // by origin
  std::map<std::string, Challenge> challenges;   // by challenge id
  std::uint64_t generation = 0;                  // saturates at its maximum
};

struct PendingChallenges {
  // Guards the state; taken after SESSION_LOCK, never before it.
  framework::Poisonable<PendingChallengesState> state;
  // Ends a session at the site in the background (origin, session); outcome ignored. Set by the
  // site API client; without it the collected sessions are only dropped.
  std::function<void(const framework::App&, const std::string&, const std::string&)> sign_out;
};

// Drops every account action and challenge, raises the generation and signs out, in the background,
// the sessions that open challenges of the configured site origin still held. Does nothing when
// SESSION_LOCK or the record's mutex is poisoned, or the record is not registered.
void reset_pending_challenges(const framework::App& app);

}  // namespace lh::site_api
