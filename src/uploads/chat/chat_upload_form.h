#pragma once
// The chat attachment's identifier rule and its multipart body (file name and type rules are
// uploads/form/attachment_rules.h). Pure apart from the boundary's random source.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "uploads/form/multipart_body.h"

namespace lh::chat_upload {

inline constexpr char kChooseChatFile[] =
    "Choose the exact reviewed Chat file of up to 25 MiB with its original name and checksum";
inline constexpr std::size_t kMaxChatFileBytes = 26214400;
inline constexpr std::size_t kMaxChatIdBytes = 200;
inline constexpr char kChatBoundaryPrefix[] = "lanternhook-chat-";

// 1 to 200 bytes of ASCII letters, digits, '-' and '_' (conversation, user and workspace ids).
bool is_chat_id(std::string_view id);

struct ChatUploadForm {
  std::string path;  // "/api/chat/conversations/" + id + "/attachments"
  form_upload::MultipartBody body;
};

// Conversation id, file name, type, checksum form and size, then the checksum of the bytes, all
// with the one chat file sentence; then the body: the file part alone, the boundary searched for in
// the file only. A failing random source gives the chat upload's general sentence.
std::expected<ChatUploadForm, std::string> build_chat_upload_form(
    std::string_view conversation_id, std::string_view file_name, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, std::string_view checksum_sha256,
    const form_upload::UuidSource& draw);

}  // namespace lh::chat_upload
