/*
 * Confirms a reserved board upload with the site, and forgets one on request.
 * api_confirm_board_attachment checks the origin, the upload and the identity. Under the Uploads
 * mutex it then either returns the stored attachment of a confirmed record, or moves the record to
 * confirming and takes its pathname. It sends the confirm request with no lock held, then takes
 * the session lock and the Uploads mutex and lets apply_board_confirm_answer commit the result.
 * That function sets the record's next phase and the answer from the request outcome, the site's
 * acceptance and whether the session credential is still the upload's own.
 */
#include "uploads/board/confirmation.h"

#include "site_api/session.h"
#include "site_api/validators.h"
#include "uploads/board/site_checks.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace lh::board_upload {
namespace {

using site_api::ApiResult;

using util::json_member;
using util::json_text_member;

}  // namespace

std::optional<nlohmann::json> read_confirmed_attachment(const nlohmann::json& body,
                                                        const Metadata& metadata) {
  // Each field must be present with the exact reserved value; any mismatch returns nothing instead
  // of a partly checked attachment.
  const nlohmann::json* data = json_member(body, "data");
  const nlohmann::json* a = data && data->is_object() ? json_member(*data, "attachment") : nullptr;
  if (!a) return std::nullopt;
  const std::string* id = json_text_member(*a, "id");
  if (!id || !site_api::is_valid_id(*id)) return std::nullopt;
  const std::string* filename = json_text_member(*a, "filename");
  if (!filename || *filename != metadata.file_name) return std::nullopt;
  const std::string* type = json_text_member(*a, "contentType");
  if (!type || *type != metadata.mime_type) return std::nullopt;
  const nlohmann::json* size = json_member(*a, "size");
  auto size_value = size ? json_u64(*size) : std::nullopt;
  if (!size_value || *size_value != metadata.size) return std::nullopt;
  const std::string* url = json_text_member(*a, "url");
  // The url must be built from the answer's own id: an id "abc" needs exactly
  // "/api/attachments/abc/download".
  if (!url || *url != "/api/attachments/" + *id + "/download") return std::nullopt;
  const std::string* created = json_text_member(*a, "createdAt");
  if (!created || !util::rfc3339_to_unix_ms(*created)) return std::nullopt;

  // The stored copy takes file name, type and size from the reservation, takes id, url and
  // createdAt from the answer, and keeps nothing else from the body.
  nlohmann::json out;
  out["id"] = *id;
  out["filename"] = metadata.file_name;
  out["contentType"] = metadata.mime_type;
  out["size"] = metadata.size;
  out["url"] = *url;
  out["createdAt"] = *created;
  return out;
}

std::expected<ApiResult, std::string> apply_board_confirm_answer(
    UploadsState& state, const Metadata& metadata, const UploadIdentity& identity,
    const std::expected<ApiResult, std::string>& result,
    const std::optional<std::string>& credential) {
  UploadRecord* confirming = nullptr;
  if (auto it = state.records.find(metadata.upload_id); it != state.records.end()) {
    UploadRecord& r = it->second;
    // Only a record with the same identity and metadata that is still confirming is touched; if it
    // was forgotten or replaced meanwhile, the answer is still mapped but no record changes.
    if (r.identity == identity && r.metadata == metadata && r.phase == UploadPhase::confirming)
      confirming = &r;
  }
  if (!result) {
    if (confirming) confirming->phase = UploadPhase::confirm_failed;
    return std::unexpected(result.error());
  }
  // A missing current credential counts as a changed session.
  const bool same_session = credential && *credential == identity.credential;
  if (!board_step_accepted(*result)) {
    if (confirming) confirming->phase = UploadPhase::confirm_failed;
    int status = result->status;
    // A 401 received after the origin's credential moved to another session is answered as 403
    // instead.
    if (status == 401 && credential && !same_session) status = 403;
    ApiResult answer = board_upload_error_answer(status);
    answer.retry_after = result->retry_after;
    return answer;
  }
  // Accepted, but for a session that has changed meanwhile: the record is left as it is.
  if (!same_session) return board_upload_error_answer(403);
  if (!confirming) return board_upload_refused();

  // Set to confirm_failed first, so a body that fails read_confirmed_attachment leaves the record
  // failed and open to another confirm.
  confirming->phase = UploadPhase::confirm_failed;
  auto attachment = read_confirmed_attachment(result->body, metadata);
  if (!attachment) return board_upload_refused();
  confirming->attachment = *attachment;
  confirming->phase = UploadPhase::confirmed;
  nlohmann::json data;
  data["attachment"] = std::move(*attachment);
  return board_ok_answer(std::move(data));
}

