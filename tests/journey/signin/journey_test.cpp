// The sign-in journey as a new user makes it: the program's own window and site windows (real
// WebKitGTK) against the development site on https://localhost. Each test runs in a process of its
// own inside a private network namespace (so devsite can hold port 443), on a private X server
// with a private session bus and keyring. Screenshots of each step go to the journey artefacts.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>
#include <utility>

#include "build_config.h"
#include "context/app_config.h"
#include "context/asset_provider.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/menu_gtk.h"
#include "framework/open_files_budget.h"
#include "framework/runtime.h"
#include "gui_harness.h"
#include "notification_stand_in.h"
#include "platform/open_files_limit.h"
#include "platform/secret_store.h"
#include "program.h"
#include "shell/run.h"
#include "site_api/paired_session.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/uuid.h"

// Last: Xlib defines macros (None, Status, True, ...) that other headers may use as names.
#include <X11/extensions/XTest.h>
#include "wm_hints.h"

namespace lh {
namespace {

namespace fs = std::filesystem;
using framework::gtk::GtkBackend;
using gui_test::page_json;
using gui_test::screenshot;
using gui_test::spin_until;

constexpr char kEmail[] = "demo@lanternhook.test";
constexpr char kMfaCode[] = "246810";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string js_string(const std::string& text) {
  return util::dump_json(util::Json(text));
}

// The most calls the program runs for a page at once, once it has started: the whole bound, unless
// the session's hard limit of open files leaves room for fewer.
int page_bound() {
  const auto limit = platform::open_files_limit();
  return static_cast<int>(
      framework::page_bound_within(limit ? limit->soft : 0, framework::kMaxPageTasks));
}

struct Journey {
  std::string password = "pw-" + util::uuid_v4().value_or("fallback-password");
  devsite::DemoSite site;
  devsite::Server server{devsite::ServerOptions{.port = 443}};
  // The program's own wiring: its front end, its Secret Service store and its backend options.
  program::Wiring wiring = program::program_wiring();
  std::shared_ptr<platform::SecretServiceStore> store = wiring.store;
  std::shared_ptr<context::EmbeddedAssetProvider> assets = wiring.assets;
  std::shared_ptr<GtkBackend> backend;
  fs::path home = g_get_home_dir();
  fs::path opened_log;
  fs::path opened_limits_log;

  // Without `serve` the development site is the one of the test that started this process (see
  // run_self), and so is the demo password.
  explicit Journey(std::string mfa_code = "", bool serve = true)
      : site(devsite::DemoAccount{.password = password, .mfa_code = std::move(mfa_code)}) {
    if (serve) {
      devsite::install_site_routes(server, site);
      auto started = server.start();
      EXPECT_TRUE(started) << (started ? "" : started.error());
    } else if (const char* given = std::getenv("LH_JOURNEY_PASSWORD")) {
      password = given;
    }
    fs::create_directories(home / "Downloads");
    install_recording_opener();
    backend = std::make_shared<GtkBackend>(wiring.backend);
  }
  ~Journey() { server.stop(); }

  // The system's URL opener, replaced for the test by one that writes down what it was given.
  void install_recording_opener() {
    fs::path bin = home / "bin";
    fs::create_directories(bin);
    opened_log = home / "opened.log";
    opened_limits_log = home / "opened-limits.log";
    std::ofstream script(bin / "xdg-open");
    // The soft limit of open files it was started with first: once its line is in the log, so is
    // that.
    script << "#!/bin/sh\nulimit -Sn >> '" << opened_limits_log.string()
           << "'\nprintf '%s\\n' \"$*\" >> '" << opened_log.string() << "'\n";
    script.close();
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
  }
  std::string opened() const { return read_file(opened_log); }
  // The soft limit of open files each opening started with, a line each.
  std::string opened_limits() const { return read_file(opened_limits_log); }

  // Runs the program with `args`; `body` runs inside its event loop. Answers the exit code.
  // A body that stops at a failed assertion ends the program too.
  int run(std::vector<std::string> args, std::function<void()> body) {
    backend->post_main([this, body = std::move(body)] {
      body();
      finish();
    });
    shell::RunOptions options;
    options.args = std::move(args);
    options.backend = backend;
    options.assets = assets;
    options.credential_store = store;
    auto outcome = shell::run(std::move(options));
    return outcome.exit_code.value_or(-1);
  }

  WebKitWebView* view(const std::string& label) const { return backend->webview(label); }
  bool visible(const std::string& label) const {
    auto state = backend->window_state(label);
    return state && state->visible;
  }
  std::string js(const std::string& label, const std::string& body) const {
    WebKitWebView* v = view(label);
    return v ? page_json(v, body) : "no webview " + label;
  }
  bool wait_js(const std::string& label, const std::string& body, const std::string& want) {
    return spin_until([&] { return js(label, body) == want; });
  }
  // A screenshot once the page's entrance animations are over, as the user sees it then.
  bool snap(const std::string& label, const std::string& name) {
    js(label, R"(
      const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => null)));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return 1;)");
    return view(label) && screenshot(view(label), name);
  }
  std::string site_url() const {
    WebKitWebView* v = view("site");
    const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
    return uri ? uri : "";
  }

  // The sign-in screen after the connection check, with the site-return reasons recorded.
  void wait_for_sign_in() {
    ASSERT_TRUE(spin_until([&] { return view("main") != nullptr; }));
    ASSERT_TRUE(wait_js("main",
                        "return !document.getElementById('login').hidden && "
                        "!document.getElementById('email-field').hidden",
                        "true"))
        << js("main", "return document.body.innerText");
    ASSERT_EQ(js("main", R"(
      window.__returns = [];
      const internals = window.__LH_INTERNALS__;
      const id = internals.transformCallback((m) => window.__returns.push(m.payload.reason));
      await internals.invoke('plugin:event|listen', { event: 'site-return', handler: id });
      return 1;)"),
              "1");
  }

  void type_and_submit(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string script;
    for (const auto& [id, value] : fields) {
      script += "{ const e = document.getElementById(" + js_string(id) +
                "); e.focus(); e.value = " + js_string(value) +
                "; e.dispatchEvent(new Event('input', { bubbles: true })); }\n";
    }
    script += "document.getElementById('login-submit').click(); return 1;";
    ASSERT_EQ(js("main", script), "1");
  }

  // The workspace page at `path` shows in `site` for the demo user, and `main` is hidden. The
  // document itself must be at `path`: while a navigation is under way the webview already reports
  // the new address and a script still runs in the old document, which is about to go.
  void wait_for_workspace(const std::string& path) {
    const std::string want =
        js_string("https://localhost" + path + " Signed in as Demo User (Demo Workspace)");
    ASSERT_TRUE(spin_until([&] {
      return visible("site") && !visible("main") && site_url() == "https://localhost" + path &&
             js("site",
                "return location.href + ' ' + "
                "(document.getElementById('who')?.textContent ?? '')") == want &&
             js("site", "return document.readyState") == "\"complete\"";
    })) << "site visible "
        << visible("site") << ", main visible " << visible("main") << ", at " << site_url() << ": "
        << js("main", "return document.getElementById('login-alert').innerText");
  }

  void sign_in_with_password() { type_and_submit({{"email", kEmail}, {"password", password}}); }

  // A click on the element with this id through the X server, as the mouse makes it (so the page
  // sees a user's gesture). The window is raised first so that no other window takes the click.
  void click(const std::string& label, const std::string& id) {
    WebKitWebView* v = view(label);
    GtkWindow* window = backend->gtk_window(label);
    ASSERT_TRUE(v && window) << label;
    const std::string at = js(label, "const e = document.getElementById(" + js_string(id) + R"();
      if (!e) return null;
      e.scrollIntoView({ block: 'center' });
      const r = e.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)");
    auto point = util::parse_json(at);
    ASSERT_TRUE(point && point->is_array() && point->size() == 2) << id << ": " << at;
    int x = 0, y = 0, origin_x = 0, origin_y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(
        GTK_WIDGET(v), GTK_WIDGET(window), (*point)[0].get<int>(), (*point)[1].get<int>(), &x, &y));
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(window));
    ASSERT_NE(top, nullptr);
    gdk_window_raise(top);
    gdk_window_get_origin(top, &origin_x, &origin_y);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, origin_x + x, origin_y + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  }

  // The page shown in `label` is at `path` (the document itself, see wait_for_workspace), and the
  // window is on screen.
  bool wait_for_page(const std::string& label, const std::string& href) {
    return spin_until([&] {
      return visible(label) && js(label, "return location.href + ' ' + document.readyState") ==
                                   js_string(href + " complete");
    });
  }

  // The em_session cookie as WebKit's own cookie store holds it: every attribute, and a digest in
  // place of the secret value.
  std::string session_cookie() const {
    return with_session_cookie([](SoupCookie* c) {
      const auto digest = util::sha256(soup_cookie_get_value(c));
      GDateTime* expires = soup_cookie_get_expires(c);
      std::ostringstream text;
      text << "domain=" << soup_cookie_get_domain(c) << " path=" << soup_cookie_get_path(c)
           << " secure=" << soup_cookie_get_secure(c)
           << " httpOnly=" << soup_cookie_get_http_only(c) << " sameSite="
           << (soup_cookie_get_same_site_policy(c) == SOUP_SAME_SITE_POLICY_LAX      ? "lax"
               : soup_cookie_get_same_site_policy(c) == SOUP_SAME_SITE_POLICY_STRICT ? "strict"
                                                                                     : "none")
           << " expires=" << (expires ? g_date_time_to_unix(expires) : -1) << " value="
           << util::base64url_encode(
                  std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
      return text.str();
    });
  }
  // What `describe` makes of the em_session cookie in WebKit's cookie store.
  std::string with_session_cookie(std::function<std::string(SoupCookie*)> describe) const {
    WebKitWebView* v = view("main");
    if (!v) return "no main webview";
    WebKitCookieManager* manager =
        webkit_web_context_get_cookie_manager(webkit_web_view_get_context(v));
    struct Pending {
      std::function<std::string(SoupCookie*)> describe;
      std::string out = "no em_session cookie";
      bool done = false;
    } pending{std::move(describe)};
    webkit_cookie_manager_get_cookies(
        manager, "https://localhost/", nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, nullptr);
          for (GList* it = list; it; it = it->next) {
            auto* c = static_cast<SoupCookie*>(it->data);
            if (std::string_view(soup_cookie_get_name(c)) == "em_session") p->out = p->describe(c);
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          p->done = true;
        },
        &pending);
    spin_until([&] { return pending.done; });
    return pending.out;
  }

  // A file `name` with `content` in a new folder of the Downloads folder; `found` is its path.
  bool downloaded(const std::string& name, const std::string& content, fs::path& found) const {
    if (!fs::is_directory(home / "Downloads")) return false;  // none yet on a fresh account
    for (const auto& dir : fs::directory_iterator(home / "Downloads")) {
      fs::path file = dir.path() / name;
      if (dir.path().filename().string().starts_with("LanternHook Dev-") && fs::exists(file) &&
          read_file(file) == content) {
        found = file;
        return true;
      }
    }
    return false;
  }

  // The smallest size the window manager is told the window takes.
  std::pair<long, long> min_size(const std::string& label) {
    return gui_test::wm_min_size(backend->gtk_window(label));
  }

  // The height of the menu bar above the window's page, as laid out (0 before it is).
  int menu_bar_height(const std::string& label) const {
    GtkWindow* window = backend->gtk_window(label);
    GtkWidget* bar = window ? framework::gtk::installed_menu_bar(window) : nullptr;
    const int height = bar ? gtk_widget_get_allocated_height(bar) : 0;
    return height > 1 ? height : 0;
  }
  // The page's own viewport, innerWidth x innerHeight, as it reports it.
  std::string page_size(const std::string& label) const {
    return js(label, "return innerWidth + 'x' + innerHeight");
  }
  static std::string size_text(framework::Size size) {
    return js_string(std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  // The page in `label` has a viewport of `size`: the window is sized and laid out once its page
  // may already have loaded.
  bool wait_page_size(const std::string& label, framework::Size size) {
    bool reached = false;
    spin_until([&] { return reached || (reached = page_size(label) == size_text(size)); });
    return reached;
  }
  // The whole window's size on the X server.
  framework::Size x_window_size(const std::string& label) const {
    GtkWindow* window = backend->gtk_window(label);
    GdkWindow* top = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!top) return {-1, -1};
    return {gdk_window_get_width(top), gdk_window_get_height(top)};
  }

  void finish(int code = 0) { backend->request_exit(code); }
};

