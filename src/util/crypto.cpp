/*
 * Wraps OpenSSL's one-shot SHA-256 and HMAC-SHA256 calls into fixed 32-byte arrays, and writes and
 * checks digests as lower-case hexadecimal text.
 */
#include "util/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace lh::util {

Digest256 sha256(std::string_view bytes) {
  Digest256 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Digest256 hmac_sha256(std::string_view key, std::string_view message) {
  Digest256 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

std::string to_hex(const Digest256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    // High nibble first: the byte 0xAB becomes "ab".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  // Upper-case digits are refused, since to_hex never writes them.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace lh::util
