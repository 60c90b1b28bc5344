// The user-dirs file: whatever it holds, the Downloads folder is a folder below the home folder or
// an absolute one, never the home folder itself, and no longer than the file allows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/downloads_dir.h"

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view home : {"/home/u", "/", ""}) {
    const auto dir = lh::platform::downloads_dir_from(home, text);
    FUZZ_CHECK(!dir.empty());
    FUZZ_CHECK(dir != std::filesystem::path(home).lexically_normal());
    FUZZ_CHECK(dir.string().size() <= home.size() + lh::platform::kUserDirsPathMax + 1);
    if (!home.empty()) FUZZ_CHECK(dir.is_absolute());
    // The line the desktop writes decides, whatever came before it.
    const auto set = lh::platform::downloads_dir_from(
        home, std::string(text.substr(0, 1024)) + "\nXDG_DOWNLOAD_DIR=\"/fuzz/Downloads\"\n");
    FUZZ_CHECK(set == "/fuzz/Downloads");
  }
  return 0;
}
