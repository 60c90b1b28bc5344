#pragma once
// Character rules shared by the site-host checks: UTF-8 walking, control characters and white
// space (the shared Unicode rules), and the ASCII helpers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/unicode.h"

namespace lh::site_host {

using util::is_control;
using util::is_valid_utf8;
using util::is_white_space;
using util::next_code_point;
using util::trim_white_space;
// Valid UTF-8 without control characters or white space.
bool is_clean_text(std::string_view text);
char ascii_lower(char c);
bool ascii_alpha(char c);
bool ascii_digit(char c);

}  // namespace lh::site_host
