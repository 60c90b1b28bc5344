// The shared Unicode text rules against ICU's own conversion, and their promises: lengths agree
// with ICU's UTF-16, cuts are valid UTF-8 prefixes within their limit that stop only where the
// next code point would not fit, and trims give a part of the text with white space only around.
// Input: two bytes of limit, then the text.
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "util/unicode.h"

#define CHECK(cond)                                                                      \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace {

using namespace lh::util;

std::optional<std::size_t> icu_utf16_length(std::string_view text) {
  std::int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && error != U_STRING_NOT_TERMINATED_WARNING &&
      U_FAILURE(error))
    return std::nullopt;
  return static_cast<std::size_t>(length);
}

// A cut is a valid prefix within `max` by `size`, and the next code point would not fit.
template <class Size>
void check_cut(std::string_view text, std::string_view cut, std::size_t max, Size size) {
  CHECK(cut.data() == text.data() && cut.size() <= text.size());
  CHECK(is_valid_utf8(cut));
  CHECK(size(cut) <= max);
  std::size_t next = cut.size();
  if (next_code_point(text, next)) CHECK(size(text.substr(0, next)) > max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = (std::size_t{data[0]} << 8 | data[1]) % 512;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const bool valid = is_valid_utf8(text);
  const auto units = utf16_length(text);
  CHECK(units == icu_utf16_length(text));
  CHECK(units.has_value() == valid);

  // Decoding walks the valid prefix code point by code point.
  std::vector<char32_t> cps;
  std::size_t pos = 0;
  while (auto cp = next_code_point(text, pos)) {
    CHECK(*cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF));
    cps.push_back(*cp);
  }
  const std::string_view valid_prefix = text.substr(0, pos);
  CHECK(valid == (pos == text.size()));
  CHECK(code_point_count(valid_prefix) == cps.size());

  auto u16 = [](std::string_view s) { return *utf16_length(s); };
  auto bytes = [](std::string_view s) { return s.size(); };
  auto count = [](std::string_view s) { return *code_point_count(s); };
  check_cut(text, cut_to_utf16_units(text, max), max, u16);
  check_cut(text, cut_to_bytes(text, max), max, bytes);
  check_cut(text, cut_to_code_points(text, max), max, count);

  const auto trimmed = trim_white_space(text);
  CHECK(trimmed.empty() || (trimmed.data() >= text.data() &&
                            trimmed.data() + trimmed.size() <= text.data() + text.size()));
  CHECK(trim_white_space(trimmed) == trimmed);
  if (valid) {
    const std::size_t head = trimmed.empty() ? text.size() : trimmed.data() - text.data();
    const auto before = text.substr(0, head);
    const auto after = text.substr(head + trimmed.size());
    auto all_white = [](std::string_view s) { return all_code_points(s, is_white_space); };
    CHECK(all_white(before) && all_white(after));
    std::size_t first = 0;
    if (!trimmed.empty()) CHECK(!is_white_space(*next_code_point(trimmed, first)));
    bool any = false;
    for (char32_t cp : cps) any = any || is_white_space(cp);
    CHECK(has_white_space(text) == any);
    CHECK(has_white_space(text) ==
          !all_code_points(text, [](char32_t cp) { return !is_white_space(cp); }));
  }
  for (char32_t cp : cps) {
    (void)is_alphabetic(cp);
    (void)is_numeric(cp);
  }
  return 0;
}
