#pragma once
// Pairings: the browser sign-in attempt per origin and the set of attempt ids already used.
// Lock order: SESSION_LOCK, then `attempts`, then `used_ids`.
#include <map>
#include <set>
#include <string>

#include "framework/app.h"
#include "framework/sync.h"

namespace lh::browser_signin {

struct PairingAttemptRecord {
  std::string attempt_id;
};

struct Pairings {
  framework::Poisonable<std::map<std::string, PairingAttemptRecord>> attempts;  // by origin
  framework::Poisonable<std::set<std::string>> used_ids;
};

// Empties the pairing attempts (the used ids stay). Does nothing when SESSION_LOCK or the attempts
// mutex is poisoned, or the record is not registered.
void clear_pairing_attempts(const framework::App& app);

}  // namespace lh::browser_signin
