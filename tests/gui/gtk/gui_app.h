#pragma once
// What the GUI tests' applications share: the embedded front end, an App on the real backend built
// from the compiled-in context, the page loads it reports, and a run whose body starts once main's
// first page has loaded.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/app_config.h"
#include "context/asset_provider.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"

namespace lh::gui_test {

inline std::shared_ptr<context::EmbeddedAssetProvider> embedded_assets() {
  return std::make_shared<context::EmbeddedAssetProvider>(
      context::FrontendAssets(context::embedded_frontend_table()), context::production_csp());
}

struct GuiAppBase {
  std::shared_ptr<framework::gtk::GtkBackend> backend;
  std::optional<framework::App> app;
  std::vector<std::pair<std::string, framework::PageLoadEvent>> loads;

  // Builds the application from `builder`, whose handlers are set, over `backend`.
  void build(framework::AppBuilder& builder,
             std::shared_ptr<const framework::AssetProvider> assets) {
    auto context = context::generated_context(std::move(assets));
    EXPECT_TRUE(context.has_value());
    if (!context) return;
    framework::BuildOptions options;
    options.args = {"gui-test"};
    auto built = builder.build(std::move(*context), backend, std::move(options));
    EXPECT_TRUE(built && *built);
    if (built && *built) app = **built;
  }

  bool finished(const std::string& label) const {
    for (const auto& [l, e] : loads)
      if (l == label && e == framework::PageLoadEvent::Finished) return true;
    return false;
  }

  // Runs the loop; `body` runs inside it once main's first page has loaded. Returns the exit code.
  int run(std::function<void()> body) {
    backend->post_main([this, body = std::move(body)] {
      EXPECT_TRUE(spin_until([&] { return finished("main"); })) << "main never finished loading";
      body();
      app->exit(0);
    });
    return app->run().value_or(-1);
  }

  WebKitWebView* main_view() const { return backend->webview("main"); }
};

}  // namespace lh::gui_test
