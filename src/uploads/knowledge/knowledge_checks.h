#pragma once
// The checks of a knowledge file before it is sent: the upload intent, the size, the type and the
// checksum, in this order. Pure.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lh::knowledge_upload {

inline constexpr char kInvalidReservation[] = "The upload reservation is invalid";
inline constexpr char kChooseFileSize[] = "Choose a file between 1 byte and 10 MB";
inline constexpr char kUnsupportedType[] = "This file type is not supported";
inline constexpr char kInvalidChecksum[] = "The file checksum is invalid";
inline constexpr char kFileChanged[] = "The selected file changed after its upload was reserved";
inline constexpr std::size_t kMaxKnowledgeBytes = 10485760;
inline constexpr char kUploadPathPrefix[] = "/api/attachments/upload/";

// "kui_" and 32 lower-case hexadecimal digits.
bool is_intent_id(std::string_view intent_id);
// One of the nine accepted types, exactly.
bool is_knowledge_type(std::string_view mime_type);

// The request path "/api/attachments/upload/" + intent id, or the first failing check's sentence.
std::expected<std::string, std::string> check_knowledge_upload(std::string_view intent_id,
                                                               std::string_view mime_type,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view checksum_sha256);

}  // namespace lh::knowledge_upload
