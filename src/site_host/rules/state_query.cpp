/*
 * Builds the sign-in window's state answer from cookie and stored-session facts, each helper
 * standing alone.
 */
#include "site_host/rules/state_query.h"

namespace lh::site_host {

std::string site_state_result_json(bool signed_in, bool reachable) {
  return std::string(R"({"mode":"hosted","signedIn":)") + (signed_in ? "true" : "false") +
         R"(,"reachable":)" + (reachable ? "true" : "false") + "}";
}

bool cookies_show_signed_in(const std::optional<std::vector<Cookie>>& list) {
  if (!list) return false;
  for (const auto& c : *list)
    if (c.name == kSessionCookie && !c.value.empty()) return true;
  return false;
}

bool stored_session_is_valid(const std::optional<std::string>& stored, std::int64_t now,
                             const SessionExpiry& expiry) {
  // An absent session or an empty expiry check counts as not valid; otherwise the check's result
  // decides.
  return stored && expiry && expiry(*stored, now).has_value();
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace lh::site_host
