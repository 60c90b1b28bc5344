/*
 * Sends board upload steps to the site and judges its answers. send_board_upload_step is the only
 * network path here. It rechecks the credential, builds the request and hands the raw answer to
 * execute_site_request. check_board_identity and check_board_list are built on it and turn each
 * failure into an ApiResult with a chosen status. board_step_accepted and check_board_access only
 * read answer JSON. The identity that check_board_identity returns carries the credential that
 * every later step must still match.
 */
#include "uploads/board/site_checks.h"

#include "site_api/identity.h"
#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/json.h"
#include "util/rfc3339.h"

namespace lh::board_upload {

using nlohmann::json;
using site_api::ApiResult;

using util::json_member;

// ok must be the JSON boolean true. A string "true" or the number 1 is not equal to it and is
// refused.
bool board_step_accepted(const ApiResult& answer) {
  const json* ok = json_member(answer.body, "ok");
  return site_api::is_2xx(answer.status) && ok && *ok == true;
}

std::expected<ApiResult, std::string> send_board_upload_step(site_api::Services& s,
                                                             const BoardStepRequest& request) {
  const UploadIdentity& identity = request.identity;
  auto current = site_api::current_session_credential(s, identity.origin);
  if (!current) return std::unexpected(std::move(current.error()));
  // No request leaves when the origin has no credential or a different one. The 403 comes back as
  // an answer, not as an error string.
  if (!*current || **current != identity.credential) return board_upload_error_answer(403);

  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(std::move(client.error()));
  net::Request out = client->request(request.method, identity.origin + request.path);
  out.headers.push_back({"Accept", "application/json"});
  if (auto ok = site_api::attach_session_credential(out, identity.credential); !ok)
    return std::unexpected(std::move(ok.error()));
  // Content-Type is added only with a body, so the GET checks send none.
  if (request.body) {
    out.body = util::dump_json(*request.body);
    out.headers.push_back({"Content-Type", "application/json"});
  }

  auto answer = client->send(out);
  // Only a Setup failure keeps its own text. Every other transport error becomes the generic
  // message, so no transport detail reaches the page.
  if (!answer) {
    return std::unexpected(std::string(answer.error() == net::TransportError::Setup
                                           ? site_api::kClientStartFailed
                                           : kBoardUploadMessage));
  }
  // The credential, origin and path that this request actually used go to execute_site_request
  // together with the raw answer.
  site_api::AnswerContext context;
  context.used_credential = identity.credential;
  context.origin = identity.origin;
  context.path = request.path;
  return site_api::execute_site_request(s, **answer, context);
}

std::expected<UploadIdentity, ApiResult> check_board_identity(site_api::Services& s,
                                                              const std::string& origin,
                                                              std::string_view user_id,
                                                              std::string_view tenant_id) {
  // Malformed ids are refused before any credential read or request.
  if (!site_api::is_valid_id(user_id) || !site_api::is_valid_id(tenant_id))
    return std::unexpected(board_upload_error_answer(403));
  auto credential = site_api::current_session_credential(s, origin);
  // A credential-store error and an absent credential both answer 401.
  if (!credential || !*credential) return std::unexpected(board_upload_error_answer(401));

  // The scope is empty here. It is filled only after the site confirms who the credential belongs
  // to.
  const UploadIdentity provisional{origin, **credential, ""};
  auto answer = send_board_upload_step(s, {"GET", "/api/auth/me", std::nullopt, provisional});
  // Any error string from the step, whether store, client or transport, becomes 503.
  if (!answer) return std::unexpected(board_upload_error_answer(503));
  if (!board_step_accepted(*answer))
    return std::unexpected(board_upload_error_answer(answer->status));

  // A session switched while /api/auth/me was in flight is caught by the second read below, so the
  // scope is derived only from an answer that belongs to the credential that is still current.
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return std::unexpected(board_upload_error_answer(503));
  auto again = site_api::current_session_credential(s, origin);
  if (!again || !*again || **again != provisional.credential)
    return std::unexpected(board_upload_error_answer(403));
  auto scope = site_api::derive_reply_draft_scope(answer->body, origin, provisional.credential,
                                                  user_id, tenant_id);
  // A failed derivation answers 403: the answer names a different user or workspace, or lacks the
  // membership.
  if (!scope) return std::unexpected(board_upload_error_answer(403));
  return UploadIdentity{origin, provisional.credential, std::move(*scope)};
}

// Fails closed: a missing member, a wrong type or a mismatched value refuses.
bool check_board_access(const json& data, const Metadata& m, bool refuse_archived) {
  const json* list = json_member(data, "list");
  if (!list) return false;
  const json* id = json_member(*list, "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != m.board_id) return false;
  const json* public_id = json_member(*list, "publicId");
  if (!public_id || !public_id->is_string() ||
      public_id->get_ref<const std::string&>() != m.public_id)
    return false;
  // archivedAt must be present even when archived boards are allowed. Null means not archived. A
  // string passes only without refuse_archived and only when it parses as RFC 3339.
  const json* archived = json_member(*list, "archivedAt");
  if (!archived) return false;
  if (!archived->is_null()) {
    if (refuse_archived || !archived->is_string() ||
        !util::rfc3339_to_unix_ms(archived->get_ref<const std::string&>()))
      return false;
  }
  const json* access = json_member(data, "access");
  const json* read = access ? json_member(*access, "read") : nullptr;
  const json* write = access ? json_member(*access, "write") : nullptr;
  // A missing access object leaves both pointers null and refuses. Each flag must be JSON true.
  if (!read || *read != true || !write || *write != true) return false;
  const json* items = json_member(data, "items");
  // items must be an array. list_items_have_seq decides whether it holds the Metadata's item.
  return items && items->is_array() && list_items_have_seq(*items, m);
}

std::expected<void, ApiResult> check_board_list(site_api::Services& s,
                                                const UploadIdentity& identity, const Metadata& m,
                                                bool refuse_archived) {
  auto answer =
      send_board_upload_step(s, {"GET", "/api/lists/" + m.board_id, std::nullopt, identity});
  if (!answer) return std::unexpected(board_upload_error_answer(503));
  if (!board_step_accepted(*answer))
    return std::unexpected(board_upload_error_answer(answer->status));
  // A missing data member is checked as JSON null rather than skipping the board rules.
  const json* data = json_member(answer->body, "data");
  if (!check_board_access(data ? *data : json(nullptr), m, refuse_archived))
    return std::unexpected(board_upload_error_answer(403));
  // This is read without a lock after the board answer. A session changed during the GET stops
  // here with 403.
  auto current = site_api::current_session_credential(s, identity.origin);
  if (!current || !*current || **current != identity.credential)
    return std::unexpected(board_upload_error_answer(403));
  return {};
}

}  // namespace lh::board_upload
