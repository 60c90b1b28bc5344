// The menu's site actions and sign-out on the headless backend: items are chosen through the
// application's menu hook; the account actions are the real record behind the shell's gate.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../headless_drive.h"
#include "../site_api/fakes.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "shell/menu_hook.h"
#include "shell/page_table.h"
#include "shell/site_owner.h"
#include "site_api/locks.h"
#include "site_api/pending_challenges.h"
#include "site_host/menu_actions.h"
#include "site_host/menu_sign_out.h"
#include "site_host/site_state.h"
#include "site_host/site_window.h"

using namespace lh;
using namespace lh::site_host;
using namespace std::chrono_literals;
using framework::headless::HeadlessBackend;

namespace {

// The same origin is handed to the action gate, so account actions begun here count for the site.
const std::string kOrigin = "https://localhost";

// Builds a running App on the headless backend with one main window, shared site state, locks,
// challenges, a fake clock and a fake transport. Menu events go through shell::on_menu_event.
// Every test builds its own harness, so no state carries between cases.
struct Harness {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::shared_ptr<framework::FakeClock> clock = std::make_shared<framework::FakeClock>();
  std::shared_ptr<SiteState> state = std::make_shared<SiteState>(new_site_state());
  std::shared_ptr<site_api::SessionLocks> locks = std::make_shared<site_api::SessionLocks>();
  std::shared_ptr<site_api::PendingChallenges> challenges =
      std::make_shared<site_api::PendingChallenges>();
  platform::MemoryCredentialStore store;
  std::shared_ptr<site_api::testing::FakeTransport> transport =
      std::make_shared<site_api::testing::FakeTransport>();
  std::shared_ptr<site_api::Services> services;
  ActionSnapshot owner;
  std::optional<framework::App> app;

  Harness() {
    framework::AppContext ctx;
    ctx.config.identifier = "com.example.test";
    framework::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ctx.config.windows.push_back(main);
    // Lets main call plugin:event|listen, which the constructor uses to subscribe to site-return.
    ctx.access.allowed["plugin:event|listen"].push_back({{"main"}, {}, std::nullopt});
    services = std::make_shared<site_api::Services>(
        site_api::Services{.store = store, .locks = *locks, .clock = *clock});
    services->transport = transport;
    framework::AppBuilder builder;
    builder.manage(state);
    builder.manage(challenges);
    builder.provide(locks);
    builder.provide(services);
    // The gate decides whether an account action of this origin is still current; sign-out and
    // reload depend on it.
    builder.provide(std::make_shared<ActionGate>(shell::site_action_gate(challenges, kOrigin)));
    builder.on_menu_event(shell::on_menu_event);
    framework::BuildOptions options;
    options.clock = clock;
    auto built = builder.build(std::move(ctx), backend, options);
    // build returns a result that wraps another, and both layers must hold before the double
    // dereference below.
    EXPECT_TRUE(built && *built);
    app = **built;
    app->run();
    // Pumping lets startup work finish before main subscribes.
    backend->pump();
    // Subscribes main to site-return so the events sent on sign-out are recorded; expect_returned
    // counts them.
    backend->invoke("main", "plugin:event|listen", R"({"event":"site-return","handler":42})");
    backend->pump();
  }
  // The runtime is shut down before the members it uses are destroyed.
  ~Harness() { app->runtime().shutdown(); }

