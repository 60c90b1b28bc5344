#pragma once
// The last step of a board upload and the way out of one. The confirmation asks the site to create
// the attachment from the stored file, checks the answer field by field against the reservation and
// keeps it in the record, so that confirming again answers it without a second request. Forgetting
// drops one record in any phase without asking the site.
//
// Locks: the confirmation holds the Uploads mutex once alone (to move the record to `confirming`),
// and after its request SESSION_LOCK and then the Uploads mutex together while it applies the
// answer; none across a request. Forgetting holds only the Uploads mutex.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "site_api/answer.h"
#include "site_api/services.h"
#include "uploads/board/metadata.h"
#include "uploads/board/uploads.h"

namespace lh::board_upload {

// The attachment of an accepted answer body, or nothing when any of its checks fails: data.
// attachment with a valid id, the reserved file name, MIME type and size, the url
// "/api/attachments/<id>/download" and an RFC 3339 createdAt (kept as received).
std::optional<nlohmann::json> read_confirmed_attachment(const nlohmann::json& body,
                                                        const Metadata& metadata);

// Commits the confirmation request's result to the record it is for (the caller holds the Uploads
// mutex, and SESSION_LOCK while it read `credential`, the origin's current credential).
std::expected<site_api::ApiResult, std::string> apply_board_confirm_answer(
    UploadsState& state, const Metadata& metadata, const UploadIdentity& identity,
    const std::expected<site_api::ApiResult, std::string>& result,
    const std::optional<std::string>& credential);

std::expected<site_api::ApiResult, std::string> api_confirm_board_attachment(
    site_api::Services& services, Uploads& uploads, std::string_view api_origin,
    std::string_view upload_id, std::string_view user_id, std::string_view tenant_id);

std::expected<site_api::ApiResult, std::string> api_forget_board_attachment(
    Uploads& uploads, std::string_view configured_origin, std::string_view api_origin,
    std::string_view upload_id, std::string_view user_id, std::string_view tenant_id);

}  // namespace lh::board_upload