std::expected<ApiResult, std::string> api_confirm_board_attachment(
    site_api::Services& s, Uploads& uploads, std::string_view api_origin,
    std::string_view upload_id, std::string_view user_id, std::string_view tenant_id) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string origin = s.origin;
  auto found = find_board_upload(uploads, upload_id, origin, user_id, tenant_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const Metadata& metadata = found->metadata;
  auto identity = check_board_identity(s, origin, user_id, tenant_id);
  if (!identity) return std::move(identity.error());
  // The current identity must equal the one stored with the upload; any other identity gets 403.
  if (*identity != found->identity) return board_upload_error_answer(403);
  // A board archived since the reservation still takes its attachment.
  if (auto board = check_board_list(s, *identity, metadata, false); !board)
    return std::move(board.error());

  std::string pathname;
  {
    auto guard = uploads.state.lock_unpoisoned();
    if (!guard) return board_upload_refused();
    auto it = (*guard)->records.find(std::string(upload_id));
    if (it == (*guard)->records.end()) return board_upload_refused();
    UploadRecord& r = it->second;
    // A confirmed record answers from its stored attachment without a request. A transferred
    // record, or one whose transfer or confirm failed, moves to confirming. Any other phase is
    // refused, including one already confirming, so two confirms of one upload cannot run at once.
    switch (r.phase) {
      case UploadPhase::confirmed: {
        if (!r.attachment) return board_upload_refused();
        nlohmann::json data;
        data["attachment"] = *r.attachment;
        return board_ok_answer(std::move(data));
      }
      case UploadPhase::transfer_failed:
      case UploadPhase::transferred:
      case UploadPhase::confirm_failed:
        if (!r.pathname) return board_upload_refused();
        r.phase = UploadPhase::confirming;
        pathname = *r.pathname;
        break;
      default:
        return board_upload_refused();
    }
  }

  // The block above has released the Uploads mutex, so no lock is held while the site answers.
  auto result = send_board_upload_step(
      s, {"POST", "/api/attachments", board_confirm_body(metadata, pathname), *identity});

  // Committed only for the session that sent it: SESSION_LOCK, then the Uploads mutex.
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return board_upload_refused();
  // The credential is read under the session lock, which stays held until the answer is applied,
  // so the session cannot change between this check and the commit.
  auto current = site_api::current_session_credential(s, origin);
  if (!current) return std::unexpected(std::move(current.error()));
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return board_upload_refused();
  return apply_board_confirm_answer(**guard, metadata, *identity, result, *current);
}

std::expected<ApiResult, std::string> api_forget_board_attachment(
    Uploads& uploads, std::string_view configured_origin, std::string_view api_origin,
    std::string_view upload_id, std::string_view user_id, std::string_view tenant_id) {
  if (auto ok = site_api::check_origin(configured_origin, api_origin); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto found = find_board_upload(uploads, upload_id, configured_origin, user_id, tenant_id);
      !found)
    return std::unexpected(std::move(found.error()));
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return board_upload_refused();
  // The id stays among the used ids: it can never be reserved again.
  (*guard)->records.erase(std::string(upload_id));
  nlohmann::json data;
  data["forgotten"] = true;
  return board_ok_answer(std::move(data));
}

}  // namespace lh::board_upload