  // A new account action of the configured origin, as a sign-in would start it.
  ActionSnapshot begin_action(const std::string& token) {
    // The generation is read under the same lock as begin_account_action, so the snapshot names
    // exactly this action.
    auto g = challenges->state.lock();
    site_api::begin_account_action(*g, kOrigin, token);
    return ActionSnapshot{token, g->generation};
  }
  template <class F>
  auto off_main(F fn) -> decltype(fn()) {
    // Runs fn through the shared off_main helper, for tasks the tests call directly rather than
    // through the menu.
    return lh::testing::off_main(*backend, std::move(fn));
  }
  void settle() { lh::testing::settle(*app, *backend); }
  void choose(const std::string& id) {
    // Settling after the injection lets the menu handler and the work it queues finish before the
    // assertions.
    backend->inject_menu(id);
    settle();
  }
  util::Url url(const std::string& path) { return *util::parse_url(kOrigin + path); }
  // Dereferences the site window, so it may be called only while one exists.
  std::string site_url() { return backend->window("site")->url; }
  // Peeks without consuming, so repeated calls see the same route.
  std::optional<PendingRoute> route() { return peek_pending_route(*state); }
  int count_ops(const std::string& prefix) {
    int n = 0;
    // Counts recorded backend operations whose text starts with the prefix, such as "focus
    // site-child-1" or "delete_cookie ".
    for (const auto& op : backend->ops()) n += op.starts_with(prefix) ? 1 : 0;
    return n;
  }
  bool has_cookie(const std::string& name) {
    for (const auto& c : backend->all_cookies())
      if (c.name == name) return true;
    return false;
  }
  void set_cookie(const std::string& name, const std::string& value) {
    // Sets a cookie for localhost on path / with two flags set and no expiry.
    ASSERT_TRUE(backend->set_cookie({name, value, "localhost", "/", true, true, std::nullopt}));
  }
};

// Signed out: the sign-in window is showing, setup has finished, an account action exists.
void signed_out(Harness& h) {
  // There is an action owner but no session_owner and no site window. This is what makes the menu
  // store routes and bring main forward.
  h.owner = h.begin_action("signed-out-action");
  h.state->state.lock()->host_ready = true;
}

// `site` shows a confirmed page of the current action's session; `main` is hidden.
void signed_in(Harness& h) {
  h.owner = h.begin_action("site-action");
  // The site window is opened off the main thread with a handoff for this owner.
  ASSERT_TRUE(h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); }));
  // The reveal marker in the title makes the hidden site window visible, which the assert checks
  // after pumping.
  handle_site_title_change(*h.app, "site", std::string("Overview") + kRevealMarker);
  h.backend->pump();
  ASSERT_TRUE(h.backend->window("site")->state.visible);
  auto g = h.state->state.lock();
  g->session_owner = h.owner;
  g->host_ready = true;
  // current_page is bound to the bumped ticket, so the page counts as the one open now;
  // page_confirmed marks it as a site page.
  g->open_ticket++;
  g->current_page = CurrentPage{h.url("/overview"), g->open_ticket};
  g->page_confirmed = true;
}

// Child windows use the site-child-N labels that the zoom, script and reload targets look for.
void add_child(Harness& h, const std::string& label, const std::string& path) {
  framework::WindowConfig child;
  child.label = label;
  child.url = kOrigin + path;
  ASSERT_TRUE(h.app->create_window(child));
}

struct DestinationCase {
  const char* id;
  std::string path;
};

std::vector<DestinationCase> destination_cases() {
  const auto page = shell::PAGE_GROUPS[0][0].path;  // "/contacts?new=1"
  // The page id carries the group index and path, so the expected path is taken from the table
  // itself.
  return {{"desktop-new-task", "/tasks"},
          {"desktop-inbox", "/inbox"},
          {"desktop-chat", "/chat"},
          {"desktop-channel-setup", "/settings/integrations"},
          {"desktop-overview", "/overview"},
          {"desktop-help", "/help"},
          {"desktop-page:0:/contacts?new=1", std::string(page)}};
}

// ---- destinations ----

TEST(MenuDestination, EachKindNavigatesTheSignedInSiteAndLeavesNoRoute) {
  for (const auto& c : destination_cases()) {
    Harness h;
    signed_in(h);
    h.choose(c.id);
    EXPECT_EQ(h.site_url(), kOrigin + c.path) << c.id;
    // Navigating the site directly leaves nothing to store.
    EXPECT_FALSE(h.route()) << c.id;
    EXPECT_TRUE(h.backend->window("site")->state.visible) << c.id;
  }
}

