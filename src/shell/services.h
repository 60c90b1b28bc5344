#pragma once
// What the command bodies need from outside the framework: the configured site origin, the
// credential store, the clock and the session locks. Held by the App as a service (not a state
// record).
#include <memory>
#include <string>

#include "framework/clock.h"
#include "platform/credential_store.h"
#include "site_api/locks.h"

namespace lh::shell {

struct ShellServices {
  std::string site_origin;
  std::shared_ptr<platform::CredentialStore> credential_store;
  std::shared_ptr<const framework::Clock> clock;
  std::shared_ptr<site_api::SessionLocks> locks;
};

}  // namespace lh::shell
