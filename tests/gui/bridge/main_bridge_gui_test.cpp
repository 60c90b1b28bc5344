// The main window's bridge and policy in real windows, as an attacker would try them: each test in
// a process of its own, in a private network namespace with the development site on
// https://localhost (port 443), under Xvfb with a private session bus. Frames of main, and pages
// that got hold of an old key, cannot call; main keeps the site out of its page, never leaves its
// own page and opens no window; the program trusts the development CA it was built with, not what
// a file in the build folder says.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "context/app_config.h"
#include "context/asset_provider.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/gtk/bridge_message.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_app.h"
#include "gui_harness.h"
#include "net/trust.h"
#include "program.h"
#include "shell/args.h"
#include "util/json.h"

namespace lh {
namespace {

using framework::App;
using framework::AppBuilder;
using framework::Call;
using framework::PageLoadEvent;
using framework::gtk::GtkBackend;
using gui_test::embedded_assets;
using gui_test::idle_for;
using gui_test::page_json;
using gui_test::screenshot;
using gui_test::spin_until;
using namespace std::chrono_literals;

// The development site on https://localhost: a page, a frame, a script and some data, each request
// recorded.
struct Site {
  devsite::Server server{devsite::ServerOptions{.port = 443}};
  Site() {
    auto page = [](const char* title) {
      return [title](devsite::Exchange& e) {
        e.respond(200, {{"Content-Type", "text/html"}},
                  std::string("<!doctype html><title>") + title + "</title><h1>" + title + "</h1>");
      };
    };
    server.route("GET", "/page", page("Site page"));
    server.route("GET", "/frame", page("Site frame"));
    server.route("GET", "/script.js", [](devsite::Exchange& e) {
      e.respond(200, {{"Content-Type", "text/javascript"}}, "window.__siteScriptRan = true;");
    });
    server.route("GET", "/data", [](devsite::Exchange& e) { e.respond_json(200, "{\"x\":1}"); });
    auto started = server.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }
  ~Site() { server.stop(); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path());
    return out;
  }
};

// The frames that reach main's bridge, as WebKit hands them over (before any handler).
struct FrameTap {
  std::vector<std::string> frames;
  guint signal = 0;
  gulong hook = 0;
  FrameTap() {
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook = g_signal_add_emission_hook(signal, 0, &FrameTap::seen, this, nullptr);
    g_type_class_unref(klass);
  }
  ~FrameTap() { g_signal_remove_emission_hook(signal, hook); }
  static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto* value = count >= 2 ? static_cast<JSCValue*>(g_value_get_object(&values[1])) : nullptr;
    if (value && jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      static_cast<FrameTap*>(data)->frames.emplace_back(text);
      g_free(text);
    }
    return TRUE;
  }
  std::string last_key() const {
    return frames.empty() ? "" : frames.back().substr(0, framework::gtk::kInvokeKeyLength);
  }
};

// The navigations and new windows WebKit asks main about, whatever the answer.
struct PolicyTap {
  std::vector<std::pair<WebKitPolicyDecisionType, std::string>> asked;
  guint signal = 0;
  gulong hook = 0;
  PolicyTap() {
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook = g_signal_add_emission_hook(signal, 0, &PolicyTap::seen, this, nullptr);
    g_type_class_unref(klass);
  }
  ~PolicyTap() { g_signal_remove_emission_hook(signal, hook); }
  static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 3) return TRUE;
    auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<PolicyTap*>(data)->asked.emplace_back(type, uri ? uri : "");
    return TRUE;
  }
  bool asked_for(WebKitPolicyDecisionType type, const std::string& url) const {
    return std::find(asked.begin(), asked.end(), std::make_pair(type, url)) != asked.end();
  }
  // Turns the loop until WebKit has asked about `url`.
  bool wait_for(WebKitPolicyDecisionType type, const std::string& url) const {
    return spin_until([&] { return asked_for(type, url); });
  }
};

// An application on the real backend with the compiled-in context; "echo" answers with the
// caller's identity and records that it ran.
struct MainApp : gui_test::GuiAppBase {
  std::vector<std::string> calls;
  std::mutex upload_mutex;
  std::vector<std::uint8_t> uploaded;  // what the upload command's reader took

