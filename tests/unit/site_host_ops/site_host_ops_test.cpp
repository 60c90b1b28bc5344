// The site host's operations on the headless backend: windows, webviews, the cookie jar and the op
// log, with a fake clock and a scripted account-action gate.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "../headless_drive.h"
#include "devsite/server.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "platform/credential_store.h"
#include "site_api/locks.h"
#include "site_api/session.h"
#include "site_host/cookie_store.h"
#include "site_host/pending_route.h"
#include "site_host/return_to_sign_in.h"
#include "site_host/rules/state_query.h"
#include "site_host/site_state.h"
#include "site_host/site_state_command.h"
#include "site_host/site_window.h"
#include "util/base64.h"

using namespace lh;
using namespace lh::site_host;
using namespace std::chrono_literals;
using framework::headless::HeadlessBackend;

namespace {

// The single origin that every test URL, cookie check and api_site_state call uses; Harness::url()
// appends a path to it.
const std::string kOrigin = "https://localhost";

// The account actions as the site host sees them: one snapshot the test moves at will.
struct FakeActions {
  // Guards current and available for both gate callbacks and for set(), so a step passed to
  // run_if_current runs while no set() can change the snapshot.
  std::mutex mutex;
  // Starts with no owner and counter 0; Harness replaces it with its own owner once the app is
  // built.
  ActionSnapshot current{std::nullopt, 0};
  // When false, both callbacks behave as if no action exists: the owner query yields nullopt and
  // run_if_current refuses without running the step.
  bool available = true;
  // The callbacks capture this, so the FakeActions must outlive every copy of the gate; in
  // Harness, app is declared after actions and is therefore destroyed first.
  ActionGate gate() {
    ActionGate g;
    g.current_site_owner = [this]() -> std::optional<ActionSnapshot> {
      std::lock_guard lock(mutex);
      if (!available) return std::nullopt;
      return current;
    };
    // Runs step only while the current snapshot still equals expected, and reports whether it ran;
    // equality covers owner and counter, so {"7",4} does not match {"7",3}.
    g.run_if_current = [this](const ActionSnapshot& expected, const std::function<void()>& step) {
      std::lock_guard lock(mutex);
      if (!available || current != expected) return false;
      step();
      return true;
    };
    return g;
  }
  void set(ActionSnapshot s) {
    std::lock_guard lock(mutex);
    current = std::move(s);
  }
};

// Builds a token shaped as payload.signature: JSON with sid s1 and exp in milliseconds, base64url
// encoded, followed by a fixed .sig. For example, exp_seconds 1800003600 is written as
// 1800003600000.
std::string token_expiring_at(std::int64_t exp_seconds) {
  return util::base64url_encode(R"({"sid":"s1","exp":)" + std::to_string(exp_seconds * 1000) +
                                "}") +
         ".sig";
}

// Builds and runs a headless app with one main window, shared site state, session locks, a
// scripted action gate and a fake clock, then exposes them to each test.
struct Harness {
  std::shared_ptr<HeadlessBackend> backend;
  // The app's timers read this clock, so the reveal fallback's delay passes only when a test calls
  // advance and pokes the timers.
  std::shared_ptr<framework::FakeClock> clock = std::make_shared<framework::FakeClock>();
  // The same SiteState the app manages, so tests can read and edit the record through
  // state->state.lock() between steps.
  std::shared_ptr<SiteState> state = std::make_shared<SiteState>(new_site_state());
  std::shared_ptr<site_api::SessionLocks> locks = std::make_shared<site_api::SessionLocks>();
  FakeActions actions;
  // The account action the tests treat as signed in (owner "7", counter 3); most opens pass it as
  // their owner.
  ActionSnapshot owner{std::string("7"), 3};
  // Optional because the App exists only after build() succeeds inside the constructor.
  std::optional<framework::App> app;

  explicit Harness(HeadlessBackend::Options backend_options = {})
      : backend(std::make_shared<HeadlessBackend>(backend_options)) {
    framework::AppContext ctx;
    ctx.config.identifier = "com.example.test";
    framework::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ctx.config.windows.push_back(main);
    // Allows plugin:event|listen for the main window alone, which the listen call at the end of
    // the constructor needs.
    ctx.access.allowed["plugin:event|listen"].push_back({{"main"}, {}, std::nullopt});
    framework::AppBuilder builder;
    builder.manage(state);
    builder.provide(locks);
    // The app gets a copy of the gate, but its callbacks still point at actions, so later set()
    // calls and changes to available reach the app.
    builder.provide(std::make_shared<ActionGate>(actions.gate()));
    framework::BuildOptions options;
    options.clock = clock;
    auto built = builder.build(std::move(ctx), backend, options);
    EXPECT_TRUE(built && *built);
    app = **built;
    // Runs the app and pumps once so the main window exists before the owner is set and the
    // listener is registered.
    app->run();
    backend->pump();
    // Sets the owner only after the app runs, so every test starts with the gate reporting owner.
    actions.set(owner);
    // Main subscribes to site-return with handler id 42; the return-to-sign-in tests then find the
    // emitted event among backend->events().
    backend->invoke("main", "plugin:event|listen", R"({"event":"site-return","handler":42})");
    backend->pump();
  }
  // Shuts the runtime down while state, locks and actions still exist, since members are destroyed
  // only after this body.
  ~Harness() { app->runtime().shutdown(); }

