#pragma once
// The answer of the sign-in window's first question: mode, signed in, reachable.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "site_host/rules/cookie_rules.h"

namespace lh::site_host {

// {"mode":"hosted","signedIn":<bool>,"reachable":<bool>}, compact, keys in this order.
std::string site_state_result_json(bool signed_in, bool reachable);
// Any em_session cookie with a non-empty value (its value is not checked further).
bool cookies_show_signed_in(const std::optional<std::vector<Cookie>>& list);
// A stored session counts when its expiry check accepts it at `now`.
bool stored_session_is_valid(const std::optional<std::string>& stored, std::int64_t now,
                             const SessionExpiry& expiry);
// Whole seconds since the Unix epoch; 0 for a clock before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace lh::site_host
