// Download file names: never empty, never over 128 bytes, never a separator, control or bidi
// character, never a device name, and cleaning a cleaned name changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "site_host/rules/download_rules.h"
#include "site_host/rules/text_rules.h"

using namespace lh::site_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto name = download_file_name(text);
  FUZZ_CHECK(!name.empty() && name.size() <= kMaxDownloadNameBytes);
  FUZZ_CHECK(is_valid_utf8(name));
  FUZZ_CHECK(name.find_first_of("/\\<>:\"|?*") == std::string::npos);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name == "download" || !is_reserved_device_name(name));
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto cp = next_code_point(name, pos);
    FUZZ_CHECK(cp && !is_control(*cp) && !(*cp >= 0x202A && *cp <= 0x202E) &&
               !(*cp >= 0x2066 && *cp <= 0x2069));
  }
  FUZZ_CHECK(name.front() != '.' && name.back() != '.' && name.front() != ' ' &&
             name.back() != ' ');
  FUZZ_CHECK(download_file_name(name) == name);
  FUZZ_CHECK(download_file_name("/some/dir/" + name) == name);
  return 0;
}
