#pragma once
// Settings of the board uploads, provided to the app as a service (defaults: this build's values).
#include <string>

#include "build_config.h"

namespace lh::board_upload {

struct BoardUploadSettings {
  // The blob-storage service's marker at the start of its client upload tokens.
  std::string client_token_prefix = std::string(build::kBlobClientTokenPrefix);
};

}  // namespace lh::board_upload
