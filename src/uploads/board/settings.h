#pragma once
// Settings of the board uploads, provided to the app as a service (defaults: this build's values).
#include <string>

#include "build_config.h"
#include "net/pinned_transfer.h"

namespace lh::board_upload {

struct BoardUploadSettings {
  // The blob-storage service's marker at the start of its client upload tokens.
  std::string client_token_prefix = std::string(build::kBlobClientTokenPrefix);
  // How a transfer finds and reaches blob storage: empty in the program (the system resolver, and
  // connections to the tested public addresses themselves). Only tests set it, to reach a
  // stand-in; the public-address test applies either way.
  net::TransferNetwork transfer_network;
};

}  // namespace lh::board_upload
