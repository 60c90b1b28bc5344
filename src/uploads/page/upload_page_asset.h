#pragma once
// api_upload_page_asset: a page's logo, checked here, sent as one multipart POST with the stored
// credential (if any); the site's answer, of any status, is the command's answer. No state, no
// lock.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "site_api/answer.h"
#include "site_api/services.h"

namespace lh::page_upload {

struct PageAssetUpload {
  std::string api_origin;
  std::string page_id;
  std::string file_name;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

std::expected<site_api::ApiResult, std::string> api_upload_page_asset(site_api::Services& s,
                                                                      PageAssetUpload upload);

}  // namespace lh::page_upload
