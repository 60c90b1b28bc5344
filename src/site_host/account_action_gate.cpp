/*
 * Reads the current site action owner through the ActionGate service and compares a saved snapshot
 * with it. A missing service or callback means no owner, so the snapshot is then never current.
 */
#include "site_host/account_action_gate.h"

namespace lh::site_host {

std::optional<ActionSnapshot> current_site_owner(const framework::App& app) {
  auto gate = app.service<ActionGate>();
  if (!gate || !gate->current_site_owner) return std::nullopt;
  return gate->current_site_owner();
}

bool site_action_is_current(const framework::App& app, const ActionSnapshot& snapshot) {
  auto now = current_site_owner(app);
  return now && *now == snapshot;
}

}  // namespace lh::site_host
