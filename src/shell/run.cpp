#include "shell/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "browser_signin/pairings.h"
#include "build_config.h"
#include "chat_realtime/streams.h"
#include "framework/headless/headless_backend.h"
#include "framework/open_files_budget.h"
#include "net/http.h"
#include "platform/open_files_limit.h"
#include "platform/secret_store.h"
#include "shell/dispatcher.h"
#include "shell/hooks.h"
#include "shell/menu_hook.h"
#include "shell/permission.h"
#include "shell/services.h"
#include "shell/setup.h"
#include "shell/site_owner.h"
#include "site_api/locks.h"
#include "site_api/paired_session.h"
#include "site_api/pending_challenges.h"
#include "site_host/cookie_store.h"
#include "site_host/menu_sign_out.h"
#include "site_host/rules/deep_link.h"
#include "site_host/site_state.h"
#include "uploads/board/settings.h"
#include "uploads/board/uploads.h"
#include "uploads/chat/uploads.h"
#include "util/unicode.h"

namespace lh::shell {

namespace {

void write_stderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

void* thread_entry(void* arg) {
  auto* fn = static_cast<std::function<void()>*>(arg);
  (*fn)();
  return nullptr;
}

// The credential-store plugin: hands the store to the commands as a service.
framework::Plugin credential_store_plugin(std::shared_ptr<platform::CredentialStore> store) {
  return framework::Plugin{"credential-store",
                           [store](framework::App& app) -> std::expected<bool, std::string> {
                             app.provide<platform::CredentialStore>(store);
                             return true;
                           }};
}

// Raises the soft limit of open files to what the page tasks at the ceiling need, within the hard
// limit; the page bound that fits in what the process may then open.
std::size_t page_bound_within_open_files(std::size_t wanted) {
  const auto given = platform::open_files_limit();
  if (!given) return wanted;
  const std::uint64_t soft = framework::soft_limit_to_run_with({given->soft, given->hard}, wanted);
  const std::uint64_t have = platform::set_open_files_soft_limit(soft) ? soft : given->soft;
  const std::size_t bound = framework::page_bound_within(have, wanted);
  if (bound < wanted)
    write_stderr("This session lets LanternHook Dev open at most " + std::to_string(have) +
                 " files, so a page runs at most " + std::to_string(bound) +
                 " requests at once; the rest wait their turn.");
  return bound;
}

}  // namespace

bool run_on_context_thread(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0;
  pthread_t thread{};
  ok = ok && pthread_create(&thread, &attr, thread_entry, &fn) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

RunOutcome run(RunOptions options) {
  RunOutcome out;
  auto fatal = options.error_sink ? options.error_sink : write_stderr;
  auto getenv =
      options.getenv ? options.getenv : [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };

  // 1. The guard variable: present, valid text and not empty means nothing starts at all.
  if (auto guard = getenv(kGuardVariable);
      guard && !guard->empty() && util::is_valid_utf8(*guard)) {
    out.trace.push_back("guarded");
    out.exit_code = 0;
    return out;
  }

  // 2-3. The site state, with the command line's deep link as its pending route.
  auto site_state = std::make_shared<site_host::SiteState>(site_host::new_site_state());
  out.trace.push_back("new_site_state");
  site_host::store_pending_route(
      *site_state, site_host::parse_deep_link(site_host::kDeepLinkScheme, options.args));
  out.trace.push_back("store_pending_route");

  // 4-8. The builder, its plugins, the six records and the hooks, in this order.
  framework::AppBuilder builder;
  builder.plugin(framework::single_instance_plugin(handle_second_instance));
  auto store = options.credential_store ? options.credential_store
                                        : std::make_shared<platform::MemoryCredentialStore>();
  builder.plugin(credential_store_plugin(store));
  auto challenges = std::make_shared<site_api::PendingChallenges>();
  builder.manage(challenges);
  auto pairings = std::make_shared<browser_signin::Pairings>();
  builder.manage(pairings);
  auto board_uploads = std::make_shared<board_upload::Uploads>();
  builder.manage(board_uploads);
  builder.manage(std::make_shared<chat_upload::Uploads>());
  builder.manage(std::make_shared<chat_realtime::Streams>());
  builder.manage(site_state);
  builder.on_page_load(handle_page_load);
  builder.on_window_event(handle_window_event);
  builder.on_permission(decide_permission_request);
  builder.setup(setup_app);
  builder.on_menu_event(on_menu_event);
  builder.invoke_handler(dispatch_command);
  builder.on_exit(handle_exit);

  auto clock = options.clock ? options.clock : std::make_shared<framework::SystemClock>();
  auto locks = std::make_shared<site_api::SessionLocks>();
  builder.provide(locks);
  auto gate = std::make_shared<site_host::ActionGate>(
      site_action_gate(challenges, std::string(build::kSiteOrigin)));
  builder.provide(gate);
  builder.provide(std::make_shared<site_host::SignOutUnderWay>());
  builder.provide<site_api::SessionCookieJar>(
      std::make_shared<site_host::MainWindowSessionCookieJar>());
  auto shell_services = std::make_shared<ShellServices>(ShellServices{
      std::string(build::kSiteOrigin), store, clock, locks, nullptr, pairings, board_uploads});
  shell_services->site_api = make_site_api_services(*shell_services);
  shell_services->site_api->transport_settings.clock = options.site_transport_clock;
  if (!options.site_connect_to.empty()) {
    shell_services->site_api->transport_settings.connect_to = options.site_connect_to;
    auto settings =
        std::make_shared<net::TransportSettings>(shell_services->site_api->transport_settings);
    builder.provide(settings);
  }
  builder.provide(shell_services->site_api);
  builder.provide(shell_services);
  auto board_settings = std::make_shared<board_upload::BoardUploadSettings>();
  board_settings->transfer_network = std::move(options.board_transfer_network);
  builder.provide(board_settings);

  for (const auto& step : builder.trace()) out.trace.push_back(step);

  // 9. The application context, on a thread of its own with an 8 MiB stack.
  auto build_context =
      options.context_builder ? options.context_builder : context::generated_context;
  auto start_thread =
      options.start_context_thread ? options.start_context_thread : run_on_context_thread;
  std::optional<std::expected<context::AppContext, std::string>> built;
  auto assets = options.assets;
  bool started = start_thread([&] {
    try {
      built = build_context(assets);
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    }
  });
  if (!started) {
    fatal(kThreadFailure);
    out.exit_code = 101;
    return out;
  }
  out.trace.push_back("context");
  if (!built || !*built) {
    fatal(std::string(kContextFailure) + ": " +
          (built ? built->error() : std::string("no context")));
    out.exit_code = 101;
    return out;
  }

  // 10. Build the application (plugins initialise here; a second launch ends here).
  if (!options.backend) options.backend = std::make_shared<framework::headless::HeadlessBackend>();
  framework::BuildOptions build_options;
  build_options.args = options.args;
  build_options.cwd = options.cwd;
  build_options.clock = clock;
  build_options.workers = options.workers;
  // A desktop session's soft limit of 1024 open files is too few for the page tasks at the ceiling.
  build_options.page_task_bound = page_bound_within_open_files(options.page_task_bound);
  build_options.exit_grace = kExitGrace;
  build_options.fatal_sink = fatal;
  auto app = builder.build(std::move(**built), options.backend, std::move(build_options));
  if (!app) {
    fatal(std::string(kBuildFailure) + ": " + app.error());
    out.exit_code = 101;
    return out;
  }
  out.trace.push_back("build");
  if (!*app) {
    out.exit_code = 0;
    return out;
  }
  out.app = **app;
  // Once the exit begins, every transfer of a command ends and no answer is stored.
  const std::stop_token exiting = out.app->runtime().shutdown_token();
  shell_services->site_api->exiting = exiting;
  board_settings->transfer_network.stop = exiting;
  // Before the loop runs no command can read it: bind the services' background sign-out.
  site_api::bind_session_sign_out(*shell_services->site_api, *out.app);
  chat_realtime::bind_stream_stops(*shell_services->site_api, *out.app);
  bind_site_session_check(*gate, *out.app);

  // 11. The event loop.
  out.trace.push_back("run");
  out.exit_code = out.app->run();
  return out;
}

std::shared_ptr<site_api::Services> make_site_api_services(const ShellServices& shell) {
  // The services hold references: keep what they refer to alive beside them.
  struct Held {
    std::shared_ptr<platform::CredentialStore> store;
    std::shared_ptr<const framework::Clock> clock;
    std::shared_ptr<site_api::SessionLocks> locks;
    site_api::Services services;
  };
  auto held = std::make_shared<Held>(Held{shell.credential_store, shell.clock, shell.locks,
                                          site_api::Services{.origin = shell.site_origin,
                                                             .store = *shell.credential_store,
                                                             .locks = *shell.locks,
                                                             .clock = *shell.clock}});
  held->services.transport_settings.ca_bundle = net::default_ca_bundle();
  // A stored browser-paired session is every command's credential, not only the account ones';
  // an account action deletes it (clear_paired_session) and drops the pairing attempt.
  site_api::bind_paired_session(held->services);
  if (auto pairings = shell.pairings) {
    held->services.forget_pairing_attempt = [pairings](const std::string& origin) {
      browser_signin::forget_pairing_attempt(*pairings, origin);
    };
  }
  if (auto uploads = shell.board_uploads)
    held->services.forget_origin_board_uploads = [uploads](const std::string& origin) {
      board_upload::forget_origin_board_uploads(*uploads, origin);
    };
  return std::shared_ptr<site_api::Services>(held, &held->services);
}

int run_main(int argc, char** argv) {
  RunOptions options;
  // The product keeps its secrets in the desktop's Secret Service.
  options.credential_store = std::make_shared<platform::SecretServiceStore>();
  for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);
  std::error_code ec;
  options.cwd = std::filesystem::current_path(ec).string();
  framework::headless::HeadlessBackend::Options backend_options;
  backend_options.exit_when_idle = true;
  options.backend = std::make_shared<framework::headless::HeadlessBackend>(backend_options);
  auto outcome = run(std::move(options));
  return outcome.exit_code.value_or(0);
}

}  // namespace lh::shell
