// The GTK/WebKitGTK backend in real windows (run under Xvfb with a session bus of its own, one
// process per test): the embedded page with its policy, the command bridge, events, site pages
// and their handlers (initialization script, navigation, new windows, titles, downloads), closing
// main, a second launch and cookies that survive a restart.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "context/app_config.h"
#include "context/asset_provider.h"
#include "framework/gtk/bridge_message.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_app.h"
#include "gui_harness.h"
#include "platform/secret_store.h"
#include "shell/permission.h"
#include "shell/run.h"
#include "site_host/site_window.h"
#include "util/json.h"

// Last: Xlib defines macros (None, Status, True, ...) that other headers may use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo-xlib.h>

namespace lh {
namespace framework {
// Page load events by name in the test output.
void PrintTo(PageLoadEvent event, std::ostream* out) {
  *out << (event == PageLoadEvent::Started ? "Started" : "Finished");
}
}  // namespace framework

namespace {

using framework::App;
using framework::AppBuilder;
using framework::Call;
using framework::PageLoadEvent;
using framework::gtk::GtkBackend;
using gui_test::embedded_assets;
using gui_test::page_json;
using gui_test::screenshot;
using gui_test::spin_until;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An application on the real backend with the compiled-in context and a test command handler:
// "echo" answers its arguments with the caller's identity, "refuse" rejects with "nope".
struct GuiApp : gui_test::GuiAppBase {
  std::vector<std::string> load_urls;      // the address of each of `loads`
  std::vector<std::string> calls;          // command names that reached the handler
  std::vector<framework::Responder> held;  // answers of "hold" calls, kept for the test
  std::vector<std::pair<std::string, framework::PermissionKind>> permissions;

  explicit GuiApp(GtkBackend::Options options = {}) {
    if (!options.assets) options.assets = embedded_assets();
    auto assets = options.assets;
    backend = std::make_shared<GtkBackend>(std::move(options));
    AppBuilder builder;
    builder.on_page_load(
        [this](const framework::Webview& w, const std::string& url, PageLoadEvent e) {
          loads.emplace_back(w.label(), e);
          load_urls.push_back(url);
        });
    builder.invoke_handler([this](const App&, Call& call) {
      calls.push_back(call.command);
      if (call.command == "echo") {
        util::Json answer = {{"args", util::parse_json(call.payload.json_text()).value_or(nullptr)},
                             {"label", call.webview_label},
                             {"url", call.webview_url}};
        call.responder.resolve(util::dump_json(answer));
        return true;
      }
      if (call.command == "hold") {
        held.push_back(std::move(call.responder));
        return true;
      }
      if (call.command == "stream") {
        // Twenty messages from a worker thread over the channel the page sent.
        auto args = util::parse_json(call.payload.json_text());
        auto channel = app->channel(call.webview_label, (*args)["channel"].get<std::string>());
        if (!channel) {
          call.responder.reject_message(channel.error());
          return true;
        }
        std::thread([channel = *channel] {
          for (int i = 0; i < 20; ++i) (void)channel.send("{\"n\":" + std::to_string(i) + "}");
        }).detach();
        call.responder.resolve("null");
        return true;
      }
      if (call.command == "refuse") {
        call.responder.reject_message("nope");
        return true;
      }
      return false;
    });
    builder.on_permission([this](const framework::Webview& w, framework::PermissionKind kind) {
      permissions.emplace_back(w.label(), kind);
      return shell::decide_permission_request(w, kind);
    });
    build(builder, std::move(assets));
  }
};

TEST(GtkGui, MainLoadsTheEmbeddedPageWithItsPolicyHeader) {
  GuiApp gui;
  int code = gui.run([&] {
    WebKitWebView* view = gui.main_view();
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "lanternhook://app.invalid/index.html");
    auto expected = embedded_assets()->lookup("/index.html");
    ASSERT_TRUE(expected);
    EXPECT_NE(expected->content_security_policy.find("script-src 'self' 'sha256-"),
              std::string::npos);
    // The policy in force is the one sent with the page: a violation report quotes it whole.
    EXPECT_EQ(page_json(view, R"(
      const seen = new Promise((resolve) => document.addEventListener(
          'securitypolicyviolation', (e) => resolve(e.originalPolicy), { once: true }));
      const s = document.createElement('script');
      s.textContent = '1';
      document.body.appendChild(s);
      return await seen;)"),
              util::json_string(expected->content_security_policy));
    // The page's own script ran under the policy: it names the development build (the document's
    // own title is the product's) and shows its first screen, the connection check.
    EXPECT_TRUE(spin_until(
        [&] { return page_json(view, "return document.title") == "\"LanternHook Dev\""; }));
    EXPECT_EQ(page_json(view, "return document.querySelector('[data-development-badge]').hidden"),
              "false");
    EXPECT_EQ(page_json(view, "return document.getElementById('boot').hidden"), "false");
    EXPECT_EQ(page_json(view, "return document.getElementById('login').hidden"), "true");
    EXPECT_EQ(page_json(view, "return typeof window.__LH_INTERNALS__.invoke"), "\"function\"");
    GtkWindow* window = gui.backend->gtk_window("main");
    EXPECT_STREQ(gtk_window_get_title(window), "LanternHook Dev");
    EXPECT_TRUE(screenshot(view, "gtk-main-index"));
  });
  EXPECT_EQ(code, 0);
  // Started before Finished, both for main.
  ASSERT_GE(gui.loads.size(), 2u);
  EXPECT_EQ(gui.loads.front(), std::make_pair(std::string("main"), PageLoadEvent::Started));
}

TEST(GtkGui, InlineScriptInjectedIntoThePageIsBlocked) {
  GuiApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    std::string result = page_json(view, R"(
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      const st = document.createElement('style');
      st.textContent = 'body { background: red; }';
      document.head.appendChild(st);
      // The violation events are queued; wait for both, within a bound.
      while (violations.length < 2) await new Promise((r) => setTimeout(r, 20));
      return { ran: window.__inlineRan === true, violations,
               background: getComputedStyle(document.body).backgroundColor };)");
    auto parsed = util::parse_json(result);
    ASSERT_TRUE(parsed) << result;
    EXPECT_FALSE((*parsed)["ran"].get<bool>()) << result;
    EXPECT_NE((*parsed)["background"], "rgb(255, 0, 0)") << result;
    EXPECT_NE(result.find("script-src"), std::string::npos) << result;
    EXPECT_TRUE(screenshot(view, "gtk-inline-blocked"));
  });
}

