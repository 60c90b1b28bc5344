#include "site_api/pending_challenges.h"

#include <limits>
#include <vector>

#include "build_config.h"
#include "site_api/locks.h"

namespace lh::site_api {

void reset_pending_challenges(const framework::App& app) {
  auto record = app.state<PendingChallenges>();
  auto locks = app.service<SessionLocks>();
  if (!record || !locks) return;
  std::vector<std::string> sessions;
  {
    auto session = locks->session.lock_unpoisoned();
    if (!session) return;
    auto state = record->state.lock_unpoisoned();
    if (!state) return;
    for (const auto& [id, challenge] : (*state)->challenges)
      if (challenge.origin == build::kSiteOrigin && challenge.held_session)
        sessions.push_back(*challenge.held_session);
    if ((*state)->generation < std::numeric_limits<std::uint64_t>::max()) ++(*state)->generation;
    (*state)->current.clear();
    (*state)->challenges.clear();
  }
  if (!record->sign_out) return;
  for (auto& session : sessions) {
    app.runtime().spawn([app, record, session = std::move(session)](std::stop_token) {
      record->sign_out(app, std::string(build::kSiteOrigin), session);
    });
  }
}

}  // namespace lh::site_api
