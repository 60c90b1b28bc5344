#pragma once
// Unicode text rules shared by every module: strict UTF-8 decoding, character properties (ICU
// data), UTF-16 lengths and cuts that keep whole code points. Pure functions.
//
// Texts are UTF-8. Bytes that are not UTF-8 are no character of any class: a trim stops at them,
// a check of every character fails on them, a search skips them, a cut stops before them and a
// length is none.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lh::util {

namespace detail {
std::optional<char32_t> next_multibyte_code_point(std::string_view text, std::size_t& pos);
}

// Decodes the code point at `pos` and moves `pos` past it. None, with `pos` unchanged, at the
// end of the text or where the bytes are not UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut-off sequences and stray continuation bytes).
inline std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  return detail::next_multibyte_code_point(text, pos);
}

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True when the text is valid UTF-8 and `pred` holds for each of its code points.
template <class Pred>
bool all_code_points(std::string_view text, Pred pred) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = next_code_point(text, pos);
    if (!cp || !pred(*cp)) return false;
  }
  return true;
}

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (not U+200B nor U+FEFF).
bool is_white_space(char32_t cp);
// The Alphabetic property (letters of every script, letter numbers and some marks).
bool is_alphabetic(char32_t cp);
// General category Nd, Nl or No.
bool is_numeric(char32_t cp);
// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Valid UTF-8 in which no code point is a control character.
bool is_valid_utf8_without_controls(std::string_view text);

// The text without White_Space at either end; a view into `text`.
std::string_view trim_white_space(std::string_view text);
// True when some code point is White_Space (bytes that are not UTF-8 are skipped).
bool has_white_space(std::string_view text);

// Lengths of a text as UTF-16 units (code points above U+FFFF count 2) and as code points; none
// when the text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);
std::optional<std::size_t> code_point_count(std::string_view text);

// The longest prefix of whole code points that is at most `max` UTF-16 units, code points or
// bytes long. A cut never splits a code point and always gives valid UTF-8: it stops before the
// first byte that is not UTF-8.
std::string_view cut_to_utf16_units(std::string_view text, std::size_t max_units);
std::string_view cut_to_code_points(std::string_view text, std::size_t max_code_points);
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace lh::util