TEST(GtkGui, CommandRoundTripsWithTheWebviewsIdentity) {
  GuiApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    // The payload cannot claim another identity: label and URL come from the receiving webview.
    auto echoed = util::parse_json(page_json(
        view,
        "return await window.__LH_INTERNALS__.invoke('echo', {text: 'h\u00e9', label: 'site'})"));
    ASSERT_TRUE(echoed);
    EXPECT_EQ((*echoed)["args"]["text"], "h\u00e9");
    EXPECT_EQ((*echoed)["label"], "main");
    EXPECT_EQ((*echoed)["url"], "lanternhook://app.invalid/index.html");
    EXPECT_EQ(page_json(view,
                        "try { await window.__LH_INTERNALS__.invoke('refuse'); return 'resolved'; }"
                        " catch (e) { return e; }"),
              "\"nope\"");
    EXPECT_EQ(page_json(view,
                        "try { await window.__LH_INTERNALS__.invoke('missing_command'); }"
                        " catch (e) { return e; }"),
              "\"Command missing_command not found\"");
    // Many calls in flight at once are each answered once, in any order.
    EXPECT_EQ(page_json(view, R"(
      const all = await Promise.all([...Array(50).keys()].map(
          (i) => window.__LH_INTERNALS__.invoke('echo', { i })));
      return all.every((a, i) => a.args.i === i);)"),
              "true");
    EXPECT_EQ(gui.backend->pending_calls(), 0u);
  });
  EXPECT_EQ(std::count(gui.calls.begin(), gui.calls.end(), "echo"), 51);
}

TEST(GtkGui, ChannelMessagesFromAWorkerArriveInOrder) {
  GuiApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    ASSERT_EQ(page_json(view, R"(
      const b = window.__LH_INTERNALS__;
      window.__messages = [];
      const id = b.transformCallback((d) => window.__messages.push(d));
      await b.invoke('stream', { channel: '__CHANNEL__:' + id });
      return true;)"),
              "true");
    EXPECT_TRUE(
        spin_until([&] { return page_json(view, "return window.__messages.length") == "20"; }));
    EXPECT_EQ(page_json(view,
                        "return window.__messages.every((d, i) => d.index === i && "
                        "d.message.n === i)"),
              "true");
  });
}

TEST(GtkGui, AStaleAnswerNeverReachesTheReloadedPage) {
  GuiApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    const std::string start_hold = R"(
      window.__settled = null;
      window.__LH_INTERNALS__.invoke('hold').then((v) => { window.__settled = v; });
      return true;)";
    ASSERT_EQ(page_json(view, start_hold), "true");
    ASSERT_TRUE(spin_until([&] { return gui.held.size() == 1; }));
    gui.loads.clear();
    ASSERT_TRUE(gui.backend->reload("main"));
    ASSERT_TRUE(spin_until([&] { return gui.finished("main"); }));
    EXPECT_EQ(gui.backend->pending_calls(), 0u);  // the old document's call went with it
    ASSERT_EQ(page_json(view, start_hold), "true");
    ASSERT_TRUE(spin_until([&] { return gui.held.size() == 2; }));
    // The old page's answer arrives late: the new page's call stays open.
    EXPECT_TRUE(gui.held[0].resolve("\"stale\""));
    EXPECT_FALSE(
        spin_until([&] { return page_json(view, "return window.__settled") != "null"; }, 300ms));
    EXPECT_TRUE(gui.held[1].resolve("\"fresh\""));
    EXPECT_TRUE(
        spin_until([&] { return page_json(view, "return window.__settled") == "\"fresh\""; }));
  });
}

TEST(GtkGui, MainsPermissionRequestsAreDeniedExplicitly) {
  GuiApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    EXPECT_EQ(page_json(view, "return await Notification.requestPermission()"), "\"denied\"");
    EXPECT_EQ(page_json(view, R"(
      return await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
          () => resolve('allowed'), (e) => resolve(e.code === e.PERMISSION_DENIED ? 'denied' : 'other')));)"),
              "\"denied\"");
  });
  using framework::PermissionKind;
  // Both come to the hook, which denies them for main.
  std::vector<std::pair<std::string, PermissionKind>> expected = {
      {"main", PermissionKind::Notifications}, {"main", PermissionKind::Geolocation}};
  std::vector<std::pair<std::string, PermissionKind>> asked;
  for (const auto& p : gui.permissions)
    if (p.second != PermissionKind::Autoplay) asked.push_back(p);
  EXPECT_EQ(asked, expected);
}

TEST(GtkGui, MainStartsWithItsConfiguredWindowAndKeepsItsMinimumSize) {
  GuiApp gui;
  gui.run([&] {
    auto state = gui.backend->window_state("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "LanternHook Dev");
    EXPECT_TRUE(state->visible);
    EXPECT_GE(state->rect.size.width, 390);
    ASSERT_TRUE(gui.backend->set_maximized("main", false));
    ASSERT_TRUE(gui.backend->set_rect("main", {{0, 0}, {100, 100}}));
    spin_until([] { return false; }, 300ms);
    auto small = gui.backend->window_state("main");
    ASSERT_TRUE(small);
    EXPECT_GE(small->rect.size.width, 390);
    EXPECT_GE(small->rect.size.height, 600);
  });
}

TEST(GtkGui, EventEmittedFromAnotherThreadReachesTheListener) {
  GuiApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    ASSERT_EQ(page_json(view, R"(
      const b = window.__LH_INTERNALS__;
      window.__got = [];
      const handler = b.transformCallback((m) => window.__got.push(m));
      const id = await b.invoke('plugin:event|listen', { event: 'site-return', target: { kind: 'Any' }, handler });
      return typeof id;)"),
              "\"number\"");
    std::thread worker(
        [app = *gui.app] { app.emit("site-return", "{\"reason\":\"sign_in_required\"}"); });
    worker.join();
    EXPECT_TRUE(spin_until([&] { return page_json(view, "return window.__got.length") == "1"; }));
    auto got = util::parse_json(page_json(view, "return window.__got[0]"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["event"], "site-return");
    EXPECT_EQ((*got)["payload"]["reason"], "sign_in_required");
  });
}

// A local HTTPS page with a certificate made for this build; WebKit trusts exactly that
// certificate for localhost.
struct SitePage {
  std::string cert_path = std::string(LH_GUI_TEST_CERT);
  std::string key_path = std::string(LH_GUI_TEST_KEY);
  httplib::SSLServer server{cert_path.c_str(), key_path.c_str()};
  std::thread thread;
  int port = 0;
  std::atomic<int> file_served{0};