  template <class F>
  auto off_main(F fn) -> decltype(fn()) {
    // Runs fn through the headless drive helper against this backend and hands back fn's result.
    return lh::testing::off_main(*backend, std::move(fn));
  }
  void settle() { lh::testing::settle(*app, *backend); }
  bool has_op(const std::string& prefix) const {
    for (const auto& op : backend->ops())
      if (op.starts_with(prefix)) return true;
    return false;
  }
  // Dereferences the parse result, so path must form a valid URL when joined to kOrigin.
  util::Url url(const std::string& path) { return *util::parse_url(kOrigin + path); }
};

// ---- the record's own rules ----

TEST(SiteStateRules, RoutesAreReplacedNeverEditedAndClearedOnlyByTheirTicket) {
  SiteWindowState s = new_site_state();
  // Each put takes the next route_counter value as its id, so two puts of the same path still get
  // ids 1 and 2.
  auto first = put_pending_route(s, "/inbox");
  auto second = put_pending_route(s, "/inbox");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(second->id, 2u);
  // Clearing with the replaced route's ticket fails; only the current ticket clears, and clearing
  // with nullopt succeeds once nothing is stored.
  EXPECT_FALSE(clear_pending_route_if(s, first));
  EXPECT_TRUE(clear_pending_route_if(s, second));
  EXPECT_FALSE(s.pending_route);
  EXPECT_TRUE(clear_pending_route_if(s, std::nullopt));
  // At kCounterMax no new id can be issued: the put fails and stores nothing, rather than wrapping
  // to a reused id.
  s.route_counter = kCounterMax;
  EXPECT_FALSE(put_pending_route(s, "/chat"));
  EXPECT_FALSE(s.pending_route);
}

TEST(SiteStateRules, EntryOpenRefusedForAnotherUrlAndSignedOutResetNeedsAnOpen) {
  SiteWindowState s = new_site_state();
  ActionSnapshot owner{std::string("a"), 1};
  const std::string target = "https://localhost/auth/entry?t=1";
  // The pending hand-off holds only a digest of the target URL, against which begin_site_open
  // compares the URL it is given.
  s.entry_handoff = EntryHandoff{owner, {}, EntryPending{url_digest(target)}};
  s.current_page = CurrentPage{*util::parse_url("https://localhost/overview"), 4};
  s.open_ticket = 4;
  // A URL differing from the target by one character is refused, leaving open_ticket at 4 and
  // current_page in place.
  EXPECT_FALSE(begin_site_open(s, false, owner, target + "2"));
  EXPECT_EQ(s.open_ticket, 4u);
  EXPECT_TRUE(s.current_page);
  // The matching URL advances the ticket from 4 to 5, clears session_established and moves the
  // hand-off stage to EntryOpened.
  auto begin = begin_site_open(s, false, owner, target);
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->ticket, 5u);
  EXPECT_FALSE(s.session_established);
  EXPECT_TRUE(std::holds_alternative<EntryOpened>(s.entry_handoff->stage));

  SiteWindowState fresh = new_site_state();
  // On a record with no open, a SignedOut reset returns false and stores no route; a NativeSignOut
  // reset succeeds and stores its route.
  EXPECT_FALSE(reset_site_session(fresh, SignOutReason::SignedOut, "/inbox"));
  EXPECT_FALSE(fresh.pending_route);
  EXPECT_TRUE(reset_site_session(fresh, SignOutReason::NativeSignOut, "/inbox"));
  EXPECT_EQ(fresh.pending_route->path, "/inbox");
  EXPECT_TRUE(reset_site_session(fresh, SignOutReason::NativeSignOut, "/chat"));
  EXPECT_EQ(fresh.pending_route->path, "/inbox");  // a stored route is not replaced
}

TEST(SiteStateRules, SnapshotsAndCounters) {
  // Snapshots compare equal only when both owner and counter match; a present owner never equals
  // an absent one.
  EXPECT_EQ((ActionSnapshot{std::nullopt, 2}), (ActionSnapshot{std::nullopt, 2}));
  EXPECT_NE((ActionSnapshot{std::string("x"), 2}), (ActionSnapshot{std::nullopt, 2}));
  SiteState state(new_site_state());
  // The child counter starts at 0, so the first child number is 1 and its label is site-child-1.
  EXPECT_EQ(child_label(next_child_number(state)), "site-child-1");
  // Both counters saturate: at kCounterMax the next child number and the next open ticket stay
  // kCounterMax instead of wrapping.
  state.child_counter = kCounterMax;
  EXPECT_EQ(next_child_number(state), kCounterMax);
  EXPECT_EQ(next_child_number(state), kCounterMax);
  SiteWindowState s = new_site_state();
  s.open_ticket = kCounterMax;
  auto begin = begin_site_open(s, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->ticket, kCounterMax);
}

