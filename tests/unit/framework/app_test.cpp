/*
 * Drives the app framework end to end against a headless backend. Each test registers state,
 * plugins or hooks on an AppBuilder, then builds and runs an App through the shared Harness. It
 * then injects commands, page loads, permission requests, closes, downloads and new-window
 * requests through the backend, and checks what the backend recorded and which hooks ran. The test
 * context grants the event plugin's listen and unlisten commands to the main window only. Fatal
 * setup messages are collected through the build options' fatal sink, and exit codes are read back
 * from the backend.
 */
#include "framework/app.h"

#include <gtest/gtest.h>

#include "framework/headless/headless_backend.h"

using namespace lh::framework;
using headless::HeadlessBackend;

namespace {

// Managed state: the value 7 given to manage() is what state<Counter>() must hand back.
struct Counter {
  int value = 0;
};
// Never managed, so looking it up shows the not-managed path.
struct Other {};

// One window "main" at index.html, with ACL grants for only the two event plugin commands; any
// other plugin command is refused before a handler sees it.
AppContext test_context() {
  AppContext ctx;
  ctx.config.identifier = "com.example.test";
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  ctx.config.windows.push_back(main);
  ctx.access.allowed["plugin:event|listen"].push_back({{"main"}, {}, std::nullopt});
  ctx.access.allowed["plugin:event|unlisten"].push_back({{"main"}, {}, std::nullopt});
  return ctx;
}

struct Harness {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::vector<std::string> fatal_lines;
  std::optional<App> app;

  void build(AppBuilder& builder, AppContext ctx = test_context()) {
    BuildOptions options;
    options.fatal_sink = [this](std::string_view line) { fatal_lines.emplace_back(line); };
    // The outer expected fails when the build fails; an empty inner optional means the launch
    // ended without an app, as in the single-instance hand-over.
    auto built = builder.build(std::move(ctx), backend, options);
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(built->has_value());
    app = **built;
    // Running the app creates its configured windows and runs the setup hook, so later injections
    // find "main"; the setup tests read the fatal lines and exit code right after this.
    app->run();
  }
};

}  // namespace

TEST(AppState, RegistryByTypeAndTheNotManagedError) {
  AppBuilder builder;
  builder.manage(std::make_shared<Counter>(Counter{7}));
  Harness h;
  h.build(builder);
  // state<T> looks state up by type and returns a pointer, null when the type was never managed.
  EXPECT_EQ(h.app->state<Counter>()->value, 7);
  EXPECT_EQ(h.app->state<Other>(), nullptr);
  // try_state turns the missing state into an error that names the field and command passed to it.
  auto missing = h.app->try_state<Other>("uploads", "api_forget_board_attachment");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `uploads` on command `api_forget_board_attachment`. You "
            "must call `.manage()` before using this command");
}

// trace() lists every registration in call order, as "plugin:<name>", "state:<type name>" or
// "hook:<kind>", even when the handler is null.
TEST(AppBuilderTrace, RecordsRegistrationsInOrder) {
  AppBuilder builder;
  builder.plugin({"a", nullptr}).manage(std::make_shared<Counter>()).on_page_load(nullptr);
  builder.on_window_event(nullptr).on_permission(nullptr).setup(nullptr).on_menu_event(nullptr);
  builder.invoke_handler(nullptr);
  std::vector<std::string> expected = {"plugin:a",        "state:(anonymous namespace)::Counter",
                                       "hook:page_load",  "hook:window_event",
                                       "hook:permission", "hook:setup",
                                       "hook:menu_event", "hook:invoke_handler"};
  EXPECT_EQ(builder.trace(), expected);
}

