#pragma once
// Board attachment uploads between their commands: one record per upload id (at most 16), the
// upload ids ever registered (at most 65,536, never removed), the phase machine and the operations
// through which the reservation, transfer and confirmation read and change records.
//
// Lock: Uploads::state is one mutex over the records and the used ids together. Order: SESSION_LOCK
// (site_api::SessionLocks::session), then this mutex; never the other way. It is held only for the
// lookups and changes of one operation: never across a network request, a wait or a file hash (the
// claim hashes before it locks). A poisoned mutex fails every operation from then on.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/sync.h"
#include "site_api/answer.h"
#include "site_api/services.h"
#include "uploads/board/metadata.h"
#include "uploads/board/target.h"

namespace lh::board_upload {

inline constexpr char kBoardUploadMessage[] =
    "The original Board upload could not be confirmed. Review it before another upload.";
// The refusal every board upload step gives when it cannot go on.
inline std::unexpected<std::string> board_upload_refused() {
  return std::unexpected(std::string(kBoardUploadMessage));
}
inline constexpr char kFileChanged[] = "The selected file changed after reservation";
inline constexpr std::size_t kMaxRecords = 16;
inline constexpr std::size_t kMaxUsedIds = 65'536;

// The session binding of an upload: the origin, the credential text its identity check was sent
// with ("paired:<token>" or the em_session value) and the scope derived from the identity answer.
struct UploadIdentity {
  std::string origin;
  std::string credential;
  std::string scope;
  // upload_identity_eq: all three equal, byte for byte.
  bool operator==(const UploadIdentity&) const = default;
};

inline bool upload_identity_eq(const UploadIdentity& a, const UploadIdentity& b) {
  return a == b;
}

enum class UploadPhase : std::uint8_t {
  registered = 0,       // record made; the reservation request has not succeeded yet
  reserved = 1,         // the site issued target, pathname and expiry
  transferring = 2,     // claimed by a transfer; the target has been taken out
  transfer_failed = 3,  // the claimed transfer failed
  transferred = 4,      // the bytes are stored at the pathname
  confirming = 5,       // the confirmation request is under way
  confirm_failed = 6,   // the confirmation failed
  confirmed = 7,        // the site accepted the attachment; `attachment` holds it
};

// The page-facing text of a phase ("reserved", "transferred", ...).
std::string_view phase_text(UploadPhase phase);
// Whether the phase machine has the step from -> to (removal of a record is always allowed and is
// not a phase).
bool is_phase_transition(UploadPhase from, UploadPhase to);

struct UploadRecord {
  std::optional<UploadTarget> target;  // none until reserved, none again once claimed
  Metadata metadata;                   // never changes
  UploadIdentity identity;             // never changes
  std::optional<std::string> pathname;
  std::optional<nlohmann::json> attachment;  // the confirmed attachment
  std::int64_t expires_at_ms = 0;            // 0 until reserved
  UploadPhase phase = UploadPhase::registered;
};

struct UploadsState {
  std::unordered_map<std::string, UploadRecord> records;  // by upload id
  std::unordered_set<std::string> used_ids;
};

// The registered state record (command argument key `uploads`).
struct Uploads {
  framework::Poisonable<UploadsState> state;
};

// What a transfer takes out of a reserved record.
struct TransferClaim {
  UploadTarget target;
  Metadata metadata;
  std::string pathname;
};

// Copies of a record's binding, for the commands that start from an upload id.
struct FoundUpload {
  Metadata metadata;
  UploadIdentity identity;
};

// A new record, `registered`, for an id never registered before, while fewer than 16 records and
// fewer than 65,536 used ids exist.
std::expected<void, std::string> register_board_upload(Uploads& uploads, Metadata metadata,
                                                       UploadIdentity identity);

// registered -> reserved for the record of this Metadata and identity; nothing changes otherwise.
std::expected<void, std::string> store_board_reservation(Uploads& uploads, const Metadata& metadata,
                                                         const UploadIdentity& identity,
                                                         UploadTarget target, std::string pathname,
                                                         std::int64_t expires_at_ms);

// reserved -> transferring: same identity, before expiry, the page's checksum and byte count equal
// to the reserved ones, and the bytes' SHA-256 equal to the checksum (kFileChanged otherwise, the
// record still claimable). The bytes are hashed before the mutex is taken.
std::expected<TransferClaim, std::string> claim_board_upload_for_transfer(
    Uploads& uploads, const framework::Clock& clock, std::string_view upload_id,
    const UploadIdentity& identity, std::span<const std::uint8_t> bytes, std::string_view checksum);

// Whether the record of this Metadata exists with these Metadata and identity and is
// `transferring` (false on a poisoned mutex).
bool is_board_upload_transferring(Uploads& uploads, const Metadata& metadata,
                                  const UploadIdentity& identity);

// Before each request of a transfer: under SESSION_LOCK the origin's credential is still the
// identity's and the record is still `transferring`.
std::expected<void, std::string> guard_board_transfer(site_api::Services& services,
                                                      Uploads& uploads,
                                                      const UploadIdentity& identity,
                                                      const Metadata& metadata);

// The record of an upload id for this origin, user and tenant (any phase).
std::expected<FoundUpload, std::string> find_board_upload(Uploads& uploads,
                                                          std::string_view upload_id,
                                                          std::string_view origin,
                                                          std::string_view user_id,
                                                          std::string_view tenant_id);

// Removes every record of the origin, in any phase; the used ids stay. Takes only this mutex
// (callers may hold SESSION_LOCK); does nothing on a poisoned mutex.
void forget_origin_board_uploads(Uploads& uploads, std::string_view origin);

// 200 {"ok": true, "data": data}.
site_api::ApiResult board_ok_answer(nlohmann::json data);
// {"ok": false, "error": {"code", "message": kBoardUploadMessage}}: code "forbidden" for 403,
// "unauthenticated" for 401, "board_upload_unavailable" for every other status.
site_api::ApiResult board_upload_error_answer(int status);

}  // namespace lh::board_upload