TEST(SiteStateRules, WithCurrentActionRunsOnlyForTheCurrentAction) {
  Harness h;
  // with_current_action returns fn's result wrapped in an optional when the snapshot is current; a
  // different counter or an unavailable gate gives an empty result.
  EXPECT_EQ(with_current_action(*h.app, h.owner, [] { return 5; }), 5);
  EXPECT_FALSE(with_current_action(*h.app, ActionSnapshot{std::string("7"), 4}, [] { return 5; }));
  h.actions.available = false;
  EXPECT_FALSE(with_current_action(*h.app, h.owner, [] { return 5; }));
}

// ---- geometry ----

TEST(SiteWindow, FitShrinksOnlyWindowsLargerThanTheWorkArea) {
  // Each case gives a work area, an outer size and an inner size; a missing want means the window
  // is left as it is.
  struct Case {
    const char* name;
    FitInput in;  // work area, outer, inner
    std::optional<framework::Size> want;
  };
  // The cases follow this rule: frame = outer minus inner, floored at 0; each inner dimension =
  // (work area minus frame) times 24/25, rounded down, at least 1. A 20 x 40 frame on 1000 x 700
  // gives 980 x 660, then 940 x 633. Both dimensions shrink even when only the height was over, as
  // the 1382 x 863 case shows.
  const std::vector<Case> cases = {
      {"a frame of 20 x 40", {{1000, 700}, {1460, 940}, {1440, 900}}, framework::Size{940, 633}},
      {"fits exactly", {{1000, 700}, {1000, 700}, {980, 660}}, std::nullopt},
      {"never below 1", {{10, 10}, {400, 400}, {1, 1}}, framework::Size{1, 1}},
      // A menu bar of 25 above a 1440 x 900 page: the window is 925 high.
      {"the menu bar does not fit a 1440 x 900 screen",
       {{1440, 900}, {1440, 925}, {1440, 900}},
       framework::Size{1382, 840}},
      {"the menu bar fits a 1920 x 1040 work area",
       {{1920, 1040}, {1440, 925}, {1440, 900}},
       std::nullopt},
      {"only the menu bar's height is over",
       {{1440, 924}, {1440, 925}, {1440, 900}},
       framework::Size{1382, 863}},
      {"an outer size below the inner counts no frame",
       {{1000, 700}, {1440, 800}, {1440, 900}},
       framework::Size{960, 672}},
  };
  // Checks has_value separately first, so a case wanting no change fails cleanly instead of
  // comparing an empty optional.
  for (const auto& c : cases) {
    const auto got = fit_inner_size(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name << ": " << got->width << "x" << got->height;
    }
  }
}

TEST(SiteWindow, FitMainWindowCentresTheShrunkWindow) {
  Harness h;
  auto main = h.app->get_window("main");
  // 3000 x 2000 exceeds the backend's default work area, which the expected values take as 1920 x
  // 1040 with no frame.
  ASSERT_TRUE(main->set_rect({{0, 0}, {3000, 2000}}));
  fit_main_window(*main);
  auto rect = h.backend->window("main")->state.rect;
  // 1920 * 24 / 25 is 1843 and 1040 * 24 / 25 is 998 in integer division; x is (1920 - 1843) / 2 =
  // 38.
  EXPECT_EQ(rect.size.width, 1920 * 24 / 25);
  EXPECT_EQ(rect.size.height, 1040 * 24 / 25);
  EXPECT_EQ(rect.position.x, (1920 - rect.size.width) / 2);
}

TEST(SiteWindow, CentredInTheWorkAreaAtNoLessThanTheMinimumSize) {
  struct Case {
    const char* name;
    framework::Rect area;
    framework::Size size;
    std::optional<framework::Size> min;
    framework::Rect want;
  };
  // Traces: 1000 x 700 with 940 x 633 centres at (30, 33), with the half pixel dropped; a minimum
  // height of 600 raises 576 to 600 and y to the area top; a size taller or wider than the area
  // keeps the area's top (32) or left (64), while the other axis is still centred, here (600 -
  // 576) / 2 = 12.
  const std::vector<Case> cases = {
      {"centred", {{0, 0}, {1000, 700}}, {940, 633}, std::nullopt, {{30, 33}, {940, 633}}},
      {"the minimum height is all the height",
       {{0, 0}, {1024, 600}},
       {983, 576},
       framework::Size{390, 600},
       {{20, 0}, {983, 600}}},
      {"a work area below a panel",
       {{0, 32}, {1024, 568}},
       {983, 545},
       framework::Size{390, 600},
       {{20, 32}, {983, 600}}},
      {"a work area right of a dock",
       {{64, 0}, {960, 600}},
       {921, 576},
       framework::Size{1000, 300},
       {{64, 12}, {1000, 576}}},
  };
  for (const auto& c : cases) {
    const auto got = centred_in_work_area(c.area, c.size, c.min);
    EXPECT_EQ(got.position.x, c.want.position.x) << c.name;
    EXPECT_EQ(got.position.y, c.want.position.y) << c.name;
    EXPECT_EQ(got.size.width, c.want.size.width) << c.name;
    EXPECT_EQ(got.size.height, c.want.size.height) << c.name;
  }
}

