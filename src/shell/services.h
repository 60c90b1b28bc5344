#pragma once
// What the command bodies need from outside the framework: the configured site origin, the
// credential store, the clock, the session locks and the site-API services built over them. Held by
// the App as a service (not a state record).
#include <memory>
#include <string>

#include "browser_signin/pairings.h"
#include "framework/clock.h"
#include "platform/credential_store.h"
#include "site_api/locks.h"
#include "site_api/services.h"
#include "uploads/board/uploads.h"

namespace lh::shell {

struct ShellServices {
  std::string site_origin;
  std::shared_ptr<platform::CredentialStore> credential_store;
  std::shared_ptr<const framework::Clock> clock;
  std::shared_ptr<site_api::SessionLocks> locks;
  // Refers to the store, clock and locks above (they outlive it); also provided to the app.
  std::shared_ptr<site_api::Services> site_api;
  // The app's pairing record (also registered as state): account actions forget its attempt.
  std::shared_ptr<browser_signin::Pairings> pairings;
  // The registered board Uploads: forgotten for every change of the stored session.
  std::shared_ptr<board_upload::Uploads> board_uploads;
};

// The site-API services of the program: the given store, clock and locks, the development CA bundle
// of this build for TLS, and every hook of the services bound to the program's own subsystems.
std::shared_ptr<site_api::Services> make_site_api_services(const ShellServices& shell);

}  // namespace lh::shell
