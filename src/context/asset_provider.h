#pragma once
// The embedded front end as the framework serves it to `main`, under the production policy.
#include <memory>
#include <optional>
#include <string_view>

#include "context/frontend_assets.h"
#include "framework/app.h"

namespace lh::context {

class FrontendAssetProvider final : public framework::AssetProvider {
 public:
  explicit FrontendAssetProvider(FrontendAssets assets) : assets_(assets) {}
  std::optional<framework::Asset> lookup(std::string_view path) const override;

 private:
  FrontendAssets assets_;
};

}  // namespace lh::context