  SitePage() {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Site</title><h1>A site page</h1>", "text/html");
    });
    server.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hop-again");
    });
    server.Get("/hop-again",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/"); });
    server.Get("/sign-in", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie",
                     "session=kept-value; Max-Age=3600; Path=/; Secure; HttpOnly; "
                     "SameSite=Lax");
      res.set_header("Set-Cookie", "scratch=run-only; Path=/; Secure");
      res.set_content("<!doctype html><title>Signed in</title><h1>Signed in</h1>", "text/html");
    });
    // Pages for the site-webview handlers: scripts that read what ran before them, links,
    // windows and downloads.
    const char* scripted =
        "<!doctype html><title>Scripted</title><script>window.seenByPage = window.initMark;"
        "</script><iframe src=\"/frame\"></iframe><a id=\"next\" href=\"/scripted-next\">next</a>";
    server.Get("/scripted", [scripted](const httplib::Request&, httplib::Response& res) {
      res.set_content(scripted, "text/html");
    });
    server.Get("/scripted-next", [scripted](const httplib::Request&, httplib::Response& res) {
      res.set_content(scripted, "text/html");
    });
    server.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><p>A frame</p>", "text/html");
    });
    server.Get("/links", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Links</title><a id=\"blocked\" href=\"/blocked\">blocked</a>"
          " <a id=\"allowed\" href=\"/allowed\">allowed</a>",
          "text/html");
    });
    for (const char* page : {"/blocked", "/allowed"}) {
      std::string title = std::string(page + 1);
      server.Get(page, [title](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>" + title + "</title><h1>" + title + "</h1>",
                        "text/html");
      });
    }
    server.Get("/child", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Child page</title><style>body{background:#e8f0ff;"
          "font:24px sans-serif}</style><h1>A child window</h1><p>Opened by the site page.</p>",
          "text/html");
    });
    server.Get("/exports", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Exports</title>"
          "<a id=\"export\" download=\"export.csv\" href=\"data:text/csv,a%2Cb%0A1%2C2%0A\">export"
          "</a> <a id=\"plain\" href=\"data:text/html,<h1>shown</h1>\">plain</a>"
          "<iframe id=\"frame\"></iframe>",
          "text/html");
    });
    // Pages for the page-ready script: one ready at once, one that shows a loading placeholder
    // until the test removes it (and counts the script's looks for one), and one that never does.
    server.Get("/ready", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Ready page</title><h1>Ready</h1>", "text/html");
    });
    for (const char* page : {"/busy", "/always-busy"}) {
      server.Get(page, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<!doctype html><title>Busy page</title><script>"
            "window.looks = 0; window.marks = [];"
            "const all = Document.prototype.querySelectorAll;"
            "Document.prototype.querySelectorAll = function (s) {"
            "  if (String(s).includes('keleton')) window.looks++; return all.call(this, s); };"
            "new MutationObserver(() => window.marks.push([document.title, performance.now()]))"
            "  .observe(document.querySelector('title'), { childList: true, subtree: true });"
            "</script><h1>Busy page</h1><div id=\"placeholder\" class=\"list-Skeleton\" "
            "style=\"height:40px;background:#ddd\"></div>",
            "text/html");
      });
    }
    server.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
      res.set_content("Quarterly numbers #" + std::to_string(++file_served) + "\n", "text/plain");
    });
    server.Get("/file-refused", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"refused.txt\"");
      res.set_content("Not wanted\n", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~SitePage() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "https://localhost:" + std::to_string(port) + "/"; }
  GtkBackend::TrustedCertificate trust() const { return {"localhost", read_file(cert_path)}; }
};

TEST(GtkGui, SitePagesCannotCallAnyCommand) {
  SitePage site;
  GtkBackend::Options options;
  options.trusted_certificates = {site.trust()};
  GuiApp gui(std::move(options));
  gui.run([&] {
    // A site window: no shim, no message handler at all.
    framework::WindowConfig config;
    config.label = "site";
    config.url = site.url();
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    WebKitWebView* site_view = gui.backend->webview("site");
    EXPECT_EQ(page_json(site_view, "return document.querySelector('h1').textContent"),
              "\"A site page\"");
    EXPECT_EQ(page_json(site_view, "return typeof window.__LH_INTERNALS__"), "\"undefined\"");
    EXPECT_EQ(page_json(site_view,
                        "return typeof (window.webkit && window.webkit.messageHandlers &&"
                        " window.webkit.messageHandlers.lanternhook)"),
              "\"undefined\"");
    EXPECT_TRUE(screenshot(site_view, "gtk-site-window"));

    // Main's own page has had its first answer (the connection check settles on its failure
    // screen, as this handler knows no site command); from here on nothing may reach the handler.
    EXPECT_TRUE(spin_until([&] {
      return page_json(gui.main_view(),
                       "return document.getElementById('connection-check-actions').hidden") ==
             "false";
    }));
    gui.calls.clear();

    // Main never shows the site's page, and a message without its document's key is refused as
    // the gate refuses a page that may not call.
    ASSERT_TRUE(gui.backend->navigate("main", site.url()));
    WebKitWebView* main_view = gui.main_view();
    EXPECT_EQ(page_json(main_view, "return location.href"),
              "\"lanternhook://app.invalid/index.html\"");
    for (const char* command : {"echo", "plugin:event|listen", "api_request"}) {
      std::string body = std::string(
                             "try { await window.webkit.messageHandlers.lanternhook"
                             ".postMessage('0'.repeat(32) + ':1:=' + JSON.stringify({cmd: '") +
                         command +
                         "', args: {event: 'x', handler: 1}})); return 'no reply'; }"
                         " catch (e) { return e.message; }";
      EXPECT_EQ(page_json(main_view, body),
                util::json_string(std::string("e\"Command ") + command + " not allowed by ACL\""));
    }
    EXPECT_STREQ(webkit_web_view_get_uri(main_view), "lanternhook://app.invalid/index.html");
  });
  EXPECT_TRUE(gui.calls.empty());
}

TEST(GtkGui, EveryRedirectOfALoadReportsAStartAndTheEndOneFinish) {
  SitePage site;
  GtkBackend::Options options;
  options.trusted_certificates = {site.trust()};
  GuiApp gui(std::move(options));
  gui.run([&] {
    framework::WindowConfig config;
    config.label = "site";
    config.url = site.url() + "hop";
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    EXPECT_EQ(gui.backend->url("site"), site.url());
  });
  // Each start names the address being loaded then.
  std::vector<std::pair<std::string, PageLoadEvent>> site_events;
  for (std::size_t i = 0; i < gui.loads.size(); ++i)
    if (gui.loads[i].first == "site")
      site_events.emplace_back(gui.load_urls[i], gui.loads[i].second);
  EXPECT_EQ(site_events, (std::vector<std::pair<std::string, PageLoadEvent>>{
                             {site.url() + "hop", PageLoadEvent::Started},
                             {site.url() + "hop-again", PageLoadEvent::Started},
                             {site.url(), PageLoadEvent::Started},
                             {site.url(), PageLoadEvent::Finished}}));
}

// A GuiApp that trusts the local site page.
GtkBackend::Options trusting(const SitePage& site) {
  GtkBackend::Options options;
  options.trusted_certificates = {site.trust()};
  return options;
}

using framework::DownloadEvent;
using framework::DownloadEventKind;
using framework::NewWindowRequest;
using framework::WindowConfig;

bool has_bridge(WebKitWebView* view) {
  return page_json(view, "return typeof window.__LH_INTERNALS__") != "\"undefined\"" ||
         page_json(view,
                   "return typeof (window.webkit && window.webkit.messageHandlers &&"
                   " window.webkit.messageHandlers.lanternhook)") != "\"undefined\"";
}

TEST(GtkGui, ASiteWebviewsInitializationScriptRunsBeforeThePageOnEveryDocument) {
  SitePage site;
  GuiApp gui(trusting(site));
  gui.run([&] {
    WindowConfig config;
    config.label = "site";
    config.url = site.url() + "scripted";
    config.initialization_script = "window.initMark = location.pathname;";
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    WebKitWebView* view = gui.backend->webview("site");
    // The page's first script already saw what the initialization script left.
    EXPECT_EQ(page_json(view, "return window.seenByPage"), "\"/scripted\"");
    EXPECT_FALSE(has_bridge(view));
    // Top frame only: the page's frame never gets it.
    const std::string frame = R"(
      for (;;) {
        const f = window.frames[0];
        if (f && f.location.pathname === '/frame' && f.document.readyState === 'complete')
          return { mark: typeof f.initMark, text: f.document.body.textContent };
        await new Promise((r) => setTimeout(r, 20));
      })";
    EXPECT_EQ(page_json(view, frame), R"({"mark":"undefined","text":"A frame"})");

    // The next document, reached by the user's link, gets it again before its own scripts.
    gui.loads.clear();
    ASSERT_EQ(page_json(view, "document.getElementById('next').click(); return true"), "true");
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    EXPECT_EQ(gui.backend->url("site"), site.url() + "scripted-next");
    EXPECT_EQ(page_json(view, "return window.seenByPage"), "\"/scripted-next\"");
    EXPECT_FALSE(has_bridge(view));
  });
}

