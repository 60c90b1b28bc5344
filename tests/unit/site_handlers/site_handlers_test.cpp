// The handlers of the site windows on the headless backend: navigations, new windows, page loads,
// permissions and downloads as a user and the page see them, with a fake clock, a recording URL
// opener and file revealer, and a temporary Downloads folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../headless_drive.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "site_api/locks.h"
#include "site_host/handle_downloads.h"
#include "site_host/open_outside_link.h"
#include "site_host/rules/page_policy.h"
#include "site_host/site_handlers.h"
#include "site_host/site_pages.h"
#include "site_host/site_platform.h"
#include "site_host/site_state.h"
#include "site_host/site_window.h"
#include "util/base64.h"
#include "util/uuid.h"

using namespace lh;
using namespace lh::site_host;
using namespace std::chrono_literals;
using framework::DownloadEvent;
using framework::DownloadEventKind;
using framework::PageLoadEvent;
using framework::PermissionKind;
using framework::PermissionVerdict;
using framework::headless::HeadlessBackend;
namespace fs = std::filesystem;

namespace {

// Every site address in these tests is built on this origin.
const std::string kOrigin = "https://localhost";

// Keeps the current action snapshot behind a mutex and hands out an ActionGate whose closures read
// and compare it. set changes which action counts as current, so a test can make the site's owner
// look replaced.
struct FakeActions {
  std::mutex mutex;
  ActionSnapshot current{std::nullopt, 0};
  // The closures capture this, so the object must outlive every gate copy. Harness declares app
  // after actions, so the app is destroyed first.
  ActionGate gate() {
    ActionGate g;
    g.current_site_owner = [this]() -> std::optional<ActionSnapshot> {
      std::lock_guard lock(mutex);
      return current;
    };
    // The step runs under the mutex and only when the expected snapshot equals the current one, so
    // a set from another thread cannot fall between check and step. The result tells the caller
    // whether it ran.
    g.run_if_current = [this](const ActionSnapshot& expected, const std::function<void()>& step) {
      std::lock_guard lock(mutex);
      if (current != expected) return false;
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

// A new folder under the system temp directory, named with a v4 UUID so that harnesses do not
// collide. It serves as the Downloads folder.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("lh-site-handlers-" + *util::uuid_v4());
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload keeps cleanup failures from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Builds and runs an app with one main window on the headless backend and a hand-advanced clock.
// It registers the site state, session locks, the action gate and a platform whose Downloads
// folder is the temp directory. Tests drive it through backend injections and read the recording
// opener, the revealer and the shared state.
struct Harness {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::shared_ptr<framework::FakeClock> clock = std::make_shared<framework::FakeClock>();
  std::shared_ptr<SiteState> state = std::make_shared<SiteState>(new_site_state());
  std::shared_ptr<platform::RecordingUrlOpener> opener =
      std::make_shared<platform::RecordingUrlOpener>();
  std::shared_ptr<platform::RecordingFileRevealer> revealer =
      std::make_shared<platform::RecordingFileRevealer>();
  TempDir downloads;
  FakeActions actions;
  // The action snapshot the site window is opened for. It is also made current in the gate, so by
  // default this test's action owns the site.
  ActionSnapshot owner{std::string("7"), 3};
  // Optional because the App exists only after build succeeds in the constructor. Declared last,
  // it is destroyed before the members its handlers use.
  std::optional<framework::App> app;

  Harness() {
    framework::AppContext ctx;
    ctx.config.identifier = "com.example.test";
    framework::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ctx.config.windows.push_back(main);
    // Lets only the main window listen for events, which is how returns() later sees what the site
    // sends back.
    ctx.access.allowed["plugin:event|listen"].push_back({{"main"}, {}, std::nullopt});
    framework::AppBuilder builder;
    builder.manage(state);
    builder.provide(std::make_shared<site_api::SessionLocks>());
    builder.provide(std::make_shared<ActionGate>(actions.gate()));
    // The platform's fourth entry returns a fresh v4 UUID on each call.
    builder.provide(std::make_shared<SitePlatform>(SitePlatform{
        opener, revealer,
        [dir = downloads.path]() -> std::expected<fs::path, std::string> { return dir; },
        [] { return *util::uuid_v4(); }}));
    framework::BuildOptions options;
    options.clock = clock;
    auto built = builder.build(std::move(ctx), backend, options);
    // build reports success at two levels, and both must hold before the App is taken out.
    EXPECT_TRUE(built && *built);
    app = **built;
    app->run();
    backend->pump();
    // The owner is made current only after the app runs, so later gate checks against it pass.
    actions.set(owner);
    // Main subscribes to "site-return" events, which returns() reads back from the main window's
    // events.
    backend->invoke("main", "plugin:event|listen", R"({"event":"site-return","handler":42})");
    backend->pump();
  }
  ~Harness() { app->runtime().shutdown(); }

  void settle() { lh::testing::settle(*app, *backend); }

  // `site` as the product opens it, showing `path`, with the session established for `owner`
  // (or not yet established) and the host cookie verified.
  void open_site(const std::string& path, bool established = true) {
    auto url = *util::parse_url(kOrigin + path);
    std::atomic<bool> done{false};
    std::expected<void, std::string> opened;
    // The open runs on a worker so that this thread stays free to pump the backend until it
    // finishes.
    std::thread worker([&] {
      opened = open_site_window(*app, url, true, HandoffOpen{owner});
      done = true;
    });
    backend->run_until([&] { return done.load(); });
    worker.join();
    backend->pump();  // what the open posted last, before the page's signal
    ASSERT_TRUE(opened) << opened.error();
    // The page says it is ready, so no reveal fallback is left waiting for the main thread.
    backend->inject_title("site", std::string("Overview") + kRevealMarker);
    backend->pump();
    ASSERT_TRUE(backend->window("site")->state.visible);
    // The session owner and established flag are set directly after the window shows, so each test
    // chooses whether the site counts as signed in.
    auto g = state->state.lock();
    g->session_owner = owner;
    g->session_established = established;
  }
  // Creates a child with the site handlers installed. With a page, a Started load makes it count
  // as having shown that page. Without one it stays at about:blank, which these tests treat as a
  // fresh child.
  void open_child_showing(const std::string& label, const std::optional<std::string>& page) {
    framework::WindowConfig child;
    child.label = label;
    child.url = page.value_or("about:blank");
    ASSERT_TRUE(app->create_window(install_site_handlers(child, *app, label)));
    if (page) backend->inject_page_load(label, *page, PageLoadEvent::Started);
  }
  // Every event delivered to main, in order, as JSON text. Tests search it for a return's reason.
  std::vector<std::string> returns() const {
    std::vector<std::string> out;
    for (const auto& e : backend->events())
      if (e.label == "main") out.push_back(e.json);
    return out;
  }
};

// Uses the first host of a host list, so tests need not name a particular host.
std::string host_url(std::string_view scheme, std::span<const std::string_view> hosts,
                     std::string_view path = "/") {
  return std::string(scheme) + "://" + std::string(hosts.front()) + std::string(path);
}

// ---- installation ----

TEST(SiteHandlers, SiteGetsEveryHandlerAndThePageReadyScriptChildrenNoScript) {
  // The site window gets the page-ready script and all seven handlers, close included. A child has
  // the other six and an empty initialization script.
  Harness h;
  h.open_site("/overview");
  const auto site = h.backend->window("site")->config;
  EXPECT_EQ(site.initialization_script, page_ready_script());
  EXPECT_TRUE(site.navigation_handler && site.new_window_handler && site.page_load_handler &&
              site.title_handler && site.download_handler && site.permission_handler &&
              site.close_handler);

  // Children are labelled site-child-<n>, numbered from 1.
  auto child = h.backend->inject_new_window("site", {kOrigin + "/tasks/1", {}, {}});
  ASSERT_EQ(child, "site-child-1");
  const auto config = h.backend->window("site-child-1")->config;
  EXPECT_TRUE(config.initialization_script.empty());
  EXPECT_TRUE(config.navigation_handler && config.new_window_handler && config.page_load_handler &&
              config.title_handler && config.download_handler && config.permission_handler);
}

TEST(SiteHandlers, HandlersDoNotKeepTheApplicationAlive) {
  std::weak_ptr<framework::Core> weak;
  framework::WindowConfig config;
  {
    Harness h;
    weak = h.app->core();
    // The config is copied out while the app lives and is used after the harness is gone.
    config = install_site_handlers(framework::WindowConfig{}, *h.app, "site");
  }
  // The handlers keep only weak references to the core, so it is gone once the harness is.
  EXPECT_TRUE(weak.expired());
  // A handler that outlives the application answers as a refusal.
  EXPECT_FALSE(config.navigation_handler(framework::Webview(weak, "site"), kOrigin + "/x", true));
}

// ---- navigation ----

struct NavCase {
  const char* name;
  std::string label;
  std::string url;
  bool established;
  // Whether the navigation handler lets the load continue in the window.
  bool proceeds;
  std::optional<std::string> opened;  // what the system handler received
};

// Each row uses a new harness, so one row's openings and throttling cannot affect the next. Site
// pages, about:srcdoc and https sign-in hosts proceed. A social path whose provider part is empty
// or holds a slash proceeds like a site page. The Google start goes to the system browser once
// established, or from a child. A tel link with a space or 129 digits, an empty mailto, a file
// link and other about pages are stopped without opening anything.
TEST(SiteNavigation, DecisionsAndTheirEffects) {
  const std::string google = kOrigin + "/api/auth/social/google/start";
  const std::vector<NavCase> cases = {
      {"site page", "site", kOrigin + "/inbox", true, true, {}},
      {"empty provider name", "site", kOrigin + "/api/auth/social//start", true, true, {}},
      {"provider name with slash", "site", kOrigin + "/api/auth/social/a/b/start", true, true, {}},
      {"srcdoc", "site", "about:srcdoc", true, true, {}},
      {"other about page", "site", "about:config", true, false, {}},
      {"https Microsoft host", "site", host_url("https", kMicrosoftSignInHosts), true, true, {}},
      {"http Microsoft host", "site", host_url("http", kMicrosoftSignInHosts), true, false,
       host_url("http", kMicrosoftSignInHosts)},
      {"web link", "site", "https://example.com/a?b=1", true, false, "https://example.com/a?b=1"},
      {"Google start established", "site", google, true, false, google},
      {"Google start in a child", "site-child-4", google, false, false, google},
      {"tel link", "site", "tel:+1-555-0100", true, false, "tel:+1-555-0100"},
      {"tel with a space", "site", "tel:+1 555", true, false, {}},
      {"tel of 129 bytes", "site", "tel:" + std::string(129, '1'), true, false, {}},
      {"mailto without address", "site", "mailto:", true, false, {}},
      {"file link", "site", "file:///etc/passwd", true, false, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.open_site("/overview", c.established);
    // Child rows first show a site page in the child, so it is not a fresh child.
    if (c.label.starts_with("site-child-")) h.open_child_showing(c.label, kOrigin + "/tasks");
    EXPECT_EQ(h.backend->inject_navigation(c.label, c.url), c.proceeds) << c.name;
    h.settle();
    const auto opened = h.opener->opened();
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u) << c.name;
      EXPECT_EQ(opened[0], *c.opened) << c.name;
    } else {
      EXPECT_TRUE(opened.empty()) << c.name;
    }
    // None of these decisions sends a return to main.
    EXPECT_TRUE(h.returns().empty()) << c.name;
  }
  Harness h;
  // handle_site_navigation refuses windows that are neither the site nor a numbered child: main
  // and a bare "site-child-" prefix.
  EXPECT_FALSE(handle_site_navigation(*h.app, "main", kOrigin + "/inbox"));
  EXPECT_FALSE(handle_site_navigation(*h.app, "site-child-", kOrigin + "/inbox"));
}

// Before the session is established, with this action's entry hand-off loaded at the current
// ticket, the Google start is refused and opens nothing. Exactly one return goes to main, with the
// reason google_unavailable.
TEST(SiteNavigation, GoogleStartBeforeTheSessionReturnsToSignIn) {
  Harness h;
  h.open_site("/signin", false);
  {
    // A sign-in entry of this action whose page loaded: the return is this action's to make.
    auto g = h.state->state.lock();
    // The loaded stage records the current open ticket, which makes the hand-off this page's own.
    g->entry_handoff = EntryHandoff{h.owner, {}, EntryLoaded{g->open_ticket}};
  }
  EXPECT_FALSE(h.backend->inject_navigation("site", kOrigin + "/api/auth/social/google/start?x=1"));
  h.settle();
  EXPECT_TRUE(h.opener->opened().empty());
  const auto returns = h.returns();
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_NE(returns[0].find(R"({"reason":"google_unavailable"})"), std::string::npos);
}

// Starting Apple sign-in lets the site window alone show Apple ID hosts. The permission holds at
// 599 s and ends at 600 s. It also ends when a site page starts loading there, while Apple's own
// pages keep it.
TEST(SiteNavigation, AppleStartAllowsAppleIdHostsForTenMinutesOrUntilASitePageStays) {
  const std::string apple_host = host_url("https", kAppleIdHosts, "/auth");
  const std::string apple_start = kOrigin + "/api/auth/social/apple/start";
  {
    Harness h;
    h.open_site("/overview");
    EXPECT_FALSE(h.backend->inject_navigation("site", apple_host));  // no provider yet
    EXPECT_TRUE(h.backend->inject_navigation("site", apple_start));
    EXPECT_TRUE(h.backend->inject_navigation("site", apple_host));
    // Another window has no such record.
    h.open_child_showing("site-child-1", kOrigin + "/tasks");
    EXPECT_FALSE(h.backend->inject_navigation("site-child-1", apple_host));
    // 599 s after the start the host is still allowed, and one more second ends it.
    h.clock->advance(599s);
    EXPECT_TRUE(h.backend->inject_navigation("site", apple_host));
    h.clock->advance(1s);
    EXPECT_FALSE(h.backend->inject_navigation("site", apple_host));
    h.settle();
  }
  {
    Harness h;
    h.open_site("/overview");
    EXPECT_TRUE(h.backend->inject_navigation("site", apple_start));
    // The provider's own pages load without ending the record; a site page that stays does.
    h.backend->inject_page_load("site", apple_host, PageLoadEvent::Started);
    EXPECT_TRUE(h.backend->inject_navigation("site", apple_host));
    h.backend->inject_page_load("site", kOrigin + "/inbox", PageLoadEvent::Started);
    EXPECT_FALSE(h.backend->inject_navigation("site", apple_host));
    h.settle();
    EXPECT_EQ(h.opener->opened().size(), 1u);
  }
}

// ---- links outside the program ----

TEST(OutsideLinks, OnlyWebMailTelephoneAndSmsReachTheSystemHandler) {
  platform::RecordingUrlOpener opener;
  // open_in_browser passes http, https, mailto, tel and sms to the opener. Every other scheme and
  // unparsable text is refused with the same browser message.
  for (const std::string url : {"https://example.com/", "http://example.com/x", "mailto:a@b.test",
                                "tel:+15550100", "sms:+15550100"})
    EXPECT_TRUE(open_in_browser(opener, url)) << url;
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share",
                                "lanternhook-dev://open?path=%2F", "not a url"}) {
    auto refused = open_in_browser(opener, url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Could not open your browser. Try again from the sign-in screen.");
  }
  // Only the five accepted addresses reached the opener.
  EXPECT_EQ(opener.opened().size(), 5u);

  // The 20-byte prefix plus 2029 'a' make exactly 2049 bytes, which open_link_outside refuses as
  // too long.
  const std::string long_url = "https://example.com/" + std::string(2049 - 20, 'a');
  ASSERT_EQ(long_url.size(), 2049u);
  auto too_long = open_link_outside(opener, long_url);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "This link cannot be opened outside the app.");
  // Once the opener fails, the caller gets the browser message, not the opener's own text.
  opener.fail_with("no launcher");
  auto failed = open_link_outside(opener, "https://example.com/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not open your browser. Try again from the sign-in screen.");
}

// A child that never showed a page closes after its outside link, while a child that showed a site
// page stays. A fresh child whose link repeats one just opened still closes, though its opening is
// dropped.
TEST(OutsideLinks, FreshChildClosesAfterItsLinkEvenWhenThrottled) {
  Harness h;
  h.open_site("/overview");
  h.open_child_showing("site-child-1", std::nullopt);
  h.open_child_showing("site-child-2", kOrigin + "/tasks");
  h.open_child_showing("site-child-3", std::nullopt);
  EXPECT_FALSE(h.backend->inject_navigation("site-child-1", "https://example.com/doc"));
  EXPECT_FALSE(h.backend->inject_navigation("site-child-2", "https://example.com/other"));
  EXPECT_FALSE(h.backend->inject_navigation("site-child-3", "https://example.com/doc"));
  h.settle();
  auto opened = h.opener->opened();
  std::sort(opened.begin(), opened.end());  // two pool threads open in either order
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/doc", "https://example.com/other"}));
  EXPECT_FALSE(h.backend->window("site-child-1"));
  EXPECT_TRUE(h.backend->window("site-child-2"));
  EXPECT_FALSE(h.backend->window("site-child-3"));  // its repeat was dropped, the close was not
  EXPECT_TRUE(h.backend->window("site"));
}

// Openings are throttled across all site windows. The same address 1 s later is dropped but opens
// again at 2 s, and at most five openings fit in 10 s. Trace: /1 at 0 s and 2 s, then /2 to /4
// from the child at 2 s make five, so /5 is refused.
TEST(OutsideLinks, RepeatsAndBurstsAreThrottledAcrossWindows) {
  Harness h;
  h.open_site("/overview");
  h.open_child_showing("site-child-1", kOrigin + "/tasks");
  EXPECT_FALSE(h.backend->inject_navigation("site", "https://example.com/1"));
  h.clock->advance(1s);
  EXPECT_FALSE(h.backend->inject_navigation("site", "https://example.com/1"));  // repeat: dropped
  h.clock->advance(1s);
  EXPECT_FALSE(h.backend->inject_navigation("site", "https://example.com/1"));  // 2 s: opens
  for (int i = 2; i <= 5; ++i)
    EXPECT_FALSE(
        h.backend->inject_navigation("site-child-1", "https://example.com/" + std::to_string(i)));
  h.settle();
  EXPECT_EQ(h.opener->opened().size(), 5u);  // the sixth in 10 s was refused
  h.clock->advance(8s);                      // the first opening is now 10 s old
  EXPECT_FALSE(h.backend->inject_navigation("site", "https://example.com/6"));
  h.settle();
  const auto opened = h.opener->opened();
  ASSERT_EQ(opened.size(), 6u);
  EXPECT_EQ(opened.back(), "https://example.com/6");
}

// ---- new windows ----

TEST(ChildWindows, LabelledInOrderSizedByThePageAndCarryingTheirOwnPolicy) {
  // A child defaults to 960×720 with a minimum of 390×480, is titled like the app and shows the
  // requested address.
  Harness h;
  h.open_site("/overview");
  EXPECT_EQ(h.backend->inject_new_window("site", {kOrigin + "/tasks/1", {}, {}}), "site-child-1");
  auto first = h.backend->window("site-child-1");
  EXPECT_EQ(first->state.rect.size.width, 960);
  EXPECT_EQ(first->state.rect.size.height, 720);
  EXPECT_EQ(first->config.min_size->width, 390);
  EXPECT_EQ(first->config.min_size->height, 480);
  EXPECT_EQ(first->state.title, "LanternHook Dev");
  EXPECT_EQ(first->url, kOrigin + "/tasks/1");

  // A child asks for a window of its own, placed and sized by the page; same-origin blobs and
  // about:blank stay inside too.
  EXPECT_EQ(
      h.backend->inject_new_window(
          "site-child-1", {kOrigin + "/chat", framework::Point{40, 50}, framework::Size{500, 600}}),
      "site-child-2");
  h.settle();
  auto second = h.backend->window("site-child-2")->state.rect;
  EXPECT_EQ(second.position.x, 40);
  EXPECT_EQ(second.position.y, 50);
  EXPECT_EQ(second.size.width, 500);
  EXPECT_EQ(second.size.height, 600);
  EXPECT_EQ(h.backend->inject_new_window("site", {"about:blank", {}, {}}), "site-child-3");
  EXPECT_EQ(h.backend->inject_new_window("site", {"blob:" + kOrigin + "/1f0c", {}, {}}),
            "site-child-4");

  // Microphone: the site window on the site origin may use it, a child may not.
  h.backend->inject_page_load("site-child-1", kOrigin + "/tasks/1", PageLoadEvent::Started);
  EXPECT_EQ(h.backend->inject_permission("site", PermissionKind::Microphone),
            PermissionVerdict::Allow);
  EXPECT_EQ(h.backend->inject_permission("site-child-1", PermissionKind::Microphone),
            PermissionVerdict::Deny);
  EXPECT_EQ(h.backend->inject_permission("site", PermissionKind::Camera), PermissionVerdict::Deny);
}

struct NewWindowCase {
  const char* name;
  std::string url;
  // The address the opener received, or none when nothing may leave.
  std::optional<std::string> opened;
};

// From a fresh child, a new window for an address that may not stay inside creates no window. Web
// pages, identity hosts and mail links go to the system browser. about:srcdoc, blobs of other
// origins and data URLs are dropped. The fresh child stays open, unlike after a refused
// navigation.
TEST(ChildWindows, AddressesThatMayNotStayInsideGetNoWindow) {
  const std::vector<NewWindowCase> cases = {
      {"srcdoc", "about:srcdoc", {}},
      {"web page", "https://example.com/doc", "https://example.com/doc"},
      {"identity host", host_url("https", kMicrosoftSignInHosts),
       host_url("https", kMicrosoftSignInHosts)},
      {"mail link", "mailto:team@example.com", "mailto:team@example.com"},
      {"blob of another origin", "blob:https://example.com/1f0c", {}},
      {"data URL", "data:text/html,hi", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.open_site("/overview");
    h.open_child_showing("site-child-7", std::nullopt);  // a fresh child is never closed here
    EXPECT_FALSE(h.backend->inject_new_window("site-child-7", {c.url, {}, {}})) << c.name;
    h.settle();
    const auto opened = h.opener->opened();
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u) << c.name;
      EXPECT_EQ(opened[0], *c.opened) << c.name;
    } else {
      EXPECT_TRUE(opened.empty()) << c.name;
    }
    EXPECT_TRUE(h.backend->window("site-child-7")) << c.name;
    // No site-child-1 exists, so no child window was made for the request.
    EXPECT_FALSE(h.backend->window("site-child-1")) << c.name;
  }
}

