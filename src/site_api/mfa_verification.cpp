/*
 * Carries out one multi-factor verification attempt against the site and records the outcome in
 * the challenge record. api_sign_in_mfa checks the call and picks code or device. Under the locks
 * it rotates the challenge's action token, builds the request body and clears paired-session
 * state, then sends the request with no lock held. The answer callbacks are bound onto a local
 * copy of Services, so they act on this record. Afterwards it drops an expired challenge, rechecks
 * ownership and adapts the challenge to the site's answer. Sessions the site issued that are
 * refused or displaced are queued for sign-out after the locks are released.
 */
#include "site_api/mfa_verification.h"

#include <algorithm>
#include <vector>

#include "site_api/answer.h"
#include "site_api/mfa_challenges.h"
#include "site_api/request.h"
#include "site_api/scrub.h"
#include "site_api/session.h"
#include "site_api/sign_in.h"
#include "util/unicode.h"

namespace lh::site_api {

namespace {

// Returns error.code only when the body is an object holding an "error" object with a string
// "code"; any other shape yields nullopt.
std::optional<std::string> error_code_of(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

bool is_logged_in_answer(int status, const nlohmann::json& answer) {
  // Every condition must hold: status exactly 200 (other 2xx codes do not count), no "error" key,
  // "ok" the boolean true, and data.status the string "loggedIn".
  if (status != 200 || !answer.is_object() || answer.contains("error")) return false;
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return false;
  auto status_text = data->find("status");
  return status_text != data->end() && status_text->is_string() &&
         status_text->get_ref<const std::string&>() == "loggedIn";
}

}  // namespace

std::expected<VerificationMethod, std::string> parse_verification_method(
    const std::optional<std::string>& method) {
  // An absent method means a code, and so does "totp". Only these exact lower-case strings are
  // recognised.
  if (!method || *method == "totp") return VerificationMethod::Code;
  if (*method == "device") return VerificationMethod::Device;
  return std::unexpected(kUnsupportedVerificationMethod);
}

std::expected<std::string, std::string> normalize_verification_code(
    const std::optional<std::string>& code) {
  // The length limit applies to the trimmed bytes. An absent or all-white-space code, an oversized
  // one, or one with invalid UTF-8 or control characters all give kEnterCode.
  const std::string trimmed(util::trim_white_space(code.value_or(std::string())));
  if (trimmed.empty() || trimmed.size() > kMaxCodeBytes ||
      !util::is_valid_utf8_without_controls(trimmed))
    return std::unexpected(kEnterCode);
  return trimmed;
}

std::expected<VerificationAttempt, std::string> choose_verification_method(
    PendingChallengesState& record, const std::string& origin, const std::string& id,
    VerificationMethod method, const std::optional<std::string>& code, SteadyTime now,
    const std::string& fresh_token) {
  // Ownership and expiry are checked first, in the same order as switch_to_code_verification.
  if (!owned_challenge(record, origin, id)) return std::unexpected(kMfaGone);
  PendingChallenge& c = record.challenges.at(id);
  if (challenge_expired(c, now)) return std::unexpected(kMfaChallengeExpired);

  VerificationAttempt attempt;
  attempt.body = nlohmann::ordered_json::object();
  if (method == VerificationMethod::Device) {
    // Device errors take precedence in this order: device disabled, already verified, a code also
    // supplied, then no device request id.
    if (!c.device_available) return std::unexpected(kDeviceReplacedByCode);
    if (!c.server_challenge) return std::unexpected(kMfaAlreadyComplete);
    if (code) return std::unexpected(kOneMethodOnly);
    if (!c.device_request_id) return std::unexpected(kDeviceUnavailable);
    attempt.body["challenge"] = *c.server_challenge;
    attempt.body["deviceRequestId"] = *c.device_request_id;
    attempt.body["method"] = "device";
  } else {
    if (!c.server_challenge) return std::unexpected(kMfaAlreadyComplete);
    // A code attempt also needs the server challenge, which is checked before the code itself is
    // validated.
    auto trimmed = normalize_verification_code(code);
    if (!trimmed) return std::unexpected(trimmed.error());
    attempt.body["challenge"] = *c.server_challenge;
    attempt.body["code"] = std::move(*trimmed);
    // Whatever the site answers, a code attempt ends device approval for this challenge.
    c.device_available = false;
    c.device_requested_at.reset();
  }
  // Both methods rotate the token. The request is sent as the owner with attempt.token, so an
  // answer counts only if no other attempt has rotated it since.
  c.action_token = fresh_token;
  record.owners[origin] = fresh_token;
  attempt.token = fresh_token;
  return attempt;
}

std::expected<void, std::string> record_verification_status(
    PendingChallengesState& record, const std::string& origin, const std::string& token, int status,
    const nlohmann::json& answer, const std::optional<std::string>& new_session,
    const std::optional<std::string>& used, SteadyTime now, std::int64_t unix_now) {
  // Checks in order: a logged-in answer, a new session with a readable expiry, and a session
  // distinct from the credential used. Expiry is tested before ownership, so an expired owner
  // reports kMfaChallengeExpired rather than kVerificationReplaced.
  if (!is_logged_in_answer(status, answer)) return std::unexpected(kVerificationIncomplete);
  if (!new_session || !session_token_expiry(*new_session, unix_now))
    return std::unexpected(kVerificationSessionMissing);
  if (used && same_session(*used, *new_session)) return std::unexpected(kVerificationNotDistinct);
  if (owner_challenge_expired(record, origin, token, now))
    return std::unexpected(kMfaChallengeExpired);
  if (!owner_challenges_live(record, origin, token, now))
    return std::unexpected(kVerificationReplaced);
  // Looks for the owner's challenge that still holds a server challenge. If none does, this
  // token's verification was already recorded and kVerificationDone is returned.
  auto it = std::find_if(record.challenges.begin(), record.challenges.end(), [&](const auto& e) {
    return e.second.origin == origin && e.second.action_token == token &&
           e.second.server_challenge.has_value();
  });
  if (it == record.challenges.end()) return std::unexpected(kVerificationDone);
  PendingChallenge& c = it->second;
  c.server_challenge.reset();
  c.device_request_id.reset();
  c.device_available = false;
  c.device_requested_at.reset();
  // Storing the verified session makes phase_of report "committed", and take_challenge later
  // returns it for sign-out.
  c.verified_session = *new_session;
  c.credential_at_verification = used;
  c.site_path.reset();
  c.route_used.reset();
  return {};
}

std::expected<void, std::string> record_mfa_answer(Services& s, PendingChallenges& challenges,
                                                   const AnswerContext& ctx, int status,
                                                   const nlohmann::json& answer,
                                                   const std::optional<std::string>& new_session) {
  // An answer with no owning action cannot be matched to a challenge.
  if (!ctx.owner) return std::unexpected(kSessionStateUnavailable);
  const std::string& token = ctx.owner->token;
  std::expected<void, std::string> result;
  {
    auto session = s.locks.session.lock_unpoisoned();
    if (!session) return std::unexpected(kSessionStateUnavailable);
    auto current = current_session_credential(s, ctx.origin);
    if (!current) return std::unexpected(current.error());
    // If the stored credential changed while the request was under way, the record is left
    // untouched and the answer is refused with kReplacedBySession.
    if (*current != ctx.used_credential) {
      result = std::unexpected(kReplacedBySession);
    } else {
      auto state = challenges.state.lock_unpoisoned();
      if (!state) return std::unexpected(kSessionStateUnavailable);
      result = record_verification_status(**state, ctx.origin, token, status, answer, new_session,
                                          ctx.used_credential, s.clock.steady_now(), unix_now(s));
    }
  }
  if (!result) {
    // A session the site created for a refused answer must not stay alive at the site.
    auto refused =
        sign_out_record_for(ctx.origin, token, new_session, ctx.used_credential, unix_now(s));
    // Spawned after both locks are released; it is skipped when sign_out_record_for returns
    // nothing or no hook is set.
    if (refused && s.spawn_session_sign_out) s.spawn_session_sign_out(std::move(*refused));
  }
  return result;
}

bool settle_mfa_login_response(Services& s, PendingChallenges& challenges, const AnswerContext& ctx,
                               int status, const std::optional<std::string>& new_session) {
  // Returns true only when a challenge was taken. Answers for paths other than kVerificationPath
  // change nothing and return false.
  if (!ctx.owner) return false;
  const std::string& token = ctx.owner->token;
  std::vector<SignOutRequest> sign_outs;
  bool taken = false;
  {
    auto session = s.locks.session.lock_unpoisoned();
    if (!session) return false;
    auto state = challenges.state.lock_unpoisoned();
    if (!state) return false;
    if (ctx.path != kVerificationPath) return false;
    auto answered =
        sign_out_record_for(ctx.origin, token, new_session, ctx.used_credential, unix_now(s));
    // A 2xx status takes the owner's first matching challenge and queues its verified session,
    // plus the answered session unless it is the same session. Other statuses queue only the
    // answered session.
    if (is_2xx(status)) {
      PendingChallengesState& record = **state;
      std::optional<std::string> id;
      if (is_action_owner(record, ctx.origin, token)) {
        for (const auto& [key, c] : record.challenges) {
          if (c.origin == ctx.origin && c.action_token == token) {
            id = key;
            break;
          }
        }
      }
      if (id) {
        TakenChallenge removed = take_challenge(record, ctx.origin, *id);
        taken = removed.found;
        if (removed.sign_out) sign_outs.push_back(std::move(*removed.sign_out));
      }
      if (answered && std::none_of(sign_outs.begin(), sign_outs.end(), [&](const auto& r) {
            return same_session(r.session, answered->session);
          }))
        sign_outs.push_back(std::move(*answered));
    } else if (answered) {
      sign_outs.push_back(std::move(*answered));
    }
  }
  if (s.spawn_session_sign_out)
    for (auto& request : sign_outs) s.spawn_session_sign_out(std::move(request));
  return taken;
}

void bind_mfa_verification(Services& s, std::shared_ptr<PendingChallenges> challenges) {
  // The lambdas capture s by reference, so they stay valid only while that Services object lives.
  // In api_sign_in_mfa that object is the local copy, which lasts for that call.
  s.record_mfa_answer = [&s, challenges](const AnswerContext& ctx, int status,
                                         const nlohmann::json& answer,
                                         const std::optional<std::string>& new_session) {
    return record_mfa_answer(s, *challenges, ctx, status, answer, new_session);
  };
  s.settle_mfa_login_response = [&s, challenges](const AnswerContext& ctx, int status,
                                                 const std::optional<std::string>& new_session) {
    return settle_mfa_login_response(s, *challenges, ctx, status, new_session);
  };
}

std::expected<ApiResult, std::string> api_sign_in_mfa(const framework::App& app,
                                                      std::string_view caller,
                                                      std::string_view api_origin,
                                                      const std::string& challenge,
                                                      const std::optional<std::string>& code,
                                                      const std::optional<std::string>& method) {
  auto checked = mfa_call_checks(app, caller, api_origin, challenge);
  if (!checked) return std::unexpected(checked.error());
  auto kind = parse_verification_method(method);
  if (!kind) return std::unexpected(kind.error());
  // A copy of the app's services whose verification seams point at this record.
  Services s = *checked->services;
  // The bound callbacks let answer handling reach this record through the copy.
  bind_mfa_verification(s, checked->record);
  PendingChallenges& record = *checked->record;
  const std::string origin = s.origin;

  VerificationAttempt attempt;
  {
    auto session = s.locks.session.lock_unpoisoned();
    if (!session) return std::unexpected(kStorageUnavailable);
    // A paired session present means a browser sign-in has replaced this one, so the call is
    // refused before the challenge is touched.
    if (s.current_paired_session) {
      auto paired = s.current_paired_session(origin);
      if (!paired) return std::unexpected(paired.error());
      if (*paired) return std::unexpected(kReplacedByBrowserSignIn);
    }
    {
      // The record mutex is taken inside the session lock, the same order as everywhere else.
      auto state = record.state.lock_unpoisoned();
      if (!state) return std::unexpected(kMfaStateUnreadable);
      const SteadyTime now = s.clock.steady_now();
      auto token = s.new_uuid();
      if (!token) return std::unexpected(kMfaStateUnreadable);
      auto chosen =
          choose_verification_method(**state, origin, challenge, *kind, code, now, *token);
      if (!chosen) return std::unexpected(chosen.error());
      attempt = std::move(*chosen);
    }
    // The pairing record's mutex is not taken under the PendingChallenges mutex.
    if (s.forget_pairing_attempt) s.forget_pairing_attempt(origin);
    // A failure here returns an error with the token rotation above already in place.
    if (s.clear_paired_session) {
      if (auto ok = s.clear_paired_session(origin); !ok) return std::unexpected(ok.error());
    }
    if (s.stop_origin_streams) s.stop_origin_streams(origin);
  }

  // No lock is held while the request is under way.
  ApiRequest request;
  request.origin = origin;
  request.path = kVerificationPath;
  request.method = "POST";
  request.body = std::move(attempt.body);
  // The owner carries the rotated token, which the callbacks receive as ctx.owner.
  request.owner = make_action_owner(checked->record, s.clock, attempt.token);
  auto answer = send_api_request(s, request);
  // A transport failure returns at once and leaves the challenge with its rotated token.
  if (!answer) return std::unexpected(answer.error());
  scrub_sensitive_fields(answer->body);

  // discard_challenge takes the locks itself, so it runs before they are taken below. A challenge
  // that expired meanwhile reports kMfaChallengeExpired even if the site accepted the attempt.
  auto discarded = discard_challenge(app, challenge);
  if (!discarded) return std::unexpected(discarded.error());
  if (*discarded) return std::unexpected(kMfaChallengeExpired);

  // Both guards stay held until the function returns.
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kStorageUnavailable);
  auto state = record.state.lock_unpoisoned();
  if (!state) return std::unexpected(kMfaStateUpdateFailed);
  PendingChallengesState& current = **state;
  const SteadyTime now = s.clock.steady_now();
  // Expiry is checked before ownership, with the same precedence as record_verification_status.
  if (owner_challenge_expired(current, origin, attempt.token, now))
    return std::unexpected(kMfaChallengeExpired);
  if (!owner_challenges_live(current, origin, attempt.token, now))
    return std::unexpected(kVerificationReplacedTryAgain);

