#pragma once
// The account-action seam of the site host. The site API owns the account actions; the site host
// sees them only as comparable snapshots and through the gate below, which the application
// provides as a service. Without a gate no action is ever current, so no session-scoped step runs.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"

namespace lh::site_host {

// The configured origin's current account action (its owner token, or none) read together with the
// generation of the pending challenges. Equal snapshots: no action began or ended in between.
struct ActionSnapshot {
  std::optional<std::string> owner_token;
  std::uint64_t generation = 0;
  friend bool operator==(const ActionSnapshot&, const ActionSnapshot&) = default;
};

struct ActionGate {
  // The current snapshot; none when the lookup fails (a poisoned lock, an exhausted generation).
  std::function<std::optional<ActionSnapshot>()> current_site_owner;
  // Runs `step` while the account-action record's mutex is held, only when the current snapshot
  // equals `expected`; false when it did not run. `step` may take the SiteState mutex and nothing
  // earlier in the lock order.
  std::function<bool(const ActionSnapshot& expected, const std::function<void()>& step)>
      run_if_current;
  // The superseded-session check of a background sign-out: (remove the cookie, sign out at the
  // site) for an account-action token, a session token and the cookie's value (none: no cookie).
  std::function<std::expected<std::pair<bool, bool>, std::string>(
      const std::string& action_token, const std::string& session_token,
      const std::optional<std::string>& cookie_value)>
      site_session_is_current;
};

std::optional<ActionSnapshot> current_site_owner(const framework::App& app);
// The snapshot is still the configured origin's current one.
bool site_action_is_current(const framework::App& app, const ActionSnapshot& snapshot);

// Runs `step` under the action gate; none when the action is no longer current.
template <class F>
auto with_current_action(const framework::App& app, const ActionSnapshot& snapshot, F&& step)
    -> std::optional<decltype(step())> {
  using R = decltype(step());
  auto gate = app.service<ActionGate>();
  if (!gate || !gate->run_if_current) return std::nullopt;
  std::optional<R> out;
  gate->run_if_current(snapshot, [&] { out.emplace(step()); });
  return out;
}

}  // namespace lh::site_host
