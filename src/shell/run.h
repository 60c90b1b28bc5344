#pragma once
// Program start-up: the guard variable, the initial site state with the command line's deep link,
// the builder with its plugins, records and hooks, the application context on an 8 MiB stack, the
// build and the event loop.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_config.h"
#include "framework/app.h"
#include "net/pinned_transfer.h"
#include "platform/credential_store.h"

namespace lh::shell {

inline constexpr const char* kGuardVariable = "LH_GUARDED_PASSWORD_WINDOW";
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the background sign-outs that closing `main` starts may go on once the event loop has
// ended; every other task and transfer is stopped at once.
inline constexpr std::chrono::seconds kExitGrace{3};
inline constexpr std::string_view kThreadFailure = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kBuildFailure = "error while building lanternhook desktop";
inline constexpr std::string_view kContextFailure =
    "generated application context failed during creation";

struct RunOptions {
  std::shared_ptr<framework::Backend> backend;
  // The command line, the program path first.
  std::vector<std::string> args;
  std::string cwd;
  // Reads an environment variable as text; none when absent.
  std::function<std::optional<std::string>(const char*)> getenv;
  std::shared_ptr<platform::CredentialStore> credential_store;
  std::shared_ptr<const framework::Clock> clock;
  // Where the fatal start-up lines go (standard error by default).
  std::function<void(std::string_view)> error_sink;
  // The front end served in `main` (none until it is embedded).
  std::shared_ptr<const framework::AssetProvider> assets;
  // Builds the context (generated_context by default; tests substitute failures and identities).
  std::function<std::expected<context::AppContext, std::string>(
      std::shared_ptr<const framework::AssetProvider>)>
      context_builder;
  // Creates the context thread; tests substitute a failure. Default: pthread with an 8 MiB stack.
  std::function<bool(std::function<void()>)> start_context_thread;
  std::size_t workers = 4;
  // The most page tasks the runtime runs at once; the rest wait (tests lower it to meet it).
  std::size_t page_task_bound = framework::kMaxPageTasks;
  // Tests only: CURLOPT_CONNECT_TO entries that send the site origin to an in-process devsite (the
  // origin and its certificate name stay as built).
  std::vector<std::string> site_connect_to;
  // Tests only: the clock the site transport's time limits run on (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> site_transport_clock;
  // Tests and benchmarks only: how board transfers reach a blob-storage stand-in (empty: the
  // system resolver and the tested public addresses themselves).
  net::TransferNetwork board_transfer_network;
};

struct RunOutcome {
  // None while a test-driven backend keeps the loop running.
  std::optional<int> exit_code;
  std::optional<framework::App> app;
  // The start-up steps in order.
  std::vector<std::string> trace;
};

RunOutcome run(RunOptions options);

// Runs `fn` on a new thread with an 8 MiB stack and waits for it; false when the thread cannot be
// created.
bool run_on_context_thread(std::function<void()> fn);

// The program's entry in a build without the GTK backend: headless, ending once idle.
int run_main(int argc, char** argv);

}  // namespace lh::shell
