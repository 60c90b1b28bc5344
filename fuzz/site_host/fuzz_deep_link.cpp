// Deep links: an accepted link gives a site path that passes the full check, and the same link
// with another argument beside it is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "site_host/rules/deep_link.h"
#include "site_host/rules/site_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string link(reinterpret_cast<const char*>(data), size);
  for (const std::string& candidate : {link, "lanternhook-dev://open?path=" + link}) {
    const auto path = lh::site_host::parse_deep_link("lanternhook-dev", {"prog", candidate});
    if (!path) continue;
    FUZZ_CHECK(candidate.size() <= lh::site_host::kMaxDeepLinkBytes);
    FUZZ_CHECK(path->size() <= lh::site_host::kMaxSitePathBytes);
    FUZZ_CHECK(lh::site_host::validate_site_path(*path, 0));
    FUZZ_CHECK(!lh::site_host::parse_deep_link("lanternhook-dev", {"prog", candidate, candidate}));
    FUZZ_CHECK(!lh::site_host::parse_deep_link("lanternhook-dev", {"", candidate}));
  }
  return 0;
}