// With the host cookie unverified, a new window is refused before a child number is taken, so the
// counter stays 0.
TEST(ChildWindows, RefusedWhileTheHostCookieIsNotVerified) {
  Harness h;
  h.open_site("/overview");
  h.state->state.lock()->app_host_cookie_verified = false;
  EXPECT_FALSE(h.backend->inject_new_window("site", {kOrigin + "/tasks/1", {}, {}}));
  EXPECT_EQ(h.state->child_counter.load(), 0u);
}

// ---- page loads ----

struct SignInCase {
  const char* name;
  std::string url;
  std::optional<std::string> returns_to;  // none: the page stays
};

// A sign-in page (/login or /signin/) under an established session returns to sign-in. Main gets
// the signed_out reason, the window hides and the session is no longer established. A next or
// redirectTo value, decoded, becomes the pending route. A longer path or an extra email pair
// leaves the page showing.
TEST(SitePageLoad, SignInPageOfAnEstablishedSessionReturnsToSignIn) {
  const std::vector<SignInCase> cases = {
      {"next to tasks", kOrigin + "/login?next=%2Ftasks", "/tasks"},
      {"trailing slash", kOrigin + "/signin/?redirectTo=%2Ftasks", "/tasks"},
      {"no return path", kOrigin + "/login", std::nullopt},
      {"with an email pair", kOrigin + "/login?next=%2Ftasks&email=a%40b.test", {}},
      {"longer path", kOrigin + "/login/help", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.open_site("/overview");
    h.backend->inject_page_load("site", c.url, PageLoadEvent::Started);
    h.settle();
    const auto returns = h.returns();
    // The "no return path" row has no route yet still returns, so it is singled out by name.
    const bool returned = c.returns_to.has_value() || std::string(c.name) == "no return path";
    if (!returned) {
      EXPECT_TRUE(returns.empty()) << c.name;
      // A page that stays is recorded as the site window's page with its full address.
      EXPECT_EQ(page_of_window(*h.state, "site")->href(), c.url) << c.name;
      continue;
    }
    ASSERT_EQ(returns.size(), 1u) << c.name;
    EXPECT_NE(returns[0].find(R"({"reason":"signed_out"})"), std::string::npos) << c.name;
    EXPECT_FALSE(h.backend->window("site")->state.visible) << c.name;
    auto g = h.state->state.lock();
    EXPECT_FALSE(g->session_established) << c.name;
    if (c.returns_to) {
      ASSERT_TRUE(g->pending_route) << c.name;
      EXPECT_EQ(g->pending_route->path, *c.returns_to) << c.name;
    } else {
      EXPECT_FALSE(g->pending_route) << c.name;
    }
  }
}

TEST(SitePageLoad, OutsidePageGoesOutAndTheWindowGoesBackOrCloses) {
  Harness h;
  h.open_site("/overview");
  h.backend->inject_page_load("site", kOrigin + "/inbox", PageLoadEvent::Started);
  h.backend->inject_page_load("site", "https://example.com/x", PageLoadEvent::Started);
  h.settle();
  // An outside address loading in the site window goes to the system browser, and the window
  // returns to its last site page, /inbox.
  EXPECT_EQ(h.opener->opened(), std::vector<std::string>{"https://example.com/x"});
  EXPECT_EQ(h.backend->window("site")->url, kOrigin + "/inbox");

  // A child that showed a site page goes back to it; a fresh child exists only for the link.
  h.open_child_showing("site-child-1", kOrigin + "/tasks/1");
  h.open_child_showing("site-child-2", std::nullopt);
  h.backend->inject_page_load("site-child-1", "https://example.com/y", PageLoadEvent::Started);
  h.backend->inject_page_load("site-child-2", "https://example.com/z", PageLoadEvent::Started);
  h.settle();
  EXPECT_EQ(h.backend->window("site-child-1")->url, kOrigin + "/tasks/1");
  EXPECT_FALSE(h.backend->window("site-child-2"));
  // Three openings in all: one from the site window and one from each child.
  EXPECT_EQ(h.opener->opened().size(), 3u);

  // A scheme that may not leave opens nothing, and `site` without a page goes to the overview.
  h.state->state.lock()->window_pages.erase("site");
  h.backend->inject_page_load("site", "ftp://example.com/f", PageLoadEvent::Started);
  h.settle();
  EXPECT_EQ(h.opener->opened().size(), 3u);
  EXPECT_EQ(h.backend->window("site")->url, kOrigin + "/overview");
}

// Without a session as well as without a page, the fallback is the sign-in entry rather than
// /overview.
TEST(SitePageLoad, SiteWithoutSessionAndWithoutPageGoesToTheSignInEntry) {
  Harness h;
  h.open_site("/overview", false);
  h.state->state.lock()->window_pages.clear();
  h.backend->inject_page_load("site", "https://example.com/x", PageLoadEvent::Started);
  h.settle();
  EXPECT_EQ(h.backend->window("site")->url, kOrigin + "/signin");
}

// Confirmation needs a Finished load of the current page's address in the site window, plus a
// session cookie that has not expired.
TEST(SitePageLoad, FinishedPageOfTheEstablishedSessionIsConfirmed) {
  Harness h;
  h.open_site("/overview");
  h.app->get_webview("site")->navigate(kOrigin + "/inbox");
  h.backend->pump();
  // A Started load records the current page and leaves it unconfirmed until its finish.
  h.backend->inject_page_load("site", kOrigin + "/inbox", PageLoadEvent::Started);
  {
    auto g = h.state->state.lock();
    ASSERT_TRUE(g->current_page);
    EXPECT_EQ(g->current_page->url.href(), kOrigin + "/inbox");
    EXPECT_FALSE(g->page_confirmed);
  }
  // A finish of another page, or in a child, confirms nothing; no session cookie, nothing either.
  h.backend->inject_page_load("site", kOrigin + "/chat", PageLoadEvent::Finished);
  h.settle();
  EXPECT_FALSE(h.state->state.lock()->page_confirmed);
  h.backend->inject_page_load("site", kOrigin + "/inbox", PageLoadEvent::Finished);
  h.settle();
  EXPECT_FALSE(h.state->state.lock()->page_confirmed);

  // A session cookie that expires in an hour (the fake wall clock stands at 1 800 000 000 s).
  const std::string token = util::base64url_encode(R"({"sid":"s1","exp":1800003600000})") + ".sig";
  ASSERT_TRUE(h.backend->set_cookie({"em_session", token, "localhost", "/", true, true, {}}));
  h.backend->inject_page_load("site", kOrigin + "/inbox", PageLoadEvent::Finished);
  h.settle();
  EXPECT_TRUE(h.state->state.lock()->page_confirmed);
}

// site_window_may_show allows site pages, sign-in pages of the site and the Microsoft sign-in
// host. Other web hosts and about:blank are refused.
TEST(SiteWindowMayShow, SitePagesSignInPagesAndAllowedHostsOnly) {
  Harness h;
  h.open_site("/overview");
  const auto now = h.clock->steady_now();
  EXPECT_TRUE(site_window_may_show(*h.state, kOrigin + "/inbox", now));
  EXPECT_TRUE(site_window_may_show(*h.state, kOrigin + "/login?next=%2Ftasks", now));
  EXPECT_TRUE(site_window_may_show(*h.state, host_url("https", kMicrosoftSignInHosts), now));
  EXPECT_FALSE(site_window_may_show(*h.state, "https://example.com/", now));
  EXPECT_FALSE(site_window_may_show(*h.state, "about:blank", now));
}

// ---- page tickets of `site` ----

struct EntryStageCase {
  const char* name;
  EntryStage before;
  std::string loaded_url;
  bool becomes_loaded;  // at the new ticket
};

// Each start raises the open ticket from 4 to 5 and clears page confirmation. An opened stage
// whose digest matches the loaded address moves to loaded at ticket 5 when it was opened at 4. It
// stays put when opened at 5, the new ticket itself. A pending stage never moves, and a loaded
// stage follows every load to the new ticket.
TEST(SitePageTickets, EntryHandOffMovesOnOnlyForItsOwnPage) {
  const std::string entry = kOrigin + "/signin?intent=create";
  const std::vector<EntryStageCase> cases = {
      {"opened, its page", EntryOpened{4, url_digest(entry)}, entry, true},
      {"opened, another page", EntryOpened{4, url_digest(entry)}, kOrigin + "/inbox", false},
      {"opened at this very ticket", EntryOpened{5, url_digest(entry)}, entry, false},
      {"pending", EntryPending{url_digest(entry)}, entry, false},
      {"loaded follows every load", EntryLoaded{2}, kOrigin + "/inbox", true},
  };
  const ActionSnapshot owner{std::string("7"), 3};
  for (const auto& c : cases) {
    SiteState state(new_site_state());
    {
      auto g = state.state.lock();
      g->open_ticket = 4;
      g->page_confirmed = true;
      g->entry_handoff = EntryHandoff{owner, {}, c.before};
    }
    note_site_page_start(state, kOrigin, c.loaded_url);
    auto g = state.state.lock();
    EXPECT_EQ(g->open_ticket, 5u) << c.name;
    EXPECT_FALSE(g->page_confirmed) << c.name;
    // The sign-in entry itself is no site page; the pages after it are.
    EXPECT_EQ(g->current_page.has_value(), c.loaded_url != entry) << c.name;
    if (g->current_page) {
      EXPECT_EQ(g->current_page->ticket, 5u) << c.name;
    }
    const auto* loaded = std::get_if<EntryLoaded>(&g->entry_handoff->stage);
    EXPECT_EQ(loaded && loaded->ticket == 5, c.becomes_loaded) << c.name;
  }
}

// A record needs the current page's address and either an established session or this action's
// entry hand-off loaded at the current ticket.
TEST(SitePageTickets, FinishedPageRecordNeedsTheCurrentPageAndASessionOrItsEntry) {
  const ActionSnapshot owner{std::string("7"), 3};
  const auto inbox = *util::parse_url(kOrigin + "/inbox");
  SiteState state(new_site_state());
  // From a new state the first start takes ticket 1.
  note_site_page_start(state, kOrigin, inbox.href());
  EXPECT_FALSE(take_page_loaded_record(state, inbox, owner));  // no session, no entry
  state.state.lock()->session_established = true;
  EXPECT_FALSE(take_page_loaded_record(state, *util::parse_url(kOrigin + "/chat"), owner));
  auto record = take_page_loaded_record(state, inbox, owner);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->page.ticket, 1u);
  EXPECT_EQ(record->snapshot, owner);
  EXPECT_FALSE(record->entry_handoff);

  // With an entry hand-off: only its own action, once it reached this page.
  state.state.lock()->entry_handoff = EntryHandoff{owner, {}, EntryLoaded{1}};
  EXPECT_TRUE(take_page_loaded_record(state, inbox, owner));
  // A snapshot differing only in its first field gets no record.
  EXPECT_FALSE(take_page_loaded_record(state, inbox, ActionSnapshot{std::nullopt, 3}));
  // A hand-off still at the opened stage gives no record, even for this page.
  state.state.lock()->entry_handoff->stage = EntryOpened{1, url_digest(inbox.href())};
  EXPECT_FALSE(take_page_loaded_record(state, inbox, owner));

  // Pages off the site, and loads after the ticket is exhausted, have no current page.
  note_site_page_start(state, kOrigin, "https://example.com/");
  EXPECT_FALSE(state.state.lock()->current_page);
  // From one below kCounterMax the next start reaches kCounterMax and gets no current page, so the
  // maximum ticket is never given to a page.
  state.state.lock()->open_ticket = kCounterMax - 1;
  note_site_page_start(state, kOrigin, inbox.href());
  EXPECT_FALSE(state.state.lock()->current_page);
  EXPECT_EQ(state.state.lock()->open_ticket, kCounterMax);
}

