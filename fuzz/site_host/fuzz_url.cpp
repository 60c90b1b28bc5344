// The URL parser: a serialised URL parses back to itself, and resolution against a base stays sane.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Round trip: the href of a parsed URL must parse again to the same href and the same origin.
  const auto url = lh::util::parse_url(input);
  if (url) {
    const auto href = url->href();
    const auto again = lh::util::parse_url(href);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href() == href);
    FUZZ_CHECK(again->origin_text() == url->origin_text());
    // Special schemes other than file must always have a path starting with '/'.
    if (url->special() && url->scheme != "file")
      FUZZ_CHECK(!url->path.empty() && url->path[0] == '/');
    // A port equal to the scheme's default is never kept.
    if (url->port) FUZZ_CHECK(lh::util::default_port(url->scheme) != *url->port);
  }
  // The base is parsed once, and a URL resolved against it must also round-trip through its href.
  static const auto base = lh::util::parse_url("https://localhost/a/b?q#f");
  const auto rel = lh::util::parse_url(input, &*base);
  if (rel) {
    const auto again = lh::util::parse_url(rel->href());
    FUZZ_CHECK(again.has_value() && again->href() == rel->href());
  }
  for (const auto& pair : lh::util::parse_form_query(input)) {
    const auto encoded = lh::util::form_encode(pair.key) + "=" + lh::util::form_encode(pair.value);
    const auto back = lh::util::parse_form_query(encoded);
    // Re-encoding one pair must read back as exactly that pair, except when the key is empty.
    FUZZ_CHECK(back.size() == 1 || pair.key.empty());
    if (back.size() == 1) FUZZ_CHECK(back[0].key == pair.key && back[0].value == pair.value);
  }
  return 0;
}