TEST(AppBridge, UnknownCommandsAndHandlerAnswers) {
  AppBuilder builder;
  // Returning false passes the command on; only "echo" is taken here.
  builder.invoke_handler([](const App&, Call& call) {
    if (call.command != "echo") return false;
    // Moving the Call out takes its responder with it, so the answer is given once, from the owned
    // copy.
    Call owned = std::move(call);
    // The webview URL for "main" is its configured "index.html" under the app's own scheme and
    // host, as the expectation below shows.
    owned.responder.resolve("{\"url\":\"" + owned.webview_url + "\"}");
    return true;
  });
  Harness h;
  h.build(builder);
  auto echo = h.backend->invoke("main", "echo", "{}");
  ASSERT_TRUE(h.backend->answer(echo));
  EXPECT_TRUE(h.backend->answer(echo)->ok);
  EXPECT_EQ(h.backend->answer(echo)->json, R"({"url":"lh-app://localhost/index.html"})");
  auto missing = h.backend->invoke("main", "nope", "{}");
  // An unhandled command is rejected with a JSON string naming it; answer_count shows it is
  // answered once, not once per fall-through.
  EXPECT_EQ(h.backend->answer(missing)->json, "\"Command nope not found\"");
  EXPECT_EQ(h.backend->answer_count(missing), 1u);
  auto plugin = h.backend->invoke("main", "plugin:window|close", "{}");
  // Plugin commands outside the test context's grants are refused by the ACL rather than reported
  // as not found.
  EXPECT_EQ(h.backend->answer(plugin)->json, "\"Command plugin:window|close not allowed by ACL\"");
}

TEST(AppBridge, HandlerExceptionStillAnswers) {
  AppBuilder builder;
  // A handler that throws still answers: the call is rejected with the exception's message as a
  // JSON string.
  builder.invoke_handler([](const App&, Call&) -> bool { throw std::runtime_error("broken"); });
  Harness h;
  h.build(builder);
  auto id = h.backend->invoke("main", "x", "{}");
  ASSERT_TRUE(h.backend->answer(id));
  EXPECT_FALSE(h.backend->answer(id)->ok);
  EXPECT_EQ(h.backend->answer(id)->json, "\"broken\"");
}

TEST(AppEvents, ListenEmitUnlistenAndReloadForgetsListeners) {
  AppBuilder builder;
  Harness h;
  h.build(builder);
  auto listen =
      h.backend->invoke("main", "plugin:event|listen", R"({"event":"site-return","handler":42})");
  ASSERT_TRUE(h.backend->answer(listen)->ok);
  // The listen answer is the new listener's id as JSON; the event envelope and the unlisten
  // request both carry it.
  std::string event_id = h.backend->answer(listen)->json;
  h.app->emit("site-return", R"({"reason":"signed_out"})");
  // No listener waits for "other", so it adds no event.
  h.app->emit("other", "null");
  auto events = h.backend->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].handler, 42u);
  // Each delivered event names the event, the listener id and the emitted payload, addressed to
  // the listening window's label and JS handler.
  EXPECT_EQ(events[0].json, R"({"event":"site-return","id":)" + event_id +
                                R"(,"payload":{"reason":"signed_out"}})");
  auto unlisten = h.backend->invoke("main", "plugin:event|unlisten",
                                    R"({"event":"site-return","eventId":)" + event_id + "}");
  EXPECT_TRUE(h.backend->answer(unlisten)->ok);
  h.app->emit("site-return", "{}");
  // After unlisten the same emit reaches nobody, so the count stays at one.
  EXPECT_EQ(h.backend->events().size(), 1u);

  h.backend->invoke("main", "plugin:event|listen", R"({"event":"site-return","handler":1})");
  // A page load that starts in "main" forgets its listeners, so the listener registered just
  // before gets nothing from the next emit.
  h.backend->inject_page_load("main", "lh-app://localhost/index.html", PageLoadEvent::Started);
  h.app->emit("site-return", "{}");
  EXPECT_EQ(h.backend->events().size(), 1u);
}

TEST(AppChannels, MessagesKeepSendOrderAcrossThreads) {
  AppBuilder builder;
  Harness h;
  h.build(builder);
  // A channel value needs the "__CHANNEL__:" prefix followed by a number: "7" lacks the prefix and
  // ":x" is not a number.
  EXPECT_FALSE(h.app->channel("main", "7"));
  EXPECT_EQ(h.app->channel("main", "__CHANNEL__:x").error(), "invalid channel value");
  auto channel = h.app->channel("main", "__CHANNEL__:7");
  ASSERT_TRUE(channel);
  auto task = h.app->runtime().spawn([&](std::stop_token) {
    for (int i = 0; i < 50; ++i) (void)channel->send(std::to_string(i));
  });
  task.join();
  // Messages sent from the worker reach the backend only as its loop runs, so the loop is run
  // until all 50 have arrived.
  h.backend->run_until([&] { return h.backend->channel_messages().size() == 50; });
  auto messages = h.backend->channel_messages();
  ASSERT_EQ(messages.size(), 50u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Each message carries its send index and the channel number taken from "__CHANNEL__:7".
    EXPECT_EQ(messages[i].index, i);
    EXPECT_EQ(messages[i].json, std::to_string(i));
    EXPECT_EQ(messages[i].channel, 7u);
  }
}

