#pragma once
// Test and benchmark files: n bytes of a xorshift32 sequence, the same on every run and different
// from part to part, so a misplaced or repeated piece changes the file.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lh::test_support {

// From `state` (not 0), each step's value shifted right by `shift` bits, as one byte. Bytes is a
// byte vector or a std::string.
template <class Bytes = std::vector<std::uint8_t>>
Bytes xorshift_bytes(std::size_t n, std::uint32_t state, int shift = 0) {
  Bytes out(n, typename Bytes::value_type{});
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<typename Bytes::value_type>(state >> shift);
  }
  return out;
}

}  // namespace lh::test_support