TEST(GtkGui, ASiteNavigationIsCancelledOrAllowedByItsHandler) {
  SitePage site;
  GuiApp gui(trusting(site));
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, PageLoadEvent>> loads;
  gui.run([&] {
    WindowConfig config;
    config.label = "site";
    config.url = site.url() + "links";
    config.navigation_handler = [&](const framework::Webview& w, const std::string& url, bool) {
      EXPECT_EQ(w.label(), "site");
      asked.push_back(url);
      return url.find("/blocked") == std::string::npos;
    };
    config.page_load_handler = [&](const framework::Webview&, const std::string& url,
                                   PageLoadEvent e) { loads.emplace_back(url, e); };
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    WebKitWebView* view = gui.backend->webview("site");
    EXPECT_NE(std::find(asked.begin(), asked.end(), site.url() + "links"), asked.end());

    // A link to a refused address: asked, and the page stays.
    asked.clear();
    loads.clear();
    ASSERT_EQ(page_json(view, "document.getElementById('blocked').click(); return true"), "true");
    ASSERT_TRUE(spin_until([&] { return !asked.empty(); }));
    EXPECT_EQ(asked, std::vector<std::string>{site.url() + "blocked"});
    EXPECT_EQ(page_json(view, "return document.title"), "\"Links\"");

    // A link to an allowed address goes through; its start names the new address.
    loads.clear();
    ASSERT_EQ(page_json(view, "document.getElementById('allowed').click(); return true"), "true");
    ASSERT_TRUE(spin_until([&] {
      return std::find(loads.begin(), loads.end(),
                       std::make_pair(site.url() + "allowed", PageLoadEvent::Finished)) !=
             loads.end();
    }));
    EXPECT_EQ(loads, (std::vector<std::pair<std::string, PageLoadEvent>>{
                         {site.url() + "allowed", PageLoadEvent::Started},
                         {site.url() + "allowed", PageLoadEvent::Finished}}));
    EXPECT_EQ(gui.backend->url("site"), site.url() + "allowed");
    EXPECT_EQ(page_json(view, "return document.title"), "\"allowed\"");

    // A location change by the page's script is asked too.
    asked.clear();
    ASSERT_EQ(page_json(view, "location.href = '/blocked'; return true"), "true");
    ASSERT_TRUE(spin_until([&] { return !asked.empty(); }));
    EXPECT_EQ(asked, std::vector<std::string>{site.url() + "blocked"});
    EXPECT_EQ(page_json(view, "return location.pathname"), "\"/allowed\"");
    EXPECT_TRUE(screenshot(view, "gtk-site-navigation-allowed"));
  });
  // The refused address never started loading.
  for (const auto& [url, event] : loads) EXPECT_EQ(url.find("/blocked"), std::string::npos) << url;
}

TEST(GtkGui, WindowOpenFromASitePageOpensTheHandlersWindowOrNullWhenRefused) {
  SitePage site;
  GuiApp gui(trusting(site));
  std::vector<NewWindowRequest> requests;
  std::vector<std::pair<std::string, PageLoadEvent>> child_loads;
  std::vector<std::string> child_titles;
  gui.run([&] {
    WindowConfig config;
    config.label = "site";
    config.url = site.url();
    config.new_window_handler =
        [&](const framework::Webview& opener,
            const NewWindowRequest& request) -> std::optional<WindowConfig> {
      EXPECT_EQ(opener.label(), "site");
      requests.push_back(request);
      if (request.url.find("refuse") != std::string::npos) return std::nullopt;
      WindowConfig child;
      child.label = "child";
      child.title = "Child window";
      child.size = {480, 360};
      child.min_size = framework::Size{300, 200};
      child.page_load_handler = [&](const framework::Webview&, const std::string& url,
                                    PageLoadEvent e) { child_loads.emplace_back(url, e); };
      child.title_handler = [&](const framework::Webview&, const std::string& title) {
        child_titles.push_back(title);
      };
      return child;
    };
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    WebKitWebView* opener = gui.backend->webview("site");

    ASSERT_EQ(
        page_json(opener, "window.child = window.open('/child'); return window.child !== null"),
        "true");
    const auto child_url = site.url() + "child";
    ASSERT_TRUE(spin_until([&] {
      return std::find(child_loads.begin(), child_loads.end(),
                       std::make_pair(child_url, PageLoadEvent::Finished)) != child_loads.end();
    }));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, child_url);
    // The new view's first load is reported once it has its address, not before.
    EXPECT_EQ(child_loads,
              (std::vector<std::pair<std::string, PageLoadEvent>>{
                  {child_url, PageLoadEvent::Started}, {child_url, PageLoadEvent::Finished}}));
    EXPECT_TRUE(gui.finished("child"));  // the application's hook hears the child's loads too
    WebKitWebView* child = gui.backend->webview("child");
    ASSERT_NE(child, nullptr);
    EXPECT_NE(child, opener);
    EXPECT_STREQ(webkit_web_view_get_uri(child), child_url.c_str());
    EXPECT_EQ(page_json(child, "return document.querySelector('h1').textContent"),
              "\"A child window\"");
    EXPECT_FALSE(has_bridge(child));
    // window.open handed the opener this very window.
    EXPECT_EQ(page_json(opener, "return window.child.document.querySelector('h1').textContent"),
              "\"A child window\"");
    EXPECT_EQ(page_json(child, "return window.opener === null"), "false");
    ASSERT_TRUE(spin_until([&] {
      return std::find(child_titles.begin(), child_titles.end(), "Child page") !=
             child_titles.end();
    }));
    EXPECT_EQ(gui.backend->page_title("child"), "Child page");

    // Shown with the handler's configuration.
    ASSERT_TRUE(spin_until([&] {
      auto state = gui.backend->window_state("child");
      return state && state->visible;
    }));
    auto state = gui.backend->window_state("child");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "Child window");
    EXPECT_EQ(state->rect.size.width, 480);
    EXPECT_EQ(state->rect.size.height, 360);
    EXPECT_TRUE(screenshot(child, "gtk-child-window"));

    // Refused: the page's window.open gets null and no window appears.
    EXPECT_EQ(page_json(opener, "return window.open('/refuse-me') === null"), "true");
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(gui.backend->window_labels(), (std::vector<std::string>{"main", "site", "child"}));
  });
}

