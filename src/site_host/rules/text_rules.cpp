/*
 * Implements the shared character tests: is_clean_text walks code points, and the ASCII helpers
 * leave non-ASCII bytes unchanged or unmatched.
 */
#include "site_host/rules/text_rules.h"

namespace lh::site_host {

bool is_clean_text(std::string_view text) {
  return util::all_code_points(text,
                               [](char32_t cp) { return !is_control(cp) && !is_white_space(cp); });
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace lh::site_host
