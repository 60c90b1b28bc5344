// Fuzzes the blob-storage client token the site issues at reservation: byte 0 chooses the token
// alone or the whole reservation answer (JSON); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board_upload/target.h"

namespace {

lh::board_upload::Metadata fixed_metadata() {
  lh::board_upload::Metadata m;
  m.upload_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  m.user_id = "user_demo";
  m.tenant_id = "t_1";
  m.board_id = "board_roadmap";
  m.public_id = "roadmap";
  m.seq = 2;
  m.file_name = "Q3 plan (final).pdf";
  m.mime_type = "application/pdf";
  m.size = 1234;
  m.checksum_sha256 = std::string(64, 'a');
  return m;
}

constexpr char kKey[] = "att/t_1/0b3f3c1e-9a52-4d7e-8f10-2c4b6a8d0e1f-Q3-plan-(final).pdf";
constexpr std::int64_t kNow = 1'800'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::board_upload;
  if (size < 1) return 0;
  static const Metadata m = fixed_metadata();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)validate_blob_client_token(text, m, kKey, kNow + 900'000, "vercel_blob_client_");
  } else {
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_discarded()) (void)parse_board_upload_target(body, m, kNow, "vercel_blob_client_");
  }
  return 0;
}