TEST(GtkGui, TitleChangesOfASitePageAreReported) {
  SitePage site;
  GuiApp gui(trusting(site));
  std::vector<std::string> titles;
  gui.run([&] {
    WindowConfig config;
    config.label = "site";
    config.url = site.url();
    config.title_handler = [&](const framework::Webview& w, const std::string& title) {
      EXPECT_EQ(w.label(), "site");
      titles.push_back(title);
    };
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    ASSERT_TRUE(spin_until([&] { return !titles.empty() && titles.back() == "Site"; }));
    EXPECT_EQ(gui.backend->page_title("site"), "Site");
    WebKitWebView* view = gui.backend->webview("site");
    ASSERT_EQ(page_json(view, "document.title = 'Renamed by the page'; return true"), "true");
    ASSERT_TRUE(
        spin_until([&] { return !titles.empty() && titles.back() == "Renamed by the page"; }));
    EXPECT_EQ(gui.backend->page_title("site"), "Renamed by the page");
  });
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(d)) names.emplace_back(name);
    g_dir_close(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder of the test's own where the downloads it chooses land, removed with what is in it; and
// the folder WebKit proposes for a download.
struct DownloadFolders {
  std::string dir;
  std::string proposed;
  DownloadFolders() {
    gchar* made = g_dir_make_tmp("lh-downloads-XXXXXX", nullptr);
    dir = made ? made : "";
    g_free(made);
    const gchar* user_downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    proposed = user_downloads ? user_downloads : g_get_home_dir();
  }
  ~DownloadFolders() {
    if (dir.empty()) return;
    for (const auto& name : files_in(dir)) g_remove((dir + "/" + name).c_str());
    g_rmdir(dir.c_str());
  }
};

TEST(GtkGui, AnAcceptedDownloadLandsWhereTheHandlerSaysAndARefusedOneLeavesNoFile) {
  SitePage site;
  GuiApp gui(trusting(site));
  DownloadFolders folders;
  ASSERT_FALSE(folders.dir.empty());
  const std::string& dir = folders.dir;
  const std::string chosen = dir + "/chosen-report.txt";
  const std::string& proposed_dir = folders.proposed;
  std::vector<DownloadEvent> events;
  auto finished = [&] {
    return std::count_if(events.begin(), events.end(), [](const DownloadEvent& e) {
      return e.kind == DownloadEventKind::Finished;
    });
  };
  gui.run([&] {
    WindowConfig config;
    config.label = "site";
    config.url = site.url();
    config.download_handler = [&](const framework::Webview& w, DownloadEvent& event) {
      EXPECT_EQ(w.label(), "site");
      events.push_back(event);
      if (event.kind != DownloadEventKind::Requested) return true;
      if (event.url.find("refused") != std::string::npos) return false;
      event.destination = chosen;
      return true;
    };
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    WebKitWebView* view = gui.backend->webview("site");

    ASSERT_EQ(page_json(view, "location.href = '/file'; return true"), "true");
    ASSERT_TRUE(spin_until([&] { return finished() == 1; }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DownloadEventKind::Requested);
    EXPECT_EQ(events[0].url, site.url() + "file");
    EXPECT_EQ(events[0].destination, proposed_dir + "/report.txt");
    EXPECT_TRUE(events[1].success);
    EXPECT_EQ(events[1].destination, chosen);
    EXPECT_EQ(read_file(chosen), "Quarterly numbers #1\n");

    // The same destination again: the file there is never overwritten.
    events.clear();
    ASSERT_EQ(page_json(view, "location.href = '/file'; return true"), "true");
    ASSERT_TRUE(spin_until([&] { return finished() == 1; }));
    EXPECT_FALSE(events.back().success);
    EXPECT_EQ(events.back().destination, "");
    EXPECT_EQ(read_file(chosen), "Quarterly numbers #1\n");

    // Refused: no file anywhere, and the handler hears it did not complete.
    events.clear();
    ASSERT_EQ(page_json(view, "location.href = '/file-refused'; return true"), "true");
    ASSERT_TRUE(spin_until([&] { return finished() == 1; }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].url, site.url() + "file-refused");
    EXPECT_EQ(events[0].destination, proposed_dir + "/refused.txt");
    EXPECT_FALSE(events[1].success);
    EXPECT_EQ(events[1].destination, "");
    EXPECT_FALSE(g_file_test((proposed_dir + "/refused.txt").c_str(), G_FILE_TEST_EXISTS));
  });
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"chosen-report.txt"});
}

// A main-thread job that runs the loop itself (as the cookie operations do while WebKit answers)
// lets the jobs posted after it run meanwhile, in order; it is not held up until it ends.
TEST(GtkGui, AJobThatRunsTheLoopLetsTheJobsPostedAfterItRun) {
  GuiApp gui;
  std::vector<int> order;
  bool waited = false;
  // All three are posted before the loop runs, so they wait together.
  gui.backend->post_main([&] {
    order.push_back(1);
    waited = spin_until([&] { return order.size() == 3; });
  });
  gui.backend->post_main([&] { order.push_back(2); });
  gui.backend->post_main([&] { order.push_back(3); });
  gui.run([&] { EXPECT_TRUE(spin_until([&] { return waited; })); });
  EXPECT_TRUE(waited);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Once the loop has ended the application is no longer registered: a window asked for then (by a
// task that finishes late) is refused instead of being handed to GTK.
TEST(GtkGui, NoWindowIsBuiltAfterTheLoopHasEnded) {
  GuiApp gui;
  EXPECT_EQ(gui.run([] {}), 0);
  WindowConfig late;
  late.label = "late";
  late.url = "about:blank";
  auto created = gui.backend->create_window(late);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "the event loop is not running");
  EXPECT_EQ(gui.backend->webview("late"), nullptr);
}

// A page's <a download> of a data: URL meets the navigation handler first on WebKitGTK: refused
// there, it still reaches the download handler and lands, while a data: document the handler
// refuses (a plain link, a frame) is never shown.
TEST(GtkGui, ADataDownloadThePageAsksForReachesTheDownloadHandlerThoughItsNavigationIsRefused) {
  SitePage site;
  GuiApp gui(trusting(site));
  DownloadFolders folders;
  ASSERT_FALSE(folders.dir.empty());
  const std::string& dir = folders.dir;
  const std::string chosen = dir + "/export.csv";
  const std::string& proposed_dir = folders.proposed;
  const std::string export_url = "data:text/csv,a%2Cb%0A1%2C2%0A";
  const std::string plain_url = "data:text/html,<h1>shown</h1>";
  const std::string frame_url = "data:text/html,<p id=inner>framed</p>";
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, PageLoadEvent>> loads;
  std::vector<DownloadEvent> events;
  auto asked_for = [&](const std::string& url) {
    return std::find(asked.begin(), asked.end(), url) != asked.end();
  };
  gui.run([&] {
    WindowConfig config;
    config.label = "site";
    config.url = site.url() + "exports";
    config.navigation_handler = [&](const framework::Webview&, const std::string& url, bool) {
      asked.push_back(url);
      return !url.starts_with("data:");
    };
    config.page_load_handler = [&](const framework::Webview&, const std::string& url,
                                   PageLoadEvent e) { loads.emplace_back(url, e); };
    config.download_handler = [&](const framework::Webview&, DownloadEvent& event) {
      events.push_back(event);
      if (event.kind == DownloadEventKind::Requested) event.destination = chosen;
      return true;
    };
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    WebKitWebView* view = gui.backend->webview("site");
    loads.clear();

    ASSERT_EQ(page_json(view, "document.getElementById('plain').click(); return 1"), "1");
    ASSERT_TRUE(spin_until([&] { return asked_for(plain_url); }));
    ASSERT_EQ(page_json(view, "document.getElementById('frame').src = " +
                                  util::dump_json(util::Json(frame_url)) + "; return 1"),
              "1");
    ASSERT_TRUE(spin_until([&] { return asked_for(frame_url); }));

    ASSERT_EQ(page_json(view, "document.getElementById('export').click(); return 1"), "1");
    ASSERT_TRUE(spin_until(
        [&] { return !events.empty() && events.back().kind == DownloadEventKind::Finished; }));
    EXPECT_TRUE(asked_for(export_url));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DownloadEventKind::Requested);
    EXPECT_EQ(events[0].url, export_url);
    EXPECT_EQ(events[0].destination, proposed_dir + "/export.csv");
    EXPECT_TRUE(events[1].success);
    EXPECT_EQ(read_file(chosen), "a,b\n1,2\n");

    // The refused documents answered long before the download ended: neither was shown.
    EXPECT_EQ(page_json(view, "return location.pathname"), "\"/exports\"");
    EXPECT_EQ(page_json(view, R"(
      const d = document.getElementById('frame').contentDocument;
      return d !== null && d.getElementById('inner') === null;)"),
              "true");
    EXPECT_TRUE(loads.empty()) << ::testing::PrintToString(loads);
    EXPECT_TRUE(screenshot(view, "gtk-data-download"));
  });
}

