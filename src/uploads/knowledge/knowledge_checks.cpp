/*
 * Checks a knowledge file against its upload intent in a fixed order and yields the request path.
 * The SHA-256 of the bytes is computed only after the id, size, type and checksum format have
 * passed.
 */
#include "uploads/knowledge/knowledge_checks.h"

#include "util/crypto.h"

namespace lh::knowledge_upload {

namespace {

bool all_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_intent_id(std::string_view id) {
  // "kui_" is 4 bytes and the rest must be 32, so the size test fixes the digit count. Upper-case
  // hex such as "kui_AB…" is refused.
  return id.size() == 36 && id.starts_with("kui_") && all_lower_hex(id.substr(4));
}

bool is_knowledge_type(std::string_view t) {
  static constexpr std::string_view kTypes[] = {
      "text/csv",
      "text/plain",
      "text/markdown",
      "image/png",
      "image/jpeg",
      "application/pdf",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  };
  for (std::string_view k : kTypes)
    if (t == k) return true;
  return false;
}

std::expected<std::string, std::string> check_knowledge_upload(std::string_view intent_id,
                                                               std::string_view mime_type,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view checksum) {
  if (!is_intent_id(intent_id)) return std::unexpected(kInvalidReservation);
  // Accepts 1 to 10485760 bytes. An empty file and a file of 10485761 bytes get the same sentence.
  if (bytes.empty() || bytes.size() > kMaxKnowledgeBytes) return std::unexpected(kChooseFileSize);
  if (!is_knowledge_type(mime_type)) return std::unexpected(kUnsupportedType);
  if (!util::is_sha256_hex(checksum)) return std::unexpected(kInvalidChecksum);
  const auto digest = util::sha256({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  // The digest is compared exactly with to_hex's text, so the checksum must be written in the same
  // case.
  if (util::to_hex(digest) != checksum) return std::unexpected(kFileChanged);
  return std::string(kUploadPathPrefix) + std::string(intent_id);
}

}  // namespace lh::knowledge_upload
