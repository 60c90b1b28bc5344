#pragma once
// The page logo's checks and its multipart body. Pure apart from the boundary's random source.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "uploads/form/multipart_body.h"

namespace lh::page_upload {

inline constexpr char kChoosePage[] = "Choose a valid page before uploading its logo";
inline constexpr char kChooseLogoSize[] = "Choose an image between 1 byte and 512 KB";
inline constexpr std::size_t kMaxLogoBytes = 524288;
inline constexpr std::size_t kMaxPageIdBytes = 200;
inline constexpr char kPageBoundaryPrefix[] = "lanternhook-page-";
inline constexpr char kPageAssetsPath[] = "/api/pages/assets";

// 1 to 200 bytes of ASCII letters, digits, '-' and '_', the first a letter or a digit.
bool is_page_id(std::string_view page_id);

// The page id, the size and the type in this order, then the body with the cleaned file name
// (default "logo") and the one field `pageId`. The boundary is searched for in the file only.
std::expected<form_upload::MultipartBody, std::string> build_page_asset_form(
    std::string_view page_id, std::string_view file_name, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, const form_upload::UuidSource& draw);

}  // namespace lh::page_upload
