#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "build_config.h"
#include "context/app_config.h"
#include "context/asset_provider.h"
#include "shell/run.h"
#include "util/url.h"

#ifdef LH_WITH_GTK
#include "framework/gtk/gtk_backend.h"
#include "platform/secret_store.h"
#endif

int main(int argc, char** argv) {
#ifdef LH_WITH_GTK
  lh::shell::RunOptions options;
  for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);
  std::error_code ec;
  options.cwd = std::filesystem::current_path(ec).string();
  auto assets = std::make_shared<lh::context::EmbeddedAssetProvider>(
      lh::context::FrontendAssets(lh::context::embedded_frontend_table()),
      lh::context::production_csp());
  auto store = std::make_shared<lh::platform::SecretServiceStore>();
  lh::framework::gtk::GtkBackend::Options backend;
  backend.assets = assets;
  backend.cookie_store = store;
  backend.cookie_service = std::string(lh::build::kAppIdentifier);
#ifdef LH_DEV_SERVER_CERT
  if (std::ifstream pem(LH_DEV_SERVER_CERT); pem) {
    std::ostringstream text;
    text << pem.rdbuf();
    if (auto origin = lh::util::parse_url(lh::build::kSiteOrigin); origin && origin->host)
      backend.trusted_certificates.push_back({*origin->host, text.str()});
  }
#endif
  options.backend = std::make_shared<lh::framework::gtk::GtkBackend>(std::move(backend));
  options.assets = assets;
  options.credential_store = store;
  auto outcome = lh::shell::run(std::move(options));
  return outcome.exit_code.value_or(0);
#else
  return lh::shell::run_main(argc, argv);
#endif
}
