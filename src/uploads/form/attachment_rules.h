#pragma once
// The file rules that board and chat attachments share: the accepted MIME types and the file
// names. Pure functions.
#include <cstddef>
#include <string_view>

namespace lh::form_upload {

inline constexpr std::size_t kMaxAttachmentNameUtf16 = 180;

// The 16 attachment types, exactly (case-sensitive, no parameters).
bool is_attachment_type(std::string_view mime_type);

// Not empty, at most 180 UTF-16 units, not "." nor "..", no White_Space at either end, no two
// spaces in a row, and every character a Unicode letter or digit (Alphabetic, or general category
// Nd, Nl or No) or one of space, '(', ')', '-', '.' and '_'. Such a name can stand in a header's
// quoted parameter. A space is the only White_Space character the last rule lets in, so "no space
// at either end" and "no White_Space at either end" refuse the same names.
bool is_attachment_file_name(std::string_view name);

}  // namespace lh::form_upload
