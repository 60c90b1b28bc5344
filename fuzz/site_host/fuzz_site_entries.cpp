// Pasted e-mail links and entry routes: whatever is accepted is rebuilt on the origin in one of the
// two link forms, and entry URLs never leave the origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "site_host/rules/site_entries.h"
#include "site_host/rules/site_paths.h"

using namespace lh::site_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kOrigin = "https://localhost";
  const auto link = email_link_site_path(kOrigin, text);
  if (link) {
    FUZZ_CHECK(is_site_origin_url(kOrigin, *link));
    FUZZ_CHECK(!link->fragment);
    if (link->path == "/api/auth/verify") {
      const auto tokens = verify_link_tokens(link->query.value_or(""));
      FUZZ_CHECK(tokens.size() == 1 && is_link_token(tokens[0]));
    } else {
      FUZZ_CHECK(link->path.starts_with("/verify/") && is_link_token(link->path.substr(8)) &&
                 !link->query);
    }
    FUZZ_CHECK(email_link_site_path(kOrigin, link->href()).has_value());
  }
  for (auto kind : {EntryKind::SignIn, EntryKind::Create, EntryKind::Forgot, EntryKind::Apple}) {
    const auto url = site_entry_url(kOrigin, kind, text);
    FUZZ_CHECK(url.has_value() && is_site_origin_url(kOrigin, *url));
  }
  (void)is_mfa_handle(text);
  return 0;
}
