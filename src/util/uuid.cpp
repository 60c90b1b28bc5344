/*
 * Makes random version 4 UUIDs from OpenSSL's RAND_bytes, and checks text for the canonical
 * lower-case form that uuid_v4 writes.
 */
#include "util/uuid.h"

#include <openssl/rand.h>

#include <array>

namespace lh::util {

std::optional<std::string> uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), int(b.size())) != 1) return std::nullopt;
  // Forces the version nibble to 4 and the variant's top bits to 10, so byte 6 always prints as
  // '4' at index 14.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

bool is_canonical_uuid_v4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is byte 6's high nibble, the version digit.
  return t[14] == '4';
}

}  // namespace lh::util