// The site window's page-ready script, run by WebKit in a real window: each document marks its
// title once it is ready and nothing on screen is a loading placeholder, at the latest after 3.8 s,
// and gives the title back; the host hears the mark through the title handler.
TEST(GtkGui, ThePageReadyScriptMarksTheTitleOnceThePageIsReady) {
  SitePage site;
  GuiApp gui(trusting(site));
  std::vector<std::string> titles;
  gui.run([&] {
    WindowConfig config;
    config.label = "site";
    config.url = site.url() + "ready";
    config.initialization_script = std::string(site_host::page_ready_script());
    config.title_handler = [&](const framework::Webview&, const std::string& title) {
      titles.push_back(title);
    };
    ASSERT_TRUE(gui.app->create_window(config));
    WebKitWebView* view = gui.backend->webview("site");
    // Scripts go to the document at `url` only once it has loaded, never to the one it replaces.
    auto loaded = [&](const std::string& url) {
      for (std::size_t i = 0; i < gui.loads.size(); ++i)
        if (gui.loads[i] == std::make_pair(std::string("site"), PageLoadEvent::Finished) &&
            gui.load_urls[i] == url)
          return true;
      return false;
    };
    auto marked = [&](const std::string& title) {
      return std::find(titles.begin(), titles.end(), title + site_host::kRevealMarker) !=
             titles.end();
    };

    // Ready at once: marked, then the page's own title again.
    ASSERT_TRUE(spin_until([&] { return marked("Ready page") && titles.back() == "Ready page"; }));
    EXPECT_TRUE(
        site_host::title_signals_ready("Ready page" + std::string(site_host::kRevealMarker)));
    EXPECT_EQ(std::count(titles.begin(), titles.end(),
                         "Ready page" + std::string(site_host::kRevealMarker)),
              1);

    // A visible placeholder holds the mark back while the script keeps looking; once it is gone the
    // mark comes.
    titles.clear();
    ASSERT_EQ(page_json(view, "location.href = '/busy'; return 1"), "1");
    ASSERT_TRUE(spin_until([&] { return loaded(site.url() + "busy"); }));
    // Three looks, on the page's own clock.
    ASSERT_EQ(page_json(view, R"(
      while (window.looks < 3) await new Promise((r) => setTimeout(r, 20));
      return window.looks >= 3;)"),
              "true");
    EXPECT_FALSE(marked("Busy page"));
    EXPECT_TRUE(screenshot(view, "gtk-page-ready-placeholder"));
    EXPECT_EQ(page_json(view, "return window.marks.length"), "0");
    ASSERT_EQ(page_json(view, "document.getElementById('placeholder').remove(); return 1"), "1");
    ASSERT_TRUE(spin_until([&] { return marked("Busy page") && titles.back() == "Busy page"; }));

    // A placeholder that never goes: the mark comes all the same, once 3.8 s have passed on the
    // page's clock.
    titles.clear();
    ASSERT_EQ(page_json(view, "location.href = '/always-busy'; return 1"), "1");
    ASSERT_TRUE(spin_until([&] { return loaded(site.url() + "always-busy"); }));
    ASSERT_TRUE(spin_until([&] { return marked("Busy page"); }));
    const std::string marks = page_json(view, "return window.marks");
    auto first = util::parse_json(marks);
    ASSERT_TRUE(first && first->is_array() && !first->empty()) << marks;
    EXPECT_EQ((*first)[0][0], "Busy page" + std::string(site_host::kRevealMarker));
    EXPECT_GE((*first)[0][1].get<double>(), 3800.0) << marks;
  });
}

TEST(GtkGui, ClosingMainEndsTheProgramWithCodeZero) {
  auto assets = embedded_assets();
  GtkBackend::Options backend_options;
  backend_options.assets = assets;
  auto backend = std::make_shared<GtkBackend>(std::move(backend_options));
  bool closed = false;
  bool loaded = false;
  backend->post_main([&] {
    loaded = spin_until([&] {
      WebKitWebView* view = backend->webview("main");
      return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
    });
    EXPECT_TRUE(screenshot(backend->webview("main"), "gtk-before-close"));
    // As the user's close button does: a close request, then the window goes.
    closed = backend->close_window("main").has_value();
  });
  shell::RunOptions options;
  options.args = {"lanternhook-desktop"};
  options.backend = backend;
  options.assets = assets;
  auto outcome = shell::run(std::move(options));
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(closed);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(backend->webview("main"), nullptr);
}

// Every message a page posts to the bridge, as sent, seen before any handler runs.
struct BridgeTap {
  std::vector<std::string> messages;
  guint signal = 0;
  gulong hook = 0;

  BridgeTap() {
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook = g_signal_add_emission_hook(signal, 0, &BridgeTap::seen, this, nullptr);
    g_type_class_unref(klass);
  }
  ~BridgeTap() { g_signal_remove_emission_hook(signal, hook); }

  static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto* tap = static_cast<BridgeTap*>(data);
    if (count >= 2 && G_VALUE_HOLDS_OBJECT(&values[1])) {
      auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
      if (value && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        tap->messages.emplace_back(text);
        g_free(text);
      }
    }
    return TRUE;
  }

  // The parsed calls of `command` (each sent whole, in one frame).
  std::vector<util::Json> calls_of(const std::string& command) const {
    std::vector<util::Json> out;
    for (const auto& m : messages) {
      auto frame = framework::gtk::parse_bridge_frame(m);
      if (!frame || !frame->last) continue;
      auto parsed = util::parse_json(frame->text);
      if (parsed && parsed->is_object() && parsed->contains("cmd") && (*parsed)["cmd"] == command)
        out.push_back(*parsed);
    }
    return out;
  }
};

