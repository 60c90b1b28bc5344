#pragma once
// The embedded front end as the framework's asset source for the main webview.
#include <string>

#include "context/frontend_assets.h"
#include "framework/app.h"

namespace lh::context {

// Serves requests by the table's serving rules, with `policy` (plus the page hashes) on pages.
class EmbeddedAssetProvider final : public framework::AssetProvider {
 public:
  EmbeddedAssetProvider(FrontendAssets assets, std::string policy)
      : assets_(assets), policy_(std::move(policy)) {}
  std::optional<framework::Asset> lookup(std::string_view path) const override;

 private:
  FrontendAssets assets_;
  std::string policy_;
};

}  // namespace lh::context
