/*
 * Sends one prepared upload body to the stored origin. The credential is read first, then the
 * request is built on the site client with Accept, Content-Type, an optional Idempotency-Key and
 * the credential headers. The request is sent, and the answer goes to the shared answer routine
 * together with the credential that went out.
 */
#include "uploads/form/upload_request.h"

#include "site_api/request.h"
#include "site_api/session.h"

namespace lh::form_upload {

std::expected<site_api::ApiResult, std::string> send_upload_request(site_api::Services& s,
                                                                    UploadRequest request) {
  auto credential = site_api::current_session_credential(s, s.origin);
  // A failed credential read stops the command before any request is built.
  if (!credential) return std::unexpected(credential.error());
  const std::optional<std::string> used = *credential;

  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(client.error());
  net::Request out = client->request(request.method, s.origin + request.path);
  out.headers.push_back({"Accept", "application/json"});
  out.headers.push_back({"Content-Type", request.content_type});
  if (request.idempotency_key) out.headers.push_back({"Idempotency-Key", *request.idempotency_key});
  if (used) {
    if (auto ok = site_api::attach_session_credential(out, *used); !ok)
      return std::unexpected(ok.error());
  }
  out.body = std::move(request.body);

  // Moved in: the transport sends the body built for it, not a copy.
  auto answer = client->send(std::move(out));
  if (!answer) {
    // Only a Setup transport error maps to the client-start sentence; every other send failure
    // gets the service-unavailable one.
    return std::unexpected(answer.error() == net::TransportError::Setup
                               ? site_api::kClientStartFailed
                               : site_api::kServiceUnavailable);
  }
  site_api::AnswerContext context;
  context.used_credential = used;
  context.origin = s.origin;
  context.path = request.path;
  return site_api::execute_prepared_request(s, **answer, context);
}

}  // namespace lh::form_upload