// The real front end on the real backend with the program's own shell: the page boots to its
// connection check, whose call reaches the shell's dispatcher and is answered; the page shows the
// failure screen for that answer and offers a retry, with nothing blocked by its policy.
TEST(GtkGui, TheFrontEndsConnectionCheckIsAnsweredByTheShell) {
  BridgeTap tap;
  auto assets = embedded_assets();
  GtkBackend::Options backend_options;
  backend_options.assets = assets;
  auto backend = std::make_shared<GtkBackend>(std::move(backend_options));
  bool closed = false;
  auto body = [&] {
    ASSERT_TRUE(spin_until([&] {
      WebKitWebView* view = backend->webview("main");
      return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
    }));
    WebKitWebView* view = backend->webview("main");
    // The first page settles before the record starts, so none of its calls is counted.
    ASSERT_TRUE(spin_until([&] {
      return page_json(view, "return document.getElementById('connection-check-actions').hidden") ==
             "false";
    }));
    // Policy violations recorded from the document's start (a user script is outside the page's
    // policy), then the page loads again from the start.
    WebKitUserScript* recorder = webkit_user_script_new(
        "window.__violations = []; document.addEventListener('securitypolicyviolation', (e) => "
        "window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view),
                                           recorder);
    webkit_user_script_unref(recorder);
    tap.messages.clear();
    ASSERT_TRUE(backend->reload("main"));
    const std::string settled = R"(
      return Array.isArray(window.__violations) && document.readyState === 'complete' &&
             !document.getElementById('connection-check-actions').hidden;)";
    ASSERT_TRUE(spin_until([&] { return page_json(view, settled) == "true"; }))
        << page_json(view, "return document.getElementById('boot').outerHTML");

    // What the user sees: the connection check's failure screen with its actions.
    EXPECT_EQ(
        page_json(view, "return document.getElementById('connection-check-title').textContent"),
        "\"Your connection is temporarily unavailable\"");
    EXPECT_EQ(
        page_json(view, "return document.getElementById('connection-check-copy').textContent"),
        "\"Your saved sign-in has been kept. Check your connection and try again.\"");
    EXPECT_EQ(page_json(view, "return document.getElementById('boot').getAttribute('aria-busy')"),
              "\"false\"");
    EXPECT_EQ(page_json(view, "return document.getElementById('login').hidden"), "true");
    EXPECT_EQ(page_json(view, "return document.title"), "\"LanternHook Dev\"");
    EXPECT_EQ(page_json(view, "return window.__violations"), "[]");
    EXPECT_TRUE(screenshot(view, "gtk-frontend-connection-check"));

    // The page's own call, as it sent it, is the one the shell answers: the site is not reachable
    // here (nothing serves the configured origin), which is what the page shows.
    auto checks = tap.calls_of("api_site_state");
    ASSERT_EQ(checks.size(), 1u) << tap.messages.size();
    EXPECT_EQ(checks[0]["args"]["apiOrigin"], "https://localhost");
    EXPECT_EQ(page_json(view,
                        "try { const r = await window.__LH_INTERNALS__.invoke("
                        "'api_site_state', " +
                            util::dump_json(checks[0]["args"]) +
                            "); return [r.mode, r.reachable]; } catch (e) { return e; }"),
              "[\"hosted\",false]");
    EXPECT_EQ(tap.calls_of("plugin:event|listen").size(), 1u);

    // Retry asks again and lands on the same screen.
    ASSERT_EQ(
        page_json(view, "document.getElementById('connection-check-retry').click(); return 1"),
        "1");
    EXPECT_TRUE(spin_until([&] {
      return tap.calls_of("api_site_state").size() == 3 && page_json(view, settled) == "true";
    }));
    EXPECT_EQ(page_json(view, "return window.__violations"), "[]");
    EXPECT_EQ(backend->pending_calls(), 0u);
  };
  backend->post_main([&] {
    body();
    closed = backend->close_window("main").has_value();
  });
  shell::RunOptions options;
  options.args = {"lanternhook-desktop"};
  options.backend = backend;
  options.assets = assets;
  auto outcome = shell::run(std::move(options));
  EXPECT_TRUE(closed);
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(GtkGui, SecondLaunchHandsItsArgumentsOverAndEndsWithZero) {
  std::vector<std::string> handed_args;
  std::string handed_cwd;
  int handovers = 0;
  // The running instance: the test process, under the program's identifier.
  auto backend = std::make_shared<GtkBackend>(GtkBackend::Options{.assets = embedded_assets()});
  AppBuilder builder;
  builder.plugin(framework::single_instance_plugin(
      [&](const App&, std::vector<std::string> args, std::string cwd) {
        handed_args = std::move(args);
        handed_cwd = std::move(cwd);
        ++handovers;
      }));
  auto context = context::generated_context(embedded_assets());
  ASSERT_TRUE(context);
  ASSERT_EQ(context->config.identifier, std::string(build::kAppIdentifier));
  framework::BuildOptions build;
  build.args = {"first"};
  auto built = builder.build(std::move(*context), backend, std::move(build));
  ASSERT_TRUE(built && *built);
  App app = **built;

  int child_status = -1;
  bool child_done = false;
  const std::string link = "lanternhook-dev://open/workspace/board";
  const std::string child_cwd = g_get_tmp_dir();
  backend->post_main([&] {
    EXPECT_TRUE(spin_until([&] { return backend->webview("main") != nullptr; }));
    gchar* argv[] = {const_cast<gchar*>(LH_PROGRAM_PATH), const_cast<gchar*>(link.c_str()),
                     nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(child_cwd.c_str(), argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                              nullptr, &pid, &error))
        << (error ? error->message : "");
    g_child_watch_add(
        pid,
        [](GPid p, gint status, gpointer data) {
          auto* s = static_cast<std::pair<int*, bool*>*>(data);
          *s->first = status;
          *s->second = true;
          g_spawn_close_pid(p);
        },
        new std::pair<int*, bool*>(&child_status, &child_done));
    EXPECT_TRUE(spin_until([&] { return child_done && handovers == 1; }));
    app.exit(0);
  });
  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(child_done);
  GError* error = nullptr;
  EXPECT_TRUE(g_spawn_check_wait_status(child_status, &error)) << (error ? error->message : "");
  EXPECT_EQ(handovers, 1);
  EXPECT_EQ(handed_args, (std::vector<std::string>{LH_PROGRAM_PATH, link}));
  EXPECT_EQ(handed_cwd, child_cwd);
}

// The top-level X window of process `pid` that is mapped, or 0.
Window mapped_window_of(Display* display, GPid pid) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
    return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && format == 32 &&
        static_cast<GPid>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found = children[i];
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, name, 0, 256, False, utf8, &type, &format, &items, &after,
                         &data) == Success &&
      data)
    title.assign(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  return title;
}