  explicit MainApp(std::shared_ptr<const framework::AssetProvider> assets = embedded_assets()) {
    GtkBackend::Options options;
    options.assets = assets;
    // The site's certificate as the program accepts it: embedded in this development build.
    options.trusted_certificates.push_back(
        {"localhost", std::string(net::development_server_pem())});
    backend = std::make_shared<GtkBackend>(std::move(options));
    AppBuilder builder;
    builder.on_page_load([this](const framework::Webview& w, const std::string&, PageLoadEvent e) {
      loads.emplace_back(w.label(), e);
    });
    builder.invoke_handler([this](const App& handle, Call& call) {
      calls.push_back(call.command);
      if (call.command == "upload") {
        // As the dispatcher runs the upload commands: the call moves whole into a task whose
        // reader takes the bytes on the worker.
        auto owned = std::make_shared<Call>(std::move(call));
        handle.runtime().spawn([this, handle, owned](std::stop_token) {
          shell::ArgReader reader(handle, *owned, "bytes");
          auto bytes = reader.bytes("bytes");
          std::lock_guard lock(upload_mutex);
          if (!bytes) {
            owned->responder.reject_message(bytes.error());
            return;
          }
          uploaded = std::move(*bytes);
          owned->responder.resolve(std::to_string(uploaded.size()));
        });
        return true;
      }
      if (call.command != "echo" && call.command != "api_request") return false;
      call.responder.resolve(util::dump_json(util::Json{{"url", call.webview_url}}));
      return true;
    });
    build(builder, std::move(assets));
  }

  // The reply text to a message posted as it is, from main's top frame or its first frame (the
  // native side replies through the error's message).
  std::string post(const std::string& text, bool from_frame = false) const {
    std::string target = from_frame ? "frames[0]" : "window";
    return page_json(main_view(), "try { await " + target +
                                      ".webkit.messageHandlers.lanternhook.postMessage(" +
                                      util::json_string(text) +
                                      "); return 'no reply'; } catch (e) { return e.message; }");
  }
};

// Pages of main with a frame of their own origin: a policy that lets frames in, to show that the
// key keeps a frame out even where a policy would not.
class FramedPages final : public framework::AssetProvider {
 public:
  std::optional<framework::Asset> lookup(std::string_view path) const override {
    const std::string policy = "default-src 'self'; frame-src 'self'";
    if (path == "/index.html")
      return framework::Asset{"text/html",
                              "<!doctype html><title>Framed</title><h1>Main with a frame</h1>"
                              "<iframe src=\"/inner.html\"></iframe>",
                              policy};
    if (path == "/inner.html")
      return framework::Asset{"text/html", "<!doctype html><p>inner</p>", policy};
    return std::nullopt;
  }
};

// A screenshot once the page's entrance animations are over, as the user sees it then.
bool settled_screenshot(WebKitWebView* view, const std::string& name) {
  page_json(view, R"(
    const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => null)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return 1;)");
  return screenshot(view, name);
}

// A reply of the bridge: refused, with this text.
std::string refusal(const std::string& reply) {
  auto text = util::parse_json(reply);
  if (!text || !text->is_string()) return "not a text reply: " + reply;
  const std::string& r = text->get_ref<const std::string&>();
  if (r.empty() || r[0] != 'e') return "not refused: " + r;
  auto error = util::parse_json(r.substr(1));
  return error && error->is_string() ? error->get<std::string>() : r;
}

