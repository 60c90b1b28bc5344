#pragma once
// The first board upload command: checks the session and the board at the site, registers the
// upload, asks the site for an upload target, checks it and, while the origin's session is still
// the one it started with, keeps it in the record. The page receives the upload id, the phase and
// the expiry; never the target.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "site_api/answer.h"
#include "site_api/services.h"
#include "uploads/board/metadata.h"
#include "uploads/board/settings.h"
#include "uploads/board/uploads.h"

namespace lh::board_upload {

// {"upload": {"expiresAt", "id", "phase": "reserved"}}.
nlohmann::json reservation_answer_data(std::string_view upload_id, std::int64_t expires_at_ms);

// Takes SESSION_LOCK twice (the identity check, the commit), never across a request; the Uploads
// mutex only after it or alone.
std::expected<site_api::ApiResult, std::string> api_reserve_board_attachment(
    site_api::Services& services, Uploads& uploads, const BoardUploadSettings& settings,
    std::string_view api_origin, const Metadata& metadata);

}  // namespace lh::board_upload
