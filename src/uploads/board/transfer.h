#pragma once
// The second board upload command: proves the page's bytes are the reserved file and sends them to
// blob storage or to the presigned URL, bound throughout to the session that made the reservation.
//
// Locks: SESSION_LOCK inside the site checks and the guard before every blob-storage request (then
// the Uploads mutex inside it); the Uploads mutex alone for the lookup, the claim, a failed
// transfer's phase and the commit. None is held across a request.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "site_api/answer.h"
#include "site_api/services.h"
#include "uploads/board/settings.h"
#include "uploads/board/uploads.h"

namespace lh::board_upload {

// {"upload": {"id", "phase": "transferred"}}.
nlohmann::json transfer_answer_data(std::string_view upload_id);

std::expected<site_api::ApiResult, std::string> api_transfer_board_attachment(
    site_api::Services& services, Uploads& uploads, const BoardUploadSettings& settings,
    std::string_view api_origin, std::string_view upload_id, std::string_view user_id,
    std::string_view tenant_id, std::string_view checksum_sha256, std::vector<std::uint8_t> bytes);

}  // namespace lh::board_upload
