#pragma once
// How the board upload commands reach the site: the identity check (the stored session belongs to
// the user and workspace the page names; gives the UploadIdentity), the board check (the board and
// the item exist and may be written) and the request step that sends one request under the
// identity's credential. A refusal is an ApiResult the calling command answers with unchanged; no
// site error text reaches the page.
//
// Locks: check_board_identity holds SESSION_LOCK only around its second credential read and the
// scope derivation, never across a request. The other credential comparisons here take no lock:
// they stop work for a session that already changed; the commands' own comparisons under
// SESSION_LOCK decide what is committed.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "site_api/answer.h"
#include "site_api/services.h"
#include "uploads/board/metadata.h"
#include "uploads/board/uploads.h"

namespace lh::board_upload {

struct BoardStepRequest {
  std::string method;  // GET for the checks, POST for the reservation and the confirmation
  std::string path;    // begins with "/api/"
  std::optional<nlohmann::json> body;
  const UploadIdentity& identity;  // origin of the request; the credential that must be current
};

// Sends the request with the identity's credential while it is still the origin's current one
// (otherwise answers 403 without sending). Its error texts: a credential-store error, the client
// start failure, the malformed paired-token sentence, kBoardUploadMessage for a transport failure,
// or the answer routine's error.
std::expected<site_api::ApiResult, std::string> send_board_upload_step(
    site_api::Services& services, const BoardStepRequest& request);

// A step the site took: a 2xx answer whose ok is JSON true.
bool board_step_accepted(const site_api::ApiResult& answer);

// GET /api/auth/me under the origin's current credential; the identity with the derived scope, or
// the answer to give: 401 no credential, 503 request failed or SESSION_LOCK poisoned, the site's
// status for a refusal, 403 for another user, workspace or membership or a changed credential.
std::expected<UploadIdentity, site_api::ApiResult> check_board_identity(
    site_api::Services& services, const std::string& origin, std::string_view user_id,
    std::string_view tenant_id);

// The board answer's data against the Metadata: the board and public ids, not archived (with
// refuse_archived; otherwise null or an RFC 3339 time), read and write access, and the item seq.
bool check_board_access(const nlohmann::json& data, const Metadata& metadata, bool refuse_archived);

// GET /api/lists/<boardId> under the identity; passed, or the answer to give (503 request failed,
// the site's status for a refusal, 403 for a board rule or a changed credential).
std::expected<void, site_api::ApiResult> check_board_list(site_api::Services& services,
                                                          const UploadIdentity& identity,
                                                          const Metadata& metadata,
                                                          bool refuse_archived);

}  // namespace lh::board_upload
