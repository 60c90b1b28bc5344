/*
 * Runs the chat attachment command as three authenticated requests made with one captured
 * credential: the identity answer, the conversation list and the multipart POST. Before each
 * request, the origin's current credential is compared with the captured one. A change becomes a
 * 403 refusal answer rather than an error. Transport failures become the chat upload's general
 * sentence, while the site's answers go through execute_prepared_request with the credential,
 * origin and path that were used.
 */
#include "uploads/chat/upload_chat_attachment.h"

#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "uploads/chat/chat_upload_checks.h"
#include "uploads/chat/chat_upload_form.h"
#include "util/uuid.h"

namespace lh::chat_upload {

namespace {

using site_api::ApiResult;
using Result = std::expected<ApiResult, std::string>;

constexpr char kMePath[] = "/api/auth/me";
constexpr char kConversationsPath[] = "/api/chat/conversations";

// Whether the origin's current credential is still, byte for byte, the captured one.
std::expected<bool, std::string> still_captured(site_api::Services& s,
                                                const std::string& captured) {
  // Errors from the credential lookup pass through; no stored credential compares as false.
  auto current = site_api::current_session_credential(s, s.origin);
  if (!current) return std::unexpected(current.error());
  return *current && **current == captured;
}

// The answer of a step, or the refusal given in place of a request.
struct StepAnswer {
  ApiResult answer;
  // True when the credential changed and no request was made; the caller returns the answer to the
  // page unchanged.
  bool refused = false;
};

// One authenticated GET with the captured credential.
std::expected<StepAnswer, std::string> send_chat_upload_step(site_api::Services& s,
                                                             const std::string& captured,
                                                             const std::string& path) {
  auto same = still_captured(s, captured);
  if (!same) return std::unexpected(same.error());
  if (!*same) return StepAnswer{chat_upload_error_answer(403, false), true};
  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(client.error());
  net::Request request = client->request("GET", s.origin + path);
  request.headers.push_back({"Accept", "application/json"});
  if (auto ok = site_api::attach_session_credential(request, captured); !ok)
    return std::unexpected(ok.error());
  auto answer = client->send(request);
  // The transport's own failure text is replaced by the general chat sentence.
  if (!answer) return std::unexpected(kChatUploadUnavailable);
  site_api::AnswerContext context;
  context.used_credential = captured;
  context.origin = s.origin;
  context.path = path;
  auto result = site_api::execute_prepared_request(s, **answer, context);
  if (!result) return std::unexpected(result.error());
  return StepAnswer{std::move(*result), false};
}

std::uint16_t status_of(const ApiResult& r) {
  // Status values such as 200 to 599 fit in 16 bits unchanged.
  return static_cast<std::uint16_t>(r.status);
}

}  // namespace

Result api_upload_chat_attachment(site_api::Services& s, Uploads& uploads,
                                  ChatAttachmentUpload upload) {
  if (auto ok = site_api::check_origin(s.origin, upload.api_origin); !ok)
    return std::unexpected(ok.error());
  // User, workspace and upload id forms are checked before any hashing or request.
  if (!is_chat_id(upload.user_id) || !is_chat_id(upload.tenant_id) ||
      !util::is_canonical_uuid_v4(upload.upload_id))
    return std::unexpected(kChatUploadUnavailable);

  auto form = build_chat_upload_form(upload.conversation_id, upload.file_name, upload.mime_type,
                                     upload.bytes, upload.checksum_sha256, s.new_uuid);
  if (!form) return std::unexpected(form.error());
  // The body holds the file from here on.
  std::vector<std::uint8_t>().swap(upload.bytes);

  auto credential = site_api::current_session_credential(s, s.origin);
  if (!credential) return std::unexpected(credential.error());
  // Without a stored credential nothing is sent, not even unauthenticated.
  if (!*credential) return std::unexpected(kChatUploadUnavailable);
  // Copied, so each later comparison tests against this exact value, and every request carries it.
  const std::string captured = **credential;

  // Identity: this user in this workspace, no active support session.
  auto me = send_chat_upload_step(s, captured, kMePath);
  if (!me) return std::unexpected(me.error());
  if (me->refused) return std::move(me->answer);
  // The site's status is kept: a 401 from the identity request gives a 401 refusal with code
  // "chat_upload_unavailable".
  if (!is_ok_200(me->answer)) return chat_upload_error_answer(status_of(me->answer), false);
  if (!check_chat_upload_identity(me->answer.body, s.origin, captured, upload.user_id,
                                  upload.tenant_id))
    return chat_upload_error_answer(403, is_active_support_session(me->answer.body));

  // Membership of the conversation.
  auto list = send_chat_upload_step(s, captured, kConversationsPath);
  if (!list) return std::unexpected(list.error());
  if (list->refused) return std::move(list->answer);
  if (!is_ok_200(list->answer)) return chat_upload_error_answer(status_of(list->answer), false);
  if (!check_chat_membership(list->answer, upload.conversation_id, upload.user_id,
                             upload.tenant_id))
    return chat_upload_error_answer(403, false);

  // Compared again because the credential may have changed while the conversation list was being
  // fetched.
  auto same = still_captured(s, captured);
  if (!same) return std::unexpected(same.error());
  if (!*same) return chat_upload_error_answer(403, false);

  // The client, headers, body and credential are all prepared before the id is spent, so a failure
  // here returns with the id unspent.
  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(client.error());
  net::Request request = client->request("POST", s.origin + form->path);
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"Content-Type", std::move(form->body.content_type)});
  request.body = std::move(form->body.body);
  if (auto ok = site_api::attach_session_credential(request, captured); !ok)
    return std::unexpected(ok.error());

  // Spent before the last comparison and the send: whatever follows, this id is never sent again.
  if (auto spent = spend_chat_original(uploads, upload.upload_id); !spent)
    return std::unexpected(spent.error());

  // A change found at this point refuses with 403, but the id is already spent.
  same = still_captured(s, captured);
  if (!same) return std::unexpected(same.error());
  if (!*same) return chat_upload_error_answer(403, false);

  // Moved in: the transport sends the body built for it, not a copy.
  auto answer = client->send(std::move(request));
  if (!answer) return std::unexpected(kChatUploadUnavailable);
  site_api::AnswerContext context;
  context.used_credential = captured;
  context.origin = s.origin;
  context.path = form->path;
  // The site's answer to the POST, of any status, is the command's answer.
  return site_api::execute_prepared_request(s, **answer, context);
}

}  // namespace lh::chat_upload
