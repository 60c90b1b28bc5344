/*
 * Keeps the rules for pending multi-factor challenges in PendingChallengesState. A challenge
 * counts only while its action token is the origin's current owner. It expires at its deadline or
 * when a device request leaves the kDeviceWindow, and it is shown to the page as one of four
 * phases. The helpers take the record and one reading of now from a caller that holds the locks.
 * The commands take the session lock and then the record mutex, change the record, release both,
 * and only then spawn a sign-out for any verified session that was removed with a challenge.
 */
#include "site_api/mfa_challenges.h"

#include "site_api/session.h"
#include "site_api/validators.h"

namespace lh::site_api {

namespace {

// Accepts both upper-case and lower-case hex digits.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the 8-4-4-4-12 layout: dashes at indexes 8, 13, 18 and 23 and hex digits everywhere else,
// 36 characters in all.
bool is_hyphenated(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

std::shared_ptr<Services> services_of(const framework::App& app) {
  // The result can be null, and each caller checks it before use.
  return app.service<Services>();
}

}  // namespace

// Returns null when the id is unknown, when the challenge belongs to another origin, or when its
// action token is no longer the origin's owner according to is_action_owner.
const PendingChallenge* owned_challenge(const PendingChallengesState& record,
                                        const std::string& origin, const std::string& id) {
  auto it = record.challenges.find(id);
  if (it == record.challenges.end()) return nullptr;
  const PendingChallenge& c = it->second;
  if (c.origin != origin || !is_action_owner(record, c.origin, c.action_token)) return nullptr;
  return &c;
}

std::expected<MfaCall, std::string> mfa_call_checks(const framework::App& app,
                                                    std::string_view caller,
                                                    std::string_view api_origin,
                                                    std::string_view challenge) {
  auto s = services_of(app);
  // Without services, configured_site_origin() still feeds the origin guard. An origin error
  // therefore takes precedence, then a bad caller or id, and only then the missing services or
  // record as kMfaStateUnreadable.
  const std::string& configured = s ? s->origin : configured_site_origin();
  if (auto ok = check_origin(configured, api_origin); !ok) return std::unexpected(ok.error());
  // Only the "main" webview may drive a challenge, and the id must pass is_uuid_text in any of its
  // four forms.
  if (caller != "main" || !is_uuid_text(challenge))
    return std::unexpected(kVerificationUnavailable);
  auto record = app.state<PendingChallenges>();
  if (!s || !record) return std::unexpected(kMfaStateUnreadable);
  return MfaCall{std::move(s), std::move(record)};
}

bool within_challenge_window(std::optional<SteadyTime> start, std::optional<SteadyTime> now) {
  // Both times must be present and the elapsed time strictly below kDeviceWindow. With a 120 s
  // window, exactly 120 s elapsed is already outside.
  return start && now && *now >= *start && *now - *start < kDeviceWindow;
}

std::uint64_t challenge_time_left(std::optional<SteadyTime> start, std::optional<SteadyTime> now) {
  if (!within_challenge_window(start, now)) return 0;
  // Converts the remaining time to nanoseconds and rounds up to whole milliseconds. For example, 1
  // ns left gives (1 + 999999) / 1000000 = 1, and 5000000 ns left gives exactly 5.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kDeviceWindow - (*now - *start));
  return static_cast<std::uint64_t>((left.count() + 999'999) / 1'000'000);
}

bool challenge_expired(const PendingChallenge& c, SteadyTime now) {
  // Reaching the deadline expires the challenge even if no device request was made. A device
  // request expires it once now falls outside the window, and a challenge without a device request
  // relies on the deadline alone.
  if (c.deadline <= now) return true;
  return c.device_requested_at && !within_challenge_window(c.device_requested_at, now);
}

nlohmann::ordered_json to_page_json(const MfaDeviceState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = state.phase;
  out["remainingMs"] = state.remaining_ms ? nlohmann::ordered_json(*state.remaining_ms)
                                          : nlohmann::ordered_json(nullptr);
  out["denied"] = state.denied;
  return out;
}

MfaDeviceState phase_of(const PendingChallenge& c, SteadyTime now) {
  // The checks go in priority order: expiry beats a committed session, and a committed session
  // beats a device request. Only the "code" phase carries the denied flag. The "device" phase
  // reports at least 1 ms so that it never shows the 0 that "expired" uses.
  if (challenge_expired(c, now)) return {"expired", 0, false};
  if (c.verified_session) return {"committed", std::nullopt, false};
  if (!c.device_requested_at) return {"code", std::nullopt, c.denied};
  return {"device", std::max<std::uint64_t>(1, challenge_time_left(c.device_requested_at, now)),
          false};
}

bool owner_challenge_expired(const PendingChallengesState& record, const std::string& origin,
                             const std::string& token, SteadyTime now) {
  // A token that no longer owns the origin yields false, even if its old challenges have expired.
  if (!is_action_owner(record, origin, token)) return false;
  // One expired challenge of this origin and token is enough.
  for (const auto& [id, c] : record.challenges)
    if (c.origin == origin && c.action_token == token && challenge_expired(c, now)) return true;
  return false;
}

bool owner_challenges_live(const PendingChallengesState& record, const std::string& origin,
                           const std::string& token, SteadyTime now) {
  // Live means the token still owns the origin and none of its challenges have expired.
  return is_action_owner(record, origin, token) &&
         !owner_challenge_expired(record, origin, token, now);
}

TakenChallenge take_challenge(PendingChallengesState& record, const std::string& origin,
                              const std::string& id) {
  // Only an owned challenge is taken, so an unknown or replaced id yields found false and changes
  // nothing.
  const PendingChallenge* c = owned_challenge(record, origin, id);
  if (!c) return {};
  TakenChallenge taken{true, std::nullopt};
  // The verified session is handed back so the caller can sign it out at the site after releasing
  // its locks.
  if (c->verified_session) taken.sign_out = SignOutRequest{c->action_token, *c->verified_session};
  record.challenges.erase(id);
  // Erasing the owner entry leaves the origin with no owning action, so later calls under the old
  // token fail their ownership checks.
  record.owners.erase(origin);
  return taken;
}

TakenChallenge remove_expired_challenge(PendingChallengesState& record, const std::string& origin,
                                        const std::string& id, SteadyTime now) {
  const PendingChallenge* c = owned_challenge(record, origin, id);
  // A challenge that is still live is left alone and reported as not found.
  if (!c || !challenge_expired(*c, now)) return {};
  return take_challenge(record, origin, id);
}

std::expected<void, std::string> switch_to_code_verification(PendingChallengesState& record,
                                                             const std::string& origin,
                                                             const std::string& id, SteadyTime now,
                                                             const std::string& fresh_token) {
  // Errors are checked in this order: gone or replaced, then expired, then already verified.
  if (!owned_challenge(record, origin, id)) return std::unexpected(kMfaGone);
  PendingChallenge& c = record.challenges.at(id);
  if (challenge_expired(c, now)) return std::unexpected(kMfaChallengeExpired);
  if (c.verified_session) return std::unexpected(kMfaAlreadyComplete);
  c.device_available = false;
  c.device_requested_at.reset();
  // The fresh token becomes both the challenge's token and the origin's owner, so answers that
  // still carry the previous token no longer match owned_challenge or owner_challenges_live.
  c.action_token = fresh_token;
  record.owners[origin] = fresh_token;
  return {};
}

std::vector<SignOutRequest> held_challenge_sessions(const PendingChallengesState& record,
                                                    const std::string& origin) {
  std::vector<SignOutRequest> out;
  // Collects every verified session of the origin, whichever action token holds it.
  for (const auto& [id, c] : record.challenges)
    if (c.origin == origin && c.verified_session)
      out.push_back(SignOutRequest{c.action_token, *c.verified_session});
  return out;
}

std::expected<MfaDeviceState, std::string> challenge_phase(const PendingChallengesState& record,
                                                           const std::string& origin,
                                                           const std::string& id, SteadyTime now) {
  const PendingChallenge* c = owned_challenge(record, origin, id);
  // A missing or no-longer-owned challenge reports kVerificationReplaced rather than an expiry.
  if (!c) return std::unexpected(kVerificationReplaced);
  return phase_of(*c, now);
}

std::expected<bool, std::string> discard_challenge(const framework::App& app,
                                                   const std::string& id) {
  // Fetches the services and record itself and takes the session lock before the record mutex, the
  // same order the commands use.
  auto s = services_of(app);
  auto record = app.state<PendingChallenges>();
  if (!s || !record) return std::unexpected(kSessionStateUnavailable);
  TakenChallenge removed;
  {
    auto session = s->locks.session.lock_unpoisoned();
    if (!session) return std::unexpected(kSessionStateUnavailable);
    auto state = record->state.lock_unpoisoned();
    if (!state) return std::unexpected(kSessionStateUnavailable);
    removed = remove_expired_challenge(**state, s->origin, id, s->clock.steady_now());
  }
  // The sign-out is spawned only after both guards have been released at the end of the block.
  if (removed.sign_out) spawn_session_sign_out(app, *removed.sign_out);
  return removed.found;
}

bool is_uuid_text(std::string_view t) {
  // Accepts 36 characters hyphenated, 32 hex digits, 38 with braces around the hyphenated form, or
  // 45 as "urn:uuid:" (9 characters) followed by the hyphenated form.
  if (t.size() == 36) return is_hyphenated(t);
  if (t.size() == 32) {
    for (char c : t)
      if (!is_hex(c)) return false;
    return true;
  }
  if (t.size() == 38) return t.front() == '{' && t.back() == '}' && is_hyphenated(t.substr(1, 36));
  if (t.size() == 45) return t.substr(0, 9) == "urn:uuid:" && is_hyphenated(t.substr(9));
  return false;
}

std::expected<bool, std::string> api_mfa_use_code(const framework::App& app,
                                                  std::string_view caller,
                                                  std::string_view api_origin,
                                                  const std::string& challenge) {
  auto checked = mfa_call_checks(app, caller, api_origin, challenge);
  if (!checked) return std::unexpected(checked.error());
  Services& s = *checked->services;
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kStorageUnavailable);
  auto state = checked->record->state.lock_unpoisoned();
  if (!state) return std::unexpected(kMfaStateUnreadable);
  const SteadyTime now = s.clock.steady_now();
  // The fresh token is generated under both locks, and a generator failure leaves the challenge
  // unchanged.
  auto token = s.new_uuid();
  if (!token) return std::unexpected(kMfaStateUnreadable);
  if (auto ok = switch_to_code_verification(**state, s.origin, challenge, now, *token); !ok)
    return std::unexpected(ok.error());
  return true;
}

std::expected<MfaDeviceState, std::string> api_mfa_device_state(const framework::App& app,
                                                                std::string_view caller,
                                                                std::string_view api_origin,
                                                                const std::string& challenge) {
  auto checked = mfa_call_checks(app, caller, api_origin, challenge);
  if (!checked) return std::unexpected(checked.error());
  Services& s = *checked->services;
  std::expected<MfaDeviceState, std::string> phase;
  TakenChallenge removed;
  {
    auto session = s.locks.session.lock_unpoisoned();
    if (!session) return std::unexpected(kSessionStateUnavailable);
    auto state = checked->record->state.lock_unpoisoned();
    if (!state) return std::unexpected(kMfaStateUnreadable);
    const SteadyTime now = s.clock.steady_now();
    phase = challenge_phase(**state, s.origin, challenge, now);
    // The phase is read and an expired challenge is removed under the same lock hold, so the
    // caller still receives "expired" for a challenge that is now gone.
    if (phase && phase->phase == "expired")
      removed = remove_expired_challenge(**state, s.origin, challenge, now);
  }
  if (removed.sign_out) spawn_session_sign_out(app, *removed.sign_out);
  return phase;
}

std::expected<bool, std::string> api_cancel_mfa(const framework::App& app, std::string_view caller,
                                                std::string_view api_origin,
                                                const std::string& challenge) {
  auto checked = mfa_call_checks(app, caller, api_origin, challenge);
  if (!checked) return std::unexpected(checked.error());
  Services& s = *checked->services;
  TakenChallenge taken;
  {
    auto session = s.locks.session.lock_unpoisoned();
    if (!session) return std::unexpected(kStorageUnavailable);
    auto state = checked->record->state.lock_unpoisoned();
    if (!state) return std::unexpected(kMfaStateUnreadable);
    taken = take_challenge(**state, s.origin, challenge);
  }
  if (taken.sign_out) spawn_session_sign_out(app, *taken.sign_out);
  // Returns false as a success value when the id was not owned, so cancelling twice is not an
  // error.
  return taken.found;
}

}  // namespace lh::site_api