// Ends the run when the phase's body returns, a failed assertion included, so a failure is
// reported instead of leaving the program running.
struct EndsTheRun {
  Journey& j;
  ~EndsTheRun() { j.finish(); }
};

// The menu item of the window's own menu bar, as the user would pick it.
GtkMenuItem* menu_item(GtkWindow* window, const std::string& menu, const std::string& label) {
  GtkWidget* bar = framework::gtk::installed_menu_bar(window);
  if (!bar) return nullptr;
  auto label_of = [](GtkWidget* item) -> std::string {
    const char* text = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : "";
    return text ? text : "";
  };
  GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
  GtkMenuItem* found = nullptr;
  for (GList* t = titles; t && !found; t = t->next) {
    if (label_of(GTK_WIDGET(t->data)) != menu) continue;
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = sub ? gtk_container_get_children(GTK_CONTAINER(sub)) : nullptr;
    for (GList* i = items; i && !found; i = i->next)
      if (label_of(GTK_WIDGET(i->data)) == label) found = GTK_MENU_ITEM(i->data);
    g_list_free(items);
  }
  g_list_free(titles);
  return found;
}

// Pixels of a window as the screen shows them, read back from the X server (or of a saved PNG).
struct ScreenPixels {
  GdkPixbuf* pixbuf = nullptr;
  ScreenPixels() = default;
  explicit ScreenPixels(GtkWidget* window) {
    GdkWindow* top = window ? gtk_widget_get_window(window) : nullptr;
    if (top && gdk_window_is_viewable(top))
      pixbuf = gdk_pixbuf_get_from_window(top, 0, 0, gdk_window_get_width(top),
                                          gdk_window_get_height(top));
  }
  // A PNG of the artefacts, as saved.
  static ScreenPixels saved(const std::string& name) {
    ScreenPixels out;
    out.pixbuf =
        gdk_pixbuf_new_from_file((gui_test::artifact_dir() + "/" + name + ".png").c_str(), nullptr);
    return out;
  }
  ScreenPixels(ScreenPixels&& other) noexcept : pixbuf(std::exchange(other.pixbuf, nullptr)) {}
  ScreenPixels(const ScreenPixels&) = delete;
  ScreenPixels& operator=(const ScreenPixels&) = delete;
  ~ScreenPixels() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  // The share of pixels close to (r, g, b); 0 when nothing could be read.
  double share_of(int r, int g, int b) const {
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return 0;
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), n = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    long found = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = data + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x) * n;
        found += std::abs(p[0] - r) <= 20 && std::abs(p[1] - g) <= 20 && std::abs(p[2] - b) <= 20;
      }
    }
    return w > 0 && h > 0 ? double(found) / (double(w) * h) : 0;
  }
  bool save(const std::string& name) const {
    const std::string path = gui_test::artifact_dir() + "/" + name + ".png";
    return pixbuf && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  }
};

// Every frame a window puts on screen from the moment it is mapped: after each paint of the
// window the X server's pixels are read back, the share of one colour is noted, and the first
// frames are kept as PNGs. While mapped the window is asked to repaint now and then, so frames
// keep coming while its page loads.
class ShownFrames {
 public:
  ShownFrames(GtkBackend& backend, std::string label, std::string name, int r, int g, int b)
      : backend_(backend), label_(std::move(label)), name_(std::move(name)), rgb_{r, g, b} {
    hook_ = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, this,
                                       nullptr);
    EXPECT_NE(hook_, 0u);
    ticker_ = g_timeout_add(100, repaint, this);
  }
  ShownFrames(const ShownFrames&) = delete;
  ShownFrames& operator=(const ShownFrames&) = delete;
  ~ShownFrames() {
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook_);
    g_source_remove(ticker_);
    forget_clock();
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), weak(window_));
  }

  struct Frame {
    gint64 at_us;  // after the map
    double share;  // of the colour
  };
  const std::vector<Frame>& frames() const { return frames_; }
  bool mapped() const { return window_ && gtk_widget_get_mapped(window_); }
  static constexpr std::size_t kKept = 8;

 private:
  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<ShownFrames*>(data);
    GtkWidget* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    GtkWindow* watched = self->backend_.gtk_window(self->label_);
    if (watched && widget == GTK_WIDGET(watched)) self->watch(widget);
    return TRUE;
  }
  template <typename T>
  static gpointer* weak(T*& p) {
    return reinterpret_cast<gpointer*>(&p);
  }
  void forget_clock() {
    if (!clock_) return;
    g_signal_handler_disconnect(clock_, painted_);
    g_object_remove_weak_pointer(G_OBJECT(clock_), weak(clock_));
    clock_ = nullptr;
  }
  // Window and clock may go while watched: weak pointers turn them to null then.
  void watch(GtkWidget* window) {
    if (window != window_) {
      if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), weak(window_));
      window_ = window;
      g_object_add_weak_pointer(G_OBJECT(window_), weak(window_));
    }
    mapped_at_ = g_get_monotonic_time();
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    if (!clock || clock == clock_) return;
    forget_clock();
    clock_ = clock;
    g_object_add_weak_pointer(G_OBJECT(clock_), weak(clock_));
    painted_ = g_signal_connect(clock, "after-paint", G_CALLBACK(on_painted), this);
  }
  static void on_painted(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<ShownFrames*>(data);
    if (!self->mapped()) return;
    ScreenPixels pixels(self->window_);
    if (!pixels.pixbuf) return;
    const auto& [r, g, b] = self->rgb_;
    self->frames_.push_back({g_get_monotonic_time() - self->mapped_at_, pixels.share_of(r, g, b)});
    if (self->frames_.size() <= kKept) {
      char index[8];
      std::snprintf(index, sizeof index, "%02zu", self->frames_.size() - 1);
      pixels.save(self->name_ + "-" + index);
    }
  }
  static gboolean repaint(gpointer data) {
    auto* self = static_cast<ShownFrames*>(data);
    if (self->mapped()) gtk_widget_queue_draw(self->window_);
    return G_SOURCE_CONTINUE;
  }

  GtkBackend& backend_;
  std::string label_;
  std::string name_;
  std::tuple<int, int, int> rgb_;
  gulong hook_ = 0;
  guint ticker_ = 0;
  GtkWidget* window_ = nullptr;
  GdkFrameClock* clock_ = nullptr;
  gulong painted_ = 0;
  gint64 mapped_at_ = 0;
  std::vector<Frame> frames_;
};

bool has_session_cookie(GtkBackend& backend) {
  auto cookies = backend.cookies_for("https://localhost");
  if (!cookies) return false;
  for (const auto& c : *cookies)
    if (c.name == "em_session" && !c.value.empty()) return true;
  return false;
}

TEST(Journey, SignsInWithEmailAndPasswordAndOpensTheWorkspace) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    EXPECT_TRUE(j.snap("main", "1-sign-in"));
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.snap("site", "1-workspace"));
    // The session lives in the shared cookie store only: the stored entry went with the hand-off.
    EXPECT_TRUE(has_session_cookie(*j.backend));
    auto stored = j.store->read("lanternhook.desktop.dev:localhost", "em_session");
    EXPECT_TRUE(stored && !*stored);
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// The site takes the sign-in and never answers: after the request's 30 s the screen says the site
// is unavailable, and the next sign-in, once the site answers again, goes through.
TEST(Journey, ASignInTheSiteNeverAnswersEndsAfterItsTimeOutAndTheNextOneGoesThrough) {
  Journey j;
  devsite::Latch answering;
  std::atomic<int> stalled{0};
  devsite::Handler start = j.server.handler_for("POST", "/api/auth/start");
  j.server.route("POST", "/api/auth/start", [&](devsite::Exchange& e) {
    if (answering.released()) return start(e);
    ++stalled;
    e.wait(answering);  // the program gives up first
  });
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    const auto clicked = std::chrono::steady_clock::now();
    j.sign_in_with_password();
    ASSERT_TRUE(spin_until([&] { return stalled.load() == 1; }));
    ASSERT_TRUE(j.wait_js("main", "return !document.getElementById('login-alert').hidden", "true"));
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(30));
    EXPECT_EQ(j.js("main", "return document.getElementById('login-alert').innerText"),
              js_string("CRM service is unavailable"));
    EXPECT_TRUE(j.snap("main", "1-sign-in-timed-out"));
    answering.release();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.snap("site", "1-signed-in-after-time-out"));
    EXPECT_EQ(stalled.load(), 1);
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

