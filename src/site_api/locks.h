#pragma once
// The two process-wide locks that order work on sessions.
// Lock order (a rule): site_window -> session -> record mutexes (PendingChallenges, then SiteState;
// Pairings, Streams and board Uploads also after session). Never take an earlier lock while holding
// a later one, never hold one across a network request, never wait for the main thread while
// holding one. A poisoned lock stays poisoned for the life of the process.
#include "framework/sync.h"

namespace lh::site_api {

struct SessionLocks {
  // SITE_WINDOW_LOCK: serialises the site host's window operations.
  framework::PoisonableMutex site_window;
  // SESSION_LOCK: serialises every change of the stored session.
  framework::PoisonableMutex session;
};

}  // namespace lh::site_api
