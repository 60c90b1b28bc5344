#pragma once
// The site's hand-off answers: the envelope reader shared by the request, the poll and the redeem,
// and the checks of each answer's data. Pure functions over plain values, except the reader of a
// live answer, which only gathers its body.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser_signin/pairings.h"
#include "net/http.h"
#include "site_api/services.h"

namespace lh::browser_signin {

inline constexpr char kTooManyAttempts[] =
    "Too many sign-in attempts. Wait a moment before trying again.";
inline constexpr char kPlanCannotApprove[] = "This account or plan cannot approve this app.";

// Hand-off answers are small: a larger body is refused.
inline constexpr std::size_t kHandoffBodyCap = 65536;
// The site's expiry of a hand-off request may lie at most this far ahead.
inline constexpr std::int64_t kHandoffExpiryWindowMs = 125'000;

// The `data` object of an answer {"ok": true, "data": {...}} with a 2xx status; 429 and 403 have
// sentences of their own, everything else is the confirmation error.
std::expected<nlohmann::json, std::string> read_handoff_body(int status, std::string_view body);
// The same for a live answer: a non-2xx status is judged before the body is read; the body is read
// chunk by chunk up to kHandoffBodyCap.
std::expected<nlohmann::json, std::string> read_handoff_answer(net::Response& answer);

// A registered hand-off request, as checked.
struct HandoffRequest {
  std::string request_id;
  std::string poll_token;
  unsigned match_number = 0;
  std::string expires_at;          // as received
  std::int64_t expires_at_ms = 0;  // since the Unix epoch
};
// request_id, poll_token (with the site's kind prefix), match_number 10..99, expires_at after
// `now_ms` and at most kHandoffExpiryWindowMs after it.
std::expected<HandoffRequest, std::string> check_handoff_request(const nlohmann::json& data,
                                                                 std::int64_t now_ms,
                                                                 std::string_view poll_prefix);

// A poll answer's `status`: Pending, Approved, Denied or Expired.
std::expected<PairingState, std::string> poll_answer_state(const nlohmann::json& data);
// The `handoff_code` of an approved poll answer, exactly as sent.
std::expected<std::string, std::string> poll_handoff_code(const nlohmann::json& data);

// The session a redeem answer issued: token, sid, user.id and workspace.id, each a string, and the
// record well-formed.
std::expected<site_api::Credential, std::string> redeemed_credential(const nlohmann::json& data);

}  // namespace lh::browser_signin