// ---- downloads ----

DownloadEvent requested(std::string url, std::string proposed) {
  // A download request for the given address and proposed destination, not yet successful. The
  // handler writes its chosen path back into destination.
  return {DownloadEventKind::Requested, std::move(url), std::move(proposed), false};
}

// Each accepted download gets its own new folder whose name starts "LanternHook Dev-", under the
// canonical Downloads path. The proposed name loses its directories and ':' and '?' become '_', so
// "/tmp/x/report:2024?.csv" becomes report_2024_.csv. The final path is kept in active_downloads.
TEST(SiteDownloads, AcceptedIntoANewFolderOfTheirOwn) {
  Harness h;
  h.open_site("/overview");
  auto first = requested(kOrigin + "/api/export.csv", "/tmp/x/report:2024?.csv");
  auto second = requested(kOrigin + "/api/export.csv", "report.csv");
  ASSERT_TRUE(h.backend->inject_download("site", first));
  ASSERT_TRUE(h.backend->inject_download("site", second));
  // The destinations are read after injection because the handler rewrote them.
  const fs::path a(first.destination), b(second.destination);
  EXPECT_EQ(a.filename(), "report_2024_.csv");
  EXPECT_EQ(a.parent_path().parent_path(), fs::canonical(h.downloads.path));
  EXPECT_TRUE(a.parent_path().filename().string().starts_with("LanternHook Dev-"));
  EXPECT_TRUE(fs::is_directory(a.parent_path()));
  EXPECT_NE(a.parent_path(), b.parent_path());
  EXPECT_TRUE(h.state->state.lock()->active_downloads.contains(a));
}

