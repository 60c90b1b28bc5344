#pragma once
// Text rules on Unicode character properties (ICU).
#include <string_view>

namespace lh::util {

// The text without the characters of the Unicode White_Space property at either end. Stops at the
// first byte that does not begin a well-formed UTF-8 sequence.
std::string_view trim_white_space(std::string_view text);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace lh::util
