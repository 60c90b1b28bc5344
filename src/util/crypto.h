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

// 64 lower-case hexadecimal digits: a SHA-256 digest as to_hex writes it.
bool is_sha256_hex(std::string_view text);

}  // namespace lh::util