struct RefusedDownloadCase {
  const char* name;
  std::string label;
  std::string page;
  std::string url;
};

// Downloads are refused when the window shows another origin, the address is foreign, or a blob
// points at the origin's root. Nothing is written, and no message is shown since the site did not
// start them.
TEST(SiteDownloads, RefusedOutsideTheSiteOrigin) {
  const std::vector<RefusedDownloadCase> cases = {
      {"child showing another origin", "site-child-1", "https://example.com/", kOrigin + "/f.csv"},
      {"foreign download URL", "site", kOrigin + "/inbox", "https://example.com/f.csv"},
      {"blob of the root path", "site", kOrigin + "/inbox", "blob:" + kOrigin + "/"},
      {"not a site window", "main", kOrigin + "/inbox", kOrigin + "/f.csv"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.open_site("/overview");
    framework::WindowConfig other;
    other.label = c.label;
    if (c.label == "main") {
      // main keeps its own config, which has no download handler.
      other = h.backend->window("main")->config;
    } else if (c.label != "site") {
      ASSERT_TRUE(h.app->create_window(install_site_handlers(other, *h.app, c.label)));
    }
    if (c.label == "main") {
      // `main` carries no download handler: its downloads are refused by the framework.
      h.backend->set_url("main", c.page);
      auto event = requested(c.url, "f.csv");
      EXPECT_FALSE(h.backend->inject_download("main", event)) << c.name;
      EXPECT_FALSE(handle_site_download(*h.app, *h.app->get_webview("main"), event)) << c.name;
      continue;
    }
    h.backend->set_url(c.label, c.page);
    auto event = requested(c.url, "f.csv");
    EXPECT_FALSE(h.backend->inject_download(c.label, event)) << c.name;
    EXPECT_TRUE(fs::is_empty(h.downloads.path)) << c.name;
    // Not the site's own download: nothing the user asked for, so nothing to tell.
    EXPECT_TRUE(h.backend->messages().empty()) << c.name;
  }
}

// A download of the site that cannot be saved is cancelled, and its own window says why.
TEST(SiteDownloads, ARefusedDownloadOfTheSiteTellsItsWindowWhy) {
  Harness h;
  h.open_site("/overview");
  // A file in place of the Downloads folder makes saving impossible. The download is cancelled,
  // and the site window, not main, shows the error with its detail.
  fs::remove_all(h.downloads.path);
  std::ofstream(h.downloads.path) << "not a folder";
  auto event = requested(kOrigin + "/api/reports/weekly.csv", "report.csv");
  EXPECT_FALSE(h.backend->inject_download("site", event));
  // The message is posted, so the backend is pumped before it is read.
  h.backend->pump();
  const auto messages = h.backend->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "site");
  EXPECT_EQ(messages[0].second.title, "LanternHook Dev");
  EXPECT_EQ(messages[0].second.text, "The download could not be saved.");
  EXPECT_EQ(messages[0].second.detail, "Downloads parent must be a directory");
}

