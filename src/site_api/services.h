#pragma once
// What the site-API routines need from the rest of the program, passed explicitly so tests can
// build it from fakes. Seams of subsystems that are not built yet default to doing nothing.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "net/http.h"
#include "platform/credential_store.h"
#include "site_api/locks.h"
#include "util/uuid.h"

namespace lh::site_api {

// The origin compiled into this build (LH_SITE_ORIGIN).
const std::string& configured_site_origin();

// An account action's owner: its token and the check that it is still the origin's current action
// (the check takes the PendingChallenges mutex; callers may hold SESSION_LOCK, never that mutex).
struct ActionOwner {
  std::string token;
  std::function<std::expected<void, std::string>(const std::string& origin)> check;
};

// A session to be signed out at the site, and the account action under which it was obtained.
struct SignOutRequest {
  std::string action_token;
  std::string session;
  bool operator==(const SignOutRequest&) const = default;
};

// A stored browser-paired session.
struct Credential {
  std::string token;
  std::string sid;
  std::string user_id;
  std::string tenant_id;
};

struct AnswerContext;

struct Services {
  std::string origin = configured_site_origin();
  platform::CredentialStore& store;
  SessionLocks& locks;
  const framework::Clock& clock;
  // Fresh lower-case UUID v4 (nothing when the random source fails).
  std::function<std::optional<std::string>()> new_uuid = util::uuid_v4;
  net::TransportSettings transport_settings;
  // Null: libcurl with transport_settings. Tests put a recording fake here.
  std::shared_ptr<net::Transport> transport;
  // Asked to stop once the program's exit began (the program binds it to its runtime's
  // shutdown): every transfer of a command ends then, and no session or key is stored after it.
  std::stop_token exiting;

  // Browser sign-in pairing (called with SESSION_LOCK held). Defaults: no paired session is stored.
  std::function<std::expected<std::optional<std::string>, std::string>(const std::string& origin)>
      current_paired_session;
  std::function<std::expected<void, std::string>(const std::string& origin, const std::string& used,
                                                 int status, const net::Headers& headers)>
      apply_paired_response;
  std::function<std::expected<Credential, std::string>(const std::string& origin,
                                                       const std::string& used)>
      paired_credential_for;
  // true: confirmed; false: not confirmed (the seam has deleted the stored paired session).
  std::function<std::expected<bool, std::string>(const std::string& origin, const Credential& kept,
                                                 const net::Headers& headers,
                                                 const nlohmann::json& body)>
      confirm_paired_session;

  // Browser sign-in pairing, for a new account action: drops the origin's pairing attempt
  // (forget_pairing_attempt) and deletes its stored paired session (store_paired_session with
  // nothing; fails with its sentence). Called with SESSION_LOCK held.
  std::function<void(const std::string& origin)> forget_pairing_attempt;
  std::function<std::expected<void, std::string>(const std::string& origin)> clear_paired_session;

  // Realtime chat streams and board uploads: called while SESSION_LOCK is held when the stored
  // session changes. Neither may take SESSION_LOCK.
  std::function<void(const std::string& origin)> stop_origin_streams;
  std::function<void(const std::string& origin)> forget_origin_board_uploads;

  // Cancels the origin's current account action and signs out, in the background, the sessions its
  // challenges held (sign_out_origin_sessions). Called with SESSION_LOCK held; takes the
  // PendingChallenges mutex. Default: nothing to cancel.
  std::function<void(const std::string& origin)> cancel_account_action;

  // Multi-factor verification of an account action (path "/api/auth/login/mfa" with an owner).
  // settle: true after recording that the outcome is uncertain (body unreadable or too large).
  std::function<bool(const AnswerContext& context, int status,
                     const std::optional<std::string>& new_session)>
      settle_mfa_login_response;
  // Starts the detached background sign-out of a session (never fails, may be called with locks
  // held). The program binds it to the app's runtime; unset, nothing is sent.
  std::function<void(SignOutRequest)> spawn_session_sign_out;
  // Applies a 2xx verification answer in place of the session rotation; its failure ends the
  // answer. Other statuses only check that the action and the stored session are unchanged.
  std::function<std::expected<void, std::string>(const AnswerContext& context, int status,
                                                 const nlohmann::json& body,
                                                 const std::optional<std::string>& new_session)>
      record_mfa_answer;
};

}  // namespace lh::site_api