TEST(Journey, SignsInWithAVerificationCode) {
  Journey j(kMfaCode);
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    // The second step: device approval first, with the way to enter a code instead.
    ASSERT_TRUE(j.wait_js("main", "return !document.getElementById('mfa-device').hidden", "true"));
    EXPECT_TRUE(j.snap("main", "2-verification-device"));
    ASSERT_EQ(j.js("main", "document.getElementById('mfa-use-code').click(); return 1"), "1");
    ASSERT_TRUE(j.wait_js("main", "return !document.getElementById('mfa-field').hidden", "true"));
    j.type_and_submit({{"mfa-code", kMfaCode}});
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.snap("site", "2-workspace"));
    // The verified session was never written to the credential store.
    auto stored = j.store->read("lanternhook.desktop.dev:localhost", "em_session");
    EXPECT_TRUE(stored && !*stored);
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// The phone approves only after the screen has been told "not yet": the screen waits, asks again
// and opens the workspace. The screen's own wait makes this take about 30 s.
TEST(Journey, ApprovesOnThePhoneAfterTheScreenWasToldToWait) {
  Journey j(kMfaCode);
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    ASSERT_TRUE(j.wait_js("main", "return !document.getElementById('mfa-device').hidden", "true"));
    std::string request_id;
    ASSERT_TRUE(spin_until([&] {
      for (const auto& [handle, c] : j.site.challenges()) {
        if (c.pending_answers > 0) request_id = c.device_request_id;
      }
      return !request_id.empty();
    }));
    // Still waiting for the phone, with nothing to say.
    EXPECT_EQ(j.js("main",
                   "return [document.getElementById('login-title').textContent, "
                   "document.getElementById('login-alert').hidden]"),
              R"(["Approve on your phone",true])");
    EXPECT_TRUE(j.snap("main", "3-verification-waiting"));
    ASSERT_TRUE(j.site.decide_device_request(request_id, true));
    // Either the workspace opens or the screen gives up ("... Start again."); only the first is
    // right.
    const std::string alert = "return document.getElementById('login-alert').textContent";
    ASSERT_TRUE(spin_until([&] {
      return j.visible("site") || j.js("main", alert).find("Start again") != std::string::npos;
    }));
    ASSERT_TRUE(j.visible("site")) << j.js("main", alert);
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.snap("site", "3-workspace-after-approval"));
    std::size_t device_checks = 0;
    for (const auto& r : j.server.requests())
      if (r.path() == "/api/auth/login/mfa" && r.body.find("\"device\"") != std::string::npos)
        ++device_checks;
    EXPECT_GE(device_checks, 2u);
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// An address without its password is refused on the screen; no site window opens.
TEST(Journey, AnEmailWithoutItsPasswordIsRefusedOnTheSignInScreen) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.type_and_submit({{"email", kEmail}});
    ASSERT_TRUE(j.wait_js("main", "return !document.getElementById('login-alert').hidden", "true"));
    EXPECT_EQ(j.js("main", "return document.getElementById('login-alert').textContent"),
              js_string("Email or password was not accepted. Check your details and try again."));
    EXPECT_TRUE(j.snap("main", "4-email-without-password"));
    EXPECT_FALSE(j.visible("site"));
    EXPECT_FALSE(has_session_cookie(*j.backend));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// "Forgot password?" and the menus' pages each show a page of their own in the site window.
TEST(Journey, ForgotPasswordAndMenuPagesShowPagesOfTheirOwn) {
  Journey j;
  const std::string heading =
      "return document.querySelector('h1')?.textContent ?? document.body.innerText";
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    ASSERT_EQ(j.js("main", "document.getElementById('forgot').click(); return 1"), "1");
    ASSERT_TRUE(j.wait_for_page("site", "https://localhost/forgot-password"));
    EXPECT_EQ(j.js("site", heading), js_string("Reset your password"));
    EXPECT_TRUE(j.snap("site", "6-forgot-password"));
    // Closing it brings the sign-in screen back.
    gtk_window_close(j.backend->gtk_window("site"));
    ASSERT_TRUE(spin_until([&] { return j.visible("main") && !j.visible("site"); }));
    ASSERT_TRUE(j.wait_js("main", "return window.__returns", R"(["entry_closed"])"));

    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    for (const auto& [menu, label, path] :
         {std::tuple{"Go", "Contacts", "/contacts"}, {"Tools", "Webhooks", "/settings/webhooks"}}) {
      GtkMenuItem* item = menu_item(j.backend->gtk_window("site"), menu, label);
      ASSERT_NE(item, nullptr) << label;
      gtk_menu_item_activate(item);
      ASSERT_TRUE(j.wait_for_page("site", std::string("https://localhost") + path)) << label;
      EXPECT_EQ(j.js("site", heading), js_string(label));
      EXPECT_EQ(j.js("site", "return document.getElementById('who').textContent"),
                "\"Signed in as Demo User (Demo Workspace)\"");
    }
    EXPECT_TRUE(j.snap("site", "6-menu-page"));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

TEST(Journey, DeepLinksOpenTheirPagesAfterSignIn) {
  Journey j;
  int code = j.run({"lanternhook-desktop", "lanternhook-dev://open?path=%2Ftasks"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/tasks");
    EXPECT_TRUE(j.snap("site", "3-deep-link"));

    // A second launch with another link hands it over and ends; the running program opens it.
    gchar* argv[] = {const_cast<gchar*>(LH_PROGRAM_PATH),
                     const_cast<gchar*>("lanternhook-dev://open?path=%2Fchat"), nullptr};
    // Asynchronously: the running program must keep its loop going to take the hand-over.
    GPid pid = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, &error))
        << (error ? error->message : "");
    std::pair<int, bool> ended{-1, false};
    g_child_watch_add(
        pid,
        [](GPid p, gint status, gpointer data) {
          auto* e = static_cast<std::pair<int, bool>*>(data);
          *e = {status, true};
          g_spawn_close_pid(p);
        },
        &ended);
    ASSERT_TRUE(spin_until([&] { return ended.second; }));
    EXPECT_TRUE(g_spawn_check_wait_status(ended.first, nullptr));
    j.wait_for_workspace("/chat");
    EXPECT_TRUE(j.snap("site", "3-second-launch"));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// The site window opens with main's page size and main comes back with the site window's: the
// user's resize of the site window holds for the sign-in screen, page for page.
TEST(Journey, MenuSignOutReturnsToSignInWithoutTheSession) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    // main starts maximized, which this X server without a window manager never makes larger;
    // the site window would copy that state and no size. The user takes it back (here while main
    // is off screen: on screen only a window manager could).
    GtkWidget* main_window = GTK_WIDGET(j.backend->gtk_window("main"));
    gtk_widget_hide(main_window);
    gtk_window_unmaximize(GTK_WINDOW(main_window));
    gtk_widget_show(main_window);
    ASSERT_TRUE(spin_until([&] {
      auto now = j.backend->window_state("main");
      return now && now->visible && !now->maximized;
    }));
    auto main_state = j.backend->window_state("main");
    ASSERT_TRUE(main_state);
    const framework::Size main_page = main_state->rect.size;
    EXPECT_TRUE(j.wait_page_size("main", main_page))
        << "main reports " << main_page.width << "x" << main_page.height << ", its page is "
        << j.page_size("main");
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.wait_page_size("site", main_page)) << j.page_size("site");

    const framework::Size smaller{1000, 700};
    int bar = 0;
    ASSERT_TRUE(spin_until([&] { return (bar = j.menu_bar_height("site")) > 0; }));
    gtk_window_resize(j.backend->gtk_window("site"), smaller.width, smaller.height + bar);
    ASSERT_TRUE(j.wait_page_size("site", smaller)) << j.page_size("site");

    GtkMenuItem* item = menu_item(j.backend->gtk_window("site"), "File", "Sign out");
    ASSERT_NE(item, nullptr);
    gtk_menu_item_activate(item);
    ASSERT_TRUE(spin_until([&] { return j.visible("main") && !j.visible("site"); }));
    ASSERT_TRUE(j.wait_js("main", "return window.__returns", R"(["native_sign_out"])"));
    EXPECT_TRUE(j.wait_js("main", "return !document.getElementById('login').hidden", "true"));
    EXPECT_TRUE(j.wait_page_size("main", smaller)) << j.page_size("main");
    EXPECT_EQ(j.x_window_size("main"),
              (framework::Size{smaller.width, smaller.height + j.menu_bar_height("main")}));
    EXPECT_FALSE(has_session_cookie(*j.backend));
    EXPECT_EQ(j.site.live_sessions(), 0u);  // ended at the site too
    EXPECT_TRUE(j.snap("main", "4-signed-out"));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// A page that keeps more requests under way at the site than the program runs for a page at once
// (256, fewer where the session allows fewer open files) crowds out nothing the program does for
// itself: File > Sign out still reaches the site and ends the session. The calls past the bound
// wait their turn, and every call ends once the site answers. How long the sign-out took to reach
// the site is written down, not held to a limit here.
TEST(Journey, ASignOutFromTheMenuGoesThroughWhileThePageHoldsMoreCallsThanTheBound) {
  constexpr int kCalls = 300;
  // Shared with the site's threads, which may answer after the body has returned.
  struct HeldSite {
    devsite::Latch answering;
    std::atomic<int> held{0};
    std::atomic<gint64> signed_out_at{0};  // g_get_monotonic_time() when the sign-out arrived
  };
  auto site = std::make_shared<HeldSite>();
  Journey j;
  // The page's request the site may take longest over (310 s): held until the test lets it go.
  j.server.route("POST", "/api/ai/stream", [site](devsite::Exchange& e) {
    ++site->held;
    if (e.wait(site->answering)) e.respond_json(200, R"({"data":{"held":true}})");
  });
  devsite::Handler sign_out = j.server.handler_for("DELETE", "/api/auth/login");
  ASSERT_TRUE(sign_out);
  j.server.route("DELETE", "/api/auth/login", [site, sign_out](devsite::Exchange& e) {
    gint64 none = 0;
    site->signed_out_at.compare_exchange_strong(none, g_get_monotonic_time());
    sign_out(e);
  });
  const fs::path record =
      fs::path(gui_test::artifact_dir()) / "11-sign-out-past-the-page-bound.txt";
  fs::remove(record);
  // The soft limit of open files this session gives, before the program raises its own.
  const auto session_limit = platform::open_files_limit();
  ASSERT_TRUE(session_limit.has_value());
  const std::string session_soft = std::to_string(session_limit->soft);

  int code = j.run({"lanternhook-desktop"}, [&] {
    EndsTheRun ends{j};
    const int kBound = page_bound();
    // Destroyed before `ends`: the held requests are answered before the program is asked to end.
    struct Answers {
      HeldSite& site;
      ~Answers() { site.answering.release(); }
    } answers{*site};
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");

    // The page in main (hidden now, still loaded) starts its calls without waiting for any.
    ASSERT_EQ(j.js("main", R"(
      window.__calls = { settled: 0, answers: {} };
      const note = (what) => {
        window.__calls.settled++;
        window.__calls.answers[what] = (window.__calls.answers[what] ?? 0) + 1;
      };
      for (let i = 0; i < )" + std::to_string(kCalls) +
                               R"(; ++i) {
        window.__LH_INTERNALS__
          .invoke('api_request', {
            apiOrigin: 'https://localhost', method: 'POST', path: '/api/ai/stream', body: { i } })
          .then((v) => note('status ' + v?.status), (e) => note('refused: ' + e));
      }
      return 1;)"),
              "1");
    ASSERT_TRUE(spin_until([&] { return site->held.load() >= kBound; }))
        << site->held.load() << " of the page's calls reached the site";
    // Past the bound they wait: none is refused, none is answered while the site holds them.
    EXPECT_EQ(j.js("main", "return window.__calls"), R"({"settled":0,"answers":{}})");

    // The program's own work goes through meanwhile: an outside link opens outside, and a report
    // downloads and its folder is shown; the system's opener starts with the limit of open files
    // the session gave the program, not the one the program raised for itself.
    ASSERT_EQ(j.js("site", "document.getElementById('outside').click(); return 1"), "1");
    EXPECT_TRUE(spin_until([&] {
      return j.opened().find("https://outside.example/guide\n") != std::string::npos;
    })) << j.opened();
    j.click("site", "report");
    fs::path saved;
    EXPECT_TRUE(spin_until(
        [&] { return j.downloaded("report.csv", "week,deals,won\n49,12,5\n50,15,7\n", saved); }));
    EXPECT_TRUE(spin_until([&] { return j.opened_limits().size() >= 2 * session_soft.size() + 2; }))
        << j.opened();
    EXPECT_EQ(j.opened_limits(), session_soft + "\n" + session_soft + "\n");
    EXPECT_EQ(j.js("main", "return window.__calls.settled"), "0");

    GtkMenuItem* item = menu_item(j.backend->gtk_window("site"), "File", "Sign out");
    ASSERT_NE(item, nullptr);
    // The program's files at the ceiling, the site's (in this process) among them.
    const auto files_open = std::distance(fs::directory_iterator("/proc/self/fd"), {});
    const gint64 chosen = g_get_monotonic_time();
    gtk_menu_item_activate(item);
    const bool arrived = spin_until([&] { return site->signed_out_at.load() != 0; });
    {
      std::ofstream out(record);
      const auto limit = platform::open_files_limit();
      out << kBound << " page calls at once; " << files_open << " files open, of a soft limit of "
          << (limit ? limit->soft : 0) << "\n";
      if (arrived)
        out << "File > Sign out to its request at the site, " << site->held.load()
            << " page calls held: " << (site->signed_out_at.load() - chosen) / 1000 << " ms\n";
      else
        out << "File > Sign out never reached the site while " << site->held.load()
            << " page calls were held\n";
    }
    std::printf("%s", read_file(record).c_str());
    ASSERT_TRUE(arrived) << "the sign-out never reached the site";

    ASSERT_TRUE(spin_until([&] { return j.visible("main") && !j.visible("site"); }));
    ASSERT_TRUE(j.wait_js("main", "return window.__returns", R"(["native_sign_out"])"));
    EXPECT_TRUE(j.wait_js("main", "return !document.getElementById('login').hidden", "true"));
    EXPECT_FALSE(has_session_cookie(*j.backend));
    EXPECT_EQ(j.site.live_sessions(), 0u);
    EXPECT_TRUE(j.snap("main", "11-signed-out-past-the-page-bound"));
    // The page's tasks never ran past the bound.
    EXPECT_EQ(site->held.load(), kBound);

    // Once the site answers, every call the page made ends and none is left pending.
    site->answering.release();
    EXPECT_TRUE(j.wait_js("main", "return window.__calls.settled", std::to_string(kCalls)))
        << j.js("main", "return window.__calls");
    std::printf("The page's calls ended: %s\n",
                j.js("main", "return window.__calls.answers").c_str());
    EXPECT_TRUE(spin_until([&] { return j.backend->pending_calls() == 0; }))
        << j.backend->pending_calls() << " calls left pending";
  });
  EXPECT_EQ(code, 0);
}

