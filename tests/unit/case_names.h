#pragma once
// Readable, stable names for the cases of a parameterised test. Without them the case list that
// CTest reads prints each case's raw bytes (pointers among them), which change from build to build.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace lh::testing {

// The case's number, then the letters and digits of `text` with every other run as one '_', at
// most 48 of them: "3_https_localhost_signin" (a text without any: "4_empty", ...).
inline std::string case_name(std::size_t index, std::string_view text) {
  std::string out = std::to_string(index);
  std::size_t kept = 0;
  bool gap = true;
  for (unsigned char c : text) {
    if (kept == 48) break;
    if (std::isalnum(c)) {
      if (gap) out += '_';
      out += static_cast<char>(c);
      ++kept;
      gap = false;
    } else {
      gap = true;
    }
  }
  if (kept == 0) out += text.empty() ? "_empty" : "_no_letters_or_digits";
  return out;
}

}  // namespace lh::testing
