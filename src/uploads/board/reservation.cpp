/*
 * Runs the reservation command from start to finish. It checks the origin and the metadata, checks
 * the identity and the board at the site, registers the upload locally, POSTs for an upload
 * target, parses that target and commits it under SESSION_LOCK. The identity from
 * check_board_identity is passed through every later step, so each request and the commit are
 * bound to the same credential. A refusal is either an error string or an ApiResult that the page
 * gets unchanged.
 */
#include "uploads/board/reservation.h"

#include "site_api/session.h"
#include "site_api/validators.h"
#include "uploads/board/site_checks.h"
#include "uploads/board/target.h"
#include "uploads/board/time_text.h"
#include "util/rfc3339.h"

namespace lh::board_upload {

using site_api::ApiResult;

// The expiry leaves as RFC 3339 text with an offset, rendered from the milliseconds the parsed
// target carries.
nlohmann::json reservation_answer_data(std::string_view upload_id, std::int64_t expires_at_ms) {
  nlohmann::json upload;
  upload["id"] = std::string(upload_id);
  upload["phase"] = std::string(phase_text(UploadPhase::reserved));
  upload["expiresAt"] = util::unix_ms_to_rfc3339_offset(expires_at_ms);
  nlohmann::json data;
  data["upload"] = std::move(upload);
  return data;
}

std::expected<ApiResult, std::string> api_reserve_board_attachment(
    site_api::Services& s, Uploads& uploads, const BoardUploadSettings& settings,
    std::string_view api_origin, const Metadata& metadata) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string origin = s.origin;
  if (auto ok = validate_board_metadata(metadata); !ok)
    return std::unexpected(std::move(ok.error()));

  auto identity = check_board_identity(s, origin, metadata.user_id, metadata.tenant_id);
  if (!identity) return std::move(identity.error());
  if (auto board = check_board_list(s, *identity, metadata, true); !board)
    return std::move(board.error());

  // The upload is registered before the POST below, so a refusal here stops the command before the
  // site issues any target.
  if (auto ok = register_board_upload(uploads, metadata, *identity); !ok)
    return std::unexpected(std::move(ok.error()));

  auto answer = send_board_upload_step(
      s, {"POST", "/api/attachments/upload_url", board_reserve_body(metadata), *identity});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // ok is looked up only in an object body. Any other body counts as having no ok and takes the
  // error answer with the site's status.
  const auto ok = answer->body.is_object() ? answer->body.find("ok") : answer->body.end();
  if (!site_api::is_2xx(answer->status) || ok == answer->body.end() || *ok != true)
    return board_upload_error_answer(answer->status);

  // The clock is read after the answer arrived, so the expiry window that
  // parse_board_upload_target checks is measured from that moment.
  const std::int64_t now_ms = unix_now_ms(s.clock);
  auto parsed =
      parse_board_upload_target(answer->body, metadata, now_ms, settings.client_token_prefix);
  // Every target rule gives the same generic message, whichever rule failed.
  if (!parsed) return std::unexpected(std::string(kBoardUploadMessage));

  // The lock is held from here to the return, so the credential comparison and the store see one
  // session. No request is sent while it is held.
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(std::string(kBoardUploadMessage));
  auto current = site_api::current_session_credential(s, origin);
  if (!current) return std::unexpected(std::move(current.error()));
  // If the credential was cleared or replaced since the identity check, the answer is 403 and the
  // parsed target is dropped unstored.
  if (!*current || **current != identity->credential) return board_upload_error_answer(403);
  if (auto stored = store_board_reservation(uploads, metadata, *identity, std::move(parsed->target),
                                            parsed->key, parsed->expires_at_ms);
      !stored)
    return std::unexpected(std::move(stored.error()));
  return board_ok_answer(reservation_answer_data(metadata.upload_id, parsed->expires_at_ms));
}

}  // namespace lh::board_upload
