#pragma once
// The site answer routine: reads an answer's head, applies the session rules, reads the body up to
// the cap and turns it into the JSON the page receives.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "site_api/services.h"

namespace lh::site_api {

inline constexpr std::size_t kAnswerCap = 2097152;  // 2 MiB; exactly this much is allowed
inline constexpr int kJsonDepthLimit = 128;         // nesting this deep or deeper is refused

inline constexpr char kTooLarge[] = "CRM service response exceeded the supported size";
inline constexpr char kUnreadable[] = "CRM service returned an unreadable response";
inline constexpr char kMfaUncertain[] = "MFA_RESULT_UNCERTAIN";

// The answer as the commands hand it to the page. `body` is a key-sorted JSON value.
struct ApiResult {
  int status = 0;
  nlohmann::json body;
  std::optional<std::string> retry_after;
};
// {"status", "body", "retryAfter"} in that order; retryAfter is null when absent.
nlohmann::ordered_json to_page_json(const ApiResult& result);

// Whole Unix seconds of the services' clock; 0 before 1970.
std::int64_t unix_now(const Services& s);
bool is_2xx(int status);

nlohmann::json session_expired_envelope();
nlohmann::json paired_not_confirmed_envelope();
nlohmann::json invalid_response_envelope();

struct AnswerContext {
  std::optional<std::string> used_credential;
  std::string origin;
  std::string path;  // exactly as sent, query included
  const ActionOwner* owner = nullptr;
  bool csv_export = false;
  bool raw_text = false;
};

// What the routine reads from an answer's head.
struct AnswerHead {
  std::string content_type;                // first readable Content-Type, else empty
  std::optional<std::string> retry_after;  // first readable Retry-After
  std::optional<std::string> new_session;  // first non-empty em_session of the Set-Cookie values
};

// Every byte a tab or in 32..126.
bool is_readable_header_value(std::string_view value);
AnswerHead read_answer_head(const net::Headers& headers);

// JSON with the depth limit; nothing on any parse failure (a BOM or an empty body included).
std::optional<nlohmann::json> parse_json_bounded(std::string_view body);
// Never fails: raw text, CSV envelope, parsed JSON or the invalid-response envelope.
nlohmann::json parse_site_answer(bool raw_text, bool csv_export, int status,
                                 std::string_view content_type, std::string_view body);

// Whether an em_session cookie could be made of the session for the origin at `now` (Unix seconds).
bool session_cookie_buildable(std::string_view origin, std::string_view session, std::int64_t now);
// The background sign-out of a new session an answer carried and that is not kept, or none.
std::optional<SignOutRequest> sign_out_record_for(std::string_view origin, const std::string& token,
                                                  const std::optional<std::string>& new_session,
                                                  const std::optional<std::string>& used,
                                                  std::int64_t now);

std::expected<ApiResult, std::string> execute_site_request(Services& s, net::Response& answer,
                                                           const AnswerContext& context);
// For callers that build and send their own requests (no owner, neither flag).
std::expected<ApiResult, std::string> execute_prepared_request(Services& s, net::Response& answer,
                                                               const AnswerContext& context);

}  // namespace lh::site_api
