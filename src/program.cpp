#include "program.h"

#include <malloc.h>

#include <utility>

#include "build_config.h"
#include "net/trust.h"
#include "util/url.h"

namespace lh::program {

Wiring program_wiring() {
  Wiring wiring;
  wiring.assets = std::make_shared<context::EmbeddedAssetProvider>(
      context::FrontendAssets(context::embedded_frontend_table()), context::production_csp());
  wiring.store = std::make_shared<platform::SecretServiceStore>();
  wiring.backend.assets = wiring.assets;
  wiring.backend.cookie_store = wiring.store;
  wiring.backend.cookie_service = std::string(build::kAppIdentifier);
  wiring.backend.notification_origins = {std::string(build::kSiteOrigin)};
  if (std::string_view pem = net::development_server_pem(); !pem.empty()) {
    if (auto origin = util::parse_url(build::kSiteOrigin); origin && origin->host)
      wiring.backend.trusted_certificates.push_back({*origin->host, std::string(pem)});
  }
  return wiring;
}

namespace {

// glibc gives each new thread an arena of its own, up to eight per core, and keeps every one for
// the life of the process: a burst of page commands (a thread each) would leave tens of MB behind.
// A few shared arenas are plenty for threads that mostly wait on the network. Set before the
// first threads start, which is when glibc reads it.
constexpr int kMallocArenas = 4;

void limit_malloc_arenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

}  // namespace

int run_program(std::vector<std::string> args, std::string cwd,
                std::function<void(framework::gtk::GtkBackend&)> on_loop,
                std::function<void(shell::RunOptions&)> adjust) {
  limit_malloc_arenas();
  Wiring wiring = program_wiring();
  auto backend = std::make_shared<framework::gtk::GtkBackend>(std::move(wiring.backend));
  if (on_loop) {
    framework::gtk::GtkBackend* raw = backend.get();
    backend->post_main([raw, on_loop = std::move(on_loop)] { on_loop(*raw); });
  }
  shell::RunOptions options;
  options.args = std::move(args);
  options.cwd = std::move(cwd);
  options.backend = std::move(backend);
  options.assets = wiring.assets;
  options.credential_store = wiring.store;
  if (adjust) adjust(options);
  auto outcome = shell::run(std::move(options));
  return outcome.exit_code.value_or(0);
}

}  // namespace lh::program
