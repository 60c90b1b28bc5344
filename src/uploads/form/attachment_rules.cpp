/*
 * Holds the attachment type allow-list and the file-name test; both are exact checks on the given
 * text and keep no state.
 */
#include "uploads/form/attachment_rules.h"

#include "util/unicode.h"

namespace lh::form_upload {

bool is_attachment_type(std::string_view mime_type) {
  static constexpr std::string_view kTypes[] = {
      "text/csv",
      "text/plain",
      "text/markdown",
      "image/png",
      "image/gif",
      "image/jpeg",
      "image/webp",
      "image/svg+xml",
      "application/pdf",
      "application/zip",
      "application/msword",
      "application/vnd.ms-excel",
      "application/vnd.ms-powerpoint",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  };
  // The match is exact and case-sensitive, so "image/PNG" or "text/plain; charset=utf-8" is
  // refused.
  for (std::string_view t : kTypes)
    if (mime_type == t) return true;
  return false;
}

bool is_attachment_file_name(std::string_view name) {
  if (name.empty()) return false;
  auto units = util::utf16_length(name);
  // The length is counted in UTF-16 units, where a character beyond U+FFFF counts two: 90 such
  // characters fit and 91 do not. A failed count refuses the name.
  if (!units || *units > kMaxAttachmentNameUtf16) return false;
  if (name == "." || name == "..") return false;
  // Trimming can only shorten, so a change in size means there is White_Space at an end.
  if (util::trim_white_space(name).size() != name.size()) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  return util::all_code_points(name, [](char32_t c) {
    return util::is_alphabetic(c) || util::is_numeric(c) || c == U' ' || c == U'(' || c == U')' ||
           c == U'-' || c == U'.' || c == U'_';
  });
}

}  // namespace lh::form_upload
