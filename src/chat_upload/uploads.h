#pragma once
// Chat uploads: the set of spent chat upload ids.
#include <set>
#include <string>

#include "framework/sync.h"

namespace lh::chat_upload {

struct Uploads {
  framework::Poisonable<std::set<std::string>> spent;
};

}  // namespace lh::chat_upload
