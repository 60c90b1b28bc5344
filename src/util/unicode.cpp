/*
 * Decodes UTF-8 strictly and builds every other text routine on that decoder: validity checks,
 * lengths, trims and cuts all loop over next_code_point, and a failed decode is how each of them
 * finds bytes that are not UTF-8. ASCII is classified inline, and only code points from U+0080 up
 * are handed to ICU property lookups. The cut and length templates take a cost or count function,
 * so the UTF-16, code-point and byte variants share one loop.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>

namespace lh::util {
namespace {

constexpr bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

constexpr bool is_ascii_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
}

// Start of the code point that ends at `end` when the bytes before `end` finish a valid one.
std::optional<std::size_t> previous_start(std::string_view text, std::size_t begin,
                                          std::size_t end) {
  // A code point has at most three continuation bytes, so the walk back stops after three or at
  // `begin`.
  std::size_t back = end - 1;
  while (back > begin && end - back < 4 && is_continuation(static_cast<unsigned char>(text[back])))
    --back;
  std::size_t pos = back;
  // Decoding forward again confirms the bytes form exactly one code point ending at `end`; for "é"
  // (C3 A9) with end 2 the walk stops at 0 and the decode ends at 2.
  if (!next_code_point(text, pos) || pos != end) return std::nullopt;
  return back;
}

// The longest prefix of whole code points whose summed cost stays within `budget`.
template <class Cost>
std::string_view cut(std::string_view text, std::size_t budget, Cost cost) {
  std::size_t pos = 0;
  std::size_t used = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto cp = next_code_point(text, next);
    if (!cp) break;
    const std::size_t c = cost(*cp, next - pos);
    // budget - used cannot underflow because used never exceeds budget. For cut_to_utf16_units("a"
    // followed by U+1F600, 2), 'a' uses 1 and the emoji's cost of 2 exceeds the 1 left, so the
    // result is "a".
    if (c > budget - used) break;
    used += c;
    pos = next;
  }
  return text.substr(0, pos);
}

template <class Count>
std::optional<std::size_t> length(std::string_view text, Count count) {
  std::size_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = next_code_point(text, pos);
    if (!cp) return std::nullopt;
    // A single invalid byte anywhere makes the whole length none rather than a partial count.
    total += count(*cp);
  }
  return total;
}

std::size_t utf16_units(char32_t cp) {
  return cp > 0xFFFF ? 2 : 1;
}

}  // namespace

namespace detail {

std::optional<char32_t> next_multibyte_code_point(std::string_view s, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  std::size_t n;
  char32_t cp;
  // n counts the continuation bytes after the lead byte; C0 and C1 are left out because they could
  // only encode values below U+0080.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 1;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 2;
    cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 3;
    cp = b & 0x07u;
  } else {
    return std::nullopt;  // continuation byte, C0/C1 (always overlong) or F5 and above
  }
  // Needs n bytes after the lead byte; a sequence cut off by the end of the text fails here before
  // any read past it.
  if (s.size() - pos <= n) return std::nullopt;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto c = static_cast<unsigned char>(s[pos + k]);
    if (!is_continuation(c)) return std::nullopt;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // Rejects overlong three- and four-byte forms, values above U+10FFFF and surrogates; two-byte
  // forms cannot be overlong given the lead range. Example: E2 82 AC builds 0x2, then 0x82, then
  // 0x20AC.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  // pos moves only on success, which keeps next_code_point's promise to leave it unchanged on
  // failure.
  pos += n + 1;
  return cp;
}

}  // namespace detail

bool is_valid_utf8(std::string_view text) {
  return all_code_points(text, [](char32_t) { return true; });
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return is_ascii_white_space(cp);
  // The range check comes first so only real code points are cast to UChar32 and passed to ICU.
  return cp <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return cp <= 0x10FFFF && u_isUAlphabetic(static_cast<UChar32>(cp));
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  if (cp > 0x10FFFF) return false;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_valid_utf8_without_controls(std::string_view text) {
  return all_code_points(text, [](char32_t cp) { return !is_control(cp); });
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = next_code_point(text, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  // The backward scan never crosses `begin`, so text made only of white space trims to an empty
  // view.
  while (end > begin) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      --end;
      continue;
    }
    const auto start = previous_start(text, begin, end);
    if (!start) break;
    std::size_t pos = *start;
    // The dereference cannot fail because previous_start only succeeds after decoding this same
    // code point.
    if (!is_white_space(*next_code_point(text, pos))) break;
    end = *start;
  }
  return text.substr(begin, end - begin);
}

// cp must be a scalar value, as the header requires; example: U+20AC appends E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (is_ascii_white_space(b)) return true;
      ++pos;
      continue;
    }
    const auto cp = next_code_point(text, pos);
    // A byte that starts no valid sequence is skipped alone and the scan resumes at the next byte.
    if (!cp)
      ++pos;
    else if (is_white_space(*cp))
      return true;
  }
  return false;
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  return length(text, utf16_units);
}

std::optional<std::size_t> code_point_count(std::string_view text) {
  return length(text, [](char32_t) { return std::size_t{1}; });
}

std::string_view cut_to_utf16_units(std::string_view text, std::size_t max_units) {
  return cut(text, max_units, [](char32_t cp, std::size_t) { return utf16_units(cp); });
}

std::string_view cut_to_code_points(std::string_view text, std::size_t max_code_points) {
  return cut(text, max_code_points, [](char32_t, std::size_t) { return std::size_t{1}; });
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  return cut(text, max_bytes, [](char32_t, std::size_t bytes) { return bytes; });
}

}  // namespace lh::util