TEST(MenuDestination, SignedOutEachKindIsStoredAndMainComesForward) {
  for (const auto& c : destination_cases()) {
    if (c.path == "/help") continue;  // opens outside instead (below)
    Harness h;
    signed_out(h);
    // Main is minimised first, to show that it is restored as well as shown and focused.
    ASSERT_TRUE(h.app->get_window("main")->set_minimized(true));
    h.choose(c.id);
    ASSERT_TRUE(h.route()) << c.id;
    EXPECT_EQ(h.route()->path, c.path) << c.id;
    // While signed out no site window is created; the route waits for sign-in.
    EXPECT_FALSE(h.backend->window("site")) << c.id;
    auto main = h.backend->window("main");
    EXPECT_TRUE(main->state.visible && main->state.focused && !main->state.minimized) << c.id;
  }
}

TEST(MenuDestination, HelpOpensOutsideOnlyWithoutALiveSession) {
  std::vector<std::pair<std::string, std::string>> opened;
  // Records the label and URL that the help item hands to the outside opener.
  auto outside = [&](const framework::App&, const std::string& label, const util::Url& url) {
    opened.emplace_back(label, url.href());
  };
  const SiteDestination help{SiteDestinationKind::Help, {}};
  {
    Harness h;
    signed_out(h);
    open_site_destination(*h.app, help, outside);
    h.settle();
    ASSERT_EQ(opened.size(), 1u);
    // An outside opening carries no window label.
    EXPECT_EQ(opened[0].first, "");
    EXPECT_EQ(opened[0].second, kOrigin + "/help");
    EXPECT_FALSE(h.route());
  }
  opened.clear();
  {
    Harness h;
    signed_in(h);
    open_site_destination(*h.app, help, outside);
    h.settle();
    // With a live session help navigates site instead of opening outside.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(h.site_url(), kOrigin + "/help");
  }
}

TEST(MenuDestination, StoredOnlyWhileAHandOffRunsOrSiteShowsNoSitePage) {
  {
    Harness h;
    signed_out(h);
    // During a hand-off the route is stored, but main stays hidden.
    h.state->state.lock()->handoff_in_progress = true;
    ASSERT_TRUE(h.app->get_window("main")->hide());
    h.choose("desktop-inbox");
    EXPECT_EQ(h.route()->path, "/inbox");
    EXPECT_FALSE(h.backend->window("main")->state.visible);
  }
  // While site shows about:blank or a blob URL it is not navigated; the route is stored for later
  // instead.
  for (const char* shown : {"about:blank", "blob:https://localhost/1234"}) {
    Harness h;
    signed_in(h);
    h.backend->set_url("site", shown);
    h.choose("desktop-chat");
    EXPECT_EQ(h.site_url(), shown);
    ASSERT_TRUE(h.route()) << shown;
    EXPECT_EQ(h.route()->path, "/chat");
  }
}

TEST(MenuDestination, ASiteSessionBeingSetUpBringsSiteForwardUnlessTheRouteChanged) {
  Harness h;
  signed_out(h);
  // Sets up a hidden site window at an entry page, with an entry handoff for this owner loaded
  // under ticket 2. This matches the open_ticket set below, which makes the session count as being
  // set up.
  framework::WindowConfig site;
  site.label = "site";
  site.url = kOrigin + "/auth/entry";
  site.visible = false;
  ASSERT_TRUE(h.app->create_window(site));
  {
    auto g = h.state->state.lock();
    g->site_opened = true;
    g->open_ticket = 2;
    g->entry_handoff = EntryHandoff{h.owner, {}, EntryLoaded{2}};
  }
  h.choose("desktop-inbox");
  EXPECT_EQ(h.route()->path, "/inbox");
  EXPECT_TRUE(h.backend->window("site")->state.visible);
  EXPECT_TRUE(h.backend->window("site")->state.focused);
  EXPECT_EQ(h.site_url(), kOrigin + "/auth/entry");  // nothing is navigated

  // Data taken before another route was stored shows nothing.
  ASSERT_TRUE(h.app->get_window("site")->hide());
  // The snapshot records the route counter from before the next store. store_pending_route moves
  // past it, so the task finds the snapshot stale and leaves site hidden.
  BringForwardSite stale{*h.route(), h.owner, 2, h.state->state.lock()->route_counter, false};
  store_pending_route(*h.state, "/chat");
  h.off_main([&] {
    bring_site_forward_task(*h.app, stale);
    return 0;
  });
  EXPECT_FALSE(h.backend->window("site")->state.visible);
}

