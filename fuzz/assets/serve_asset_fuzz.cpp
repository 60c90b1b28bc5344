// Request paths come from whatever the page navigates to: any bytes must serve a table file or
// nothing, with the policy header exactly on pages.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context/frontend_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const lh::context::FrontendAssets assets(lh::context::embedded_frontend_table());
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto served = lh::context::serve_asset(assets, path, "script-src 'self'; style-src 'self'");
  if (!served) std::abort();  // the page is always there to fall back to
  if (!assets.contains(served->path)) std::abort();
  if (served->content_security_policy.has_value() != served->path.ends_with(".html")) std::abort();
  return 0;
}
