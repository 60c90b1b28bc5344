/*
 * Decides which image types the logo and asset uploads accept, and reduces a file name to short
 * ASCII in which each character is kept or turned into '-'.
 */
#include "uploads/form/asset_rules.h"

#include "util/unicode.h"

namespace lh::form_upload {

bool is_asset_image_type(std::string_view t) {
  return t == "image/png" || t == "image/gif" || t == "image/jpeg" || t == "image/webp" ||
         t == "image/svg+xml";
}

std::string clean_asset_file_name(std::string_view file_name, std::string_view fallback) {
  std::string_view last = file_name;
  if (auto sep = file_name.find_last_of("/\\"); sep != std::string_view::npos)
    last = file_name.substr(sep + 1);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < last.size() && chars < kAssetNameChars; ++chars) {
    auto cp = util::next_code_point(last, pos);
    if (!cp) ++pos;  // not UTF-8: one byte, one character
    const char32_t c = cp.value_or(0xFFFD);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    // Every character yields exactly one byte, so "my logo.png" becomes "my-logo.png" and a
    // 200-character name stops at 120 bytes.
    out.push_back(keep ? char(c) : '-');
  }
  // This is empty only when nothing follows the last separator, as for "photos/".
  if (out.empty()) return std::string(fallback);
  return out;
}

}  // namespace lh::form_upload
