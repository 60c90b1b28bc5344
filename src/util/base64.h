#pragma once
// Base64 codecs: the standard alphabet with padding, and the URL-safe alphabet without padding.
#include <optional>
#include <string>
#include <string_view>

namespace lh::util {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // no padding
// Standard alphabet; padding required to a multiple of four. Nothing on any other byte.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet, canonical: no '=', no length of 1 mod 4, no unused non-zero bits.
std::optional<std::string> base64url_decode_strict(std::string_view text);

}  // namespace lh::util
