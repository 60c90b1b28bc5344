#pragma once
// api_upload_chat_attachment: one file attached to a chat conversation. Before anything of the file
// leaves, the session is proven to be the user's in the workspace (no active support session) and
// the user a member of the conversation, with the credential compared before each site request,
// and the upload id is spent. The site's answer, or the chat refusal answer, is the command's
// answer. Takes no SESSION_LOCK; the chat Uploads mutex only inside spend_chat_original.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "site_api/answer.h"
#include "site_api/services.h"
#include "uploads/chat/uploads.h"

namespace lh::chat_upload {

struct ChatAttachmentUpload {
  std::string api_origin;
  std::string conversation_id;
  std::string upload_id;
  std::string user_id;
  std::string tenant_id;
  std::string file_name;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  std::string checksum_sha256;
};

std::expected<site_api::ApiResult, std::string> api_upload_chat_attachment(
    site_api::Services& s, Uploads& uploads, ChatAttachmentUpload upload);

}  // namespace lh::chat_upload