// The page in main goes away while the site holds as many of its calls as a page may run and the
// rest wait their turn: reloaded, and then sent to another page of the program's own. The waiting
// calls never reach the site, the new page's call is answered while the old calls are still held,
// and those, once the site answers, end without anything reaching the new page.
TEST(Journey, APageThatGoesAwayTakesItsWaitingCallsAndTheNextOneDoesNotWaitForThem) {
  struct Case {
    const char* name;
    int calls;
    const char* leave;  // what the old page does to go
    const char* next;   // the path of the page after it
  };
  const Case cases[] = {
      {"reload-300", 300, "location.reload()", "/index.html"},
      {"reload-1000", 1000, "location.reload()", "/index.html"},
      {"navigation-300", 300, "location.assign('/index.html?screen=2')", "/index.html?screen=2"},
      {"navigation-1000", 1000, "location.assign('/index.html?screen=3')", "/index.html?screen=3"},
  };
  constexpr int kCases = std::size(cases);
  // Shared with the site's threads, which may answer after the body has returned. Each case's
  // calls are held until that case lets them go.
  struct HeldSite {
    devsite::Latch answering[kCases];
    std::atomic<int> held[kCases] = {};
    std::atomic<int> answered[kCases] = {};
    std::atomic<int> quick{0};
  };
  auto site = std::make_shared<HeldSite>();
  Journey j;
  j.server.route("POST", "/api/ai/stream", [site](devsite::Exchange& e) {
    auto body = util::parse_json(e.request().body);
    const int k = body && body->is_object() ? body->value("case", -1) : -1;
    if (k < 0 || k >= kCases) {
      e.respond_json(400, R"({"error":{"code":"bad_case"}})");
      return;
    }
    ++site->held[k];
    if (e.wait(site->answering[k]) && e.respond_json(200, R"({"data":{"held":true}})"))
      ++site->answered[k];
  });
  j.server.route("GET", "/api/quick", [site](devsite::Exchange& e) {
    ++site->quick;
    e.respond_json(200, R"({"data":{"quick":true}})");
  });
  const fs::path record = fs::path(gui_test::artifact_dir()) / "12-page-gone-with-held-calls.txt";
  fs::remove(record);

  int code = j.run({"lanternhook-desktop"}, [&] {
    EndsTheRun ends{j};
    const int kBound = page_bound();
    struct Answers {
      HeldSite& site;
      ~Answers() {
        for (auto& latch : site.answering) latch.release();
      }
    } answers{*site};
    j.wait_for_sign_in();
    for (int k = 0; k < kCases; ++k) {
      const Case& c = cases[k];
      SCOPED_TRACE(c.name);
      ASSERT_EQ(j.js("main", "window.__old = true; for (let i = 0; i < " + std::to_string(c.calls) +
                                 R"(; ++i) {
          window.__LH_INTERNALS__.invoke('api_request', {
            apiOrigin: 'https://localhost', method: 'POST', path: '/api/ai/stream',
            body: { case: )" + std::to_string(k) +
                                 R"(, i } });
        }
        return 1;)"),
                "1");
      ASSERT_TRUE(spin_until([&] { return site->held[k].load() == kBound; }))
          << site->held[k].load() << " of the page's calls reached the site";

      // The old page goes; the new one is a fresh document on the sign-in screen.
      (void)j.js("main", std::string("setTimeout(() => ") + c.leave + ", 0); return 1;");
      ASSERT_TRUE(spin_until([&] {
        return j.js("main",
                    "return location.pathname + location.search + ' ' + (window.__old ?? "
                    "'fresh')") == js_string(std::string(c.next) + " fresh");
      })) << j.js("main", "return location.href");
      j.wait_for_sign_in();

      const std::string quick = j.js("main", R"(
        const began = performance.now();
        const answer = await window.__LH_INTERNALS__.invoke('api_request', {
          apiOrigin: 'https://localhost', method: 'GET', path: '/api/quick' });
        return answer?.status + ' in ' + Math.round(performance.now() - began) + ' ms';)");
      EXPECT_TRUE(quick.starts_with("\"200 in ")) << quick;
      EXPECT_EQ(site->answered[k].load(), 0) << "the old calls were let go before the new call";
      EXPECT_TRUE(j.snap("main", std::string("12-after-") + c.name));
      {
        std::ofstream out(record, std::ios::app);
        out << c.name << ": " << c.calls << " calls, " << kBound
            << " held at the site; the new page's first call: " << quick << "\n";
      }

      // The site answers the old page's calls: they end, and nothing more reaches the site.
      site->answering[k].release();
      ASSERT_TRUE(spin_until([&] { return site->answered[k].load() == kBound; }));
      ASSERT_TRUE(spin_until([&] { return j.backend->pending_calls() == 0; }))
          << j.backend->pending_calls() << " calls left pending";
      EXPECT_EQ(site->held[k].load(), kBound) << "a waiting call of the gone page reached the site";
      EXPECT_EQ(j.js("main", "return window.__old ?? 'fresh'"), js_string("fresh"));
    }
    EXPECT_EQ(site->quick.load(), kCases);
    // However long the program ran on, no gone page's waiting call ever reached the site.
    for (int k = 0; k < kCases; ++k) EXPECT_EQ(site->held[k].load(), kBound) << cases[k].name;
    std::printf("%s", read_file(record).c_str());
  });
  EXPECT_EQ(code, 0);
}

TEST(Journey, OutsideLinksOpenOutsideAndDownloadsLandInTheirOwnFolder) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");

    ASSERT_EQ(j.js("site", "document.getElementById('outside').click(); return 1"), "1");
    EXPECT_TRUE(spin_until([&] {
      return j.opened().find("https://outside.example/guide\n") != std::string::npos;
    })) << j.opened();
    EXPECT_EQ(j.site_url(), "https://localhost/overview");

    ASSERT_EQ(j.js("site", "document.getElementById('report').click(); return 1"), "1");
    fs::path saved;
    ASSERT_TRUE(spin_until(
        [&] { return j.downloaded("report.csv", "week,deals,won\n49,12,5\n50,15,7\n", saved); }));
    // Once finished the file is shown in its folder (without a file manager service on the bus:
    // the folder is opened).
    gchar* folder_uri = g_filename_to_uri(saved.parent_path().c_str(), nullptr, nullptr);
    const std::string folder = folder_uri ? folder_uri : "?";
    g_free(folder_uri);
    EXPECT_TRUE(spin_until([&] { return j.opened().find(folder + "\n") != std::string::npos; }))
        << j.opened();
    EXPECT_TRUE(j.snap("site", "5-after-download"));

    // An export the page makes itself (a data: URL with the download attribute) lands too, in a
    // folder of its own.
    j.click("site", "export");
    fs::path exported;
    ASSERT_TRUE(spin_until(
        [&] { return j.downloaded("tasks.csv", "task,due\nCall Ada,Monday\n", exported); }));
    EXPECT_NE(exported.parent_path(), saved.parent_path());
    EXPECT_EQ(j.site_url(), "https://localhost/overview");
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// A fresh account has no Downloads folder and no user-dirs file: the report the user clicks for
// lands in a Downloads folder made for it, as the desktop's own tools make it.
TEST(Journey, ADownloadOnAFreshAccountWithoutADownloadsFolderLandsInANewOne) {
  Journey j;
  fs::remove_all(j.home / "Downloads");  // the fixture makes one; this account has none
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(config != nullptr);
  ASSERT_FALSE(fs::exists(fs::path(config) / "user-dirs.dirs"));
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    ASSERT_FALSE(fs::exists(j.home / "Downloads"));

    j.click("site", "report");
    fs::path saved;
    ASSERT_TRUE(spin_until(
        [&] { return j.downloaded("report.csv", "week,deals,won\n49,12,5\n50,15,7\n", saved); }));
    struct stat st {};
    ASSERT_EQ(::stat((j.home / "Downloads").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Shown in its folder once finished, as any download is.
    gchar* folder_uri = g_filename_to_uri(saved.parent_path().c_str(), nullptr, nullptr);
    const std::string folder = folder_uri ? folder_uri : "?";
    g_free(folder_uri);
    EXPECT_TRUE(spin_until([&] { return j.opened().find(folder + "\n") != std::string::npos; }))
        << j.opened();
    EXPECT_TRUE(j.snap("site", "8-download-without-downloads-folder"));

    // The page's own export too.
    j.click("site", "export");
    fs::path exported;
    EXPECT_TRUE(spin_until(
        [&] { return j.downloaded("tasks.csv", "task,due\nCall Ada,Monday\n", exported); }));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// The message dialogs open on `window`.
std::vector<GtkMessageDialog*> messages_on(GtkWindow* window) {
  std::vector<GtkMessageDialog*> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next)
    if (GTK_IS_MESSAGE_DIALOG(it->data) &&
        gtk_window_get_transient_for(GTK_WINDOW(it->data)) == window &&
        gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      out.push_back(GTK_MESSAGE_DIALOG(it->data));
  g_list_free(toplevels);
  return out;
}

std::string text_property(GtkMessageDialog* dialog, const char* name) {
  gchar* text = nullptr;
  g_object_get(dialog, name, &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A download that still cannot be saved (here a file stands where the Downloads folder should be)
// does not vanish: the site window tells the user why, once however often they click.
TEST(Journey, ADownloadThatCannotBeSavedTellsTheUserWhy) {
  Journey j;
  fs::remove_all(j.home / "Downloads");
  std::ofstream(j.home / "Downloads") << "not a folder";
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    GtkWindow* site = j.backend->gtk_window("site");
    ASSERT_NE(site, nullptr);

    j.click("site", "report");
    ASSERT_TRUE(spin_until([&] { return messages_on(site).size() == 1; }));
    GtkMessageDialog* dialog = messages_on(site)[0];
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), std::string("LanternHook Dev"));
    EXPECT_EQ(text_property(dialog, "text"), "The download could not be saved.");
    EXPECT_EQ(text_property(dialog, "secondary-text"), "Downloads parent must be a directory");

    // The screen as the user sees it, once the dialog is drawn (its text is dark on light).
    GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(dialog));
    ASSERT_NE(drawn, nullptr);
    auto dark_pixels = [&] {
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn),
                                                   gdk_window_get_height(drawn));
      if (!shot) return 0;
      int count = 0;
      const guchar* data = gdk_pixbuf_read_pixels(shot);
      for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
          const guchar* p =
              data + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
          if (p[0] < 0x60 && p[1] < 0x60 && p[2] < 0x60) ++count;
        }
      g_object_unref(shot);
      return count;
    };
    EXPECT_TRUE(spin_until([&] { return dark_pixels() > 200; }));
    EXPECT_TRUE(gui_test::screenshot_of_screen("9-download-refused"));

    // The export is refused for the same reason: the open message says it again (its reason,
    // blanked here, comes back) and no second one is put on top.
    gtk_message_dialog_format_secondary_text(dialog, "%s", "");
    j.click("site", "export");
    EXPECT_TRUE(spin_until([&] {
      return text_property(dialog, "secondary-text") == "Downloads parent must be a directory";
    }));
    ASSERT_EQ(messages_on(site).size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(j.home / "Downloads"));
    EXPECT_EQ(read_file(j.home / "Downloads"), "not a folder");
    EXPECT_EQ(j.site_url(), "https://localhost/overview");

    // Closed, it is gone.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    EXPECT_TRUE(spin_until([&] { return messages_on(site).empty(); }));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// A page's window.open gives a child window of its own that shows the page and, from then on,
// follows the site's rules: for a site path and for a blank window the page fills in itself.
// A child window opens where and as large as the page's window features ask (never below the
// minimum); without features, at the default size. The size is the page's own viewport: the menu
// bar comes on top of it, so the window is that much higher, and so is its smallest size. The
// menu's new window likewise has its own page size.
TEST(Journey, AChildWindowOpensWhereAndAsLargeAsThePageAsks) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    struct Case {
      const char* features;
      const char* label;
      framework::Rect want;  // position -1: wherever the toolkit puts it; the page's size
    } cases[] = {
        {"width=500,height=600,left=100,top=50", "site-child-1", {{100, 50}, {500, 600}}},
        {"", "site-child-2", {{-1, -1}, {960, 720}}},
        {"width=200,height=100,left=30,top=40", "site-child-3", {{30, 40}, {390, 480}}},
    };
    for (const auto& c : cases) {
      ASSERT_EQ(
          j.js("site", "window.open('/tasks', '_blank', " + js_string(c.features) + "); return 1"),
          "1");
      ASSERT_TRUE(j.wait_for_page(c.label, "https://localhost/tasks")) << c.features;
      EXPECT_TRUE(j.wait_page_size(c.label, c.want.size))
          << c.features << ": the page is " << j.page_size(c.label);
      int bar = 0;
      ASSERT_TRUE(spin_until([&] { return (bar = j.menu_bar_height(c.label)) > 0; }));
      const framework::Size whole{c.want.size.width, c.want.size.height + bar};
      EXPECT_EQ(j.x_window_size(c.label), whole)
          << c.features << ": " << j.x_window_size(c.label).width << "x"
          << j.x_window_size(c.label).height << " with a bar of " << bar;
      auto state = j.backend->window_state(c.label);
      ASSERT_TRUE(state) << c.label;
      EXPECT_EQ(state->rect.size, c.want.size) << c.features;
      EXPECT_EQ(state->outer_size, whole) << c.features;
      if (c.want.position.x >= 0) {
        EXPECT_EQ(state->rect.position.x, c.want.position.x) << c.features;
        EXPECT_EQ(state->rect.position.y, c.want.position.y) << c.features;
      }
      EXPECT_EQ(j.min_size(c.label), (std::pair<long, long>{390, 480 + bar})) << c.features;
    }
    EXPECT_TRUE(gui_test::screenshot_of_screen("7-child-windows-as-asked"));

    // The menu's new window: the workspace's page at 1440 x 900, never below 390 x 600.
    GtkMenuItem* item = menu_item(j.backend->gtk_window("site"), "File", "New window");
    ASSERT_NE(item, nullptr);
    gtk_menu_item_activate(item);
    ASSERT_TRUE(j.wait_for_page("site-child-4", "https://localhost/overview"));
    EXPECT_TRUE(j.wait_page_size("site-child-4", {1440, 900})) << j.page_size("site-child-4");
    int bar = 0;
    ASSERT_TRUE(spin_until([&] { return (bar = j.menu_bar_height("site-child-4")) > 0; }));
    EXPECT_EQ(j.x_window_size("site-child-4"), (framework::Size{1440, 900 + bar}));
    EXPECT_EQ(j.min_size("site-child-4"), (std::pair<long, long>{390, 600 + bar}));
  });
  EXPECT_EQ(code, 0);
}

