// Blob-storage step answers: any body either reads or is refused, and what is read obeys the rules
// (upload ids and etags printable and bounded, keys bounded and free of control characters).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uploads/board/blob_requests.h"
#include "util/unicode.h"

using namespace lh::board_upload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the status, so redirects and errors are tried as well.
  int status = 100 + data[0] * 2;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto answer = read_blob_step_answer(status, body);
  if (answer && (status < 200 || status > 299 || body.size() > kStepAnswerCap)) std::abort();
  if (!answer) return 0;
  if (auto start = read_multipart_create_answer(*answer)) {
    if (!is_upload_id_text(start->upload_id)) std::abort();
    if (start->key.size() > kMaxMultipartKeyBytes ||
        !lh::util::is_valid_utf8_without_controls(start->key))
      std::abort();
    auto encoded = encode_multipart_key(start->key);
    if (encoded.size() < start->key.size()) std::abort();
  }
  if (auto etag = read_part_answer(*answer)) {
    if (!is_upload_id_text(*etag) || !answer->is_object()) std::abort();
  }
  if (answer_names_pathname(*answer, "att/t/k.pdf") &&
      (*answer)["pathname"].get<std::string>() != "att/t/k.pdf")
    std::abort();
  return 0;
}
