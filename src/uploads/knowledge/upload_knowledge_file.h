#pragma once
// api_upload_attachment: a knowledge file for an upload intent the site issued, checked here and
// sent unchanged as the body of one PUT with the stored credential (if any); the site's answer, of
// any status, is the command's answer. No state, no lock.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "site_api/answer.h"
#include "site_api/services.h"

namespace lh::knowledge_upload {

struct KnowledgeUpload {
  std::string api_origin;
  std::string intent_id;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  std::string checksum_sha256;
};

std::expected<site_api::ApiResult, std::string> api_upload_attachment(site_api::Services& s,
                                                                      KnowledgeUpload upload);

}  // namespace lh::knowledge_upload
