// The program: start-up on the headless backend until the GTK backend lands.
#include <filesystem>

#include "context/asset_provider.h"
#include "framework/headless/headless_backend.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  lh::shell::RunOptions options;
  for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);
  std::error_code ec;
  options.cwd = std::filesystem::current_path(ec).string();
  lh::framework::headless::HeadlessBackend::Options backend_options;
  backend_options.exit_when_idle = true;
  options.backend = std::make_shared<lh::framework::headless::HeadlessBackend>(backend_options);
  options.assets = std::make_shared<lh::context::FrontendAssetProvider>(
      lh::context::FrontendAssets(lh::context::embedded_frontend_table()));
  return lh::shell::run(std::move(options)).exit_code.value_or(0);
}
