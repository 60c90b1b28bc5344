/*
 * Runs the knowledge upload command: an origin check, then the file checks, then one PUT of the
 * raw bytes to the intent's path. The file's own MIME type is the Content-Type, and no idempotency
 * key is sent.
 */
#include "uploads/knowledge/upload_knowledge_file.h"

#include "site_api/validators.h"
#include "uploads/form/upload_request.h"
#include "uploads/knowledge/knowledge_checks.h"

namespace lh::knowledge_upload {

std::expected<site_api::ApiResult, std::string> api_upload_attachment(site_api::Services& s,
                                                                      KnowledgeUpload upload) {
  // A wrong origin fails before any file check.
  if (auto ok = site_api::check_origin(s.origin, upload.api_origin); !ok)
    return std::unexpected(ok.error());
  auto path = check_knowledge_upload(upload.intent_id, upload.mime_type, upload.bytes,
                                     upload.checksum_sha256);
  if (!path) return std::unexpected(path.error());
  // The request body takes the file's bytes over: one copy until the transport's own.
  std::string body(reinterpret_cast<const char*>(upload.bytes.data()), upload.bytes.size());
  // Swapping with an empty vector frees the storage, which clear() would keep, so only body holds
  // the file while it is sent.
  std::vector<std::uint8_t>().swap(upload.bytes);
  return form_upload::send_upload_request(s, {.method = "PUT",
                                              .path = std::move(*path),
                                              .content_type = std::move(upload.mime_type),
                                              .idempotency_key = std::nullopt,
                                              .body = std::move(body)});
}

}  // namespace lh::knowledge_upload