// Windows with a menu bar above their page: main's frame is its menu bar, so it is fitted and
// centred as a window that high, and its page keeps the minimum inner size.
TEST(SiteWindow, FitMainWindowCountsTheMenuBarInItsFrame) {
  struct Case {
    const char* name;
    framework::Size work_area;
    int bar;
    // want.position is the outer window's position and want.size the page's inner size; the outer
    // size is checked as the inner size plus bar.
    framework::Rect want;  // outer position, inner size
  };
  // On a 1440 x 900 screen with a 25 bar: 1440 x 875 scaled by 24/25 gives 1382 x 840, outer
  // height 865, position ((1440 - 1382) / 2, (900 - 865) / 2) = (29, 17). In the last case, 983 x
  // 552 is raised to the 600 minimum, giving 625 with the bar, which overflows 600, so the window
  // sits at y 0.
  const std::vector<Case> cases = {
      {"the window fits", {1920, 1040}, 25, {{0, 0}, {1440, 900}}},
      {"a 1440 x 900 screen", {1440, 900}, 25, {{29, 17}, {1382, 840}}},
      {"a frame of 0 x 40", {1000, 700}, 40, {{20, 13}, {960, 633}}},
      {"the minimum is all of a 1024 x 600 screen: at its top, whole on it",
       {1024, 600},
       0,
       {{20, 0}, {983, 600}}},
      {"the minimum and the bar are more than a 1024 x 600 screen",
       {1024, 600},
       25,
       {{20, 0}, {983, 600}}},
  };
  for (const auto& c : cases) {
    HeadlessBackend::Options options;
    // Gives the headless monitor the case's work area for both of its rectangles at scale 1.0.
    options.monitor = {{{0, 0}, c.work_area}, {{0, 0}, c.work_area}, 1.0};
    options.menu_bar_height = c.bar;
    auto backend = std::make_shared<HeadlessBackend>(options);
    framework::AppContext ctx;
    ctx.config.identifier = "com.example.test";
    framework::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.size = {1440, 900};
    config.min_size = framework::Size{390, 600};
    ctx.config.windows.push_back(config);
    framework::AppBuilder builder;
    auto built = builder.build(std::move(ctx), backend);
    ASSERT_TRUE(built && *built);
    framework::App app = **built;
    app.run();
    backend->pump();
    // Sets an app menu so main carries the configured menu bar, which is then counted as main's
    // whole frame.
    ASSERT_TRUE(app.set_app_menu({}));
    auto main = app.get_window("main");
    ASSERT_TRUE(main);
    fit_main_window(*main);
    const auto state = backend->window("main")->state;
    EXPECT_EQ(state.rect.position, c.want.position)
        << c.name << ": " << state.rect.position.x << "," << state.rect.position.y;
    EXPECT_EQ(state.rect.size, c.want.size)
        << c.name << ": " << state.rect.size.width << "x" << state.rect.size.height;
    EXPECT_EQ(state.outer_size, (framework::Size{c.want.size.width, c.want.size.height + c.bar}))
        << c.name;
    // Each case builds its own app, so each runtime is shut down before the next iteration.
    app.runtime().shutdown();
  }
}

TEST(SiteWindow, MirrorCopiesMaximizedStateOrPositionAndSize) {
  Harness h;
  framework::WindowConfig other;
  other.label = "site";
  ASSERT_TRUE(h.app->create_window(other));
  auto main = *h.app->get_window("main");
  auto site = *h.app->get_window("site");
  // The site window first takes main's position and size, then, once main is maximized, only its
  // maximized state.
  ASSERT_TRUE(main.set_rect({{40, 50}, {900, 700}}));
  mirror_window_geometry(main, site);
  EXPECT_EQ(h.backend->window("site")->state.rect.position.x, 40);
  EXPECT_EQ(h.backend->window("site")->state.rect.size.height, 700);
  ASSERT_TRUE(main.set_maximized(true));
  mirror_window_geometry(main, site);
  EXPECT_TRUE(h.backend->window("site")->state.maximized);
}

