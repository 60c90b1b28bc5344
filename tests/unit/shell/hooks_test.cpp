#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../headless_drive.h"
#include "browser_signin/pairings.h"
#include "chat_realtime/streams.h"
#include "net/http.h"
#include "shell/hooks.h"
#include "shell_fixture.h"
#include "site_api/locks.h"
#include "site_api/pending_challenges.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "site_host/site_state.h"

using namespace lh;
using namespace lh::shell::testing;
using framework::PageLoadEvent;

namespace {

// Seeds a pairing attempt, an account action with a verified challenge and a running stream of
// `main`.
// Records the site requests of the background sign-out; none reaches a network.
class RecordingTransport final : public net::Transport {
 public:
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(net::Request r) override {
    std::lock_guard lock(mutex_);
    std::string cookie;
    for (const auto& [name, value] : r.headers)
      if (name == "Cookie") cookie = value;
    sent_.push_back(r.method + " " + r.url + " " + cookie);
    return std::unexpected(net::TransportError::Send);
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

struct Seeded {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::atomic<bool> stream_started{false};
  std::atomic<bool> stream_stopped{false};
  framework::TaskHandle stream;

  void seed(framework::App& app) {
    app.state<browser_signin::Pairings>()->attempts.lock()->emplace(
        "https://localhost", browser_signin::PendingPairing{.attempt_id = "a"});
    app.state<browser_signin::Pairings>()->used_ids.lock()->insert("used");
    auto challenges = app.state<site_api::PendingChallenges>();
    app.service<site_api::Services>()->transport = transport;
    {
      auto state = challenges->state.lock();
      state->owners["https://localhost"] = "token-1";
      site_api::PendingChallenge held;
      held.origin = "https://localhost";
      held.action_token = "token-1";
      held.verified_session = "held-session";
      state->challenges["c1"] = held;
      held.verified_session.reset();
      state->challenges["c2"] = held;
    }
    stream = app.runtime().spawn([this](std::stop_token stop) {
      stream_started = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stream_stopped = true;
    });
    while (!stream_started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    chat_realtime::StreamSlot slot;
    slot.window_label = "main";
    slot.document = 1;
    slot.stream = chat_realtime::ChatStream{"https://localhost", {"1", "0"}, "s", 1, 2, stream};
    app.state<chat_realtime::Streams>()->state.lock()->slots["main"] = slot;
  }

  // The background sign-out reads the cookie store through the main thread: `backend` is pumped
  // until its request went out.
  void expect_cleaned(framework::App& app, framework::headless::HeadlessBackend& backend,
                      std::uint64_t generation) {
    EXPECT_TRUE(app.state<browser_signin::Pairings>()->attempts.lock()->empty());
    EXPECT_EQ(app.state<browser_signin::Pairings>()->used_ids.lock()->count("used"), 1u);
    {
      auto state = app.state<site_api::PendingChallenges>()->state.lock();
      EXPECT_TRUE(state->owners.empty());
      EXPECT_TRUE(state->challenges.empty());
      EXPECT_EQ(state->generation, generation);
    }
    EXPECT_FALSE(holds_stream(app));
    stream.join();
    EXPECT_TRUE(stream_stopped.load());
    backend.run_until([&] { return !transport->sent().empty(); });
    app.runtime().wait_idle();
    EXPECT_EQ(transport->sent(),
              std::vector<std::string>{
                  "DELETE https://localhost/api/auth/login em_session=held-session"});
  }

  // A page load leaves main a fresh slot without a stream; its window's end leaves none.
  static bool holds_stream(framework::App& app) {
    auto state = app.state<chat_realtime::Streams>()->state.lock();
    auto it = state->slots.find("main");
    return it != state->slots.end() && it->second.stream.has_value();
  }

  void expect_untouched(framework::App& app) {
    EXPECT_EQ(app.state<browser_signin::Pairings>()->attempts.lock()->size(), 1u);
    EXPECT_EQ(app.state<site_api::PendingChallenges>()->state.lock()->challenges.size(), 2u);
    EXPECT_TRUE(app.state<chat_realtime::Streams>()->state.lock()->slots.contains("main"));
    stream.abort();
    stream.join();  // the task writes into this fixture until it ends
  }
};

}  // namespace

TEST(PageLoadHook, StartedLoadInMainEndsTheAccountStateOfThePage) {
  auto s = start();
  Seeded seeded;
  seeded.seed(s->app());
  s->backend->inject_page_load("main", "lh-app://localhost/index.html", PageLoadEvent::Started);
  seeded.expect_cleaned(s->app(), *s->backend, 1);
}

TEST(PageLoadHook, FinishedLoadsAndOtherWebviewsChangeNothing) {
  auto s = start();
  framework::WindowConfig site;
  site.label = "site";
  ASSERT_TRUE(s->app().create_window(site));
  Seeded seeded;
  seeded.seed(s->app());
  s->backend->inject_page_load("main", "lh-app://localhost/index.html", PageLoadEvent::Finished);
  s->backend->inject_page_load("site", "https://localhost/overview", PageLoadEvent::Started);
  EXPECT_EQ(s->app().state<site_api::PendingChallenges>()->state.lock()->generation, 0u);
  seeded.expect_untouched(s->app());
}

TEST(PageLoadHook, PoisonedSessionLockLeavesRecordsButStopsStreams) {
  auto s = start();
  Seeded seeded;
  seeded.seed(s->app());
  s->app().service<site_api::SessionLocks>()->session.poison();
  s->backend->inject_page_load("main", "lh-app://localhost/index.html", PageLoadEvent::Started);
  EXPECT_EQ(s->app().state<browser_signin::Pairings>()->attempts.lock()->size(), 1u);
  EXPECT_EQ(s->app().state<site_api::PendingChallenges>()->state.lock()->generation, 0u);
  EXPECT_FALSE(Seeded::holds_stream(s->app()));
  seeded.stream.join();
}

TEST(WindowEventHook, ClosingMainExitsAndItsDestructionCleansUp) {
  auto s = start();
  Seeded seeded;
  seeded.seed(s->app());
  EXPECT_TRUE(s->backend->request_close("main"));
  EXPECT_EQ(s->backend->exit_code(), 0);
  seeded.expect_cleaned(s->app(), *s->backend, 1);
  EXPECT_FALSE(s->app().state<chat_realtime::Streams>()->state.lock()->slots.contains("main"));
}

TEST(WindowEventHook, OtherDestroyedWindowsAreForgottenBySiteState) {
  auto s = start();
  auto site_state = s->app().state<site_host::SiteState>();
  for (std::string label : {"site-child-3", "main2", "Main"}) {
    framework::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(s->app().create_window(config));
    {
      auto guard = site_state->state.lock();
      guard->window_pages[label] = *util::parse_url("https://localhost/overview");
      guard->providers[label] = {site_host::SiteProvider::Apple, {}};
    }
    s->backend->inject_destroyed(label);
    auto guard = site_state->state.lock();
    EXPECT_FALSE(guard->window_pages.contains(label)) << label;
    EXPECT_FALSE(guard->providers.contains(label)) << label;
  }
  // A close request on another window is left to its own handler.
  framework::WindowConfig site;
  site.label = "site";
  ASSERT_TRUE(s->app().create_window(site));
  s->backend->request_close("site");
  EXPECT_FALSE(s->backend->exit_code());
  EXPECT_EQ(s->app().state<site_api::PendingChallenges>()->state.lock()->generation, 0u);
}

TEST(SecondInstanceHook, DeepLinkBecomesThePendingRouteAndTheProgramComesForward) {
  auto s = start();
  ASSERT_TRUE(s->app().get_window("main")->set_minimized(true));
  s->backend->inject_second_instance({"prog", "lanternhook-dev://open?path=%2Fchat"}, "/tmp");
  {
    auto guard = s->app().state<site_host::SiteState>()->state.lock();
    ASSERT_TRUE(guard->pending_route);
    EXPECT_EQ(guard->pending_route->path, "/chat");
  }
  auto main = s->backend->window("main");
  EXPECT_FALSE(main->state.minimized);
  EXPECT_TRUE(main->state.focused);
  s->backend->inject_second_instance({"prog"}, "/tmp");
  s->backend->inject_second_instance({"prog", "not a link"}, "/tmp");
  auto guard = s->app().state<site_host::SiteState>()->state.lock();
  EXPECT_EQ(guard->pending_route->path, "/chat");
}

namespace {

// Records the order in which the hooks call the other subsystems.
std::shared_ptr<std::vector<std::string>> record_hook_calls(framework::App& app) {
  auto calls = std::make_shared<std::vector<std::string>>();
  shell::HookOperations ops;
  ops.clear_pairing_attempts = [calls](const framework::App&) {
    calls->push_back("clear_pairing_attempts");
  };
  ops.reset_pending_challenges = [calls](const framework::App&) {
    calls->push_back("reset_pending_challenges");
  };
  ops.drop_webview_streams = [calls](const framework::Webview& w) {
    calls->push_back("drop_webview_streams " + w.label());
  };
  ops.drop_window_streams = [calls](const framework::App&, const std::string& label) {
    calls->push_back("drop_window_streams " + label);
  };
  ops.forget_site_window = [calls](site_host::SiteState&, const std::string& label) {
    calls->push_back("forget_site_window " + label);
  };
  ops.take_second_instance_deep_link = [calls](const framework::App&,
                                               const std::vector<std::string>& args) {
    calls->push_back("take_second_instance_deep_link " + std::to_string(args.size()));
  };
  ops.focus_app_window = [calls](const framework::App&) { calls->push_back("focus_app_window"); };
  app.provide(std::make_shared<shell::HookOperations>(ops));
  return calls;
}

}  // namespace

TEST(HookOrder, EachHookCallsItsOperationsInOrder) {
  auto s = start();
  auto calls = record_hook_calls(s->app());
  framework::WindowConfig child;
  child.label = "site-child-1";
  ASSERT_TRUE(s->app().create_window(child));

  s->backend->inject_page_load("main", "lh-app://localhost/index.html", PageLoadEvent::Started);
  s->backend->inject_page_load("main", "lh-app://localhost/index.html", PageLoadEvent::Finished);
  s->backend->inject_page_load("site-child-1", "https://localhost/x", PageLoadEvent::Started);
  s->backend->inject_destroyed("site-child-1");
  s->backend->inject_second_instance({"prog"}, "/");
  s->backend->request_close("main");
  EXPECT_EQ(
      *calls,
      (std::vector<std::string>{
          "clear_pairing_attempts", "reset_pending_challenges", "drop_webview_streams main",
          "forget_site_window site-child-1", "take_second_instance_deep_link 1", "focus_app_window",
          "clear_pairing_attempts", "reset_pending_challenges", "drop_window_streams main"}));
  EXPECT_EQ(s->backend->exit_code(), 0);
}

TEST(BackgroundSignOut, RemovesOnlyTheSupersededSessionsCookie) {
  struct Case {
    std::string cookie;  // em_session in the shared store ("" for none)
    std::string stored;  // the stored session ("" for none)
    bool cookie_kept;
    bool signed_out_at_site;
  };
  const std::vector<Case> cases = {
      {"old-session", "", false, true},
      {"newer-session", "", true, true},
      {"", "", true, true},
      {"old-session", "old-session", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie + " / " + c.stored);
    auto s = start();
    auto transport = std::make_shared<RecordingTransport>();
    s->app().service<site_api::Services>()->transport = transport;
    if (!c.stored.empty()) {
      ASSERT_TRUE(s->store->write(site_api::credential_service_name("https://localhost"),
                                  "em_session", c.stored));
    }
    if (!c.cookie.empty()) {
      framework::Cookie cookie{"em_session", c.cookie, "localhost", "/", true, true, std::nullopt};
      ASSERT_TRUE(s->backend->set_cookie(cookie));
    }
    site_api::spawn_session_sign_out(s->app(), {"token-gone", "old-session"});
    // The cookie step waits for the main thread: pump it until the runtime has nothing left.
    lh::testing::settle(s->app(), *s->backend);
    bool has_cookie = false;
    for (const auto& k : s->backend->all_cookies()) has_cookie |= k.name == "em_session";
    EXPECT_EQ(has_cookie, c.cookie_kept && !c.cookie.empty());
    EXPECT_EQ(!transport->sent().empty(), c.signed_out_at_site);
  }
}