TEST(Journey, WindowOpenFromTheWorkspaceOpensAChildWindowThatFollowsTheSiteRules) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");

    // A site path: the child shows it, signed in, at the child size.
    j.click("site", "open-tasks-window");
    ASSERT_TRUE(j.wait_for_page("site-child-1", "https://localhost/tasks"))
        << "child windows: " << j.backend->window_labels().size();
    EXPECT_EQ(j.js("site-child-1", "return document.getElementById('who').textContent"),
              "\"Signed in as Demo User (Demo Workspace)\"");
    // The page-ready mark rides on the title for a moment: the title settles after it.
    EXPECT_TRUE(spin_until([&] {
      auto now = j.backend->window_state("site-child-1");
      return now && now->title == "Tasks - LanternHook";
    }));
    auto state = j.backend->window_state("site-child-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rect.size.width, 960);
    EXPECT_EQ(state->rect.size.height, 720);
    EXPECT_TRUE(j.wait_page_size("site-child-1", {960, 720})) << j.page_size("site-child-1");
    EXPECT_EQ(j.min_size("site-child-1"),
              (std::pair<long, long>{390, 480 + j.menu_bar_height("site-child-1")}));
    EXPECT_TRUE(j.snap("site-child-1", "7-child-window"));
    // The child's own link to another site opens outside; the child stays where it was.
    j.click("site-child-1", "outside");
    EXPECT_TRUE(spin_until([&] {
      return j.opened().find("https://outside.example/guide\n") != std::string::npos;
    })) << j.opened();
    EXPECT_EQ(j.js("site-child-1", "return location.href"), "\"https://localhost/tasks\"");

    // A blank window: it stays open, and the page sends it to a site page.
    j.click("site", "open-blank-window");
    ASSERT_TRUE(j.wait_for_page("site-child-2", "about:blank"));
    EXPECT_EQ(j.js("site", "return window.blankWindow !== null && !window.blankWindow.closed"),
              "true");
    state = j.backend->window_state("site-child-2");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rect.size.width, 960);
    EXPECT_EQ(state->rect.size.height, 720);
    EXPECT_TRUE(j.wait_page_size("site-child-2", {960, 720})) << j.page_size("site-child-2");
    EXPECT_EQ(j.min_size("site-child-2"),
              (std::pair<long, long>{390, 480 + j.menu_bar_height("site-child-2")}));
    ASSERT_EQ(j.js("site", "window.blankWindow.location.href = '/chat'; return 1"), "1");
    ASSERT_TRUE(j.wait_for_page("site-child-2", "https://localhost/chat"));
    EXPECT_EQ(j.js("site-child-2", "return document.getElementById('who').textContent"),
              "\"Signed in as Demo User (Demo Workspace)\"");
    // The user's click on a link to another site opens it outside (another one: the same link
    // again so soon would count as a repeat); the child stays.
    ASSERT_EQ(j.js("site-child-2", R"(
      const a = document.createElement('a');
      a.id = 'elsewhere';
      a.href = 'https://outside.example/elsewhere';
      a.textContent = 'Elsewhere';
      document.querySelector('main').prepend(a);
      return 1;)"),
              "1");
    j.click("site-child-2", "elsewhere");
    EXPECT_TRUE(spin_until([&] {
      return j.opened() == "https://outside.example/guide\nhttps://outside.example/elsewhere\n";
    })) << j.opened();
    EXPECT_EQ(j.js("site-child-2", "return location.href"), "\"https://localhost/chat\"");
    EXPECT_TRUE(j.snap("site-child-2", "7-blank-child-window"));
    EXPECT_EQ(j.backend->window_labels(),
              (std::vector<std::string>{"main", "site", "site-child-1", "site-child-2"}));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// The two runs of the restart journey, each in a process of its own (see run_self).
