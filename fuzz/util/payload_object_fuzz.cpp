// The streaming payload reader must accept exactly the JSON texts the JSON parser accepts, and give
// the same bytes for a `bytes` array of byte values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto streamed = lh::util::parse_payload_object(text, "bytes");
  auto dom = lh::util::parse_json(text);
  if (streamed.has_value() != dom.has_value()) std::abort();
  if (!dom || !dom->is_object()) return 0;
  auto it = dom->find("bytes");
  if (it == dom->end() || !it->is_array()) {
    if (streamed->streamed) std::abort();
    return 0;
  }
  if (!streamed->streamed) std::abort();
  bool all_bytes = true;
  std::vector<std::uint8_t> expected;
  for (const auto& e : *it) {
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
      expected.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer() && e.get<std::int64_t>() == 0) {
      expected.push_back(0);
    } else {
      all_bytes = false;
      break;
    }
  }
  const auto& got = *streamed->streamed;
  if (all_bytes != got.has_value()) std::abort();
  if (all_bytes && *got != expected) std::abort();
  return 0;
}
