#pragma once
// api_upload_brand_asset: a brand asset with its name, alt text and decorative flag, checked here,
// sent as one multipart POST with the page's retry key and the stored credential (if any); the
// site's answer, of any status, is the command's answer. No state, no lock.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "site_api/answer.h"
#include "site_api/services.h"

namespace lh::brand_upload {

struct BrandAssetUpload {
  std::string api_origin;
  std::string file_name;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  std::string name;
  std::string alt_text;
  bool is_decorative = false;
  std::string idempotency_key;
};

std::expected<site_api::ApiResult, std::string> api_upload_brand_asset(site_api::Services& s,
                                                                       BrandAssetUpload upload);

}  // namespace lh::brand_upload