TEST(AppHooks, PermissionHandlerOfTheWebviewComesFirst) {
  AppBuilder builder;
  std::vector<std::string> asked;
  // The builder's hook is asked only when the webview's own handler answers Default.
  builder.on_permission([&](const Webview& w, PermissionKind) {
    asked.push_back("hook " + w.label());
    return PermissionVerdict::Deny;
  });
  Harness h;
  h.build(builder);
  WindowConfig site;
  site.label = "site";
  site.url = "https://localhost/";
  site.permission_handler = [&](const Webview&, PermissionKind kind) {
    asked.push_back("own");
    return kind == PermissionKind::Camera ? PermissionVerdict::Allow : PermissionVerdict::Default;
  };
  ASSERT_TRUE(h.app->create_window(site));
  // Camera: the own handler allows, so the hook is not asked.
  EXPECT_EQ(h.backend->inject_permission("site", PermissionKind::Camera), PermissionVerdict::Allow);
  // Microphone: the own handler answers Default, so the hook decides Deny.
  EXPECT_EQ(h.backend->inject_permission("site", PermissionKind::Microphone),
            PermissionVerdict::Deny);
  // An unknown webview gets Default with no handler asked; hence the three entries checked below.
  EXPECT_EQ(h.backend->inject_permission("nowhere", PermissionKind::Microphone),
            PermissionVerdict::Default);
  EXPECT_EQ(asked, (std::vector<std::string>{"own", "own", "hook site"}));
}

TEST(AppHooks, CloseHandlerHoldsBackAndEventsReachTheHook) {
  AppBuilder builder;
  std::vector<std::string> seen;
  builder.on_window_event([&](const Window& w, const WindowEvent& e) {
    seen.push_back(w.label() +
                   (e.kind() == WindowEventKind::CloseRequested ? " close" : " destroyed"));
  });
  Harness h;
  h.build(builder);
  WindowConfig site;
  site.label = "site";
  // Returning false refuses the close, so "site" stays open.
  site.close_handler = [](const Window&) { return false; };
  ASSERT_TRUE(h.app->create_window(site));
  EXPECT_FALSE(h.backend->request_close("site"));
  EXPECT_TRUE(h.backend->window("site"));
  EXPECT_TRUE(h.backend->request_close("main"));
  EXPECT_FALSE(h.backend->window("main"));
  // The hook sees both close requests, including the refused one, but only "main" is destroyed.
  EXPECT_EQ(seen, (std::vector<std::string>{"site close", "main close", "main destroyed"}));
}

TEST(AppSetup, SetupFailureIsFatalWithExitCode101) {
  AppBuilder builder;
  // A failing setup hook is fatal: its message is wrapped into the fatal line and the exit code is
  // 101.
  builder.setup(
      [](const App&) -> std::expected<void, std::string> { return std::unexpected("bad id"); });
  Harness h;
  h.build(builder);
  EXPECT_EQ(h.backend->exit_code(), 101);
  EXPECT_EQ(h.fatal_lines,
            (std::vector<std::string>{
                "Failed to setup app: error encountered during setup hook: bad id"}));
}

TEST(AppSetup, WindowCreationFailureIsFatal) {
  AppBuilder builder;
  bool setup_ran = false;
  builder.setup([&](const App&) -> std::expected<void, std::string> {
    setup_ran = true;
    return {};
  });
  Harness h;
  // Making create_window fail during run stops startup before the setup hook, and the error is
  // reported without the setup-hook wording.
  h.backend->fail("create_window", "no display");
  h.build(builder);
  EXPECT_FALSE(setup_ran);
  EXPECT_EQ(h.backend->exit_code(), 101);
  EXPECT_EQ(h.fatal_lines, (std::vector<std::string>{"Failed to setup app: no display"}));
}

TEST(AppSingleInstance, SecondLaunchHandsOverAndEnds) {
  HeadlessBackend::Options options;
  // With another instance running, build succeeds but yields no App and opens no window; the
  // launch arguments are passed to the running instance unchanged.
  options.other_instance_running = true;
  auto backend = std::make_shared<HeadlessBackend>(options);
  AppBuilder builder;
  builder.plugin(single_instance_plugin(nullptr));
  BuildOptions build;
  build.args = {"prog", "lanternhook-dev://open?path=%2Ftasks"};
  auto built = builder.build(test_context(), backend, build);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->has_value());
  EXPECT_TRUE(backend->window_labels().empty());
  ASSERT_EQ(backend->handed_over_launches().size(), 1u);
  EXPECT_EQ(backend->handed_over_launches()[0], build.args);
}

TEST(AppHandles, WorkerCallsAreMarshalledToTheMainThread) {
  AppBuilder builder;
  Harness h;
  h.build(builder);
  auto window = h.app->get_window("main");
  ASSERT_TRUE(window);
  std::atomic<bool> done{false};
  std::expected<std::string, std::string> url;
  h.app->runtime().spawn([&](std::stop_token) {
    (void)window->hide();
    // url() from a worker returns only once the backend loop has answered it, which run_until
    // drives.
    url = Webview(h.app->core(), "main").url();
    done = true;
  });
  ASSERT_TRUE(h.backend->run_until([&] { return done.load(); }));
  EXPECT_EQ(url.value(), "lh-app://localhost/index.html");
  h.backend->pump();
  EXPECT_FALSE(h.backend->window("main")->state.visible);
}

