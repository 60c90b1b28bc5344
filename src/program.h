#pragma once
// The program as it runs: the shell on the GTK backend with the embedded front end, cookies kept in
// the Secret Service and, in a loopback development build, the development site's certificate
// accepted for the site's host. main() is a call of run_program; tests and benchmarks start the
// very same wiring.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/asset_provider.h"
#include "framework/gtk/gtk_backend.h"
#include "platform/secret_store.h"
#include "shell/run.h"

namespace lh::program {

struct Wiring {
  std::shared_ptr<context::EmbeddedAssetProvider> assets;
  std::shared_ptr<platform::SecretServiceStore> store;
  framework::gtk::GtkBackend::Options backend;
};

Wiring program_wiring();

// Runs the program with `args` (the program path first) in `cwd`. `on_loop` runs on the main
// thread once the event loop turns, with the backend (tests and benchmarks watch the windows).
// `adjust`, for tests and benchmarks only, changes the run's options before it starts (how a
// stand-in is reached).
int run_program(std::vector<std::string> args, std::string cwd,
                std::function<void(framework::gtk::GtkBackend&)> on_loop = {},
                std::function<void(shell::RunOptions&)> adjust = {});

}  // namespace lh::program
