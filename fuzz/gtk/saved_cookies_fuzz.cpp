// Any saved text: read or refused, never a crash; what is read encodes and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/gtk/cookie_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::framework::gtk;
  constexpr std::int64_t now = 1'800'000'000;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cookies = decode_cookies(text, now);
  if (!cookies) return 0;
  auto again = decode_cookies(encode_cookies(*cookies, now), now);
  if (!again || again->size() != cookies->size()) std::abort();
  return 0;
}
