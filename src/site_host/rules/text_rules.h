#pragma once
// Character rules shared by the site-host checks: UTF-8 walking, control characters and white
// space.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lh::site_host {

// Decodes the code point at `pos` and advances `pos`; none for malformed UTF-8.
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& pos);
bool is_valid_utf8(std::string_view text);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(std::uint32_t cp);
// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp);
// Valid UTF-8 without control characters or white space.
bool is_clean_text(std::string_view text);
char ascii_lower(char c);
bool ascii_alpha(char c);
bool ascii_digit(char c);

}  // namespace lh::site_host