TEST(MainBridge, AFrameOfMainOrAnOldDocumentCannotCall) {
  FrameTap tap;
  MainApp gui(std::make_shared<FramedPages>());
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    ASSERT_TRUE(spin_until([&] {
      return page_json(view, "return frames[0] && frames[0].document.readyState") == "\"complete\"";
    }));
    // The frame has WebKit's handler object but no shim, and nothing it posts is taken: not a
    // message of its own making, not a frame with a guessed key.
    EXPECT_EQ(page_json(view, "return typeof frames[0].__LH_INTERNALS__"), "\"undefined\"");
    EXPECT_EQ(page_json(view, "return typeof frames[0].webkit.messageHandlers.lanternhook"),
              "\"object\"");
    const std::string guessed = std::string(framework::gtk::kInvokeKeyLength, '0');
    EXPECT_EQ(refusal(gui.post(R"({"cmd":"api_request","args":{"path":"/x"}})", true)),
              "The command message is not a bridge frame.");
    EXPECT_EQ(refusal(gui.post(guessed + R"(:1:={"cmd":"api_request","args":{}})", true)),
              "Command api_request not allowed by ACL");
    EXPECT_TRUE(gui.calls.empty());

    // The top frame's shim calls; the key it sent works from nowhere else for long.
    EXPECT_EQ(page_json(view, "return (await window.__LH_INTERNALS__.invoke('echo')).url"),
              "\"lanternhook://app.invalid/index.html\"");
    ASSERT_EQ(gui.calls, std::vector<std::string>{"echo"});
    const std::string key = tap.last_key();
    ASSERT_EQ(key.size(), framework::gtk::kInvokeKeyLength);
    EXPECT_NE(key, guessed);
    // Nowhere on the page: not on window, not in the document.
    EXPECT_EQ(page_json(view,
                        "return Object.getOwnPropertyNames(window).some((n) => {"
                        " try { return String(window[n]).includes(" +
                            util::json_string(key) +
                            "); } catch (e) { return false; } }) || "
                            "document.documentElement.outerHTML.includes(" +
                            util::json_string(key) + ")"),
              "false");

    // A new document has a new key: the old one is refused, even from the top frame.
    gui.loads.clear();
    ASSERT_TRUE(gui.backend->reload("main"));
    ASSERT_TRUE(spin_until([&] { return gui.finished("main"); }));
    EXPECT_EQ(refusal(gui.post(key + R"(:9:={"cmd":"echo","args":{}})")),
              "Command echo not allowed by ACL");
    EXPECT_EQ(gui.calls.size(), 1u);
    EXPECT_EQ(page_json(view, "return (await window.__LH_INTERNALS__.invoke('echo')).url"),
              "\"lanternhook://app.invalid/index.html\"");
    EXPECT_NE(tap.last_key(), key);
    EXPECT_EQ(gui.calls.size(), 2u);
    EXPECT_TRUE(screenshot(view, "bridge-main-with-frame"));
  });
}

TEST(MainBridge, MainsPolicyKeepsTheSitesFramesScriptsAndFetchesOut) {
  Site site;
  MainApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    auto result = util::parse_json(page_json(view, R"(
      const violations = [];
      document.addEventListener('securitypolicyviolation',
          (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
      const frame = document.createElement('iframe');
      frame.src = 'https://localhost/frame';
      document.body.appendChild(frame);
      const script = document.createElement('script');
      const scriptDone = new Promise((resolve) => {
        script.onload = () => resolve('loaded');
        script.onerror = () => resolve('refused');
      });
      script.src = 'https://localhost/script.js';
      document.head.appendChild(script);
      const fetched = await fetch('https://localhost/data').then(() => 'loaded', () => 'refused');
      const scripted = await scriptDone;
      while (violations.length < 3) await new Promise((r) => setTimeout(r, 20));
      return { fetched, scripted, ran: window.__siteScriptRan === true, violations: violations.sort() };)"));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["fetched"], "refused");
    EXPECT_EQ((*result)["scripted"], "refused");
    EXPECT_EQ((*result)["ran"], false);
    // (A refused frame's address is reported by its origin only.)
    EXPECT_EQ((*result)["violations"],
              util::Json({"connect-src https://localhost/data", "frame-src https://localhost",
                          "script-src-elem https://localhost/script.js"}))
        << result->dump();
    EXPECT_TRUE(screenshot(view, "bridge-main-keeps-the-site-out"));
  });
  EXPECT_EQ(site.paths(), std::vector<std::string>{});
}

TEST(MainBridge, MainNeverLeavesItsOwnPage) {
  Site site;
  PolicyTap policy;
  MainApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    const std::string own = "lanternhook://app.invalid/index.html";
    // By the page's script, by a link the user clicks, and by the native side itself.
    ASSERT_EQ(page_json(view, "location.href = 'https://localhost/page'; return true"), "true");
    ASSERT_TRUE(
        policy.wait_for(WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, "https://localhost/page"));
    ASSERT_EQ(page_json(view, R"(
      const a = document.createElement('a');
      a.href = 'https://localhost/page?link';
      document.body.appendChild(a);
      a.click();
      return true;)"),
              "true");
    ASSERT_TRUE(policy.wait_for(WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION,
                                "https://localhost/page?link"));
    ASSERT_TRUE(gui.backend->navigate("main", "https://localhost/page?native"));
    ASSERT_TRUE(policy.wait_for(WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION,
                                "https://localhost/page?native"));
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(webkit_web_view_get_uri(view), own);
    // Still its own document, whose calls go through.
    EXPECT_EQ(page_json(view, "return (await window.__LH_INTERNALS__.invoke('echo')).url"),
              util::json_string(own));
    EXPECT_TRUE(screenshot(view, "bridge-main-stays"));
  });
  EXPECT_EQ(site.paths(), std::vector<std::string>{});
  for (const auto& [label, event] : gui.loads) EXPECT_EQ(label, "main");
}

