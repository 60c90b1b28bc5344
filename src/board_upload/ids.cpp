/*
 * Checks identifier texts byte by byte in plain ASCII: one function accepts a lower-case version-4
 * UUID shape, the other a bounded id of letters, digits, '-' and '_'.
 */
#include "board_upload/ids.h"

namespace lh::board_upload {

bool is_canonical_uuid_v4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return t[14] == '4';
}

bool is_valid_id(std::string_view text, std::size_t max_bytes) {
  // The byte length is checked before the loop, so an over-long text is refused unscanned; any
  // byte above 0x7F fails every range.
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace lh::board_upload
