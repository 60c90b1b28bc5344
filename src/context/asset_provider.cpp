#include "context/asset_provider.h"

namespace lh::context {

std::optional<framework::Asset> EmbeddedAssetProvider::lookup(std::string_view path) const {
  auto served = serve_asset(assets_, path, policy_);
  if (!served) return std::nullopt;
  framework::Asset asset;
  asset.mime_type = std::move(served->mime_type);
  asset.body.assign(served->body.begin(), served->body.end());
  asset.content_security_policy = served->content_security_policy.value_or("");
  return asset;
}

}  // namespace lh::context
