#pragma once
// Rules shared by the page-logo and brand-asset uploads: the accepted image types and the file name
// that is sent in place of the page's own. Pure functions.
#include <string>
#include <string_view>

namespace lh::form_upload {

inline constexpr char kChooseImageType[] = "Choose a PNG, JPEG, GIF, WebP or SVG image";
inline constexpr std::size_t kAssetNameChars = 120;

// "image/png", "image/gif", "image/jpeg", "image/webp" or "image/svg+xml", exactly.
bool is_asset_image_type(std::string_view mime_type);

// The part after the last '/' or '\', cut to 120 characters, every character other than an ASCII
// letter, digit, '-', '.' or '_' replaced by one '-'; `fallback` when that leaves nothing. The
// result is 1 to 120 bytes of ASCII that can stand in a header's quoted parameter as it is. A byte
// that is not UTF-8 counts as one character.
std::string clean_asset_file_name(std::string_view file_name, std::string_view fallback);

}  // namespace lh::form_upload