TEST(MainBridge, MainOpensNoWindow) {
  Site site;
  PolicyTap policy;
  MainApp gui;
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    EXPECT_EQ(page_json(view, "return window.open('https://localhost/page') === null"), "true");
    ASSERT_EQ(page_json(view, R"(
      const a = document.createElement('a');
      a.href = 'https://localhost/page?blank';
      a.target = '_blank';
      document.body.appendChild(a);
      a.click();
      return true;)"),
              "true");
    ASSERT_TRUE(policy.wait_for(WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                "https://localhost/page?blank"));
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(gui.backend->window_labels(), std::vector<std::string>{"main"});
    EXPECT_STREQ(webkit_web_view_get_uri(view), "lanternhook://app.invalid/index.html");
  });
  EXPECT_EQ(site.paths(), std::vector<std::string>{});
}

TEST(MainBridge, A25MiBBytesArgumentReachesTheCommandWhileTheMainLoopKeepsRunning) {
  constexpr std::size_t kBytes = 25u * 1024 * 1024;
  MainApp gui;
  // A timer on the main thread, and the ticks it had made when each large message of main arrived.
  std::uint64_t ticks = 0;
  guint timer = 0;
  struct Ticks {
    std::uint64_t* ticks;
    std::vector<std::uint64_t> at_arrival;
    WebKitUserContentManager* manager = nullptr;
  } seen{&ticks, {}, nullptr};
  gpointer klass = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
  guint signal =
      g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  g_type_class_unref(klass);
  gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        if (g_value_get_object(&values[0]) != t->manager) return TRUE;
        // The argument's messages only, not the page's own small calls meanwhile.
        auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
        JSCValue* length = value ? jsc_value_object_get_property(value, "length") : nullptr;
        if (length && jsc_value_to_double(length) >= 64 * 1024) t->at_arrival.push_back(*t->ticks);
        if (length) g_object_unref(length);
        return TRUE;
      },
      &seen, nullptr);
  gui.run([&] {
    WebKitWebView* view = gui.main_view();
    seen.manager = webkit_web_view_get_user_content_manager(view);
    ASSERT_EQ(page_json(view, R"(
      const u = new Uint8Array()" +
                                  std::to_string(kBytes) + R"();
      for (let i = 0; i < u.length; ++i) u[i] = (i * 7 + (i >> 12)) & 255;
      window.__file = Array.from(u);
      window.__answer = null;
      return window.__file.length;)"),
              std::to_string(kBytes));
    timer = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
          ++*static_cast<std::uint64_t*>(data);
          return G_SOURCE_CONTINUE;
        },
        &ticks);
    seen.at_arrival.clear();
    ASSERT_EQ(page_json(view, R"(
      window.__LH_INTERNALS__.invoke('upload', { apiOrigin: 'https://localhost', bytes: window.__file })
          .then((n) => { window.__answer = n; }, (e) => { window.__answer = 'refused: ' + e; });
      return true;)"),
              "true");
    ASSERT_TRUE(spin_until([&] { return page_json(view, "return window.__answer") != "null"; }));
    EXPECT_EQ(page_json(view, "return window.__answer"), std::to_string(kBytes));
    g_source_remove(timer);
  });
  g_signal_remove_emission_hook(signal, hook);
  std::lock_guard lock(gui.upload_mutex);
  ASSERT_EQ(gui.uploaded.size(), kBytes);
  bool same = true;
  for (std::size_t i = 0; i < kBytes; ++i)
    same = same && gui.uploaded[i] == static_cast<std::uint8_t>((i * 7 + (i >> 12)) & 255);
  EXPECT_TRUE(same);
  // It came in many messages, and the main loop ran its timer while they were arriving.
  ASSERT_GE(seen.at_arrival.size(), 2u);
  EXPECT_GT(seen.at_arrival.back(), seen.at_arrival.front());
}

