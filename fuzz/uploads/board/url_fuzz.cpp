// Fuzzes the S3 presigned URL the site issues at reservation, and the reading of its expiry time:
// byte 0 chooses; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "uploads/board/target.h"
#include "util/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::board_upload;
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    if (auto url = validate_presigned_url(
            text, "att/t_1/0b3f3c1e-9a52-4d7e-8f10-2c4b6a8d0e1f-Q3-plan-(final).pdf"))
      (void)url->href();
  } else if (auto ms = lh::util::rfc3339_to_unix_ms(text)) {
    (void)lh::util::unix_ms_to_rfc3339_offset(*ms);
  }
  return 0;
}
