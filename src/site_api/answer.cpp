/*
 * Turns a site HTTP response into the ApiResult the page sees. execute_site_request reads the
 * status and selected headers, applies any session change, reads the body up to a cap and parses
 * it. For a paired credential it also confirms the session against the answer. Helpers build the
 * error envelopes, parse JSON within a nesting bound, recognise CSV exports and raw text, and
 * decide when a newly issued session must be signed out. The session lock is taken in two short
 * sections, never across the body read.
 */
#include "site_api/answer.h"

#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/unicode.h"

namespace lh::site_api {
namespace {

// Every error envelope has the shape {"ok": false, "error": {"code", "message"}}.
nlohmann::json envelope(std::string_view code, std::string_view message) {
  nlohmann::json e;
  e["ok"] = false;
  e["error"] = {{"code", code}, {"message", message}};
  return e;
}

}  // namespace

std::int64_t unix_now(const Services& s) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(s.clock.system_now().time_since_epoch())
          .count();
  // A clock before the epoch reads as 0, not as a negative time.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

nlohmann::ordered_json to_page_json(const ApiResult& result) {
  nlohmann::ordered_json out;
  out["status"] = result.status;
  out["body"] = nlohmann::ordered_json(result.body);
  // retryAfter becomes JSON null when absent, so the key is always present.
  out["retryAfter"] = result.retry_after ? nlohmann::ordered_json(*result.retry_after) : nullptr;
  return out;
}

nlohmann::json session_expired_envelope() {
  return envelope("unauthenticated", "Your session has expired. Sign in again.");
}
nlohmann::json paired_not_confirmed_envelope() {
  return envelope("unauthenticated", "Your saved connection could not be verified. Sign in again.");
}
nlohmann::json invalid_response_envelope() {
  return envelope("invalid_response", "The CRM service returned an invalid response.");
}

bool is_readable_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // Tab and bytes 32 to 126 pass. Any other control byte, or any byte above 126 (including
    // UTF-8), makes the value unreadable.
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

AnswerHead read_answer_head(const net::Headers& headers) {
  AnswerHead head;
  bool have_type = false, have_retry = false;
  // Only the first content-type and the first retry-after header count; an unreadable one leaves
  // its field empty and later ones are ignored. Set-cookie headers are scanned until one yields a
  // non-empty em_session value.
  for (const auto& h : headers) {
    if (!have_type && util::ascii_iequals(h.name, "content-type")) {
      have_type = true;
      if (is_readable_header_value(h.value)) head.content_type = h.value;
    } else if (!have_retry && util::ascii_iequals(h.name, "retry-after")) {
      have_retry = true;
      if (is_readable_header_value(h.value)) head.retry_after = h.value;
    } else if (!head.new_session && util::ascii_iequals(h.name, "set-cookie")) {
      if (!is_readable_header_value(h.value)) continue;
      std::string_view v = h.value;
      auto eq = v.find('=');
      // Example: "em_session = abc; Path=/" trims to the name "em_session" and the value "abc". A
      // cookie whose value is empty is skipped.
      if (eq == std::string_view::npos || util::trim_blanks(v.substr(0, eq)) != "em_session")
        continue;
      std::string_view rest = v.substr(eq + 1);
      std::string_view value = util::trim_blanks(rest.substr(0, rest.find(';')));
      if (!value.empty()) head.new_session = std::string(value);
    }
  }
  return head;
}

std::optional<nlohmann::json> parse_json_bounded(std::string_view body) {
  // A byte-order mark is not white space: the body is not one JSON value.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Nesting is checked before the parser sees the body, so overly deep input is refused without
  // being parsed.
  if (!util::json_nesting_within(body, kJsonDepthLimit - 1)) return std::nullopt;
  // This parse does not throw: malformed text gives a discarded value instead of an exception.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

nlohmann::json parse_site_answer(bool raw_text, bool csv_export, int status,
                                 std::string_view content_type, std::string_view body) {
  // Raw text becomes a JSON string only when it is valid UTF-8. Otherwise it falls through to JSON
  // parsing.
  if (raw_text && util::is_valid_utf8(body)) return nlohmann::json(std::string(body));
  if (csv_export && is_2xx(status) && util::is_valid_utf8(body)) {
    // Only the media type before any parameters is compared, ignoring case, so "Text/CSV;
    // charset=utf-8" counts.
    std::string_view type = util::trim_blanks(content_type.substr(0, content_type.find(';')));
    if (util::ascii_iequals(type, "text/csv")) {
      nlohmann::json e;
      e["ok"] = true;
      e["data"] = {{"csv", std::string(body)}};
      return e;
    }
  }
  if (auto value = parse_json_bounded(body)) return std::move(*value);
  // Any body that does not parse, an empty one included, becomes the invalid_response envelope.
  return invalid_response_envelope();
}

bool session_cookie_buildable(std::string_view origin, std::string_view session, std::int64_t now) {
  constexpr std::string_view scheme = "https://";
  if (origin.substr(0, scheme.size()) != scheme || origin.size() == scheme.size()) return false;
  return session_token_expiry(session, now).has_value();
}

std::optional<SignOutRequest> sign_out_record_for(std::string_view origin, const std::string& token,
                                                  const std::optional<std::string>& new_session,
                                                  const std::optional<std::string>& used,
                                                  std::int64_t now) {
  // No record is made when the answer issued no session, reissued the one just used, or issued one
  // whose cookie could not be built.
  if (!new_session) return std::nullopt;
  if (used && same_session(*used, *new_session)) return std::nullopt;
  if (!session_cookie_buildable(origin, *new_session, now)) return std::nullopt;
  return SignOutRequest{token, *new_session};
}

std::expected<ApiResult, std::string> execute_site_request(Services& s, net::Response& answer,
                                                           const AnswerContext& ctx) {
  const int status = answer.status();
  const net::Headers& headers = answer.headers();
  const std::string& origin = ctx.origin;

  std::optional<Credential> kept;
  // Only a 2xx /api/auth/me answer (query ignored) made with a paired credential resolves that
  // credential, under the session lock. The result is kept for confirmation after the body is
  // read.
  if (is_2xx(status) && path_before_query(ctx.path) == "/api/auth/me" && ctx.used_credential &&
      is_paired_credential(*ctx.used_credential)) {
    auto guard = s.locks.session.lock_unpoisoned();
    if (!guard) return std::unexpected(kSessionStateUnavailable);
    if (!s.paired_credential_for)
      return std::unexpected("This sign-in request was cancelled or replaced.");
    auto credential = s.paired_credential_for(origin, *ctx.used_credential);
    if (!credential) return std::unexpected(credential.error());
    kept = std::move(*credential);
  }

  AnswerHead head = read_answer_head(headers);

  // Without an owner, the session change is applied before the body is read. With an owner, it is
  // handled afterwards according to the path.
  if (!ctx.owner) {
    auto applied = apply_response_session(s, origin, ctx.path, status, headers, ctx.used_credential,
                                          head.new_session, nullptr);
    if (!applied) return std::unexpected(applied.error());
  }

  // A 401 outside the account sign-in paths stops here with the expired envelope, and the body is
  // never read.
  if (status == 401 && !is_account_sign_in_path(ctx.path))
    return ApiResult{401, session_expired_envelope(), head.retry_after};

  const bool mfa_path = ctx.owner && ctx.path == "/api/auth/login/mfa";
  // On an owned request, settle_mfa_login_response decides first. If it returns true, the caller
  // gets kMfaUncertain instead of the read sentence.
  auto read_failure = [&](const char* sentence) -> std::string {
    if (ctx.owner && s.settle_mfa_login_response &&
        s.settle_mfa_login_response(ctx, status, head.new_session))
      return kMfaUncertain;
    return sentence;
  };
  std::string buffer;
  for (;;) {
    auto chunk = answer.next_chunk();
    if (!chunk) return std::unexpected(read_failure(kUnreadable));
    // An error means the read failed, while an empty chunk value marks the end of the body.
    if (!*chunk) break;
    // Comparing against the remaining room keeps the sum from overflowing. With a cap of 100 and
    // 90 bytes held, an 11-byte chunk fails.
    if ((*chunk)->size() > kAnswerCap - buffer.size())
      return std::unexpected(read_failure(kTooLarge));
    buffer += **chunk;
  }

  nlohmann::json body =
      parse_site_answer(ctx.raw_text, ctx.csv_export, status, head.content_type, buffer);

  if (kept) {
    auto guard = s.locks.session.lock_unpoisoned();
    if (!guard) return std::unexpected(kSessionStateUnavailable);
    // Without a confirm hook the session counts as unconfirmed, and the answer becomes the 401
    // paired envelope.
    std::expected<bool, std::string> confirmed = false;
    if (s.confirm_paired_session)
      confirmed = s.confirm_paired_session(origin, *kept, headers, body);
    if (!confirmed) return std::unexpected(confirmed.error());
    if (!*confirmed) return ApiResult{401, paired_not_confirmed_envelope(), head.retry_after};
  }

  if (ctx.owner) {
    // For a refused MFA answer, the sign-out is spawned even when the session-unchanged check
    // failed, and only then is the check's error returned.
    if (mfa_path && !is_2xx(status)) {
      auto refused = sign_out_record_for(origin, ctx.owner->token, head.new_session,
                                         ctx.used_credential, unix_now(s));
      auto unchanged = ensure_session_unchanged(s, origin, ctx.used_credential, *ctx.owner);
      if (refused && s.spawn_session_sign_out) s.spawn_session_sign_out(std::move(*refused));
      if (!unchanged) return std::unexpected(unchanged.error());
    } else if (mfa_path) {
      // A successful MFA answer must be recorded; a missing hook is reported as unavailable
      // session state.
      if (!s.record_mfa_answer) return std::unexpected(kSessionStateUnavailable);
      auto recorded = s.record_mfa_answer(ctx, status, body, head.new_session);
      if (!recorded) return std::unexpected(recorded.error());
    } else {
      auto applied = apply_response_session(s, origin, ctx.path, status, headers,
                                            ctx.used_credential, head.new_session, ctx.owner);
      if (!applied) return std::unexpected(applied.error());
    }
  }
  return ApiResult{status, std::move(body), head.retry_after};
}

std::expected<ApiResult, std::string> execute_prepared_request(Services& s, net::Response& answer,
                                                               const AnswerContext& context) {
  // Forwards unchanged to execute_site_request.
  return execute_site_request(s, answer, context);
}

}  // namespace lh::site_api
