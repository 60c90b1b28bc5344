#pragma once
// The brand asset's checks and its multipart body. Pure apart from the boundary's random source.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "uploads/form/multipart_body.h"

namespace lh::brand_upload {

inline constexpr char kChooseBrandSize[] = "Choose an image between 1 byte and 10 MB";
inline constexpr char kNameAndAltText[] =
    "Enter an asset name and alt text, or mark the image decorative";
inline constexpr char kInvalidRetryKey[] = "Invalid upload retry key";
inline constexpr std::size_t kMaxBrandBytes = 10485760;
inline constexpr std::size_t kMaxNameChars = 100;
inline constexpr std::size_t kMaxAltTextChars = 300;
inline constexpr std::size_t kMaxRetryKeyBytes = 200;
inline constexpr char kBrandBoundaryPrefix[] = "lanternhook-";
inline constexpr char kBrandAssetsPath[] = "/api/settings/brand/assets/upload";

struct BrandAssetFields {
  std::string_view name;
  std::string_view alt_text;
  bool is_decorative = false;
  std::string_view idempotency_key;
};

// At most 200 bytes as passed, not blank (Unicode White_Space), no control character.
bool is_retry_key(std::string_view key);

// Size, type, name and alt text, retry key, in this order; then the body with the cleaned file name
// (default "asset") and the fields name, altText (empty for a decorative image) and isDecorative,
// each trimmed. The boundary is searched for in the file and in the sent name and alt text.
std::expected<form_upload::MultipartBody, std::string> build_brand_asset_form(
    std::string_view file_name, std::string_view mime_type, std::span<const std::uint8_t> bytes,
    const BrandAssetFields& fields, const form_upload::UuidSource& draw);

}  // namespace lh::brand_upload
