#include "uploads/chat/uploads.h"

namespace lh::chat_upload {

std::expected<void, std::string> spend_chat_original(Uploads& uploads, std::string_view upload_id) {
  auto guard = uploads.spent.lock_unpoisoned();
  if (!guard) return std::unexpected(kChatUploadUnavailable);
  std::set<std::string>& spent = **guard;
  // A spent id is named as such even when the set is full.
  if (spent.contains(std::string(upload_id))) return std::unexpected(kChatUploadResent);
  if (spent.size() >= kMaxSpentUploadIds) return std::unexpected(kChatUploadLimit);
  spent.emplace(upload_id);
  return {};
}

}  // namespace lh::chat_upload