TEST(MenuDestination, PlanFollowsTheSessionState) {
  const ActionSnapshot owner{std::string("a"), 4};
  const SiteDestination inbox{SiteDestinationKind::Inbox, {}};
  SiteState state(new_site_state());
  // No owner while signed out: stored only.
  state.state.lock()->host_ready = true;
  // Without an owner the plan only stores the route.
  EXPECT_TRUE(std::holds_alternative<DestinationStored>(
      site_destination_path(state, inbox, std::nullopt, false)));
  // With an owner but no site session being set up, main comes forward.
  EXPECT_TRUE(
      std::holds_alternative<BringForwardMain>(site_destination_path(state, inbox, owner, false)));
  // A site session being set up for this owner: `site` comes forward.
  {
    auto g = state.state.lock();
    g->site_opened = true;
    g->entry_handoff = EntryHandoff{owner, {}, EntryLoaded{g->open_ticket}};
  }
  // With the session being set up, the final flag decides between bringing site forward (true) and
  // only storing (false).
  EXPECT_TRUE(
      std::holds_alternative<BringForwardSite>(site_destination_path(state, inbox, owner, true)));
  EXPECT_TRUE(
      std::holds_alternative<DestinationStored>(site_destination_path(state, inbox, owner, false)));
  // A page path that fails the site-path checks is not stored.
  const auto before = peek_pending_route(state);
  // The plan still reads as stored, but the peek shows the refused path was never written.
  EXPECT_TRUE(std::holds_alternative<DestinationStored>(site_destination_path(
      state, SiteDestination{SiteDestinationKind::Page, "//elsewhere.example/x"}, owner, true)));
  EXPECT_EQ(peek_pending_route(state), before);
  // An exhausted route counter stores nothing.
  state.state.lock()->route_counter = kCounterMax;
  EXPECT_TRUE(
      std::holds_alternative<DestinationStored>(site_destination_path(state, inbox, owner, true)));
}

// ---- page scripts ----

struct ScriptCase {
  const char* id;
  std::size_t index;
};

TEST(MenuScripts, RunInTheVisibleSiteEvenWithTheFocusOnMain) {
  // Each menu item runs its own entry of kSiteScripts, given here by index.
  for (auto c : {ScriptCase{"desktop-ask-hooky", 0}, ScriptCase{"desktop-search", 1},
                 ScriptCase{"desktop-back", 2}, ScriptCase{"desktop-forward", 3}}) {
    Harness h;
    signed_in(h);
    ASSERT_TRUE(h.app->get_window("main")->show());
    ASSERT_TRUE(h.app->get_window("main")->set_focus());
    h.choose(c.id);
    auto scripts = h.backend->window("site")->scripts;
    ASSERT_FALSE(scripts.empty()) << c.id;
    EXPECT_EQ(scripts.back(), kSiteScripts[c.index]) << c.id;
    // Main never runs site scripts, even while it holds the focus.
    EXPECT_TRUE(h.backend->window("main")->scripts.empty()) << c.id;
  }
}

