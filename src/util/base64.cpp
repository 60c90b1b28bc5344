/*
 * Encodes bytes as Base64 in a standard and a URL-safe alphabet, and decodes them back through a
 * 256-entry reverse table built once per alphabet. Both decoders pass the unpadded characters to
 * decode_unpadded's bit accumulator; the standard one first checks the length and strips the
 * padding, so both share the same canonical checks.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace lh::util {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 input bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // 0, 1 or 2 bytes remain: one gives two characters plus "==" when padded, two give three plus
  // "=".
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Bytes outside the alphabet map to -1, which decode_unpadded refuses.
std::array<int, 256> table(const char* alphabet) {
  std::array<int, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[std::uint8_t(alphabet[i])] = i;
  return t;
}

// Decodes unpadded groups; rejects non-canonical trailing bits.
std::optional<std::string> decode_unpadded(std::string_view in, const std::array<int, 256>& t) {
  // A lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = t[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero: two characters give 12 bits, one byte plus 4 spare bits, so only
  // the zero fill an encoder writes passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStd, true);
}
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const auto t = table(kStd);
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are stripped; a third stays in and fails the table lookup.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), t);
}

std::optional<std::string> base64url_decode_strict(std::string_view text) {
  static const auto t = table(kUrl);
  return decode_unpadded(text, t);
}

}  // namespace lh::util