// With one download per second, those at 0 to 31 s pass and the 33rd at 32 s is refused with a
// message. A data: URL from the site window is accepted once the window has moved on.
TEST(SiteDownloads, ThirtyTwoWithinTenMinutes) {
  Harness h;
  h.open_site("/overview");
  for (int i = 1; i <= 32; ++i) {
    auto event = requested(kOrigin + "/f", "f.csv");
    EXPECT_TRUE(h.backend->inject_download("site", event)) << i;
    h.clock->advance(1s);
  }
  EXPECT_TRUE(h.backend->messages().empty());
  auto refused = requested(kOrigin + "/f", "f.csv");
  EXPECT_FALSE(h.backend->inject_download("site", refused));
  h.backend->pump();
  ASSERT_EQ(h.backend->messages().size(), 1u);
  EXPECT_EQ(h.backend->messages()[0].second.detail,
            "Too many downloads in a short time; try again in a few minutes");
  h.clock->advance(600s - 32s);  // the first is now 600 s old
  auto again = requested("data:text/csv,a", "f.csv");
  EXPECT_TRUE(h.backend->inject_download("site", again));
}

// A failed finish drops its download without revealing it, and a finish for an unknown destination
// is ignored. A successful finish reveals the file once and forgets it, so the repeat reveals
// nothing and active_downloads ends empty.
TEST(SiteDownloads, FinishedWholeDownloadIsRevealedOnce) {
  Harness h;
  h.open_site("/overview");
  auto ok = requested("blob:" + kOrigin + "/4a7e", "a.csv");
  auto broken = requested(kOrigin + "/b", "b.csv");
  ASSERT_TRUE(h.backend->inject_download("site", ok));
  ASSERT_TRUE(h.backend->inject_download("site", broken));
  std::ofstream(ok.destination) << "a";
  std::ofstream(broken.destination) << "b";

  DownloadEvent failed{DownloadEventKind::Finished, broken.url, broken.destination, false};
  h.backend->inject_download("site", failed);
  // This destination was never accepted, so it matches no active download.
  DownloadEvent unknown{DownloadEventKind::Finished, ok.url, h.downloads.path / "x.csv", true};
  h.backend->inject_download("site", unknown);
  DownloadEvent finished{DownloadEventKind::Finished, ok.url, ok.destination, true};
  h.backend->inject_download("site", finished);
  h.backend->inject_download("site", finished);  // already forgotten
  h.settle();
  EXPECT_EQ(h.revealer->revealed(), std::vector<fs::path>{fs::path(ok.destination)});
  EXPECT_TRUE(h.state->state.lock()->active_downloads.empty());
}

