/*
 * Checks a chat attachment before upload, then builds its multipart body and the conversation's
 * attachments path. The checks cover the conversation id, the file name, a MIME type from a fixed
 * list, the size, and a SHA-256 checksum that must match the bytes. Each failed check gives the
 * same kChooseChatFile error; only a failure to build the body gives kChatUploadUnavailable.
 */
#include "chat_upload/chat_upload_form.h"

#include "chat_upload/uploads.h"
#include "util/crypto.h"
#include "util/unicode.h"

namespace lh::chat_upload {

// Accepts ASCII letters, digits, '-' and '_', from 1 to kMaxChatIdBytes bytes. The id is pasted
// into the request path unescaped, so this set keeps it a single path segment.
bool is_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxChatIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Length is counted in UTF-16 units, not bytes: "é" is two bytes but one unit. A name that cannot
// be measured is refused. "a  b.txt", " a.txt" and ".." are refused, while "a b.txt" passes.
bool is_chat_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  auto units = util::utf16_length(name);
  if (!units || *units > kMaxFileNameUnits) return false;
  if (name.front() == ' ' || name.back() == ' ' || name.find("  ") != std::string_view::npos)
    return false;
  return util::all_code_points(name, [](char32_t c) {
    return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '_' ||
           util::is_alphabetic(c) || util::is_numeric(c);
  });
}

// An exact, case-sensitive match: a type with parameters, such as "text/plain; charset=utf-8", is
// refused.
bool is_attachment_type(std::string_view t) {
  static constexpr std::string_view kTypes[] = {
      "text/csv",
      "text/plain",
      "text/markdown",
      "image/png",
      "image/gif",
      "image/jpeg",
      "image/webp",
      "image/svg+xml",
      "application/pdf",
      "application/zip",
      "application/msword",
      "application/vnd.ms-excel",
      "application/vnd.ms-powerpoint",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  };
  for (std::string_view k : kTypes)
    if (t == k) return true;
  return false;
}

std::expected<ChatUploadForm, std::string> build_chat_upload_form(
    std::string_view conversation_id, std::string_view file_name, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, std::string_view checksum,
    const form_upload::UuidSource& draw) {
  if (!is_chat_id(conversation_id) || !is_chat_file_name(file_name) ||
      !is_attachment_type(mime_type))
    return std::unexpected(kChooseChatFile);
  // The checksum must have 64 characters, the hex length of a 32-byte SHA-256 digest.
  if (checksum.size() != 64 || bytes.size() > kMaxChatFileBytes)
    return std::unexpected(kChooseChatFile);
  // Only lowercase hex digits pass, so an uppercase checksum is refused before any hashing.
  for (char c : checksum)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::unexpected(kChooseChatFile);
  // Views the bytes as characters without copying them; both the hash and the body read this view.
  const std::string_view file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
  return ChatUploadForm{"/api/chat/conversations/" + std::string(conversation_id) + "/attachments",
                        std::move(*body)};
}

}  // namespace lh::chat_upload
