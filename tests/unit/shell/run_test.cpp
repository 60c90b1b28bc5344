#include <gtest/gtest.h>
#include <pthread.h>

#include "shell/setup.h"
#include "shell_fixture.h"
#include "site_host/site_state.h"
#include "uploads/board/uploads.h"
#include "util/json.h"

using namespace lh;
using namespace lh::shell;
using namespace lh::shell::testing;

namespace {
std::optional<std::string> pending_route(framework::App& app) {
  auto state = app.state<site_host::SiteState>();
  auto guard = state->state.lock();
  if (!guard->pending_route) return std::nullopt;
  return guard->pending_route->path;
}
}  // namespace

TEST(Run, StartsInTheStatedOrder) {
  auto s = start();
  ASSERT_FALSE(s->outcome.exit_code.has_value());
  std::vector<std::string> expected = {
      "new_site_state",
      "store_pending_route",
      "plugin:single-instance",
      "plugin:credential-store",
      "state:lh::site_api::PendingChallenges",
      "state:lh::browser_signin::Pairings",
      "state:lh::board_upload::Uploads",
      "state:lh::chat_upload::Uploads",
      "state:lh::chat_realtime::Streams",
      "state:lh::site_host::SiteState",
      "hook:page_load",
      "hook:window_event",
      "hook:permission",
      "hook:setup",
      "hook:menu_event",
      "hook:invoke_handler",
      "context",
      "build",
      "run",
  };
  EXPECT_EQ(s->outcome.trace, expected);
  auto ops = s->backend->ops();
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[0], "claim_single_instance com.lanternhook.desktop.dev");
  EXPECT_EQ(ops[1], "run_loop");
  EXPECT_EQ(ops[2], "create_window main lh-app://localhost/index.html");
  EXPECT_EQ(ops[3], "set_app_menu");
  // main starts maximized, so the fit leaves it alone.
  for (const auto& op : ops) EXPECT_FALSE(op.starts_with("set_rect main")) << op;
  auto main = s->backend->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->state.title, "LanternHook Dev");
  EXPECT_TRUE(main->state.maximized);
  EXPECT_TRUE(s->app().state<site_host::SiteState>()->state.lock()->host_ready);
  EXPECT_TRUE(s->fatal_lines.empty());
}

TEST(Run, GuardVariableStopsBeforeAnythingIsCreated) {
  struct Case {
    std::optional<std::string> value;
    bool guarded;
  } cases[] = {
      {std::string("1"), true}, {std::string("any text"), true},  {std::string(""), false},
      {std::nullopt, false},    {std::string("\xff\xfe"), false},  // not Unicode
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.getenv = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LH_GUARDED_PASSWORD_WINDOW") return c.value;
      return std::nullopt;
    };
    auto s = start(options);
    if (c.guarded) {
      EXPECT_EQ(s->outcome.exit_code, 0);
      EXPECT_EQ(s->outcome.trace, std::vector<std::string>{"guarded"});
      EXPECT_TRUE(s->backend->ops().empty());
      EXPECT_FALSE(s->outcome.app);
      EXPECT_EQ(s->store->size(), 0u);
    } else {
      EXPECT_TRUE(s->outcome.app);
      EXPECT_TRUE(s->backend->window("main"));
    }
  }
}

TEST(Run, CommandLineDeepLinkBecomesThePendingRoute) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> route;
  } cases[] = {
      {{"prog"}, std::nullopt},
      {{"prog", "lanternhook-dev://open?path=%2Ftasks%3Fview%3Dmine"}, "/tasks?view=mine"},
      {{"prog", "LANTERNHOOK-DEV://open?path=%2Finbox"}, "/inbox"},
      {{"prog", "lanternhook-dev://open?path=%2Ftasks", "extra"}, std::nullopt},
      {{"prog", "lanternhook-dev://OPEN?path=%2Ftasks"}, std::nullopt},
      {{"prog", "lanternhook-dev://open?path=%2F%2Fevil.example"}, std::nullopt},
      {{"prog", "lanternhook-dev://open?path=%2Ftasks&x=1"}, std::nullopt},
      {{"prog", "https://open?path=%2Ftasks"}, std::nullopt},
      {{"", "lanternhook-dev://open?path=%2Ftasks"}, std::nullopt},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.args = c.args;
    auto s = start(options);
    ASSERT_TRUE(s->outcome.app);
    EXPECT_EQ(pending_route(s->app()), c.route) << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(Run, IdentityMismatchStopsInSetupWithNoMenu) {
  for (std::string identifier : {"com.lanternhook.desktop.prd", "com.lanternhook.desktop.dev.x",
                                 "com.lanternhook.desktop.de"}) {
    RunOptions options;
    options.context_builder = [identifier](std::shared_ptr<const framework::AssetProvider> assets) {
      auto ctx = context::generated_context(std::move(assets));
      ctx->config.identifier = identifier;
      return ctx;
    };
    auto s = start(options);
    EXPECT_EQ(s->backend->exit_code(), 101);
    EXPECT_EQ(s->fatal_lines,
              std::vector<std::string>{"Failed to setup app: error encountered during setup hook: "
                                       "App identity does not match its compiled environment"});
    EXPECT_FALSE(s->backend->app_menu());
    EXPECT_FALSE(s->app().state<site_host::SiteState>()->state.lock()->host_ready);
  }
}

TEST(Run, StartUpFailuresExitWith101AndTheirText) {
  {
    RunOptions options;
    options.start_context_thread = [](std::function<void()>) { return false; };
    auto s = start(options);
    EXPECT_EQ(s->outcome.exit_code, 101);
    EXPECT_EQ(s->fatal_lines, std::vector<std::string>{"unable to create thread with 8MiB stack"});
    EXPECT_TRUE(s->backend->ops().empty());
  }
  {
    RunOptions options;
    options.context_builder = [](std::shared_ptr<const framework::AssetProvider>)
        -> std::expected<context::AppContext, std::string> {
      return std::unexpected("bad version");
    };
    auto s = start(options);
    EXPECT_EQ(s->outcome.exit_code, 101);
    ASSERT_EQ(s->fatal_lines.size(), 1u);
    EXPECT_EQ(s->fatal_lines[0],
              "generated application context failed during creation: bad version");
    EXPECT_TRUE(s->backend->ops().empty());
  }
}

TEST(Run, SecondLaunchEndsWithZeroBeforeAnyWindow) {
  framework::headless::HeadlessBackend::Options backend_options;
  backend_options.other_instance_running = true;
  RunOptions options;
  options.args = {"prog", "lanternhook-dev://open?path=%2Ftasks"};
  auto s = start(options, backend_options);
  EXPECT_EQ(s->outcome.exit_code, 0);
  EXPECT_TRUE(s->backend->window_labels().empty());
  ASSERT_EQ(s->backend->handed_over_launches().size(), 1u);
  EXPECT_EQ(s->backend->handed_over_launches()[0], options.args);
}

TEST(Run, ContextThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  ASSERT_TRUE(run_on_context_thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Run, MainCloseRequestEndsTheProgramWithZero) {
  auto s = start();
  EXPECT_TRUE(s->backend->request_close("main"));
  EXPECT_EQ(s->backend->exit_code(), 0);
}