// The program as main() starts it, against `server` (the development site on port 443): `body`
// runs in its loop once main shows the sign-in screen; main closes after it. The exit code.
int run_program_on_sign_in(devsite::Server& server,
                           const std::function<void(GtkBackend&, WebKitWebView*)>& body) {
  auto started = server.start();
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return program::run_program({"lanternhook-desktop"}, "/", [&](GtkBackend& backend) {
    auto run = [&] {
      ASSERT_TRUE(spin_until([&] { return backend.webview("main") != nullptr; }));
      WebKitWebView* view = backend.webview("main");
      ASSERT_TRUE(spin_until([&] {
        return page_json(view, "return !document.getElementById('login').hidden") == "true";
      })) << page_json(view, "return document.body.innerText");
      body(backend, view);
    };
    run();
    (void)backend.close_window("main");
  });
}

// The JavaScript context WebKit hands the bridge's messages in, for the first message that holds
// `marker`: whether it still exists.
struct MessageContextTap {
  std::string marker;
  bool seen = false;
  bool gone = false;
  guint signal = 0;
  gulong hook = 0;
  explicit MessageContextTap(std::string m) : marker(std::move(m)) {
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook = g_signal_add_emission_hook(signal, 0, &MessageContextTap::message, this, nullptr);
    g_type_class_unref(klass);
  }
  ~MessageContextTap() { g_signal_remove_emission_hook(signal, hook); }
  static gboolean message(GSignalInvocationHint*, guint count, const GValue* values,
                          gpointer data) {
    auto* tap = static_cast<MessageContextTap*>(data);
    auto* value = count >= 2 ? static_cast<JSCValue*>(g_value_get_object(&values[1])) : nullptr;
    if (tap->seen || !value || !jsc_value_is_string(value)) return TRUE;
    gchar* text = jsc_value_to_string(value);
    if (std::string_view(text).find(tap->marker) != std::string_view::npos) {
      tap->seen = true;
      g_object_weak_ref(
          G_OBJECT(jsc_value_get_context(value)),
          [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }, &tap->gone);
    }
    g_free(text);
    return TRUE;
  }
};