  const auto error_code = error_code_of(answer->body);
  if (is_2xx(answer->status)) {
    // On success the challenge id is added to the answer's data as "mfaHandle", but only when data
    // is an object.
    if (auto data = answer->body.find("data"); data != answer->body.end() && data->is_object())
      (*data)["mfaHandle"] = challenge;
  } else if (answer->status == 401 && *kind == VerificationMethod::Device &&
             error_code == "UNAUTHENTICATED") {
    // Denied on the phone: the user goes on with a code.
    auto token = s.new_uuid();
    if (!token) return std::unexpected(kMfaStateUpdateFailed);
    if (auto ok = switch_to_code_verification(current, origin, challenge, now, *token); !ok)
      return std::unexpected(ok.error());
    // Marking the challenge denied makes phase_of report "code" with denied true.
    current.challenges.at(challenge).denied = true;
  } else if (answer->status == 401 && error_code == "CHALLENGE_EXPIRED") {
    // The site no longer knows the challenge: expire it here too.
    if (auto it = current.challenges.find(challenge); it != current.challenges.end()) {
      // Setting deadline to now makes challenge_expired true at once, so the next phase read
      // reports "expired" and removes the challenge. A challenge already gone is left as is.
      it->second.server_challenge.reset();
      it->second.device_request_id.reset();
      it->second.deadline = now;
    }
  }
  // Any status the site answered with, success or not, is returned as an answer with its sensitive
  // fields already scrubbed.
  return std::move(*answer);
}

}  // namespace lh::site_api
