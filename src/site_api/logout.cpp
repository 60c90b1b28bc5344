/*
 * Signs the program out of the configured origin in stages, each under its own hold of the session
 * lock. It first stops the origin's streams and any account action, then forgets a pairing attempt
 * and reads the paired record. A paired session is deleted locally if it is still the stored one,
 * revoked at the site, and answered with a fixed success page. Otherwise the current credential is
 * snapshotted, DELETE /api/auth/login is sent with no lock held, and the stored session is deleted
 * only if the credential has not changed. The site's answer is then returned with its sensitive
 * fields scrubbed.
 */
#include "site_api/logout.h"

#include "site_api/paired_session.h"
#include "site_api/request.h"
#include "site_api/scrub.h"
#include "site_api/session.h"
#include "site_api/validators.h"

namespace lh::site_api {
namespace {

// Returns status 200 with body {"data":{"revoked":true},"ok":true} and no retry-after, in the same
// page shape that a site answer gets.
nlohmann::ordered_json paired_sign_out_answer() {
  nlohmann::json body;
  body["data"] = {{"revoked", true}};
  body["ok"] = true;
  return to_page_json(ApiResult{200, std::move(body), std::nullopt});
}

// Paired record first, then em_session; the same choice the request routine makes.
std::expected<std::optional<std::string>, std::string> credential_now(Services& s,
                                                                      const std::string& origin) {
  auto paired = current_paired_session(s, origin);
  // An error reading the paired record is returned as is, without falling back to the stored
  // session.
  if (!paired) return paired;
  if (*paired) return paired;
  return read_stored_session(s, origin);
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> api_logout(Services& s,
                                                              std::string_view api_origin) {
  if (auto ok = check_origin(s.origin, api_origin); !ok) return std::unexpected(ok.error());
  const std::string& origin = s.origin;
  {
    auto guard = s.locks.session.lock_unpoisoned();
    // Each hook below runs only when it is set, and only while the lock is held.
    if (!guard) return std::unexpected(kStorageUnavailable);
    if (s.stop_origin_streams) s.stop_origin_streams(origin);
    if (s.cancel_account_action) s.cancel_account_action(origin);
  }

  std::optional<Credential> paired;
  {
    auto guard = s.locks.session.lock_unpoisoned();
    // A lock failure here reports kPairedNotConfirmed, unlike the first block, which reports
    // kStorageUnavailable.
    if (!guard) return std::unexpected(kPairedNotConfirmed);
    if (s.forget_pairing_attempt) s.forget_pairing_attempt(origin);
    auto read = read_paired_session(s, origin);
    if (!read) return std::unexpected(read.error());
    paired = std::move(*read);
  }

  if (paired) {
    {
      auto guard = s.locks.session.lock_unpoisoned();
      if (!guard) return std::unexpected(kPairedNotConfirmed);
      auto current = current_paired_session(s, origin);
      if (!current) return std::unexpected(current.error());
      // Only the session read above is deleted; one stored meanwhile stays.
      if (*current == "paired:" + paired->token) {
        if (auto deleted = store_paired_session(s, origin, std::nullopt); !deleted)
          return std::unexpected(deleted.error());
      }
    }
    // Revocation runs after the lock is released and after the local deletion, so a revocation
    // error is returned with the local record already gone.
    if (auto revoked = revoke_paired_session(s, origin, *paired); !revoked)
      return std::unexpected(revoked.error());
    return paired_sign_out_answer();
  }

  auto snapshot = credential_now(s, origin);
  if (!snapshot) return std::unexpected(snapshot.error());

  ApiRequest request;
  request.origin = origin;
  request.path = "/api/auth/login";
  request.method = "DELETE";
  request.body = nlohmann::ordered_json::object();
  auto answer = site_api_call(s, std::move(request));

  {
    auto guard = s.locks.session.lock_unpoisoned();
    // A lock failure after the request reports kStoreUpdateFailed, and the stored session is left
    // in place.
    if (!guard) return std::unexpected(kStoreUpdateFailed);
    auto again = credential_now(s, origin);
    if (!again) return std::unexpected(again.error());
    // The stored session is dropped even when the site could not be reached; a session that
    // another command stored while the request was under way survives.
    if (*again == *snapshot) {
      if (auto deleted = store_site_session(s, origin, std::nullopt); !deleted)
        return std::unexpected(deleted.error());
    }
  }

  // A failed site call is reported only now, after the local cleanup above has run.
  if (!answer) return std::unexpected(answer.error());
  scrub_sensitive_fields(answer->body);
  return to_page_json(*answer);
}

}  // namespace lh::site_api
