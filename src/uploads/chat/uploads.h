#pragma once
// Chat uploads: the upload ids this process has spent. An id is spent once, just before its upload
// is sent, and stays spent until the process ends, whatever the site answers.
//
// The mutex of `spent` is taken alone: no other lock is held while it is held, and it is never held
// across a wait or a request.
#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "framework/sync.h"

namespace lh::chat_upload {

inline constexpr char kChatUploadUnavailable[] =
    "The original Chat upload could not be authorized or completed";
inline constexpr char kChatUploadResent[] =
    "The original Chat upload cannot be resent. Review its current source";
inline constexpr char kChatUploadLimit[] =
    "This process has reached its Chat upload limit. Existing originals remain spent";
inline constexpr std::size_t kMaxSpentUploadIds = 65536;

struct Uploads {
  framework::Poisonable<std::set<std::string>> spent;
};

// Checks and spends the id under one hold of the mutex: a poisoned mutex, an id already spent and
// a full set each fail with their sentence.
std::expected<void, std::string> spend_chat_original(Uploads& uploads, std::string_view upload_id);

}  // namespace lh::chat_upload