TEST(AppHooks, SiteWebviewHandlersAnswerForTheirOwnWebviewOnly) {
  AppBuilder builder;
  std::vector<std::string> seen;
  builder.on_page_load([&](const Webview& w, const std::string& url, PageLoadEvent) {
    seen.push_back("hook " + w.label() + " " + url);
  });
  Harness h;
  h.build(builder);
  WindowConfig site;
  site.label = "site";
  site.url = "https://localhost/";
  // Returning false blocks the navigation; only "site" has a navigation handler, so "main" is not
  // filtered.
  site.navigation_handler = [&](const Webview& w, const std::string& url, bool) {
    seen.push_back("nav " + w.label() + " " + url);
    return url.starts_with("https://localhost/");
  };
  // The window's own page-load handler runs before the builder's hook, as the recorded order
  // shows.
  site.page_load_handler = [&](const Webview& w, const std::string& url, PageLoadEvent) {
    seen.push_back("own " + w.label() + " " + url);
  };
  site.title_handler = [&](const Webview& w, const std::string& title) {
    seen.push_back("title " + w.label() + " " + title);
  };
  // The handler may rewrite the destination in place; Finished events are refused here, and only
  // same-host Requested downloads are allowed.
  site.download_handler = [&](const Webview&, DownloadEvent& e) {
    if (e.kind == DownloadEventKind::Finished) return false;
    e.destination = "/downloads/x/" + e.destination;
    return e.url.starts_with("https://localhost/");
  };
  // Returning a config opens a child window with that label; nullopt refuses the new window.
  site.new_window_handler = [&](const Webview&,
                                const NewWindowRequest& r) -> std::optional<WindowConfig> {
    if (!r.url.starts_with("https://localhost/")) return std::nullopt;
    WindowConfig child;
    child.label = "site-child-1";
    child.title_handler = [&](const Webview& w, const std::string& title) {
      seen.push_back("child title " + w.label() + " " + title);
    };
    return child;
  };
  ASSERT_TRUE(h.app->create_window(site));

  EXPECT_TRUE(h.backend->inject_navigation("site", "https://localhost/tasks"));
  EXPECT_FALSE(h.backend->inject_navigation("site", "https://elsewhere.test/"));
  // Webviews without a navigation handler (main) are not filtered.
  EXPECT_TRUE(h.backend->inject_navigation("main", "https://elsewhere.test/"));

  h.backend->inject_page_load("site", "https://localhost/tasks", PageLoadEvent::Started);
  h.backend->inject_title("site", "Tasks");
  // "main" has no title handler and the builder no title hook, so this records nothing, though the
  // page title is still stored.
  h.backend->inject_title("main", "Sign in");
  EXPECT_EQ(h.backend->window("site")->page_title, "Tasks");

  DownloadEvent wanted{DownloadEventKind::Requested, "https://localhost/a.csv", "a.csv", false};
  EXPECT_TRUE(h.backend->inject_download("site", wanted));
  // The rewritten destination reaches the caller's event object.
  EXPECT_EQ(wanted.destination, "/downloads/x/a.csv");
  DownloadEvent foreign{DownloadEventKind::Requested, "https://elsewhere.test/a.csv", "a", false};
  EXPECT_FALSE(h.backend->inject_download("site", foreign));
  // Without a download handler a download never starts.
  DownloadEvent from_main{DownloadEventKind::Requested, "https://localhost/a.csv", "a", false};
  EXPECT_FALSE(h.backend->inject_download("main", from_main));

  EXPECT_FALSE(h.backend->inject_new_window("site", {"https://elsewhere.test/", {}, {}}));
  // "main" has no new-window handler, so its request is refused.
  EXPECT_FALSE(h.backend->inject_new_window("main", {"https://localhost/x", {}, {}}));
  auto child = h.backend->inject_new_window("site", {"https://localhost/x", {}, {}});
  ASSERT_EQ(child, "site-child-1");
  // The child takes the request's URL, since its config left url empty.
  EXPECT_EQ(h.backend->window("site-child-1")->url, "https://localhost/x");
  h.backend->inject_title("site-child-1", "Report");
  // The same label cannot be handed out twice while its window lives.
  EXPECT_FALSE(h.backend->inject_new_window("site", {"https://localhost/y", {}, {}}));

  // Only "site" and its child record anything. The blocked navigation is still logged by the
  // handler that refused it, and the page load is logged first by the own handler and then by the
  // hook.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "nav site https://localhost/tasks",
                      "nav site https://elsewhere.test/",
                      "own site https://localhost/tasks",
                      "hook site https://localhost/tasks",
                      "title site Tasks",
                      "child title site-child-1 Report",
                  }));
}