// Site requests, uploads and tool calls may answer long after the page called. Three calls are
// held by the site until the page has been idle for 40 s (WebKit lets go of the JavaScript context
// it handed the message in after ten idle seconds: the held call must not keep it), then answered
// one by one: every answer reaches the page, and a burst of quick calls after them is answered in
// full.
TEST(MainBridge, AnswersAfterFortyIdleSecondsReachThePageAndQuickCallsFollow) {
  MessageContextTap first_call("/api/ai/stream");
  constexpr int kHeld = 3;
  std::array<devsite::Latch, kHeld> release;
  std::atomic<int> arrived{0};
  devsite::DemoSite demo(devsite::DemoAccount{.password = "unused-in-this-test"});
  devsite::Server server{devsite::ServerOptions{.port = 443}};
  devsite::install_site_routes(server, demo);
  server.route("POST", "/api/ai/stream", [&](devsite::Exchange& e) {
    auto body = util::parse_json(e.request().body);
    const int n = body && body->is_object() ? body->value("n", -1) : -1;
    ++arrived;
    if (n >= 0 && n < kHeld && !e.wait(release[n])) return;
    e.respond_json(200, R"({"ok":true,"data":{"answer":)" + std::to_string(n) + "}}");
  });
  std::size_t left_open = 1;
  // Where the page keeps call n's answer.
  auto late_of = [](int n) { return "window.__late[" + std::to_string(n) + "]"; };
  int code = run_program_on_sign_in(server, [&](GtkBackend& backend, WebKitWebView* view) {
    for (int n = 0; n < kHeld; ++n) {
      const std::string late = late_of(n);
      ASSERT_EQ(page_json(view, "window.__late = window.__late || []; " + late + R"( = null;
        window.__LH_INTERNALS__.invoke('api_request', {
            apiOrigin: 'https://localhost', method: 'POST', path: '/api/ai/stream', body: { n: )" +
                                    std::to_string(n) + " } }).then((v) => { " + late +
                                    " = v; }, (e) => { " + late + R"( = { refused: e }; });
        return 1;)"),
                "1");
      ASSERT_TRUE(spin_until([&] { return arrived.load() > n; }));
    }
    idle_for(40s);
    EXPECT_TRUE(first_call.seen);
    EXPECT_TRUE(first_call.gone) << "the held call keeps its message's JavaScript context";
    for (int n = 0; n < kHeld; ++n) {
      const std::string late = late_of(n);
      release[n].release();
      ASSERT_TRUE(
          spin_until([&] { return page_json(view, "return " + late + " !== null") == "true"; }));
      EXPECT_EQ(page_json(view, "const l = " + late + "; return [l.status, l.body.data.answer]"),
                "[200," + std::to_string(n) + "]")
          << "call " << n << ": " << page_json(view, "return " + late);
    }
    const std::string burst = page_json(view, R"(
      const invoke = window.__LH_INTERNALS__.invoke;
      const apiOrigin = 'https://localhost';
      const calls = [];
      for (let i = 0; i < 40; ++i) {
        calls.push(invoke('api_has_session', { apiOrigin }));
        calls.push(invoke('api_chat_stream_context', { apiOrigin }));
        calls.push(invoke('api_request', { apiOrigin, method: 'POST', path: '/api/ai/stream', body: { i } }));
      }
      const answers = await Promise.allSettled(calls);
      return answers.filter((a) => a.status === 'fulfilled').length;)");
    EXPECT_EQ(burst, "120");
    EXPECT_TRUE(screenshot(view, "bridge-after-late-answers"));
    left_open = backend.pending_calls();
  });
  server.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(left_open, 0u);
  EXPECT_EQ(arrived.load(), kHeld + 40);
}

// Run with the build's development CA folder replaced by another CA's (see the CMake file): the
// program reaches the development site, through libcurl and in a webview, with what it was built
// with.
TEST(MainBridge, TheProgramTrustsTheDevelopmentCaItWasBuiltWith) {
  devsite::DemoSite demo(devsite::DemoAccount{.password = "unused-in-this-test"});
  devsite::Server server{devsite::ServerOptions{
      .cert_file = LH_TEST_DEV_SERVER_CERT, .key_file = LH_TEST_DEV_SERVER_KEY, .port = 443}};
  devsite::install_site_routes(server, demo);
  ASSERT_TRUE(server.start());
  bool checked = false;
  int code = program::run_program({"lanternhook-desktop"}, "/", [&](GtkBackend& backend) {
    // Whatever the checks find, the program ends: main closes after them.
    auto checks = [&] {
      ASSERT_TRUE(spin_until([&] { return backend.webview("main") != nullptr; }));
      WebKitWebView* view = backend.webview("main");
      // The connection check reached the site: the sign-in screen, not the connection failure.
      EXPECT_TRUE(spin_until([&] {
        return page_json(view, "return !document.getElementById('login').hidden") == "true";
      })) << page_json(view, "return document.body.innerText");
      EXPECT_TRUE(settled_screenshot(view, "bridge-program-trusts-its-ca"));
      // A webview of the program loads the site's page over TLS.
      framework::WindowConfig probe;
      probe.label = "probe";
      probe.url = "https://localhost/login";
      ASSERT_TRUE(backend.create_window(probe));
      WebKitWebView* site_view = backend.webview("probe");
      ASSERT_NE(site_view, nullptr);
      EXPECT_TRUE(spin_until([&] {
        return !webkit_web_view_is_loading(site_view) &&
               page_json(site_view, "return document.title") == "\"Sign in - LanternHook\"";
      })) << page_json(site_view, "return document.body && document.body.innerText");
      EXPECT_TRUE(screenshot(site_view, "bridge-program-site-page"));
      checked = true;
    };
    checks();
    (void)backend.destroy_window("probe");
    (void)backend.close_window("main");
  });
  server.stop();
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
  // Both the connection check (libcurl) and the webview reached it.
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/login"), paths.end());
  EXPECT_GE(paths.size(), 2u);
}

}  // namespace
}  // namespace lh
