// Site-path checks: accepted paths re-validate, normalisation answers its input unchanged and is
// idempotent, and every accepted path joins to a URL on the origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "site_host/rules/site_paths.h"
#include "site_host/rules/text_rules.h"

using namespace lh::site_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kOrigin = "https://localhost";

  for (bool plus : {false, true}) {
    const auto decoded = percent_decode_strict(text, plus);
    if (decoded) FUZZ_CHECK(decoded->size() <= text.size() && is_valid_utf8(*decoded));
  }

  const bool valid = validate_site_path(text, 0);
  if (valid) {
    FUZZ_CHECK(!text.empty() && text.size() <= kMaxSitePathBytes && text[0] == '/');
    FUZZ_CHECK(validate_site_path(text, 0));
    FUZZ_CHECK(is_clean_text(text));
    const auto joined = join_site_url(kOrigin, text);
    if (joined) {
      FUZZ_CHECK(is_site_origin_url(kOrigin, *joined));
      FUZZ_CHECK(!joined->fragment);
    }
  }

  const auto shape = validate_path_shape(text);
  if (shape) FUZZ_CHECK(*shape == text && text[0] == '/');

  const auto normalized = normalize_site_path(text);
  if (normalized) {
    FUZZ_CHECK(*normalized == text);
    FUZZ_CHECK(shape.has_value());
    FUZZ_CHECK(normalize_site_path(*normalized) == normalized);
    const auto joined = join_site_url(kOrigin, *normalized);
    if (joined) FUZZ_CHECK(joined->href().starts_with("https://localhost/"));
  }

  const auto checked = checked_site_path(text);
  FUZZ_CHECK(checked.has_value() == (valid && normalized.has_value()));
  if (checked) {
    FUZZ_CHECK(checked_site_path(*checked) == checked);
    const auto joined = join_site_url(kOrigin, *checked);
    // A path that passed both checks is a site page again once joined (or fails to join at all).
    if (joined) FUZZ_CHECK(is_site_origin_url(kOrigin, *joined));
  }

  const auto url = lh::util::parse_url(text);
  if (url) {
    const auto path = site_path_of_url(kOrigin, *url);
    if (path) {
      FUZZ_CHECK(validate_site_path(*path, 0));
      FUZZ_CHECK(is_site_origin_url(kOrigin, *url));
    }
  }
  return 0;
}
