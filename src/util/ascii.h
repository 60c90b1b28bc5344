#pragma once
// ASCII-only text rules for protocol text (header names, media types, schemes, host names): only
// A-Z and a-z are folded, every other byte compares as itself. Pure.
#include <string>
#include <string_view>
#include <vector>

namespace lh::util {

// Equal after folding ASCII letters to lower case.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text with A-Z folded to a-z.
std::string ascii_lower(std::string_view text);
// The text without spaces and tabs at either end; a view into `text`.
std::string_view trim_blanks(std::string_view text);
// The pieces between each `sep` (n separators give n + 1 pieces); views into `text`.
std::vector<std::string_view> split_on(std::string_view text, char sep);

}  // namespace lh::util