// The site window takes main's page size and main takes the site window's back: the pages are
// the same size, and each window is as much larger as its menu bar.
TEST(SiteWindow, TheSiteWindowAndMainShareTheirInnerSize) {
  HeadlessBackend::Options options;
  options.menu_bar_height = 25;
  Harness h(options);
  // Gives main its 25-high menu bar, so outer sizes below are inner plus 25.
  ASSERT_TRUE(h.app->set_app_menu({}));
  ASSERT_TRUE(h.app->get_window("main")->set_rect({{40, 50}, {1200, 800}}));
  ASSERT_TRUE(h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); }));
  // Marks the owner as the session owner and sends the reveal marker, so the site window is shown
  // with main's geometry.
  h.state->state.lock()->session_owner = h.owner;
  handle_site_title_change(*h.app, "site", std::string("x") + kRevealMarker);
  h.settle();
  auto site = h.backend->window("site")->state;
  EXPECT_TRUE(site.visible);
  EXPECT_EQ(site.rect.position, (framework::Point{40, 50}));
  // The site page matches main's 1200 x 800 inner size; its outer size is 1200 x 825 because of
  // the bar.
  EXPECT_EQ(site.rect.size, (framework::Size{1200, 800}));
  EXPECT_EQ(site.outer_size, (framework::Size{1200, 825}));

  // Moving and resizing the site window before the return shows that main's new rect comes from
  // the site window and not from main's old one.
  ASSERT_TRUE(h.app->get_window("site")->set_rect({{70, 80}, {1000, 700}}));
  request_return_to_sign_in(*h.app, SignOutReason::SignedOut, std::nullopt);
  h.settle();
  auto main = h.backend->window("main")->state;
  EXPECT_TRUE(main.visible);
  EXPECT_EQ(main.rect.position, (framework::Point{70, 80}));
  EXPECT_EQ(main.rect.size, (framework::Size{1000, 700}));
  EXPECT_EQ(main.outer_size, (framework::Size{1000, 725}));
}

// ---- open and reveal ----

TEST(SiteWindow, HandoffOpenWhileMainIsVisibleWaitsForTheSignalOrTheFallback) {
  Harness h;
  auto opened = h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); });
  ASSERT_TRUE(opened) << opened.error();
  auto site = h.backend->window("site");
  ASSERT_TRUE(site);
  // A hand-off open while main is visible creates the site window hidden and keeps main showing
  // until the page signals or the fallback fires.
  EXPECT_FALSE(site->state.visible);
  EXPECT_TRUE(h.backend->window("main")->state.visible);
  // The open writes the app-host cookie and marks it verified before loading the page.
  EXPECT_TRUE(h.state->state.lock()->app_host_cookie_verified);

  // The page's signal reveals; a second signal (another load) reveals nothing more.
  handle_site_title_change(*h.app, "site", std::string("Overview") + kRevealMarker);
  h.backend->pump();
  EXPECT_TRUE(h.backend->window("site")->state.visible);
  EXPECT_FALSE(h.backend->window("main")->state.visible);
  // Revealing consumes reveal_ticket, which is why a second marker from another load reveals
  // nothing more.
  EXPECT_FALSE(h.state->state.lock()->reveal_ticket);

  // A later hand-off open into the existing window reveals at once.
  ASSERT_TRUE(h.app->get_window("main")->show());
  ASSERT_TRUE(h.app->get_window("site")->hide());
  ASSERT_TRUE(h.off_main(
      [&] { return open_site_window(*h.app, h.url("/inbox"), true, HandoffOpen{h.owner}); }));
  h.backend->pump();
  EXPECT_TRUE(h.backend->window("site")->state.visible);
  EXPECT_EQ(h.backend->window("site")->url, kOrigin + "/inbox");
}

TEST(SiteWindow, FallbackRevealsAfterFourSecondsOnlyForItsOwnTicket) {
  Harness h;
  ASSERT_TRUE(h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); }));
  // 3999 ms is one short of the four-second fallback, so the site window stays hidden until the
  // last millisecond passes.
  h.clock->advance(3999ms);
  h.app->runtime().poke_timers();
  h.settle();
  EXPECT_FALSE(h.backend->window("site")->state.visible);
  h.clock->advance(1ms);
  h.app->runtime().poke_timers();
  // The timer thread hands a due timer to the pool on its own schedule; wait for its effect.
  EXPECT_TRUE(h.backend->run_until([&] { return h.backend->window("site")->state.visible; }));
  h.settle();
  EXPECT_FALSE(h.backend->window("main")->state.visible);

  // A ticket that is no longer due does nothing.
  ASSERT_TRUE(h.app->get_window("site")->hide());
  // With reveal_ticket at 99, a reveal for ticket 98 is stale and leaves the hidden window hidden.
  h.state->state.lock()->reveal_ticket = 99;
  h.off_main([&] {
    reveal_site_window(*h.app, 98);
    return 0;
  });
  EXPECT_FALSE(h.backend->window("site")->state.visible);
}

// The page-ready script itself runs in a real window (the GTK GUI tests).
TEST(SiteWindow, MarkerOnlyAtTheEndAndChildTitles) {
  // The marker counts only as the title's suffix; text after it means the page has not signalled.
  EXPECT_TRUE(title_signals_ready(kRevealMarker));
  EXPECT_FALSE(title_signals_ready(std::string("a") + kRevealMarker + "b"));
  // An empty or blank title falls back to the fixed app title, and a long title is cut to 120
  // characters.
  EXPECT_EQ(child_window_title(""), "LanternHook Dev");
  EXPECT_EQ(child_window_title("   "), "LanternHook Dev");
  EXPECT_EQ(child_window_title(std::string(200, 'x')), std::string(120, 'x'));
}

