// complete_pairing and api_pairing_redeem: a hand-off code becomes the origin's paired session
// only after /api/auth/me proves it, and only while the attempt and the stored session are the
// ones the pairing began with. A session the site issued and that is not kept is revoked.
#include "browser_signin/handoff_answer.h"
#include "browser_signin/pairing_commands.h"
#include "browser_signin/pairing_rules.h"
#include "site_api/identity.h"
#include "site_api/paired_session.h"
#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/unicode.h"

namespace lh::browser_signin {
namespace {

// Phase 1: the code for a session. Nothing has been issued when this fails.
std::expected<site_api::Credential, std::string> redeem(site_api::Services& s,
                                                        const std::string& origin,
                                                        const std::string& code) {
  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(client.error());
  net::Request request = client->request("POST", origin + "/api/auth/handoff/redeem");
  request.headers.push_back({"Content-Type", "application/json"});
  util::OrderedJson body;
  body["client"] = "desktop";
  body["code"] = code;
  body["device_name"] = "Lanternhook Desktop";
  request.body = body.dump();
  auto answer = client->send(request);
  if (!answer) return std::unexpected(kNotConfirmed);
  auto data = read_handoff_answer(**answer);
  if (!data) return std::unexpected(data.error());
  return redeemed_credential(*data);
}

// Phase 2: the new session must name the very user and workspace the redeem named. A rotated
// token from the answer replaces the redeemed one.
std::expected<void, std::string> prove_identity(site_api::Services& s, const std::string& origin,
                                                site_api::Credential& credential) {
  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(client.error());
  net::Request request = client->request("GET", origin + "/api/auth/me");
  request.headers.push_back({"Authorization", "Bearer " + credential.token});
  auto answer = client->send(request);
  if (!answer) return std::unexpected(kNotConfirmed);
  auto rotated = session_token_header((*answer)->headers());
  auto data = read_handoff_answer(**answer);
  if (!data) return std::unexpected(data.error());
  if (!site_api::paired_identity_matches(*data, credential)) return std::unexpected(kNotConfirmed);
  if (rotated) {
    if (!site_api::is_valid_session_token(*rotated)) return std::unexpected(kNotConfirmed);
    credential.token = std::move(*rotated);
  }
  return {};
}

// Shows and focuses `main` on the main thread. Posted: the caller holds locks and must not wait.
void bring_main_forward(const framework::App& app) {
  if (!app.core()) return;
  app.run_on_main([app] {
    if (auto main = app.get_window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
  });
}

// Phase 3: under SESSION_LOCK and the attempts mutex, store the session and delete em_session.
std::expected<void, std::string> commit(const framework::App& app, site_api::Services& s,
                                        Pairings& p, const std::string& origin,
                                        const std::string& attempt_id,
                                        const site_api::Credential& credential) {
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(kNotConfirmed);
  auto current = current_credential(s, origin);
  if (!current) return std::unexpected(current.error());
  auto attempts = p.attempts.lock_unpoisoned();
  if (!attempts) return std::unexpected(kNotConfirmed);
  auto it = (*attempts)->find(origin);
  if (it == (*attempts)->end() ||
      !pairing_attempt_is_live(it->second, attempt_id, *current, s.clock.steady_now()) ||
      it->second.state != PairingState::Approved)
    return std::unexpected(kAttemptReplaced);
  PendingPairing& a = it->second;
  auto previous = site_api::read_paired_session(s, origin);
  if (!previous) return std::unexpected(previous.error());
  a.paired_sid = credential.sid;
  if (auto stored = site_api::store_paired_session(s, origin, credential); !stored)
    return std::unexpected(stored.error());
  if (auto deleted = site_api::store_site_session(s, origin, std::nullopt); !deleted) {
    // The store must not keep a session this pairing is about to revoke.
    (void)site_api::store_paired_session(s, origin, *previous);
    return std::unexpected(deleted.error());
  }
  a.session_snapshot = "paired:" + credential.token;
  a.paired_sid = credential.sid;
  a.state = PairingState::Completed;
  a.request_id.clear();
  a.poll_token.clear();
  bring_main_forward(app);
  return {};
}

}  // namespace

std::expected<void, std::string> complete_pairing(const framework::App& app, site_api::Services& s,
                                                  Pairings& p, const std::string& origin,
                                                  const std::string& attempt_id,
                                                  const std::string& code) {
  if (auto ok = ensure_pairing_current(s, p, origin, attempt_id); !ok) return ok;
  auto issued = redeem(s, origin, code);
  if (!issued) return std::unexpected(issued.error());
  site_api::Credential credential = std::move(*issued);

  // From here on the site has issued a session: every failure revokes it (no lock is held then).
  auto kept = [&]() -> std::expected<void, std::string> {
    if (auto ok = ensure_pairing_current(s, p, origin, attempt_id); !ok) return ok;
    if (auto ok = prove_identity(s, origin, credential); !ok) return ok;
    return commit(app, s, p, origin, attempt_id, credential);
  }();
  if (!kept) (void)site_api::revoke_paired_session(s, origin, credential);
  return kept;
}

Answer api_pairing_redeem(const framework::App& app, site_api::Services& s, Pairings& p,
                          std::string_view api_origin, std::string_view code,
                          const std::string& attempt_id) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  const std::string origin = s.origin;
  const std::string trimmed(util::trim_white_space(code));
  if (!is_valid_pairing_code(trimmed)) return std::unexpected(kEnterCode);
  auto begun = begin_pairing_attempt(app, s, p, origin, attempt_id, PairingState::Approved);
  if (!begun) return std::unexpected(begun.error());
  if (auto done = complete_pairing(app, s, p, origin, attempt_id, trimmed); !done) {
    fail_pairing_attempt(p, origin, attempt_id);
    return std::unexpected(done.error());
  }
  return pairing_status("approved");
}

}  // namespace lh::browser_signin
