// Multipart keys: the text rule holds exactly for bounded control-free UTF-8, and the encoding
// keeps letters and digits, escapes every other byte and decodes back to the key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uploads/board/blob_requests.h"
#include "util/unicode.h"

using namespace lh::board_upload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string key(reinterpret_cast<const char*>(data), size);
  std::string encoded = encode_multipart_key(key);
  std::string decoded;
  // Decodes the encoding while checking it: ASCII letters and digits pass through and every other
  // byte must be %XX, so "a b" must appear as "a%20b".
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      decoded += c;
      continue;
    }
    // The bound check requires two more characters after '%'.
    if (c != '%' || i + 2 >= encoded.size()) std::abort();
    auto hex = [](char h) {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      // Only uppercase hex digits are accepted, so lowercase escapes also abort.
      std::abort();
    };
    decoded += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
    i += 2;
  }
  if (decoded != key) std::abort();
  // For valid UTF-8 only, the JSON key rule must match the byte bound plus the absence of control
  // characters.
  if (lh::util::is_valid_utf8(key)) {
    bool rule = is_multipart_key_text(lh::util::Json(key));
    bool want =
        key.size() <= kMaxMultipartKeyBytes && lh::util::is_valid_utf8_without_controls(key);
    if (rule != want) std::abort();
  }
  // An upload id is valid exactly when it is non-empty, within its byte bound, and made only of
  // printable ASCII from space to tilde.
  if (is_upload_id_text(key) !=
      (!key.empty() && key.size() <= kMaxUploadIdBytes &&
       key.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                             "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~") == std::string::npos))
    std::abort();
  return 0;
}