TEST(SiteDownloads, RevealNeedsAnExistingFileAndAWorkingRevealer) {
  TempDir dir;
  const auto file = dir.path / "a.csv";
  std::ofstream(file) << "a";
  platform::RecordingFileRevealer revealer;
  EXPECT_TRUE(reveal_download(revealer, file));
  // A relative path, a missing file and a directory all count as not found.
  for (const fs::path& missing : {fs::path("a.csv"), dir.path / "none.csv", dir.path}) {
    auto r = reveal_download(revealer, missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error(), "The download could not be found.");
  }
  revealer.fail_with("no file manager");
  auto r = reveal_download(revealer, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The download folder could not be opened.");
  // The revealer holds only the first, successful reveal.
  EXPECT_EQ(revealer.revealed().size(), 1u);
}

}  // namespace

// The page's own frames and scripts cannot send the user out of the program: what they ask for is
// only stopped. The user's own click opens outside.
TEST(OutsideLinks, OnlyTheUsersOwnNavigationOpensOutside) {
  Harness h;
  h.open_site("/overview");
  // With the user flag false, neither a web frame nor a mail link reaches the opener.
  EXPECT_FALSE(h.backend->inject_navigation("site", "https://ads.example/frame", false));
  EXPECT_FALSE(h.backend->inject_navigation("site", "mailto:team@example.com", false));
  // The user's own navigation is still stopped in the window, but its address goes to the system
  // browser.
  EXPECT_FALSE(h.backend->inject_navigation("site", "https://example.com/clicked", true));
  h.settle();
  EXPECT_EQ(h.opener->opened(), std::vector<std::string>{"https://example.com/clicked"});
}