TEST(SiteWindow, HostCookieFailureOpensNothing) {
  Harness h;
  // Makes the backend's set_cookie fail, so the app-host cookie cannot be written.
  h.backend->fail("set_cookie", "refused");
  auto opened = h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "site_session_failed");
  EXPECT_FALSE(h.backend->window("site"));
  // The failed open creates no window and leaves open_ticket at 0, so no ticket is spent on it.
  EXPECT_EQ(h.state->state.lock()->open_ticket, 0u);
}

TEST(SiteWindow, RouteOpenFailsWhenSiteNoLongerShowsThePage) {
  Harness h;
  ASSERT_TRUE(h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); }));
  // Moves the site window to /chat, so a RouteOpen that expects /overview to be showing finds the
  // page changed and fails.
  h.backend->set_url("site", kOrigin + "/chat");
  auto route = *put_pending_route(*h.state->state.lock(), "/inbox");
  auto opened = h.off_main([&] {
    return open_site_window(
        *h.app, h.url("/inbox"), true,
        RouteOpen{h.owner, kOrigin + "/overview", route, CurrentPage{h.url("/overview"), 1}});
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "site_open_failed");
}

// ---- return to sign-in and the close request ----

struct ReturnCase {
  SignOutReason reason;
  const char* text;
};

TEST(ReturnToSignIn, EachReasonRearrangesTheWindowsAndTellsMain) {
  // Each reason gets a fresh Harness, so windows, events and state never carry over between
  // reasons.
  for (auto c : {ReturnCase{SignOutReason::SignedOut, "signed_out"},
                 ReturnCase{SignOutReason::NativeSignOut, "native_sign_out"},
                 ReturnCase{SignOutReason::EntryClosed, "entry_closed"},
                 ReturnCase{SignOutReason::GoogleUnavailable, "google_unavailable"},
                 ReturnCase{SignOutReason::SignInRequired, "sign_in_required"}}) {
    Harness h;
    ASSERT_TRUE(h.off_main(
        [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); }));
    h.state->state.lock()->session_owner = h.owner;
    handle_site_title_change(*h.app, "site", std::string("x") + kRevealMarker);
    // The site window is moved to x 70, so main's x after the return shows the geometry was copied
    // back.
    ASSERT_TRUE(h.app->get_window("site")->set_rect({{70, 80}, {1000, 800}}));
    framework::WindowConfig child;
    child.label = "site-child-1";
    ASSERT_TRUE(h.app->create_window(child));
    // The payload is a JSON object holding the reason's snake_case text.
    EXPECT_EQ(site_return_payload(c.reason), std::string(R"({"reason":")") + c.text + "\"}");

    // The return hides and blanks the site window, shows main at the site's place, closes
    // site-child-1, and emits exactly one event to main.
    request_return_to_sign_in(*h.app, c.reason, std::nullopt);
    h.settle();
    auto site = h.backend->window("site");
    auto main = h.backend->window("main");
    EXPECT_FALSE(site->state.visible) << c.text;
    EXPECT_EQ(site->url, "about:blank");
    EXPECT_TRUE(main->state.visible);
    EXPECT_EQ(main->state.rect.position.x, 70);
    EXPECT_FALSE(h.backend->window("site-child-1")) << c.text;
    auto events = h.backend->events();
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].label, "main");
    EXPECT_NE(events[0].json.find(R"("payload":{"reason":")" + std::string(c.text) + "\"}"),
              std::string::npos)
        << events[0].json;
    // Both session_established and site_opened are cleared, so a later close request or open
    // starts from signed-out state.
    auto g = h.state->state.lock();
    EXPECT_FALSE(g->session_established);
    EXPECT_FALSE(g->site_opened);
  }
}

TEST(ReturnToSignIn, StaleTokensChangeNothing) {
  Harness h;
  ASSERT_TRUE(h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); }));
  h.state->state.lock()->session_owner = h.owner;
  // A page load after the token was taken makes it stale.
  auto token = take_return_token(*h.state, h.owner);
  ASSERT_TRUE(token);
  h.state->state.lock()->open_ticket++;
  h.off_main([&] {
    return_to_sign_in_task(*h.app, *token, std::nullopt, SignOutReason::SignedOut);
    return 0;
  });
  EXPECT_TRUE(h.state->state.lock()->session_established);
  // Another account action began: no token at all.
  h.actions.set(ActionSnapshot{std::nullopt, 4});
  request_return_to_sign_in(*h.app, SignOutReason::SignedOut, "/inbox");
  h.settle();
  EXPECT_TRUE(h.state->state.lock()->session_established);
  // Once returned, a second signed_out does nothing.
  h.actions.set(h.owner);
  request_return_to_sign_in(*h.app, SignOutReason::SignedOut, std::nullopt);
  h.settle();
  EXPECT_FALSE(h.state->state.lock()->session_established);
  EXPECT_FALSE(take_return_token(*h.state, h.owner));
  // A poisoned window lock disables the return.
  h.locks->site_window.poison();
  h.state->state.lock()->session_established = true;
  auto again = take_return_token(*h.state, h.owner);
  h.off_main([&] {
    return_to_sign_in_task(*h.app, *again, std::nullopt, SignOutReason::NativeSignOut);
    return 0;
  });
  EXPECT_TRUE(h.state->state.lock()->session_established);
}

