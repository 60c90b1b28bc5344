/*
 * Runs the account sign-in command. prepare_account_action turns the optional action word into a
 * site path and JSON body after checking the e-mail and password. api_sign_in then takes
 * SESSION_LOCK and the pending-challenge record mutex, drops the paired session, the streams and
 * earlier challenge sessions, and claims the origin's action with a new token. It sends the
 * request with no lock held and rewrites the answer through interpret_sign_in_answer. It then
 * retakes both locks in the same order and goes on only if its token still owns the action; an MFA
 * answer is stored as a PendingChallenge under a fresh local id.
 */
#include "site_api/sign_in.h"

#include "site_api/mfa_challenges.h"
#include "site_api/pending_challenges.h"
#include "site_api/request.h"
#include "site_api/scrub.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/unicode.h"

namespace lh::site_api {

namespace {

// Bounds both the raw and the trimmed e-mail, so an input of 400 bytes that trims to 300 is still
// refused.
constexpr std::size_t kEmailMax = 320;
// Applies to every action that carries a password; the resend action returns before this check.
constexpr std::size_t kPasswordMaxBytes = 4096;

// Only a JSON boolean true counts: a string "true" or the number 1 reads as false, as does a
// missing key.
bool is_true(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_identifier(const nlohmann::json& v, std::size_t max) {
  if (!v.is_string()) return false;
  return is_valid_id(v.get_ref<const std::string&>(), max);
}

}  // namespace

std::expected<PreparedAction, std::string> prepare_account_action(
    std::string_view email, const std::string& password, const std::optional<std::string>& action) {
  PreparedAction out;
  // No action word means password sign-in. Continue and SendLink share /api/auth/start and differ
  // only by the send_link flag added at the end.
  if (!action) {
    out.kind = AccountActionKind::PasswordSignIn;
    out.path = "/api/auth/login";
  } else if (*action == "continue") {
    out.kind = AccountActionKind::Continue;
    out.path = "/api/auth/start";
  } else if (*action == "send_link") {
    out.kind = AccountActionKind::SendLink;
    out.path = "/api/auth/start";
  } else if (*action == "register") {
    out.kind = AccountActionKind::Register;
    out.path = "/api/auth/register";
  } else if (*action == "resend_registration") {
    out.kind = AccountActionKind::ResendRegistration;
    out.path = "/api/auth/register/resend";
  } else {
    return std::unexpected(kUnsupportedAction);
  }
  const std::string address(util::trim_white_space(email));
  if (email.size() > kEmailMax || address.empty() || address.size() > kEmailMax)
    return std::unexpected(kInvalidEmail);
  // Only explicit actions need an '@' and no inner white space; password sign-in takes any
  // non-empty trimmed name up to 320 bytes.
  if (action && (address.find('@') == std::string::npos || util::has_white_space(address)))
    return std::unexpected(kInvalidEmail);
  out.body = nlohmann::ordered_json::object();
  out.body["email"] = address;
  // The resend body carries only the e-mail, so the password rules below never apply to it.
  if (out.kind == AccountActionKind::ResendRegistration) return out;

  const bool needs_password =
      out.kind == AccountActionKind::PasswordSignIn || out.kind == AccountActionKind::Register;
  // Continue and SendLink may have an empty password, which is still sent as an empty string.
  if (password.size() > kPasswordMaxBytes || (password.empty() && needs_password))
    return std::unexpected(kInvalidEmailPassword);
  if (out.kind == AccountActionKind::Register) {
    // Register counts code points, not bytes: four 3-byte characters are 12 bytes but only 4 code
    // points, which is under the minimum of 8. A missing count also fails.
    const auto chars = util::code_point_count(password);
    if (!chars || *chars < 8 || *chars > 200) return std::unexpected(kPasswordLength);
  }
  out.body["password"] = password;
  if (out.kind == AccountActionKind::SendLink) out.body["send_link"] = true;
  return out;
}

// Only the challenge text is required. Any flaw in the device part returns the text-only challenge
// with no device request instead of an error.
std::expected<MfaChallenge, std::string> parse_mfa_challenge(const nlohmann::json& data) {
  auto challenge = data.find("challenge");
  if (challenge == data.end() || !challenge->is_string())
    return std::unexpected(kMfaChallengeMissing);
  const auto& text = challenge->get_ref<const std::string&>();
  // The text must be 1 to 8192 bytes of valid UTF-8 with no control characters.
  if (text.empty() || text.size() > 8192 || !util::is_valid_utf8_without_controls(text))
    return std::unexpected(kMfaChallengeMissing);
  MfaChallenge out;
  out.challenge = text;

  auto mfa = data.find("mfa");
  if (mfa == data.end() || !mfa->is_object()) return out;
  auto methods = mfa->find("methods");
  if (methods == mfa->end() || !methods->is_array()) return out;
  bool device = false;
  // The device data is read only when "device" is one of the listed methods; other entries are
  // ignored.
  for (const auto& m : *methods)
    if (m.is_string() && m.get_ref<const std::string&>() == "device") device = true;
  if (!device) return out;
  auto id = mfa->find("deviceRequestId");
  auto match = mfa->find("matchNumber");
  if (id == mfa->end() || !is_identifier(*id, 256)) return out;
  // A non-negative JSON integer: 42.0 is a float and does not count.
  if (match == mfa->end() || !(match->is_number_unsigned() || match->is_number_integer()))
    return out;
  // nlohmann reports a non-negative integer as both integer and unsigned, so only a signed
  // negative value is turned away here.
  if (match->is_number_integer() && !match->is_number_unsigned() && match->get<std::int64_t>() < 0)
    return out;
  auto number = match->get<std::int64_t>();
  // Only two-digit match numbers enable the device path: 7 or 100 leaves device_request_id empty
  // and match_number 0.
  if (number < 10 || number > 99) return out;
  out.device_request_id = id->get<std::string>();
  out.match_number = static_cast<int>(number);
  return out;
}

std::expected<std::optional<MfaChallenge>, std::string> interpret_sign_in_answer(
    AccountActionKind kind, std::string_view email, nlohmann::json& body) {
  const bool registration =
      kind == AccountActionKind::Register || kind == AccountActionKind::ResendRegistration;
  // Every path scrubs the body, through done() or directly on the MFA branch; only the MFA branch
  // returns a challenge.
  auto done = [&]() -> std::expected<std::optional<MfaChallenge>, std::string> {
    scrub_sensitive_fields(body);
    return std::optional<MfaChallenge>{};
  };
  // A non-object body, or one whose ok is not exactly true, is passed on unchanged apart from
  // scrubbing.
  if (!body.is_object() || !is_true(body, "ok")) return done();
  auto data_it = body.find("data");
  if (data_it == body.end() || !data_it->is_object()) {
    // Only password sign-in may succeed with no data object; the other actions need it to build
    // the check-email page.
    if (kind == AccountActionKind::PasswordSignIn) return done();
    return std::unexpected(kAccountAnswerIncomplete);
  }
  // Copied rather than referenced, because body["data"] is replaced below while these fields are
  // still read.
  const nlohmann::json data = *data_it;
  const bool empty = data.empty();
  // An empty data object ends the non-registration actions as is; registration still gets its
  // check-email page.
  if (empty && !registration) return done();

  std::string status;
  if (auto it = data.find("status"); it != data.end() && it->is_string())
    status = it->get<std::string>();

  if (!empty) {
    // Enrolment is tested before MFA, so it wins when both are flagged, and the page gets only the
    // two fixed fields.
    if (status == "mfa_enrol_required" || is_true(data, "mfaEnrolRequired")) {
      body["data"] = {{"mfaEnrolRequired", true}, {"status", "mfa_enrol_required"}};
      return done();
    }
    if (status == "mfa" || is_true(data, "mfaRequired") || is_true(data, "mfa_required")) {
      auto challenge = parse_mfa_challenge(data);
      if (!challenge) return std::unexpected(challenge.error());
      // The page learns whether device approval is offered and the match number, but not the
      // challenge text or the device request id.
      nlohmann::json page = {{"mfaRequired", true}, {"status", "mfa"}};
      if (challenge->device_request_id)
        page["mfa"] = {{"matchNumber", challenge->match_number}, {"methods", {"totp", "device"}}};
      body["data"] = std::move(page);
      scrub_sensitive_fields(body);
      return std::optional<MfaChallenge>(std::move(*challenge));
    }
  }
  // Registration always shows the check-email page; for the other actions the site's status
  // decides.
  if (status == "check_email" || registration) {
    nlohmann::json page = nlohmann::json::object();
    page["email"] = std::string(util::trim_white_space(email));
    if (registration) {
      page["isNew"] = true;
    } else {
      auto it = data.find("isNew");
      page["isNew"] = it != data.end() && it->is_boolean() ? it->get<bool>() : false;
    }
    if (kind == AccountActionKind::ResendRegistration) {
      page["sent"] = nullptr;
    } else {
      auto it = data.find("sent");
      // A missing or non-boolean sent becomes null.
      page["sent"] = it != data.end() && it->is_boolean() ? nlohmann::json(it->get<bool>())
                                                          : nlohmann::json(nullptr);
    }
    page["status"] = "check_email";
    body["data"] = std::move(page);
  }
  return done();
}

// Origin and input are checked before services and record, so a wrong origin or a bad e-mail
// reports its own error even when those are missing.
std::expected<ApiResult, std::string> api_sign_in(const framework::App& app,
                                                  std::string_view api_origin,
                                                  const std::string& email,
                                                  const std::string& password,
                                                  const std::optional<std::string>& action) {
  auto services = app.service<Services>();
  auto record = app.state<PendingChallenges>();
  const std::string& configured = services ? services->origin : configured_site_origin();
  if (auto ok = check_origin(configured, api_origin); !ok) return std::unexpected(ok.error());
  auto prepared = prepare_account_action(email, password, action);
  if (!prepared) return std::unexpected(prepared.error());
  if (!services || !record) return std::unexpected(kOwnershipInitFailed);
  Services& s = *services;
  const std::string origin = s.origin;
  auto token = s.new_uuid();
  if (!token) return std::unexpected(kOwnershipInitFailed);

  {
    // Lock order: SESSION_LOCK first, then the record mutex, as the session header requires.
    auto session = s.locks.session.lock_unpoisoned();
    if (!session) return std::unexpected(kStorageUnavailable);
    if (s.forget_pairing_attempt) s.forget_pairing_attempt(origin);
    if (s.clear_paired_session) {
      if (auto ok = s.clear_paired_session(origin); !ok) return std::unexpected(ok.error());
    }
    if (s.stop_origin_streams) s.stop_origin_streams(origin);
    auto state = record->state.lock_unpoisoned();
    if (!state) return std::unexpected(kOwnershipInitFailed);
    // Challenge sessions held by earlier actions are collected before begin_account_action hands
    // the origin to the new token. Each is then passed to a spawned sign-out.
    auto held = held_challenge_sessions(**state, origin);
    begin_account_action(**state, origin, *token);
    for (auto& request : held) spawn_session_sign_out(app, std::move(request));
  }

  // No lock is held while the request is under way.
  ApiRequest request;
  request.origin = origin;
  request.path = prepared->path;
  request.method = "POST";
  request.body = prepared->body;
  request.owner = make_action_owner(record, s.clock, *token);
  auto answer = send_api_request(s, request);
  if (!answer) return std::unexpected(answer.error());

  // The answer is scrubbed and reshaped before any lock is retaken; an incomplete account answer
  // or a missing MFA challenge aborts the command.
  auto challenge = interpret_sign_in_answer(prepared->kind, email, answer->body);
  if (!challenge) return std::unexpected(challenge.error());

  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kStorageUnavailable);
  auto state = record->state.lock_unpoisoned();
  if (!state) return std::unexpected(kOwnershipUpdateFailed);
  // If another action took over the origin while the request ran, the answer is dropped and no
  // challenge is stored for the stale token.
  if (!is_action_owner(**state, origin, *token)) return std::unexpected(kActionReplacedTryAgain);
  if (*challenge) {
    auto id = s.new_uuid();
    if (!id) return std::unexpected(kOwnershipUpdateFailed);
    const SteadyTime now = s.clock.steady_now();
    PendingChallenge pending;
    pending.origin = origin;
    pending.action_token = *token;
    pending.server_challenge = (*challenge)->challenge;
    pending.device_request_id = (*challenge)->device_request_id;
    // The deadline counts from when the answer was handled, not from when the request was sent.
    pending.deadline = now + kChallengeLifetime;
    if ((*challenge)->device_request_id) {
      pending.device_requested_at = now;
      pending.device_available = true;
    }
    (*state)->challenges[*id] = std::move(pending);
    // The page refers to the challenge only by this local id; the server's challenge text stays in
    // the record.
    answer->body["data"]["challenge"] = *id;
  }
  return std::move(*answer);
}

}  // namespace lh::site_api