TEST(DISABLED_RestartPhase, SignIn) {
  Journey j("", /*serve=*/false);
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.snap("site", "8-before-restart"));
    // As the program set it: Lax, Secure and HttpOnly, for at most 30 days.
    const std::string cookie = j.session_cookie();
    EXPECT_NE(cookie.find("domain=localhost path=/ secure=1 httpOnly=1 sameSite=lax expires="),
              std::string::npos)
        << cookie;
    std::ofstream(j.home / "session-cookie.txt") << cookie;
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

TEST(DISABLED_RestartPhase, Restart) {
  Journey j("", /*serve=*/false);
  int code = j.run({"lanternhook-desktop"}, [&] {
    // Straight to the workspace: no sign-in this time.
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.snap("site", "8-after-restart"));
    // The session cookie came back exactly as it was set.
    EXPECT_EQ(j.session_cookie(), read_file(j.home / "session-cookie.txt"));
    j.finish();
  });
  EXPECT_EQ(code, 0);
}

// A test of this program started in a process of its own, whose end the caller times: it polls
// `reaped` often, since when the process ended is what is measured.
struct SelfProcess {
  GPid pid = 0;
  int status = -1;
  gint64 ended = 0;  // g_get_monotonic_time() once reaped

  explicit SelfProcess(const std::string& test) {
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    std::string program = self ? self : "";
    g_free(self);
    std::string filter = "--gtest_filter=" + test;
    gchar* argv[] = {program.data(), const_cast<gchar*>("--gtest_also_run_disabled_tests"),
                     filter.data(), nullptr};
    EXPECT_TRUE(g_spawn_async(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
        nullptr, &pid, nullptr));
  }
  SelfProcess(const SelfProcess&) = delete;
  SelfProcess& operator=(const SelfProcess&) = delete;
  ~SelfProcess() {
    if (pid && !ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (pid) g_spawn_close_pid(pid);
  }
  bool reaped() {
    if (ended) return true;
    if (!pid || ::waitpid(pid, &status, WNOHANG) != pid) return false;
    ended = g_get_monotonic_time();
    return true;
  }
  bool wait(std::chrono::milliseconds bound = gui_test::kPatience) {
    return gui_test::poll_until([&] { return reaped(); }, bound, std::chrono::milliseconds(5));
  }
  bool exited_zero() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // From the time the phase wrote to `file` to the end of the process.
  std::optional<std::chrono::microseconds> since(const fs::path& file) const {
    std::ifstream in(file);
    gint64 at = 0;
    if (!ended || !(in >> at)) return std::nullopt;
    return std::chrono::microseconds(ended - at);
  }
};

// Runs one test of this program in a process of its own; its exit status.
int run_self(const std::string& test) {
  SelfProcess program(test);
  // A whole phase: the test's own time-out bounds it.
  if (!program.wait(std::chrono::hours(1))) return -1;
  return program.exited_zero() ? 0 : 1;
}

// Signed in once, the program started again opens the workspace at once: the session cookie was
// kept in the Secret Service (never on disk in the clear) and put back exactly as it was set.
TEST(Journey, ARestartAfterSignInOpensTheWorkspaceWithoutSigningInAgain) {
  Journey j;  // the development site of both runs
  setenv("LH_JOURNEY_PASSWORD", j.password.c_str(), 1);
  ASSERT_EQ(run_self("DISABLED_RestartPhase.SignIn"), 0);
  auto saved = j.store->read(std::string(build::kAppIdentifier), "webview-cookies");
  ASSERT_TRUE(saved && *saved);
  auto doc = util::parse_json(**saved);
  ASSERT_TRUE(doc && doc->contains("cookies"));
  util::Json record;
  for (const auto& c : (*doc)["cookies"])
    if (c.value("name", "") == "em_session") record = c;
  ASSERT_TRUE(record.is_object()) << "no em_session among the saved cookies";
  EXPECT_EQ(record.value("sameSite", ""), "lax");
  EXPECT_EQ(record.value("secure", false), true);
  EXPECT_EQ(record.value("httpOnly", false), true);
  EXPECT_EQ(j.site.live_sessions(), 1u);

  ASSERT_EQ(run_self("DISABLED_RestartPhase.Restart"), 0);
  EXPECT_EQ(j.site.live_sessions(), 1u);  // the first sign-in's, and no other
}

// The program of the exit journey, in a process of its own: signs in, and once the outer test
// says the site holds the sign-in, picks File > Exit and writes down when.
TEST(DISABLED_ExitPhase, ExitWhileTheSiteHoldsTheSignIn) {
  Journey j("", /*serve=*/false);
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    ASSERT_TRUE(spin_until([&] { return fs::exists(j.home / "sign-in-held"); }));
    EXPECT_TRUE(j.snap("main", "9-exit-while-signing-in"));
    GtkMenuItem* exit = menu_item(j.backend->gtk_window("main"), "File", "Exit");
    ASSERT_NE(exit, nullptr);
    std::ofstream(j.home / "exit-at.txt") << g_get_monotonic_time();
    gtk_menu_item_activate(exit);
  });
  EXPECT_EQ(code, 0);
}

// A phase that picks File > Exit while the site holds every `method path` request: it runs in a
// process of its own, told by the file `held_flag` once the first is held; the site answers only
// after the process has gone. How many were held, and the time from the phase's Exit (its
// exit-at.txt) to the process gone.
struct HeldExit {
  int held = 0;
  bool exited_zero = false;
  std::optional<std::chrono::microseconds> lingered;
};
HeldExit exit_while_held(Journey& j, const std::string& method, const std::string& path,
                         const std::string& phase, const std::string& held_flag) {
  setenv("LH_JOURNEY_PASSWORD", j.password.c_str(), 1);
  // The site's threads answer after this returns: what they use lives with the route.
  struct Held {
    devsite::Latch answering;
    std::atomic<int> count{0};
    devsite::Handler answer;
  };
  auto held = std::make_shared<Held>();
  held->answer = j.server.handler_for(method, path);
  j.server.route(method, path, [held](devsite::Exchange& e) {
    ++held->count;
    if (e.wait(held->answering)) held->answer(e);
  });
  fs::remove(j.home / held_flag);
  fs::remove(j.home / "exit-at.txt");
  HeldExit out;
  {
    SelfProcess program(phase);
    const bool was_held =
        gui_test::poll_until([&] { return held->count.load() == 1 || program.reaped(); },
                             gui_test::kPatience, std::chrono::milliseconds(5));
    std::ofstream(j.home / held_flag) << 1;
    EXPECT_TRUE(program.wait());
    EXPECT_TRUE(was_held);
    out.exited_zero = program.exited_zero();
    out.lingered = program.since(j.home / "exit-at.txt");
  }
  held->answering.release();
  out.held = held->count.load();
  if (out.lingered)
    std::printf("File > Exit to the process gone, %s %s held: %lld ms\n", method.c_str(),
                path.c_str(), static_cast<long long>(out.lingered->count() / 1000));
  return out;
}

// File > Exit while the site has not answered the sign-in: the process ends at once, not when the
// request would have timed out, and the session the site answers afterwards is stored nowhere.
TEST(Journey, ExitWhileTheSiteHoldsTheSignInEndsTheProgramAtOnceAndStoresNothing) {
  Journey j;
  const auto exit =
      exit_while_held(j, "POST", "/api/auth/start",
                      "DISABLED_ExitPhase.ExitWhileTheSiteHoldsTheSignIn", "sign-in-held");
  EXPECT_TRUE(exit.exited_zero);
  ASSERT_TRUE(exit.lingered);
  // The sign-in's own time-out is 30 s: ending before half of it can only be the exit's doing. (The
  // goal of 2 s is held by a benchmark, not here.)
  EXPECT_LT(*exit.lingered, std::chrono::seconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(*exit.lingered).count() << " ms";
  // The site may answer now, to nobody: no session was stored.
  auto stored = j.store->read("lanternhook.desktop.dev:localhost", "em_session");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  EXPECT_EQ(exit.held, 1);
}

// The phases of the sign-out-then-exit journey, each in a process of its own: the first signs in,
// picks File > Sign out and, once the outer test says the site holds the sign-out, File > Exit;
// the second only starts.
TEST(DISABLED_SignOutExitPhase, SignOutThenExit) {
  Journey j("", /*serve=*/false);
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    GtkWindow* site = j.backend->gtk_window("site");
    GtkMenuItem* sign_out = menu_item(site, "File", "Sign out");
    GtkMenuItem* exit = menu_item(site, "File", "Exit");
    ASSERT_TRUE(sign_out && exit);
    gtk_menu_item_activate(sign_out);
    ASSERT_TRUE(spin_until([&] { return fs::exists(j.home / "sign-out-held"); }));
    EXPECT_TRUE(j.snap("site", "10-exit-while-signing-out"));
    std::ofstream(j.home / "exit-at.txt") << g_get_monotonic_time();
    gtk_menu_item_activate(exit);
  });
  EXPECT_EQ(code, 0);
}

