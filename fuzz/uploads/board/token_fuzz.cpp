// Fuzzes the blob-storage client token the site issues at reservation: byte 0 chooses the token
// alone or the whole reservation answer (JSON); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../../../tests/unit/uploads/board/fixtures.h"
#include "uploads/board/target.h"

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::board_upload;
  if (size < 1) return 0;
  static const Metadata m = testing::valid_metadata();
  static const std::string key = testing::key_for(m);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)validate_blob_client_token(text, m, key, kNow + 900'000, testing::kPrefix);
  } else {
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_discarded()) (void)parse_board_upload_target(body, m, kNow, testing::kPrefix);
  }
  return 0;
}