TEST(MenuScripts, FocusedChildIsTheTargetAndAHiddenSiteIsNot) {
  Harness h;
  signed_in(h);
  add_child(h, "site-child-1", "/chat");
  ASSERT_TRUE(h.app->get_window("site-child-1")->set_focus());
  // The count is taken before the choice, to show that site gets no new script while the focused
  // child runs it.
  const auto site_scripts = h.backend->window("site")->scripts.size();
  h.choose("desktop-back");
  EXPECT_EQ(h.backend->window("site-child-1")->scripts,
            std::vector<std::string>{std::string(kSiteScripts[2])});
  EXPECT_EQ(h.backend->window("site")->scripts.size(), site_scripts);

  // With every site window hidden the script goes nowhere, and both counts stay as they were.
  ASSERT_TRUE(h.app->get_window("site")->hide());
  ASSERT_TRUE(h.app->get_window("site-child-1")->hide());
  h.choose("desktop-forward");
  EXPECT_EQ(h.backend->window("site")->scripts.size(), site_scripts);
  EXPECT_EQ(h.backend->window("site-child-1")->scripts.size(), 1u);
}

// ---- zoom ----

TEST(MenuZoom, StepsBetweenFiftyAndThreeHundredOnEverySiteWindow) {
  Harness h;
  signed_in(h);
  add_child(h, "site-child-1", "/chat");
  ASSERT_TRUE(h.app->get_window("site-child-1")->set_focus());
  struct Step {
    const char* id;
    int times;
    std::uint32_t level;
  };
  // Zoom moves in steps of 10 and is clamped to 50..300; reset returns to 100. From 110, 25 steps
  // in stop at 300; four steps out from 100 reach 60. One more reaches 50, and three more stay at
  // 50.
  for (auto s : {Step{"desktop-zoom-in", 1, 110}, Step{"desktop-zoom-in", 25, 300},
                 Step{"desktop-zoom-reset", 1, 100}, Step{"desktop-zoom-out", 4, 60},
                 Step{"desktop-zoom-out", 1, 50}, Step{"desktop-zoom-out", 3, 50}}) {
    const int focused_before = h.count_ops("focus site-child-1");
    for (int i = 0; i < s.times; ++i) h.choose(s.id);
    // Each action hands the focus back to the child it was chosen in.
    EXPECT_EQ(h.count_ops("focus site-child-1"), focused_before + s.times);
    EXPECT_EQ(site_zoom_level(*h.app), s.level) << s.id << " x" << s.times;
    // Each site window gets level / 100 as its zoom factor, while main keeps 1.0.
    EXPECT_DOUBLE_EQ(h.backend->window("site")->zoom, s.level / 100.0);
    EXPECT_DOUBLE_EQ(h.backend->window("site-child-1")->zoom, s.level / 100.0);
    EXPECT_DOUBLE_EQ(h.backend->window("main")->zoom, 1.0);
    EXPECT_TRUE(h.backend->window("site-child-1")->state.focused);
  }
}

TEST(MenuZoom, NoVisibleSiteWindowChangesNothing) {
  Harness h;
  signed_out(h);
  for (const char* id : {"desktop-zoom-in", "desktop-zoom-out", "desktop-zoom-reset"}) {
    h.choose(id);
    // With no visible site window the level stays at kDefaultZoom.
    EXPECT_EQ(site_zoom_level(*h.app), kDefaultZoom) << id;
  }
}

// ---- maximise and full screen ----