TEST(DISABLED_SignOutExitPhase, NextStart) {
  Journey j("", /*serve=*/false);
  int code = j.run({"lanternhook-desktop"}, [&] {
    EndsTheRun ends{j};
    j.wait_for_sign_in();
    EXPECT_TRUE(j.snap("main", "10-next-start-after-sign-out"));
    EXPECT_EQ(j.with_session_cookie([](SoupCookie*) { return std::string("em_session"); }),
              "no em_session cookie");
    EXPECT_FALSE(j.visible("site"));
  });
  EXPECT_EQ(code, 0);
}

// The sign-out is the user's own decision and an exit does not undo it: File > Sign out while the
// site is slow to answer it, then File > Exit. The program ends within the exit's grace, and the
// next start shows the sign-in screen: the session cookie was not kept.
TEST(Journey, ASignOutThatTheSiteHoldsIsNotUndoneByExit) {
  Journey j;
  const auto exit = exit_while_held(j, "DELETE", "/api/auth/login",
                                    "DISABLED_SignOutExitPhase.SignOutThenExit", "sign-out-held");
  EXPECT_TRUE(exit.exited_zero);
  EXPECT_EQ(exit.held, 1);
  ASSERT_TRUE(exit.lingered);
  // The sign-out's request has 3 s of the exit's grace, its own time-out is 10 s.
  EXPECT_LT(*exit.lingered, std::chrono::seconds(9))
      << std::chrono::duration_cast<std::chrono::milliseconds>(*exit.lingered).count() << " ms";
  auto saved = j.store->read(std::string(build::kAppIdentifier), "webview-cookies");
  ASSERT_TRUE(saved);
  if (*saved) {
    auto doc = util::parse_json(**saved);
    ASSERT_TRUE(doc && doc->contains("cookies"));
    for (const auto& c : (*doc)["cookies"])
      EXPECT_NE(c.value("name", ""), "em_session") << "the session cookie was kept";
  }
  auto stored = j.store->read("lanternhook.desktop.dev:localhost", "em_session");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  ASSERT_EQ(run_self("DISABLED_SignOutExitPhase.NextStart"), 0);
}

// The phases of the data folder journey, each in a process of its own (see run_self). The first
// signs in and ends; the second is killed while it runs; the third only starts and ends.
TEST(DISABLED_DataFolderPhase, SignInAndExit) {
  Journey j("", /*serve=*/false);
  int code = j.run({"lanternhook-desktop"}, [&] {
    const auto folder = j.backend->webview_data_folder();
    ASSERT_TRUE(folder);
    std::ofstream(j.home / "data-folder.txt") << *folder;
    struct statfs fs {};
    struct stat st {};
    ASSERT_EQ(::statfs(folder->c_str(), &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC) << "not in memory: " << *folder;
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    const std::string session =
        j.with_session_cookie([](SoupCookie* c) { return std::string(soup_cookie_get_value(c)); });
    ASSERT_GT(session.size(), 20u) << "no session cookie";
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(*folder)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(read_file(entry.path()).find(session), std::string::npos) << entry.path();
    }
    std::printf("%zu files in the data folder, none with the session\n", files);
  });
  EXPECT_EQ(code, 0);
}

TEST(DISABLED_DataFolderPhase, KilledWhileRunning) {
  Journey j("", /*serve=*/false);
  (void)j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    std::ofstream(j.home / "killed-folder.txt") << j.backend->webview_data_folder().value_or("");
    std::raise(SIGKILL);
  });
}

TEST(DISABLED_DataFolderPhase, StartAndEnd) {
  Journey j("", /*serve=*/false);
  int code = j.run({"lanternhook-desktop"}, [&] { j.wait_for_sign_in(); });
  EXPECT_EQ(code, 0);
}

// WebKit's data lives in a private folder in memory that never holds the session, and it goes with
// the program: at its end, or, after a kill, at the next start.
TEST(Journey, TheSitesDataLivesInAPrivateFolderInMemoryThatGoesWithTheProgram) {
  Journey j;  // the development site of every phase
  setenv("LH_JOURNEY_PASSWORD", j.password.c_str(), 1);
  ASSERT_EQ(run_self("DISABLED_DataFolderPhase.SignInAndExit"), 0);
  const std::string ended = read_file(j.home / "data-folder.txt");
  ASSERT_FALSE(ended.empty());
  EXPECT_FALSE(fs::exists(ended)) << ended;

  EXPECT_NE(run_self("DISABLED_DataFolderPhase.KilledWhileRunning"), 0);
  const std::string killed = read_file(j.home / "killed-folder.txt");
  ASSERT_FALSE(killed.empty());
  EXPECT_TRUE(fs::exists(killed)) << "a kill leaves the folder behind";
  ASSERT_EQ(run_self("DISABLED_DataFolderPhase.StartAndEnd"), 0);
  EXPECT_FALSE(fs::exists(killed)) << killed;
}

TEST(Journey, ClosingTheSiteWindowAfterSignInEndsTheProgram) {
  Journey j;
  bool closed = false;
  int code = j.run({"lanternhook-desktop"}, [&] {
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    EXPECT_TRUE(j.snap("site", "6-before-close"));
    closed = j.backend->close_window("site").has_value();
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(code, 0);
}

// Browser sign-in: the page asks for a hand-off, the system's browser opener gets the approval
// address, the user approves at the site, the page's polls end approved and `main` comes forward;
// the paired session then signs the program's requests and outlives the program. Two phases in
// processes of their own (one run each), sharing the session bus and its Secret Service.
constexpr char kPairingAttempt[] = "5f0c2a9e-3b7d-4e61-9a8c-2d4f6b8e0a1c";

// Signed out and signed in again, the site window shows nothing of the last session: not the
// picture of its last page when it is shown again, while the new page is still on its way, nor
// after. The last page is painted a colour of its own, and every frame the window puts on screen
// from its reveal on is searched for it.
TEST(Journey, SigningInAgainShowsNothingOfThePreviousSession) {
  devsite::Latch workspace_held;  // outlives the site, whose answers may wait on it
  Journey j;
  constexpr int kR = 255, kG = 0, kB = 255;
  int code = j.run({"lanternhook-desktop"}, [&] {
    EndsTheRun ends{j};
    j.wait_for_sign_in();
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    j.click("site", "tasks");
    j.wait_for_workspace("/tasks");
    ASSERT_EQ(j.js("site", R"(
      const block = document.createElement('div');
      block.style.cssText = 'position:fixed;inset:260px 0 0 0;background:rgb(255,0,255)';
      document.body.append(block);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return 1;)"),
              "1");
    GtkWidget* site_window = GTK_WIDGET(j.backend->gtk_window("site"));
    ASSERT_TRUE(spin_until([&] {
      gtk_widget_queue_draw(site_window);
      return ScreenPixels(site_window).share_of(kR, kG, kB) > 0.4;
    })) << "the old page never showed its colour";
    EXPECT_TRUE(ScreenPixels(site_window).save("9-old-page-window"));
    EXPECT_TRUE(j.snap("site", "9-old-page"));
    EXPECT_GT(ScreenPixels::saved("9-old-page").share_of(kR, kG, kB), 0.4);

    GtkMenuItem* item = menu_item(j.backend->gtk_window("site"), "File", "Sign out");
    ASSERT_NE(item, nullptr);
    gtk_menu_item_activate(item);
    ASSERT_TRUE(spin_until([&] { return j.visible("main") && !j.visible("site"); }));
    ASSERT_TRUE(j.wait_js("main", "return window.__returns", R"(["native_sign_out"])"));
    ASSERT_TRUE(j.wait_js("main", "return !document.getElementById('login').hidden", "true"));

    // A slow site: the workspace page answers only when the test lets it.
    auto page = j.server.handler_for("GET", "/overview");
    ASSERT_TRUE(page);
    j.server.route("GET", "/overview", [&workspace_held, page](devsite::Exchange& ex) {
      if (ex.wait(workspace_held)) page(ex);
    });
    const std::size_t asked_before = j.server.requests().size();
    auto workspace_asked = [&] {
      auto requests = j.server.requests();
      for (std::size_t i = asked_before; i < requests.size(); ++i)
        if (requests[i].method == "GET" && requests[i].path() == "/overview") return true;
      return false;
    };
    ShownFrames frames(*j.backend, "site", "9-revealed-window", kR, kG, kB);
    j.sign_in_with_password();

    // Shown while the page is still on its way.
    ASSERT_TRUE(spin_until([&] { return frames.frames().size() >= 6 && workspace_asked(); }));
    EXPECT_FALSE(workspace_held.released());
    EXPECT_TRUE(frames.mapped());
    EXPECT_TRUE(screenshot(j.view("site"), "9-revealed-loading"));
    EXPECT_EQ(ScreenPixels::saved("9-revealed-loading").share_of(kR, kG, kB), 0);
    const std::size_t while_loading = frames.frames().size();

    workspace_held.release();
    j.wait_for_workspace("/overview");
    // Until the window shows the new page's text (black, which neither the blank window nor the
    // menu bar has).
    GtkWidget* revealed = GTK_WIDGET(j.backend->gtk_window("site"));
    ASSERT_TRUE(spin_until([&] { return ScreenPixels(revealed).share_of(0, 0, 0) > 0.0002; }))
        << "the window never showed the new page";
    ASSERT_TRUE(spin_until([&] { return frames.frames().size() > while_loading; }));
    EXPECT_TRUE(j.snap("site", "9-new-page"));
    EXPECT_EQ(ScreenPixels::saved("9-new-page").share_of(kR, kG, kB), 0);
    ScreenPixels shown(revealed);
    EXPECT_TRUE(shown.save("9-new-page-window"));
    EXPECT_EQ(shown.share_of(kR, kG, kB), 0);

    for (std::size_t i = 0; i < frames.frames().size(); ++i) {
      const auto& f = frames.frames()[i];
      EXPECT_EQ(f.share, 0) << "frame " << i << " (" << (i < while_loading ? "loading" : "loaded")
                            << "), " << f.at_us / 1000 << " ms after the window was shown, shows "
                            << f.share * 100 << "% of the old page's colour";
    }
  });
  EXPECT_EQ(code, 0);
}

// The permission requests that reach the program's webviews, by the window and the kind of
// request, as WebKit raises them (seen before any handler answers).
class PermissionRequestsSeen {
 public:
  explicit PermissionRequestsSeen(GtkBackend& backend) : backend_(backend) {
    hook_ = g_signal_add_emission_hook(signal(), 0, on_request, this, nullptr);
    EXPECT_NE(hook_, 0u);
  }
  PermissionRequestsSeen(const PermissionRequestsSeen&) = delete;
  PermissionRequestsSeen& operator=(const PermissionRequestsSeen&) = delete;
  ~PermissionRequestsSeen() { g_signal_remove_emission_hook(signal(), hook_); }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static guint signal() {
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // its signals exist from here on
    return g_signal_lookup("permission-request", WEBKIT_TYPE_WEB_VIEW);
  }
  static gboolean on_request(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<PermissionRequestsSeen*>(data);
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&params[0]));
    std::string label = "?";
    for (const auto& l : self->backend_.window_labels())
      if (self->backend_.webview(l) == view) label = l;
    self->seen_.push_back(label + " " + G_OBJECT_TYPE_NAME(g_value_get_object(&params[1])));
    return TRUE;
  }
  GtkBackend& backend_;
  gulong hook_ = 0;
  std::vector<std::string> seen_;
};

