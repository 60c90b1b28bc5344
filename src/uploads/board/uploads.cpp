/*
 * Holds the board upload records and their used ids behind one poisonable mutex and moves each
 * record forward through its phases. Registration makes a `registered` record and marks its id
 * used, and the reservation stores the site's target, pathname and expiry. The transfer claim
 * checks the page's bytes and takes the target out, which leaves the record `transferring`. The
 * guard and the lookup only read records, and forget drops an origin's records. Each operation
 * locks once for its own checks and changes, and the last two functions build the JSON answers of
 * the board commands.
 */
#include "uploads/board/uploads.h"

#include "site_api/session.h"
#include "site_api/validators.h"
#include "uploads/board/time_text.h"
#include "util/crypto.h"
#include "util/uuid.h"

namespace lh::board_upload {

// Each enumerator returns inside the switch, so a valid phase never reaches the empty string
// below.
std::string_view phase_text(UploadPhase phase) {
  switch (phase) {
    case UploadPhase::registered:
      return "registered";
    case UploadPhase::reserved:
      return "reserved";
    case UploadPhase::transferring:
      return "transferring";
    case UploadPhase::transfer_failed:
      return "transfer_failed";
    case UploadPhase::transferred:
      return "transferred";
    case UploadPhase::confirming:
      return "confirming";
    case UploadPhase::confirm_failed:
      return "confirm_failed";
    case UploadPhase::confirmed:
      return "confirmed";
  }
  return "";
}

// Switches on the target phase and accepts only the listed source phases. For example,
// `confirming` may follow `transfer_failed`, `transferred` or `confirm_failed`, so a failed
// confirmation can be tried again. But `transferred` -> `confirmed` is false, because `confirming`
// must come between them.
bool is_phase_transition(UploadPhase from, UploadPhase to) {
  using P = UploadPhase;
  switch (to) {
    case P::reserved:
      return from == P::registered;
    case P::transferring:
      return from == P::reserved;
    case P::transferred:
    case P::transfer_failed:
      return from == P::transferring;
    case P::confirming:
      return from == P::transfer_failed || from == P::transferred || from == P::confirm_failed;
    case P::confirmed:
    case P::confirm_failed:
      return from == P::confirming;
    case P::registered:
      return false;  // only a new record starts there
  }
  return false;
}

// The used-id check comes before the limits, so an id that was registered once is refused even
// after forget has removed its record. With 16 records, or 65,536 used ids, every new id is
// refused.
std::expected<void, std::string> register_board_upload(Uploads& uploads, Metadata metadata,
                                                       UploadIdentity identity) {
  // An empty guard means a poisoned mutex, and the call refuses without touching any state.
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return board_upload_refused();
  UploadsState& st = **guard;
  if (st.used_ids.contains(metadata.upload_id)) return board_upload_refused();
  if (st.records.size() >= kMaxRecords) return board_upload_refused();
  if (st.used_ids.size() >= kMaxUsedIds) return board_upload_refused();
  // The id is copied out before `metadata` is moved into the record, because the move may leave
  // `metadata.upload_id` empty.
  std::string id = metadata.upload_id;
  st.used_ids.insert(id);
  UploadRecord record;
  record.metadata = std::move(metadata);
  record.identity = std::move(identity);
  st.records.emplace(std::move(id), std::move(record));
  return {};
}

// The whole Metadata and identity must equal the registered ones, not only the id. A second
// reservation is refused because the record is no longer `registered`.
std::expected<void, std::string> store_board_reservation(Uploads& uploads, const Metadata& metadata,
                                                         const UploadIdentity& identity,
                                                         UploadTarget target, std::string pathname,
                                                         std::int64_t expires_at_ms) {
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return board_upload_refused();
  auto it = (*guard)->records.find(metadata.upload_id);
  if (it == (*guard)->records.end()) return board_upload_refused();
  UploadRecord& r = it->second;
  if (r.identity != identity || r.metadata != metadata || r.phase != UploadPhase::registered)
    return board_upload_refused();
  r.target = std::move(target);
  r.pathname = std::move(pathname);
  r.expires_at_ms = expires_at_ms;
  r.phase = UploadPhase::reserved;
  return {};
}

std::expected<TransferClaim, std::string> claim_board_upload_for_transfer(
    Uploads& uploads, const framework::Clock& clock, std::string_view upload_id,
    const UploadIdentity& identity, std::span<const std::uint8_t> bytes,
    std::string_view checksum) {
  // Up to 25 MiB: hashed before the mutex, so other uploads and the forget command never wait for
  // it. A byte count the checks below refuse is not hashed at all.
  std::optional<std::string> digest;
  if (bytes.size() <= kMaxFileBytes) {
    digest = util::to_hex(
        util::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }

  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return board_upload_refused();
  auto it = (*guard)->records.find(std::string(upload_id));
  if (it == (*guard)->records.end()) return board_upload_refused();
  UploadRecord& r = it->second;
  if (r.identity != identity || r.phase != UploadPhase::reserved) return board_upload_refused();
  // Expiry is inclusive: a claim at exactly `expires_at_ms` is refused.
  if (unix_now_ms(clock) >= r.expires_at_ms) return board_upload_refused();
  if (checksum != r.metadata.checksum_sha256) return board_upload_refused();
  // Only after this check is `digest` sure to be set, since it was computed exactly for sizes up
  // to kMaxFileBytes.
  if (bytes.size() > kMaxFileBytes || bytes.size() != r.metadata.size)
    return board_upload_refused();
  // The record is unchanged here and stays `reserved`, so the page can claim it again with the
  // reviewed file before expiry.
  if (!digest || *digest != checksum) return std::unexpected(std::string(kFileChanged));
  if (!r.target || !r.pathname) return board_upload_refused();
  // The target moves into the claim and the record keeps none, while metadata and pathname are
  // copied and stay in the record.
  TransferClaim claim{std::move(*r.target), r.metadata, *r.pathname};
  r.target.reset();
  r.phase = UploadPhase::transferring;
  return claim;
}

// The full Metadata is compared, so a record with the same id but another file or user reads as
// not transferring.
bool is_board_upload_transferring(Uploads& uploads, const Metadata& metadata,
                                  const UploadIdentity& identity) {
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return false;
  auto it = (*guard)->records.find(metadata.upload_id);
  if (it == (*guard)->records.end()) return false;
  const UploadRecord& r = it->second;
  return r.metadata == metadata && r.identity == identity && r.phase == UploadPhase::transferring;
}

std::expected<void, std::string> guard_board_transfer(site_api::Services& services,
                                                      Uploads& uploads,
                                                      const UploadIdentity& identity,
                                                      const Metadata& metadata) {
  // SESSION_LOCK is taken first, and is_board_upload_transferring takes the uploads mutex inside
  // it, which keeps the header's lock order.
  auto session = services.locks.session.lock_unpoisoned();
  if (!session) return board_upload_refused();
  auto current = site_api::current_session_credential(services, identity.origin);
  if (!current) return std::unexpected(std::move(current.error()));
  // A missing credential and a credential other than the one captured at identity time both
  // refuse, for example after the page signs in again.
  if (!*current || **current != identity.credential) return board_upload_refused();
  if (!is_board_upload_transferring(uploads, metadata, identity)) return board_upload_refused();
  return {};
}

std::expected<FoundUpload, std::string> find_board_upload(Uploads& uploads,
                                                          std::string_view upload_id,
                                                          std::string_view origin,
                                                          std::string_view user_id,
                                                          std::string_view tenant_id) {
  // Malformed ids are refused before the lock is taken.
  if (!util::is_canonical_uuid_v4(upload_id) || !site_api::is_valid_id(user_id) ||
      !site_api::is_valid_id(tenant_id))
    return board_upload_refused();
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return board_upload_refused();
  auto it = (*guard)->records.find(std::string(upload_id));
  if (it == (*guard)->records.end()) return board_upload_refused();
  const UploadRecord& r = it->second;
  // A record of another origin, user or tenant gets the same refusal as a missing id, so the
  // answer does not tell them apart.
  if (r.identity.origin != origin || r.metadata.user_id != user_id ||
      r.metadata.tenant_id != tenant_id)
    return board_upload_refused();
  return FoundUpload{r.metadata, r.identity};
}

void forget_origin_board_uploads(Uploads& uploads, std::string_view origin) {
  auto guard = uploads.state.lock_unpoisoned();
  if (!guard) return;
  // Only records are erased; used_ids keeps every id, so forgotten ids still cannot be registered
  // again.
  std::erase_if((*guard)->records,
                [&](const auto& entry) { return entry.second.identity.origin == origin; });
}

site_api::ApiResult board_ok_answer(nlohmann::json data) {
  nlohmann::json body;
  body["ok"] = true;
  body["data"] = std::move(data);
  return site_api::ApiResult{200, std::move(body), std::nullopt};
}

site_api::ApiResult board_upload_error_answer(int status) {
  // For example, status 404 gives code "board_upload_unavailable", while 401 and 403 get their own
  // codes; the message is the same for all.
  const char* code = status == 403   ? "forbidden"
                     : status == 401 ? "unauthenticated"
                                     : "board_upload_unavailable";
  nlohmann::json body;
  body["ok"] = false;
  body["error"] = {{"code", code}, {"message", kBoardUploadMessage}};
  return site_api::ApiResult{status, std::move(body), std::nullopt};
}

}  // namespace lh::board_upload