TEST(MenuWindowToggles, ActOnTheFocusedWindowWhateverItIs) {
  Harness h;
  signed_in(h);
  ASSERT_TRUE(h.app->get_window("main")->show());
  ASSERT_TRUE(h.app->get_window("main")->set_focus());
  // The focused window here is main, so main is maximised and site is not; a second choice undoes
  // it.
  h.choose("desktop-maximize");
  EXPECT_TRUE(h.backend->window("main")->state.maximized);
  EXPECT_FALSE(h.backend->window("site")->state.maximized);
  h.choose("desktop-maximize");
  EXPECT_FALSE(h.backend->window("main")->state.maximized);

  add_child(h, "site-child-1", "/chat");
  ASSERT_TRUE(h.app->get_window("site-child-1")->set_focus());
  // Both full-screen items toggle the focused child the same way.
  for (const char* id : {"desktop-full-screen", "desktop-full-screen-window"}) {
    h.choose(id);
    EXPECT_TRUE(h.backend->window("site-child-1")->state.fullscreen) << id;
    h.choose(id);
    EXPECT_FALSE(h.backend->window("site-child-1")->state.fullscreen) << id;
  }
  EXPECT_FALSE(h.backend->window("main")->state.fullscreen);
  // A state query that fails counts as "not maximised".
  h.backend->fail("window_state", "gone", 100);
  h.choose("desktop-maximize");
  EXPECT_TRUE(h.backend->window("main")->state.maximized);
}

// ---- new site window ----

TEST(MenuNewWindow, OpensTheNextChildAtOverviewWithTheSiteHandlers) {
  Harness h;
  std::vector<std::string> installed;
  // Records the label each call passes in and marks the config, to show that the returned config
  // is the one the window is built from.
  InstallSiteHandlers install = [&](framework::WindowConfig config, const framework::App&,
                                    const std::string& label) {
    installed.push_back(label);
    config.initialization_script = "handlers";
    return config;
  };
  // No visible site window: nothing.
  open_new_site_window(*h.app, install);
  h.settle();
  EXPECT_TRUE(installed.empty());

  signed_in(h);
  for (int i = 1; i <= 2; ++i) {
    open_new_site_window(*h.app, install);
    h.settle();
  }
  // Children are numbered in order of creation.
  EXPECT_EQ(installed, (std::vector<std::string>{"site-child-1", "site-child-2"}));
  auto child = h.backend->window("site-child-2");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->url, kOrigin + "/overview");
  EXPECT_EQ(child->config.title, "LanternHook Dev");
  EXPECT_EQ(child->config.size.width, 1440);
  EXPECT_EQ(child->config.size.height, 900);
  EXPECT_EQ(child->config.min_size->width, 390);
  EXPECT_EQ(child->config.min_size->height, 600);
  EXPECT_EQ(child->config.initialization_script, "handlers");

  // Without the site handlers no window is built.
  open_new_site_window(*h.app, nullptr);
  h.settle();
  EXPECT_FALSE(h.backend->window("site-child-3"));
}

// ---- reload ----

struct ReloadCase {
  const char* shown;
  int reloads;
};

TEST(MenuReload, ReloadsSiteOnlyWhileItMayShowItsPage) {
  // Reload works on site pages and also on an outside sign-in page that site is showing. It does
  // nothing on about:blank.
  for (auto c : {ReloadCase{"https://localhost/inbox", 1},
                 ReloadCase{"https://login.microsoftonline.com/common/oauth2", 1},
                 ReloadCase{"about:blank", 0}}) {
    Harness h;
    signed_in(h);
    h.backend->set_url("site", c.shown);
    h.choose("desktop-reload");
    EXPECT_EQ(h.backend->window("site")->reloads, c.reloads) << c.shown;
  }
}