// A button the test clicks through the X server (a user's gesture, without which WebKit refuses a
// notification request itself) that asks for notifications; the answer shows in the title. (A
// script the test ran before the page had both halves of the click would end the gesture between
// them, so the answer is watched for without one.)
constexpr char kAskButton[] = R"(
  const b = document.createElement('button');
  b.id = 'ask-notifications';
  b.textContent = 'Notify me';
  b.style = 'position:fixed;left:40px;top:40px;z-index:2147483647;padding:12px';
  b.onclick = async () => { document.title = 'asked: ' + await Notification.requestPermission(); };
  document.body.append(b);
  return 1;)";

// Notifications: the site window on the site shows them on the desktop, with the program's name
// and icon, and a click on one brings the window to the front and runs the page's handler. WebKit
// keeps one notification permission per origin for all its windows, so the site's origin is
// allowed from the start and each notification is held to the window's own rule when it is shown:
// `main` is refused, and a child window of the site shows nothing, asked before or after the site.
TEST(Journey, TheSiteWindowShowsNotificationsOnTheDesktopAndNoOtherWindowMay) {
  Journey j;
  gui_test::NotificationStandIn desktop;
  ASSERT_TRUE(desktop.serving());
  auto ask = [&](const std::string& label) -> std::string {
    EXPECT_EQ(j.js(label, kAskButton), "1");
    j.click(label, "ask-notifications");
    auto title = [&] {
      const gchar* t = webkit_web_view_get_title(j.view(label));
      return std::string(t ? t : "");
    };
    EXPECT_TRUE(spin_until([&] { return title().starts_with("asked: "); })) << label;
    return title().substr(std::string_view("asked: ").size());
  };
  auto shown_with = [&](const std::string& summary) -> std::optional<gui_test::ShownNotification> {
    for (const auto& n : desktop.shown())
      if (n.summary == summary) return n;
    return std::nullopt;
  };
  int code = j.run({"lanternhook-desktop"}, [&] {
    EndsTheRun ends{j};
    j.wait_for_sign_in();
    EXPECT_EQ(ask("main"), "denied");
    j.sign_in_with_password();
    j.wait_for_workspace("/overview");
    j.click("site", "open-tasks-window");
    ASSERT_TRUE(j.wait_for_page("site-child-1", "https://localhost/tasks"));
    // The child asks first: that cannot take the site's notifications away.
    ask("site-child-1");
    j.js("site-child-1", "new Notification('From a child, first'); return 1");
    EXPECT_EQ(ask("site"), "granted");

    ASSERT_EQ(j.js("site", R"(
      const n = new Notification('New message', { body: 'Ada: the report is ready' });
      n.onclick = () => { window.__clicked = (window.__clicked ?? 0) + 1; };
      return 1;)"),
              "1");
    ASSERT_TRUE(spin_until([&] { return shown_with("New message").has_value(); }));
    const auto shown = *shown_with("New message");
    EXPECT_EQ(shown.body, "Ada: the report is ready");
    EXPECT_EQ(shown.app_name, "LanternHook Dev");
    // The installed launcher of that name gives the desktop the program's icon.
    EXPECT_EQ(shown.desktop_entry, build::kAppIdentifier);
    EXPECT_NE(std::find(shown.actions.begin(), shown.actions.end(), "default"),
              shown.actions.end());
    EXPECT_TRUE(j.snap("site", "10-notification-shown"));

    // Another window in front; the user clicks the notification.
    gtk_window_present(j.backend->gtk_window("site-child-1"));
    ASSERT_TRUE(spin_until(
        [&] { return gtk_window_is_active(j.backend->gtk_window("site-child-1")) != FALSE; }));
    desktop.click(shown.id);
    EXPECT_TRUE(j.wait_js("site", "return window.__clicked ?? 0", "1"));
    EXPECT_TRUE(
        spin_until([&] { return gtk_window_is_active(j.backend->gtk_window("site")) != FALSE; }));

    // The child's notifications, before and after, never reached the desktop: the site's next
    // one arrives after the child's would have.
    j.js("site-child-1", "new Notification('From a child, after'); return 1");
    j.js("site", "new Notification('Second message'); return 1");
    ASSERT_TRUE(spin_until([&] { return shown_with("Second message").has_value(); }));
    EXPECT_FALSE(shown_with("From a child, first").has_value());
    EXPECT_FALSE(shown_with("From a child, after").has_value());
    EXPECT_EQ(desktop.shown().size(), 2u);
  });
  EXPECT_EQ(code, 0);
}

std::string invoke_js(const std::string& command, const std::string& args) {
  return "try { return await window.__LH_INTERNALS__.invoke('" + command + "', " + args +
         "); } catch (e) { return 'error: ' + e; }";
}

TEST(DISABLED_PairingPhase, PairsWithTheBrowser) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    EndsTheRun ends{j};
    j.wait_for_sign_in();
    const std::string attempt = js_string(kPairingAttempt);
    const std::string started =
        j.js("main", invoke_js("api_pairing_start",
                               "{ apiOrigin: 'https://localhost', email: 'demo@lanternhook.test', "
                               "provider: null, attemptId: " +
                                   attempt + " }"));
    auto requests = j.site.pairing().requests();
    ASSERT_EQ(requests.size(), 1u) << started;
    EXPECT_NE(started.find("\"matchNumber\":" + std::to_string(requests[0].match_number)),
              std::string::npos)
        << started;
    EXPECT_TRUE(spin_until([&] {
      return j.opened().find("https://localhost/settings/apps\n") != std::string::npos;
    })) << j.opened();

    // The page polls as it would while the user is in the browser.
    ASSERT_EQ(j.js("main", R"(
      window.__pairing = 'polling';
      (async () => {
        for (;;) {
          const r = await window.__LH_INTERNALS__.invoke('api_pairing_poll',
              { apiOrigin: 'https://localhost', attemptId: )" +
                               attempt + R"( });
          if (r.status !== 'pending') { window.__pairing = r.status; return; }
          await new Promise((done) => setTimeout(done, 200));
        }
      })().catch((e) => { window.__pairing = 'error: ' + e; });
      return 1;)"),
              "1");
    // The user is in the browser: the program's window is out of sight.
    ASSERT_TRUE(j.backend->hide("main"));
    ASSERT_TRUE(spin_until([&] { return !j.visible("main"); }));
    EXPECT_TRUE(j.site.pairing().decide(requests[0].request_id, true, j.site.now_ms()));

    ASSERT_TRUE(spin_until([&] {
      return j.js("main", "return window.__pairing") == "\"approved\"";
    })) << j.js("main", "return window.__pairing");
    ASSERT_TRUE(spin_until([&] { return j.visible("main"); }));
    EXPECT_TRUE(j.snap("main", "7-paired"));

    auto stored = j.store->read("lanternhook.desktop.dev:localhost", "paired_session_v1");
    ASSERT_TRUE(stored && *stored);
    auto record = site_api::parse_paired_session(**stored);
    ASSERT_TRUE(record);
    EXPECT_TRUE(j.site.session_sid(record->token));
    // The program's own requests now carry the paired session.
    const std::string asked =
        j.js("main", invoke_js("api_request",
                               "{ apiOrigin: 'https://localhost', method: 'GET', path: "
                               "'/api/auth/me' }"));
    EXPECT_NE(asked.find("\"status\":200"), std::string::npos) << asked;
    const devsite::RecordedRequest* last = nullptr;
    auto recorded = j.server.requests();
    for (const auto& r : recorded)
      if (r.method == "GET" && r.path() == "/api/auth/me") last = &r;
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(last->header("authorization"));
    EXPECT_EQ(*last->header("authorization"), "Bearer " + record->token);
  });
  EXPECT_EQ(code, 0);
}

TEST(DISABLED_PairingPhase, KeepsThePairingAfterARestart) {
  Journey j;
  int code = j.run({"lanternhook-desktop"}, [&] {
    EndsTheRun ends{j};
    ASSERT_TRUE(spin_until([&] { return j.view("main") != nullptr; }));
    ASSERT_TRUE(j.wait_js("main", "return typeof window.__LH_INTERNALS__?.invoke", "\"function\""));
    auto stored = j.store->read("lanternhook.desktop.dev:localhost", "paired_session_v1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE(site_api::parse_paired_session(**stored));
    EXPECT_EQ(j.js("main", invoke_js("api_has_session", "{ apiOrigin: 'https://localhost' }")),
              "true");
    EXPECT_TRUE(j.snap("main", "7-after-restart"));
  });
  EXPECT_EQ(code, 0);
}

TEST(Journey, PairsWithTheBrowserAndKeepsThePairingAfterARestart) {
  ASSERT_EQ(run_self("DISABLED_PairingPhase.PairsWithTheBrowser"), 0);
  ASSERT_EQ(run_self("DISABLED_PairingPhase.KeepsThePairingAfterARestart"), 0);
}

}  // namespace
}  // namespace lh
