#pragma once
// SHA-256 and HMAC-SHA256 (OpenSSL).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lh::util {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256(std::string_view bytes);
Digest256 hmac_sha256(std::string_view key, std::string_view message);
std::string to_hex(const Digest256& digest);  // lower case

}  // namespace lh::util