TEST(MenuReload, AlwaysSiteNeverAHiddenOneNorAStaleToken) {
  {
    Harness h;
    signed_in(h);
    add_child(h, "site-child-1", "/chat");
    ASSERT_TRUE(h.app->get_window("site-child-1")->set_focus());
    // Reload always targets site, even with a child focused, and never the child.
    h.choose("desktop-reload");
    EXPECT_EQ(h.backend->window("site")->reloads, 1);
    EXPECT_EQ(h.backend->window("site-child-1")->reloads, 0);
    // A hidden site is not reloaded, so the count stays at 1.
    ASSERT_TRUE(h.app->get_window("site")->hide());
    h.choose("desktop-reload");
    EXPECT_EQ(h.backend->window("site")->reloads, 1);
  }
  {
    Harness h;
    signed_in(h);
    ReloadToken token;
    {
      auto g = h.state->state.lock();
      // The token captures the owner, ticket, route counter and session flag, so any later change
      // to them makes it stale.
      token = ReloadToken{h.owner, g->open_ticket, g->route_counter, g->session_established};
    }
    store_pending_route(*h.state, "/inbox");  // a new pending route in between
    h.off_main([&] {
      reload_site_task(*h.app, token);
      return 0;
    });
    EXPECT_EQ(h.backend->window("site")->reloads, 0);
    (void)h.begin_action("newer");  // a newer account action: no reload at all
    h.choose("desktop-reload");
    EXPECT_EQ(h.backend->window("site")->reloads, 0);
  }
}

// ---- sign-out ----

std::optional<std::string> stored_session(Harness& h) {
  // Reads the em_session entry that the credential store keeps under the origin's service name.
  return h.store.peek(site_api::credential_service_name(kOrigin), "em_session");
}

// After sign-out main is visible and site is hidden on about:blank. Exactly one event has gone to
// main, giving native_sign_out as the reason, and the session and site-opened flags are cleared.
void expect_returned(Harness& h, const std::string& what) {
  EXPECT_TRUE(h.backend->window("main")->state.visible) << what;
  EXPECT_FALSE(h.backend->window("site")->state.visible) << what;
  EXPECT_EQ(h.site_url(), "about:blank") << what;
  auto events = h.backend->events();
  ASSERT_EQ(events.size(), 1u) << what;
  EXPECT_EQ(events[0].label, "main");
  EXPECT_NE(events[0].json.find(R"("payload":{"reason":"native_sign_out"})"), std::string::npos)
      << what;
  auto g = h.state->state.lock();
  EXPECT_FALSE(g->session_established) << what;
  EXPECT_FALSE(g->site_opened) << what;
}

struct SignOutCase {
  const char* what;
  bool session_cookie;
  bool site_reachable;
};