// A close request on the site window is refused and does not exit until the session is
// established; after that, it closes and the program exits with code 0.
TEST(SiteCloseRequest, EndsTheProgramOnlyOnceTheSessionIsEstablished) {
  {
    Harness h;
    framework::WindowConfig site;
    site.label = "site";
    site.close_handler = [&](const framework::Window&) {
      return handle_site_close_request(*h.app);
    };
    ASSERT_TRUE(h.app->create_window(site));
    EXPECT_FALSE(h.backend->request_close("site"));
    EXPECT_FALSE(h.backend->exit_code());
    h.state->state.lock()->session_established = true;
    EXPECT_TRUE(h.backend->request_close("site"));
    EXPECT_EQ(h.backend->exit_code(), 0);
  }
  {
    // During an entry hand-off whose page is loading: a return with entry_closed.
    Harness h;
    framework::WindowConfig site;
    site.label = "site";
    site.close_handler = [&](const framework::Window&) {
      return handle_site_close_request(*h.app);
    };
    ASSERT_TRUE(h.app->create_window(site));
    {
      auto g = h.state->state.lock();
      g->site_opened = true;
      g->open_ticket = 3;
      // An entry hand-off whose loaded stage carries ticket 3, equal to open_ticket, so its page
      // counts as still current.
      g->entry_handoff = EntryHandoff{h.owner, {}, EntryLoaded{3}};
    }
    ASSERT_TRUE(h.app->get_window("main")->hide());
    // Here the close is refused and turned into an entry_closed return: main is shown again, the
    // hand-off is dropped and the program keeps running.
    EXPECT_FALSE(h.backend->request_close("site"));
    h.settle();
    EXPECT_TRUE(h.backend->window("main")->state.visible);
    EXPECT_FALSE(h.state->state.lock()->entry_handoff);
    EXPECT_FALSE(h.backend->exit_code());
  }
}

// ---- pending route ----

TEST(PendingRoute, WaitsUntilSetupAndASignedInSite) {
  Harness h;
  // The second store is not a path and is rejected, so the first route keeps id 1.
  store_pending_route(*h.state, "/inbox");
  store_pending_route(*h.state, std::string("not a path"));
  EXPECT_EQ(peek_pending_route(*h.state)->id, 1u);
  // Signed out: no site window, the route waits.
  mark_site_host_ready(*h.app);
  h.settle();
  EXPECT_TRUE(h.state->state.lock()->host_ready);
  EXPECT_TRUE(peek_pending_route(*h.state));
  // A second launch twice in a row: the newer route replaces the older.
  take_second_instance_deep_link(*h.app, {"lh", "lanternhook-dev://open?path=%2Fchat"});
  take_second_instance_deep_link(*h.app, {"lh", "lanternhook-dev://open?path=%2Foverview"});
  h.settle();
  EXPECT_EQ(peek_pending_route(*h.state)->path, "/overview");
  EXPECT_EQ(peek_pending_route(*h.state)->id, 3u);
}

// Opens the site window, then edits the record as if its page were loaded and confirmed under a
// fresh open ticket, with the host ready.
void confirmed_site(Harness& h) {
  ASSERT_TRUE(h.off_main(
      [&] { return open_site_window(*h.app, h.url("/overview"), true, HandoffOpen{h.owner}); }));
  auto g = h.state->state.lock();
  g->session_owner = h.owner;
  g->host_ready = true;
  // Bumps open_ticket and records the current page under that new ticket, so the page belongs to
  // the latest open.
  g->open_ticket++;
  g->current_page = CurrentPage{h.url("/overview"), g->open_ticket};
  g->page_confirmed = true;
}

