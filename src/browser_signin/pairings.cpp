#include "browser_signin/pairings.h"

#include "site_api/locks.h"

namespace lh::browser_signin {

void clear_pairing_attempts(const framework::App& app) {
  auto record = app.state<Pairings>();
  auto locks = app.service<site_api::SessionLocks>();
  if (!record || !locks) return;
  auto session = locks->session.lock_unpoisoned();
  if (!session) return;
  auto attempts = record->attempts.lock_unpoisoned();
  if (!attempts) return;
  (*attempts)->clear();
}

}  // namespace lh::browser_signin