TEST(MenuSignOut, ClearsTheOriginsCookiesAndReturnsToSignIn) {
  for (auto c :
       {SignOutCase{"site answers", true, true}, SignOutCase{"site unreachable", true, false},
        SignOutCase{"no session cookie", false, true}}) {
    Harness h;
    signed_in(h);
    if (c.session_cookie) h.set_cookie("em_session", "session-value");
    h.set_cookie("crm_pref", "dark");
    ASSERT_TRUE(h.backend->set_cookie({"other", "1", "other.example", "/", true, false, {}}));
    // The unreachable case also makes clearing browsing data fail, to show the sign-out still
    // finishes.
    if (!c.site_reachable) h.backend->fail("clear_browsing_data", "refused");
    (void)h.store.write(site_api::credential_service_name(kOrigin), "em_session", "stored-value");
    // no_head makes the fake transport answer as an unreachable site.
    h.transport->next.no_head = !c.site_reachable;
    store_pending_route(*h.state, "/inbox");

    h.choose("desktop-sign-out");

    expect_returned(h, c.what);
    EXPECT_FALSE(h.has_cookie("em_session")) << c.what;
    EXPECT_FALSE(h.has_cookie("crm_pref")) << c.what;
    EXPECT_FALSE(h.has_cookie("lh_app_host")) << c.what;
    // Clearing the browsing data takes the other sites' cookies too; its failure is ignored.
    EXPECT_EQ(h.has_cookie("other"), !c.site_reachable) << c.what;
    // One more cookie is deleted when a session cookie exists.
    EXPECT_EQ(h.count_ops("delete_cookie "), c.session_cookie ? 3 : 2) << c.what;
    EXPECT_FALSE(h.state->state.lock()->app_host_cookie_verified) << c.what;
    EXPECT_FALSE(h.route()) << c.what;
    // The stored entry is not the menu sign-out's to delete.
    EXPECT_EQ(stored_session(h), "stored-value") << c.what;
    std::lock_guard lock(h.transport->mutex);
    // With no session cookie there is nothing to sign out on the server, so no request is sent.
    if (!c.session_cookie) {
      EXPECT_TRUE(h.transport->sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(h.transport->sent.size(), 1u) << c.what;
    const auto& sent = h.transport->sent[0];
    // The server sign-out is a DELETE to /api/auth/login with a 10 s timeout, carrying the session
    // cookie it ends.
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.url, kOrigin + "/api/auth/login");
    EXPECT_EQ(sent.timeout, 10s);
    bool cookie_header = false;
    for (const auto& [name, value] : sent.headers)
      cookie_header = cookie_header || (name == "Cookie" && value == "em_session=session-value");
    EXPECT_TRUE(cookie_header) << c.what;
  }
}

TEST(MenuSignOut, ASignInDuringTheRequestKeepsTheNewSession) {
  Harness h;
  signed_in(h);
  h.set_cookie("em_session", "old-session");
  // A new account action and a new session cookie arrive while the request is in flight. Sign-out
  // then keeps the cookie, sends no event and leaves the session established.
  h.transport->on_send = [&](const net::Request&) {
    (void)h.begin_action("password-sign-in");
    h.set_cookie("em_session", "new-session");
  };
  h.choose("desktop-sign-out");
  EXPECT_TRUE(h.has_cookie("em_session"));
  EXPECT_TRUE(h.backend->events().empty());
  EXPECT_TRUE(h.state->state.lock()->session_established);
}

TEST(MenuSignOut, ANewSessionCookieWithTheActionStillCurrentIsLeftAlone) {
  Harness h;
  signed_in(h);
  h.set_cookie("em_session", "old-session");
  // Only the cookie changes here, not the action; a cookie that no longer matches the one sent is
  // still left alone.
  h.transport->on_send = [&](const net::Request&) { h.set_cookie("em_session", "other"); };
  h.choose("desktop-sign-out");
  EXPECT_TRUE(h.has_cookie("em_session"));
  EXPECT_TRUE(h.backend->events().empty());
}

TEST(MenuSignOut, ADeepLinkStoredDuringTheSignOutSurvivesIt) {
  Harness h;
  signed_in(h);
  h.set_cookie("em_session", "session-value");
  store_pending_route(*h.state, "/inbox");
  // The route stored during the request survives, while the earlier /inbox route is gone.
  h.transport->on_send = [&](const net::Request&) { store_pending_route(*h.state, "/chat"); };
  h.choose("desktop-sign-out");
  expect_returned(h, "deep link");
  ASSERT_TRUE(h.route());
  EXPECT_EQ(h.route()->path, "/chat");
}

TEST(MenuSignOut, TwoInQuickSuccessionReturnOnce) {
  Harness h;
  signed_in(h);
  h.set_cookie("em_session", "session-value");
  // Both choices are queued before settling, yet main gets one event.
  h.backend->inject_menu("desktop-sign-out");
  h.backend->inject_menu("desktop-sign-out");
  h.settle();
  expect_returned(h, "twice");
}

TEST(MenuSignOut, APoisonedWindowLockStopsItButTheEarlierActionIsCancelled) {
  Harness h;
  signed_in(h);
  h.set_cookie("em_session", "session-value");
  // With the site-window lock poisoned, no request is sent and no cookie deleted. The earlier
  // action is still cancelled.
  h.locks->site_window.poison();
  h.choose("desktop-sign-out");
  EXPECT_TRUE(h.has_cookie("em_session"));
  EXPECT_TRUE(h.backend->events().empty());
  EXPECT_TRUE(h.transport->sent.empty());
  EXPECT_FALSE(site_action_is_current(*h.app, h.owner));
}

}  // namespace
