// Page policies over arbitrary URLs: outside openings carry only web or mail links within bounds,
// mailto links keep only their address fields, and return paths pass the site-path checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "site_host/rules/link_rules.h"
#include "site_host/rules/page_policy.h"
#include "site_host/rules/permission_rules.h"
#include "site_host/rules/site_paths.h"
#include "util/url.h"

using namespace lh::site_host;

namespace {

// Asserts the rules for a URL handed to the browser or the system: bounded href, one of five
// schemes, mailto query keys limited to address and text fields, and an href that
// outside_link_target accepts again.
void check_outside(const lh::util::Url& url) {
  const auto href = url.href();
  FUZZ_CHECK(href.size() <= kMaxOutsideUrlBytes);
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto" ||
             url.scheme == "tel" || url.scheme == "sms");
  if (url.scheme == "mailto" && url.query) {
    for (const auto& pair : lh::util::parse_form_query(*url.query)) {
      std::string key = pair.key;
      // Keys are lowercased so that "To" or "BCC" count as allowed names; the cast through
      // unsigned char keeps high bytes valid for tolower.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      FUZZ_CHECK(key == "to" || key == "cc" || key == "bcc" || key == "subject" || key == "body");
    }
  }
  FUZZ_CHECK(outside_link_target(href).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0 holds the flags and the remaining bytes are the URL text.
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto url = lh::util::parse_url(text);
  if (!url) return 0;
  // Bits 0-1 pick the provider (0 none, 1 Apple, 2 or 3 LinkedIn), and bits 2 and 3 set the two
  // booleans; for example flags 0x0D gives Apple with both booleans true.
  const SitePolicyContext context{"https://localhost",
                                  (flags & 3) == 0   ? std::nullopt
                                  : (flags & 3) == 1 ? std::optional(SiteProvider::Apple)
                                                     : std::optional(SiteProvider::LinkedIn),
                                  (flags & 4) != 0, (flags & 8) != 0};

  const auto nav = decide_site_navigation_policy(context, *url);
  using N = NavDecision::Kind;
  if (nav.kind == N::OpenInBrowser || nav.kind == N::OpenWithSystem) {
    FUZZ_CHECK(nav.url.has_value());
    check_outside(*nav.url);
  }
  // Allowing a provider page is only valid for URLs on the site's own origin.
  if (nav.kind == N::AllowProvider) FUZZ_CHECK(is_site_origin_url(context.origin, *url));

  const auto win = decide_new_window(context.origin, *url);
  using W = NewWindowDecision::Kind;
  if (win.kind == W::OpenInBrowser || win.kind == W::OpenWithSystem) {
    FUZZ_CHECK(win.url.has_value());
    check_outside(*win.url);
  }

  // A sign-in page may give a return path, which must pass the full site-path check, and an
  // outward URL, which must meet the outside rules.
  const auto page = detect_sign_in_page(context, *url);
  if (page.return_path) FUZZ_CHECK(checked_site_path(*page.return_path).has_value());
  if (page.url) check_outside(*page.url);

  // Bit 4 chooses the "site" or "main" frame, and flags >> 4 (0 to 15) also picks the permission
  // kind, so bit 4 feeds both choices.
  const auto verdict = decide_permission(flags & 16 ? "site" : "main", url->href(),
                                         permission_kind_from_number(flags >> 4), context.origin);
  // Any verdict other than Deny is allowed only for URLs on the origin.
  if (verdict != PermissionVerdict::Deny) FUZZ_CHECK(is_site_origin_url(context.origin, *url));
  return 0;
}
