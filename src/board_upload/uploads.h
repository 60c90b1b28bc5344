#pragma once
// Board attachment uploads: records by upload id and the upload ids already used.
// Lock order: SESSION_LOCK, then this record's mutex.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "framework/sync.h"

namespace lh::board_upload {

// The argument record of a reservation, in field order.
struct Metadata {
  std::string upload_id;
  std::string user_id;
  std::string tenant_id;
  std::string board_id;
  std::string public_id;
  std::uint64_t seq = 0;
  std::string file_name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string checksum_sha256;
};

struct UploadRecord {
  Metadata metadata;
};

struct UploadsState {
  std::map<std::string, UploadRecord> records;  // by upload id
  std::set<std::string> used_ids;
};

struct Uploads {
  framework::Poisonable<UploadsState> state;
};

}  // namespace lh::board_upload