// The program as built, started as a user starts it (also with a deep link, whose page opens
// after sign-in): its main window appears with the page, and closing it as a window manager does
// ends the program with code zero and nothing on either stream.
TEST(GtkGui, TheProgramShowsMainAndEndsWithZeroWhenMainCloses) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"lanternhook-dev://open?path=%2Ftasks"}};
  int run = 0;
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.empty() ? "no argument" : extra[0]);
    std::vector<gchar*> argv = {const_cast<gchar*>(LH_PROGRAM_PATH)};
    for (const auto& a : extra) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    GPid pid = 0;
    gint out = -1, err = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                         nullptr, nullptr, &pid, nullptr, &out, &err, &error))
        << (error ? error->message : "");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Windows of other clients come and go while the tree is read; a query of one that is gone
    // must not end the test process (Xlib's default handler exits).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window window = 0;
    int status = 0;
    bool exited_early = false;
    gui_test::poll_until([&] {
      exited_early = waitpid(pid, &status, WNOHANG) == pid;
      if (!exited_early) window = mapped_window_of(display, pid);
      return exited_early || window != 0;
    });
    ASSERT_FALSE(exited_early) << "the program ended before showing main";
    ASSERT_NE(window, 0u) << "no main window";
    EXPECT_EQ(window_title(display, window), "LanternHook Dev");

    // The page is drawn: once it is, the area below the menu bar holds more than the window's
    // background colour. Saved for a look.
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    cairo_surface_t* last = nullptr;
    const bool drawn = gui_test::poll_until([&] {
      cairo_surface_t* surface = cairo_xlib_surface_create(display, window, attributes.visual,
                                                           attributes.width, attributes.height);
      cairo_surface_t* image =
          cairo_image_surface_create(CAIRO_FORMAT_RGB24, attributes.width, attributes.height);
      cairo_t* cr = cairo_create(image);
      cairo_set_source_surface(cr, surface, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairo_surface_flush(image);
      const auto* pixels = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(image));
      int stride = cairo_image_surface_get_stride(image) / 4;
      std::set<uint32_t> colours;
      // Below the menu bar: the page's own area.
      for (int y = 40; y < attributes.height && colours.size() < 3; y += 7)
        for (int x = 0; x < attributes.width && colours.size() < 3; x += 7)
          colours.insert(pixels[y * stride + x] & 0xffffff);
      cairo_surface_destroy(surface);
      if (last) cairo_surface_destroy(last);
      last = image;
      return colours.size() >= 3;
    });
    if (last) {
      cairo_surface_write_to_png(
          last,
          (gui_test::artifact_dir() + "/program-main-" + std::to_string(run) + ".png").c_str());
      cairo_surface_destroy(last);
    }
    EXPECT_TRUE(drawn) << "main shows no page";

    // Close it as the window manager's close button does.
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    request.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &request);
    XFlush(display);
    const bool ended = gui_test::poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    XCloseDisplay(display);
    g_spawn_close_pid(pid);
    EXPECT_TRUE(ended) << "the program kept running after main closed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto drain = [](gint fd) {
      std::string text;
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
      close(fd);
      return text;
    };
    EXPECT_EQ(drain(out), "");
    EXPECT_EQ(drain(err), "");
    ++run;
  }
}

// Without a session bus GLib cannot tell instances apart: the program says so and runs on its own
// (it does not end as if it were a second launch), with cookies for this run only.
TEST(GtkGui, WithoutASessionBusTheProgramRunsOnItsOwn) {
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", TRUE);
  gchar* argv[] = {const_cast<gchar*>(LH_PROGRAM_PATH), nullptr};
  GPid pid = 0;
  gint err = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                       nullptr, &pid, nullptr, nullptr, &err, &error))
      << (error ? error->message : "");
  g_strfreev(env);
  GIOChannel* channel = g_io_channel_unix_new(err);
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && lines.size() < 2; ++i) {
    gchar* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL)
      break;
    std::string text = line ? line : "";
    g_free(line);
    if (text.starts_with("No session bus") || text.starts_with("The Secret Service"))
      lines.push_back(text);
  }
  int status = 0;
  bool still_running = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  g_io_channel_unref(channel);
  g_spawn_close_pid(pid);
  EXPECT_TRUE(still_running);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "No session bus: running without the single-instance check.\n",
                       "The Secret Service is unavailable: webview cookies are kept for this run "
                       "only.\n"}));
}

// Cookies survive a restart: two runs of the backend in processes of their own, sharing one
// session bus and its Secret Service. Each phase is a disabled test that only this test runs.
std::optional<framework::Cookie> find_cookie(const std::vector<framework::Cookie>& cookies,
                                             const std::string& name) {
  for (const auto& c : cookies)
    if (c.name == name) return c;
  return std::nullopt;
}

TEST(DISABLED_CookiePhase, SignIn) {
  SitePage site;
  GtkBackend::Options options;
  options.trusted_certificates = {site.trust()};
  options.cookie_store = std::make_shared<platform::SecretServiceStore>();
  options.cookie_service = std::string(build::kAppIdentifier);
  GuiApp gui(std::move(options));
  gui.run([&] {
    framework::WindowConfig config;
    config.label = "site";
    config.url = site.url() + "sign-in";
    ASSERT_TRUE(gui.app->create_window(config));
    ASSERT_TRUE(spin_until([&] { return gui.finished("site"); }));
    auto cookies = gui.backend->cookies_for(site.url());
    ASSERT_TRUE(cookies);
    EXPECT_TRUE(find_cookie(*cookies, "session"));
    EXPECT_TRUE(find_cookie(*cookies, "scratch"));
  });
  // Saved under the backend's entry, in the Secret Service only.
  platform::SecretServiceStore store;
  auto saved = store.read(build::kAppIdentifier, "webview-cookies");
  ASSERT_TRUE(saved && *saved);
  EXPECT_NE((*saved)->find("\"session\""), std::string::npos);
  EXPECT_EQ((*saved)->find("\"scratch\""),
            std::string::npos);  // a session cookie ends with the run
}

TEST(DISABLED_CookiePhase, Restart) {
  SitePage site;
  GtkBackend::Options options;
  options.trusted_certificates = {site.trust()};
  options.cookie_store = std::make_shared<platform::SecretServiceStore>();
  options.cookie_service = std::string(build::kAppIdentifier);
  GuiApp gui(std::move(options));
  std::optional<std::expected<std::vector<framework::Cookie>, std::string>> at_first_load;
  gui.run([&] {
    // Restored before main's first page started to load (run() waits for that load).
    at_first_load = gui.backend->cookies_for(site.url());
  });
  ASSERT_TRUE(at_first_load && *at_first_load);
  auto session = find_cookie(**at_first_load, "session");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->value, "kept-value");
  EXPECT_TRUE(session->secure);
  EXPECT_TRUE(session->http_only);
  EXPECT_TRUE(session->expires_unix);
  EXPECT_FALSE(find_cookie(**at_first_load, "scratch"));
}

int run_self(const std::string& filter) {
  std::string self = g_file_read_link("/proc/self/exe", nullptr);
  std::string filter_arg = "--gtest_filter=" + filter;
  gchar* argv[] = {self.data(), const_cast<gchar*>("--gtest_also_run_disabled_tests"),
                   filter_arg.data(), nullptr};
  gint status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    g_clear_error(&error);
    return -1;
  }
  return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

TEST(GtkGui, CookiesSurviveARestartThroughTheSecretService) {
  ASSERT_EQ(run_self("DISABLED_CookiePhase.SignIn"), 0);
  ASSERT_EQ(run_self("DISABLED_CookiePhase.Restart"), 0);
}

}  // namespace
}  // namespace lh
