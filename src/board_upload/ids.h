#pragma once
// Identifier texts of board uploads. Pure.
#include <cstddef>
#include <string_view>

namespace lh::board_upload {

// 36 characters: five groups of 8, 4, 4, 4 and 12 lower-case hex digits joined by '-', the
// fifteenth character '4'. The variant digit is not examined (the site's own ids pass with any).
bool is_canonical_uuid_v4(std::string_view text);

// 1 to `max_bytes` bytes (300 unless given), each an ASCII letter, an ASCII digit, '-' or '_'.
bool is_valid_id(std::string_view text, std::size_t max_bytes = 300);

}  // namespace lh::board_upload
