/*
 * Validates a chat attachment against the page's reviewed file, then builds its multipart body and
 * upload path. The bytes are hashed here and must equal the page's SHA-256 checksum. A file
 * changed since review is refused with the same sentence as a malformed request, and the upload id
 * plays no part here.
 */
#include "uploads/chat/chat_upload_form.h"

#include "site_api/validators.h"
#include "uploads/chat/uploads.h"
#include "uploads/form/attachment_rules.h"
#include "util/crypto.h"

namespace lh::chat_upload {

bool is_chat_id(std::string_view id) {
  return site_api::is_valid_id(id, kMaxChatIdBytes);
}

std::expected<ChatUploadForm, std::string> build_chat_upload_form(
    std::string_view conversation_id, std::string_view file_name, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, std::string_view checksum,
    const form_upload::UuidSource& draw) {
  if (!is_chat_id(conversation_id) || !form_upload::is_attachment_file_name(file_name) ||
      !form_upload::is_attachment_type(mime_type))
    return std::unexpected(kChooseChatFile);
  // The checksum form and the size are checked before hashing, so an oversized file is never
  // hashed.
  if (!util::is_sha256_hex(checksum) || bytes.size() > kMaxChatFileBytes)
    return std::unexpected(kChooseChatFile);
  const std::string_view file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // For example, one byte changed after review gives a different digest, and the upload is
  // refused.
  if (util::to_hex(util::sha256(file)) != checksum) return std::unexpected(kChooseChatFile);

  form_upload::MultipartSpec spec{
      .boundary_prefix = kChatBoundaryPrefix,
      .fields = {},
      .file_name = file_name,
      .mime_type = mime_type,
      .file = file,
      .also_searched = {},
  };
  auto body = form_upload::build_multipart_body(spec, draw);
  // Only a failing system random generator leaves no boundary: no predictable one is used.
  if (!body) return std::unexpected(kChatUploadUnavailable);
  // The conversation id has passed is_chat_id, so it is placed in the path without escaping.
  return ChatUploadForm{"/api/chat/conversations/" + std::string(conversation_id) + "/attachments",
                        std::move(*body)};
}

}  // namespace lh::chat_upload
