#include "uploads/board/transfer.h"

#include "site_api/session.h"
#include "site_api/validators.h"
#include "uploads/board/blob_transfer.h"
#include "uploads/board/site_checks.h"
#include "util/crypto.h"

namespace lh::board_upload {
namespace {

using site_api::ApiResult;

// The record of this transfer: still under the identity the transfer checked, and `transferring`.
UploadRecord* transferring_record(UploadsState& st, std::string_view upload_id,
                                  const UploadIdentity& identity) {
  auto it = st.records.find(std::string(upload_id));
  if (it == st.records.end() || it->second.identity != identity ||
      it->second.phase != UploadPhase::transferring)
    return nullptr;
  return &it->second;
}

// transferring -> transfer_failed, when the record is still this transfer's.
void mark_transfer_failed(Uploads& uploads, std::string_view upload_id,
                          const UploadIdentity& identity) {
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return;
  if (UploadRecord* r = transferring_record(**guard, upload_id, identity))
    r->phase = UploadPhase::transfer_failed;
}

// The bytes to blob storage or the presigned URL, with the guard before every request and the site
// checks again before each part and the completion.
std::expected<void, std::string> send_claimed_file(site_api::Services& s, Uploads& uploads,
                                                   const BoardUploadSettings& settings,
                                                   const UploadIdentity& identity,
                                                   const TransferClaim& claim,
                                                   std::span<const std::uint8_t> bytes) {
  const Metadata& metadata = claim.metadata;
  Check guard = [&] { return guard_board_transfer(s, uploads, identity, metadata); };
  if (const S3Target* s3 = claim.target.s3())
    return send_to_presigned_url(s3->url, s3->headers, bytes, settings.transfer_network, guard);

  const VercelBlobTarget* blob = claim.target.vercel_blob();
  if (!blob) return board_upload_refused();
  Check part_checks = [&]() -> std::expected<void, std::string> {
    // A refusal of either check is not the page's answer here: the transfer just fails.
    auto again = check_board_identity(s, identity.origin, metadata.user_id, metadata.tenant_id);
    if (!again || *again != identity) return board_upload_refused();
    if (!check_board_list(s, identity, metadata, true)) return board_upload_refused();
    return {};
  };
  return send_to_blob_storage(blob->token, blob->store_id,
                              {claim.pathname, metadata.mime_type, bytes},
                              settings.transfer_network, {guard, part_checks});
}

}  // namespace

nlohmann::json transfer_answer_data(std::string_view upload_id) {
  nlohmann::json upload;
  upload["id"] = std::string(upload_id);
  upload["phase"] = std::string(phase_text(UploadPhase::transferred));
  nlohmann::json data;
  data["upload"] = std::move(upload);
  return data;
}

std::expected<ApiResult, std::string> api_transfer_board_attachment(
    site_api::Services& s, Uploads& uploads, const BoardUploadSettings& settings,
    std::string_view api_origin, std::string_view upload_id, std::string_view user_id,
    std::string_view tenant_id, std::string_view checksum_sha256, std::vector<std::uint8_t> bytes) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string origin = s.origin;
  // Before any lock, hash or request.
  if (bytes.size() > kMaxFileBytes || !util::is_sha256_hex(checksum_sha256))
    return board_upload_refused();

  auto found = find_board_upload(uploads, upload_id, origin, user_id, tenant_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto identity = check_board_identity(s, origin, user_id, tenant_id);
  if (!identity) return std::move(identity.error());
  if (*identity != found->identity) return board_upload_error_answer(403);
  if (auto board = check_board_list(s, *identity, found->metadata, true); !board)
    return std::move(board.error());

  auto claim = claim_board_upload_for_transfer(uploads, s.clock, upload_id, *identity, bytes,
                                               checksum_sha256);
  if (!claim) return std::unexpected(std::move(claim.error()));

  if (auto sent = send_claimed_file(s, uploads, settings, *identity, *claim, bytes); !sent) {
    mark_transfer_failed(uploads, upload_id, *identity);
    return std::unexpected(std::move(sent.error()));
  }
  bytes = {};  // the file is no longer needed while the outcome is committed

  // After the last blob answer: the session must still be the one the transfer checked. This
  // reading takes no SESSION_LOCK; the commit below only needs the record to still be this one.
  auto current = site_api::current_session_credential(s, origin);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current || **current != identity->credential) return board_upload_error_answer(403);

  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return board_upload_refused();
  UploadRecord* record = transferring_record(**guard, upload_id, *identity);
  if (!record) return board_upload_refused();
  record->phase = UploadPhase::transferred;
  return board_ok_answer(transfer_answer_data(upload_id));
}

}  // namespace lh::board_upload
