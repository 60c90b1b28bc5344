/*
 * Adapts the embedded front end to the framework's asset interface by serving each lookup through
 * serve_asset under the production policy, built once on first use, with the body copied into a
 * string.
 */
#include "context/asset_provider.h"

#include "context/app_config.h"

namespace lh::context {

std::optional<framework::Asset> FrontendAssetProvider::lookup(std::string_view path) const {
  static const std::string policy = production_csp();
  auto served = serve_asset(assets_, path, policy);
  if (!served) return std::nullopt;
  return framework::Asset{served->mime_type, std::string(served->body.begin(), served->body.end()),
                          served->content_security_policy.value_or("")};
}

}  // namespace lh::context