TEST(PendingRoute, OpensInAConfirmedSignedInSite) {
  Harness h;
  confirmed_site(h);
  // A cookie that expires an hour past the base time reads as Present, so the route opens in the
  // site window and is cleared.
  const auto token = token_expiring_at(1'800'000'000 + 3600);
  framework::Cookie cookie{"em_session", token, "localhost", "/", true, true, std::nullopt};
  ASSERT_TRUE(h.backend->set_cookie(cookie));
  take_second_instance_deep_link(*h.app, {"lh", "lanternhook-dev://open?path=%2Finbox"});
  h.settle();
  EXPECT_EQ(h.backend->window("site")->url, kOrigin + "/inbox");
  EXPECT_FALSE(peek_pending_route(*h.state));
}

TEST(PendingRoute, WithoutASessionCookieReturnsToSignInAndKeepsTheRoute) {
  Harness h;
  confirmed_site(h);
  store_pending_route(*h.state, "/inbox");
  // Without a session cookie, opening the route returns to sign-in: the site window is blanked and
  // main shown, while the route is kept for after sign-in.
  open_pending_route(*h.app);
  h.settle();
  EXPECT_EQ(h.backend->window("site")->url, "about:blank");
  EXPECT_TRUE(h.backend->window("main")->state.visible);
  EXPECT_EQ(peek_pending_route(*h.state)->path, "/inbox");
  EXPECT_FALSE(h.state->state.lock()->session_established);
}

// ---- cookies on the shared store ----

TEST(SiteCookies, SessionCookieStateFromTheJar) {
  Harness h;
  const auto good = token_expiring_at(1'800'000'000 + 3600);
  // Expires only 30 seconds past the same base, which the jar read reports as Unknown rather than
  // Present.
  const auto soon = token_expiring_at(1'800'000'000 + 30);
  using K = SessionCookieState::Kind;
  auto state = [&] { return h.off_main([&] { return read_session_cookie_state(*h.app); }); };
  EXPECT_EQ(state().kind, K::Absent);
  ASSERT_TRUE(h.backend->set_cookie({"em_session", soon, "localhost", "/", true, true, {}}));
  EXPECT_EQ(state().kind, K::Unknown);
  ASSERT_TRUE(h.backend->set_cookie({"em_session", good, "localhost", "/", true, true, {}}));
  auto present = state();
  EXPECT_EQ(present.kind, K::Present);
  EXPECT_EQ(present.value, good);
  // A second cookie with the same name on .localhost makes the read ambiguous, so it is Unknown
  // even though both values are good.
  ASSERT_TRUE(h.backend->set_cookie({"em_session", good, ".localhost", "/", true, true, {}}));
  EXPECT_EQ(state().kind, K::Unknown);  // two cookies of that name
  // A failing jar read also gives Unknown, never Absent.
  h.backend->fail("cookies_for", "unreadable");
  EXPECT_EQ(state().kind, K::Unknown);
}

TEST(SiteCookies, AppHostCookieIsWrittenAndReadBack) {
  Harness h;
  // ensure_app_host_cookie writes a secure, script-readable cookie whose value is desktop-dev.
  ASSERT_TRUE(h.off_main([&] { return ensure_app_host_cookie(*h.app); }));
  bool found = false;
  for (const auto& c : h.backend->all_cookies())
    if (c.name == "lh_app_host" && c.value == "desktop-dev" && !c.http_only && c.secure)
      found = true;
  EXPECT_TRUE(found);
  // Forgetting clears only the verified flag; with the jar unreadable, ensure then fails, because
  // it reads the cookie back after writing it.
  forget_app_host_cookie(*h.app);
  EXPECT_FALSE(h.state->state.lock()->app_host_cookie_verified);
  h.backend->fail("cookies_for", "unreadable");
  EXPECT_FALSE(h.off_main([&] { return ensure_app_host_cookie(*h.app); }));
}

// ---- api_site_state ----

struct SiteStateEnv {
  devsite::Server server;
  platform::MemoryCredentialStore store;
  site_api::SessionLocks locks;
  framework::FakeClock clock;
  // The services hold references to store, locks and clock, which are declared above it and are
  // therefore built first.
  site_api::Services services{.store = store, .locks = locks, .clock = clock};
  SiteStateEnv() {
    EXPECT_TRUE(server.start());
    services.transport_settings.ca_bundle = net::default_ca_bundle();
    // Points the transport at the local dev server, so requests for the origin reach it.
    services.transport_settings.connect_to = {server.connect_to()};
  }
};

TEST(ApiSiteState, AnswersModeSignedInAndReachable) {
  Harness h;
  SiteStateEnv env;
  auto probes = site_state_probes(env.services);
  auto ask = [&](const std::string& label, const std::string& origin) {
    return h.off_main([&] { return api_site_state(*h.app, label, origin, probes); });
  };
  // Only the main window may ask, and only for the configured origin; each refusal comes back as
  // an error string.
  auto wrong = ask("site", "https://elsewhere");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "This action is only available in the app's sign-in window.");
  EXPECT_EQ(ask("main", "https://elsewhere").error(),
            "This app can connect only to its configured LanternHook website");
  EXPECT_EQ(*ask("main", kOrigin), R"({"mode":"hosted","signedIn":false,"reachable":true})");

  // A cookie with any value counts; an empty one does not.
  ASSERT_TRUE(h.backend->set_cookie({"em_session", "", "localhost", "/", true, true, {}}));
  EXPECT_EQ(*ask("main", kOrigin), R"({"mode":"hosted","signedIn":false,"reachable":true})");
  ASSERT_TRUE(h.backend->set_cookie({"em_session", "x", ".localhost", "/", true, true, {}}));
  EXPECT_EQ(*ask("main", kOrigin), R"({"mode":"hosted","signedIn":true,"reachable":true})");

  // Site down, a valid stored session.
  Harness h2;
  env.server.stop();
  // The stored token expires an hour after the fake clock's current time, so it is still valid
  // while the server is stopped, giving reachable false with signedIn true.
  const auto now = unix_seconds(env.clock.system_now());
  (void)env.store.write(site_api::credential_service_name(kOrigin), "em_session",
                        token_expiring_at(now + 3600));
  auto answer = h2.off_main([&] { return api_site_state(*h2.app, "main", kOrigin, probes); });
  EXPECT_EQ(*answer, R"({"mode":"hosted","signedIn":true,"reachable":false})");
}

}  // namespace
