// SipHash-1-3 (128-bit) against vectors printed by siphash_reference.py, an independent reference
// that is itself checked against the published SipHash-2-4 vectors.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "context/frontend_assets.h"

namespace {

using lh::context::Displacement;
using lh::context::phf_slot;
using lh::context::siphash13_128;

// Second key word passed to siphash13_128, with zero as the first; every vector below was computed
// with this pair.
constexpr std::uint64_t kKey = 0xe207de9eb6020399ULL;

// A message of `length` bytes counting up from zero. Lengths 0, 1, 7, 8, 9, 15, 16, 17 and 63 sit
// on both sides of the 8-byte block, so both whole blocks and partial tails are covered.
struct LengthVector {
  std::size_t length;  // message = bytes 0, 1, ..., length - 1
  std::uint64_t h1, h2;
};
// Expected 128-bit result, as two 64-bit halves, for one front-end path.
struct PathVector {
  const char* path;
  std::uint64_t h1, h2;
};

// clang-format off
const LengthVector kLengthVectors[] = {
{0, 0x10fd2c74887d5117ULL, 0x5f63b105609ddb8dULL},
{1, 0x858caf3c2992ac40ULL, 0xd4644422f712536dULL},
{7, 0x31bc15481f016ae9ULL, 0x101f21c0f846f088ULL},
{8, 0x9d8ffc21e2b7e9e1ULL, 0xc88bd3f4ec232f5bULL},
{9, 0xa5ef311a9d5523a2ULL, 0xbaec21bd1dbc1c23ULL},
{15, 0x669e065787efc150ULL, 0x913c9beec25e6b4fULL},
{16, 0xbafd16811869fc5bULL, 0xf1c24aee01b486d4ULL},
{17, 0x3cbb3631a8cb014fULL, 0xe4fb145dd0c83535ULL},
{63, 0x3f9f22fab307f4c4ULL, 0x39dd04d6eece8609ULL},
};
const PathVector kPathVectors[] = {
{"/assets/favicon-DZq99acr.svg", 0xaa68be0f3c8d4c1dULL, 0x91ea01d2a1380f1cULL},
{"/assets/index-D8Ldxkex.css", 0x3dd589d7dcd6931aULL, 0xa41c1c442134cc8dULL},
{"/index.html", 0x67e90f015ba0187fULL, 0x8e34b778be836062ULL},
{"/assets/index-SOOxo4-g.js", 0xa445ed6e6a782a8cULL, 0x1a8a78a35ebb5213ULL},
};
// clang-format on

TEST(SipHash, MatchesReferenceAcrossBlockBoundaries) {
  for (const auto& v : kLengthVectors) {
    std::vector<std::uint8_t> msg(v.length);
    std::iota(msg.begin(), msg.end(), std::uint8_t{0});
    auto [h1, h2] = siphash13_128(0, kKey, msg);
    EXPECT_EQ(h1, v.h1) << "length " << v.length;
    EXPECT_EQ(h2, v.h2) << "length " << v.length;
  }
}

TEST(SipHash, MatchesReferenceForTheFrontEndPaths) {
  for (const auto& v : kPathVectors) {
    std::string path = v.path;
    // The path's bytes are hashed as given, with no terminator.
    auto [h1, h2] =
        siphash13_128(0, kKey, {reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
    EXPECT_EQ(h1, v.h1) << path;
    EXPECT_EQ(h2, v.h2) << path;
  }
}

// With displacement (0, 0) and four slots, each path lands on its own index, 0 to 3, in the order
// the table tests expect.
TEST(SipHash, TheFourPathsTakeSlotsZeroToThreeWithTheZeroPair) {
  const Displacement zero{0, 0};
  for (std::size_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(phf_slot(kPathVectors[slot].path, kKey, {&zero, 1}, 4), slot)
        << kPathVectors[slot].path;
  }
  // The page hash table has one entry: "/index.html" in slot 0.
  EXPECT_EQ(phf_slot("/index.html", kKey, {&zero, 1}, 1), 0u);
}

// Worked check: f1 and f2 are the low 32 bits of h1 and h2. With d1 = 0xfffffff1 and d2 =
// 0xfffffffe, both the product and the sum overflow 32 bits, so phf_slot must keep only the low 32
// bits before taking the remainder by 7. The expected value does this in 64-bit arithmetic masked
// to 32 bits.
TEST(SipHash, DisplacementTermsWrapModulo2To32) {
  // slot = (d2 + f1 * d1 + f2) mod n, with 32-bit wrapping arithmetic.
  const std::string path = "/index.html";
  auto [h1, h2] =
      siphash13_128(0, kKey, {reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
  const std::uint32_t f1 = static_cast<std::uint32_t>(h1);
  const std::uint32_t f2 = static_cast<std::uint32_t>(h2);
  const Displacement pair{0xfffffff1u, 0xfffffffeu};
  const std::uint32_t expected = static_cast<std::uint32_t>(
      (0xfffffffeull + static_cast<std::uint64_t>(f1) * 0xfffffff1ull + f2) & 0xffffffffull);
  EXPECT_EQ(phf_slot(path, kKey, {&pair, 1}, 7), expected % 7);
}

}  // namespace
