/*
 * Turns the site's hand-off answers into checked values. read_handoff_body keeps only the data
 * object of an ok envelope, and read_handoff_answer first collects a live response's chunks under
 * the same cap, then passes them to it. The check functions pull typed members from that data
 * through string_member. Any missing, mistyped or out-of-range member is refused, so callers get
 * either a whole record or one error sentence.
 */
#include "browser_signin/handoff_answer.h"

#include "browser_signin/pairing_rules.h"
#include "site_api/answer.h"
#include "site_api/paired_session.h"
#include "site_api/validators.h"
#include "util/rfc3339.h"

namespace lh::browser_signin {
namespace {

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

// Only 429 and 403 get sentences of their own; every other non-2xx status, such as 404 or 500,
// gives kNotConfirmed.
std::unexpected<std::string> status_refusal(int status) {
  if (status == 429) return std::unexpected(std::string(kTooManyAttempts));
  if (status == 403) return std::unexpected(std::string(kPlanCannotApprove));
  return std::unexpected(std::string(kNotConfirmed));
}

// The pointer aims into `object` and stays valid only while that JSON value lives unchanged; a
// non-object, a missing key or a non-string value gives null.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::expected<nlohmann::json, std::string> read_handoff_body(int status, std::string_view body) {
  if (!is_2xx(status)) return status_refusal(status);
  // The cap is checked before parsing, so an oversize body never reaches the parser.
  if (body.size() > kHandoffBodyCap) return std::unexpected(kNotConfirmed);
  auto value = site_api::parse_json_bounded(body);
  if (!value || !value->is_object()) return std::unexpected(kNotConfirmed);
  auto ok = value->find("ok");
  auto data = value->find("data");
  // ok must equal true and data must be an object, so an answer with ok false, with ok absent or
  // with data as an array is refused.
  if (ok == value->end() || *ok != true || data == value->end() || !data->is_object())
    return std::unexpected(kNotConfirmed);
  return std::move(*data);
}

std::expected<nlohmann::json, std::string> read_handoff_answer(net::Response& answer) {
  const int status = answer.status();
  if (!is_2xx(status)) return status_refusal(status);
  std::string body;
  for (;;) {
    // An empty outer result is a read failure, while an engaged one holding nothing marks the end
    // of the body.
    auto chunk = answer.next_chunk();
    if (!chunk) return std::unexpected(kNotConfirmed);
    if (!*chunk) break;
    // body never exceeds the cap, so the subtraction cannot wrap; with 60000 bytes held, any chunk
    // over 5536 bytes is refused before it is appended.
    if ((*chunk)->size() > kHandoffBodyCap - body.size()) return std::unexpected(kNotConfirmed);
    body += **chunk;
  }
  return read_handoff_body(status, body);
}

std::expected<HandoffRequest, std::string> check_handoff_request(const nlohmann::json& data,
                                                                 std::int64_t now_ms,
                                                                 std::string_view poll_prefix) {
  HandoffRequest out;
  const std::string* request_id = string_member(data, "request_id");
  if (!request_id || !site_api::is_valid_id(*request_id)) return std::unexpected(kNotConfirmed);
  out.request_id = *request_id;

  const std::string* poll_token = string_member(data, "poll_token");
  if (!poll_token || poll_token->size() <= 3 || !poll_token->starts_with(poll_prefix) ||
      !site_api::is_valid_session_token(*poll_token))
    return std::unexpected(kNotConfirmed);
  out.poll_token = *poll_token;

  auto match = data.find("match_number");
  if (match == data.end()) return std::unexpected(kNotConfirmed);
  // An integer as the site wrote it: 42.0 is a fraction, -12 is negative.
  std::optional<std::uint64_t> number;
  // Both the unsigned and the signed integer kinds are read, and the 10..99 range is checked only
  // afterwards on the common unsigned value.
  if (match->is_number_unsigned())
    number = match->get<std::uint64_t>();
  else if (match->is_number_integer() && match->get<std::int64_t>() >= 0)
    number = std::uint64_t(match->get<std::int64_t>());
  if (!number || *number < 10 || *number > 99) return std::unexpected(kNotConfirmed);
  out.match_number = unsigned(*number);

  const std::string* expires_at = string_member(data, "expires_at");
  if (!expires_at) return std::unexpected(kNotConfirmed);
  auto expires_ms = util::rfc3339_to_unix_ms(*expires_at);
  // With now_ms at 1000000, an expiry of 1125000 passes and 1125001 is refused; an expiry equal to
  // now is refused too.
  if (!expires_ms || *expires_ms <= now_ms || *expires_ms - now_ms > kHandoffExpiryWindowMs)
    return std::unexpected(kNotConfirmed);
  out.expires_at = *expires_at;
  out.expires_at_ms = *expires_ms;
  return out;
}

std::expected<PairingState, std::string> poll_answer_state(const nlohmann::json& data) {
  const std::string* status = string_member(data, "status");
  if (!status) return std::unexpected(kNotConfirmed);
  if (*status == "pending") return PairingState::Pending;
  if (*status == "approved") return PairingState::Approved;
  if (*status == "denied") return PairingState::Denied;
  if (*status == "expired") return PairingState::Expired;
  return std::unexpected(kNotConfirmed);
}

std::expected<std::string, std::string> poll_handoff_code(const nlohmann::json& data) {
  const std::string* code = string_member(data, "handoff_code");
  if (!code || !is_valid_pairing_code(*code)) return std::unexpected(kNotConfirmed);
  return *code;
}

std::expected<site_api::Credential, std::string> redeemed_credential(const nlohmann::json& data) {
  site_api::Credential c;
  const std::string* token = string_member(data, "token");
  if (!token) return std::unexpected(kNotConfirmed);
  c.token = *token;
  const std::string* sid = string_member(data, "sid");
  if (!sid) return std::unexpected(kNotConfirmed);
  c.sid = *sid;
  // contains guards the const operator[], and string_member itself refuses a user or workspace
  // that is not an object.
  const std::string* user = data.contains("user") ? string_member(data["user"], "id") : nullptr;
  if (!user) return std::unexpected(kNotConfirmed);
  c.user_id = *user;
  const std::string* workspace =
      data.contains("workspace") ? string_member(data["workspace"], "id") : nullptr;
  if (!workspace) return std::unexpected(kNotConfirmed);
  c.tenant_id = *workspace;
  // Each member is copied before the whole-record check, so any failure returns only the error and
  // never a partial credential.
  if (!site_api::is_well_formed(c)) return std::unexpected(kNotConfirmed);
  return c;
}

}  // namespace lh::browser_signin
