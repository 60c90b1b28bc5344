#pragma once
// What the benchmarks in real windows share: the program as main() runs it, the resident memory
// of this process, the main loop's longest stall, the arrivals of script messages, the sign-in
// screen's animation, and probes run in processes of their own.
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../gtk/bare_asset_answer.h"
#include "bench_report.h"
#include "context/app_config.h"
#include "context/asset_provider.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"
#include "program.h"

namespace lh::bench {

using Clock = std::chrono::steady_clock;
using gui_test::page_json;
using gui_test::spin_until;

inline std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

inline double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

inline std::size_t process_threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator{}));
}

// Until `value` has held still for `still` (or `bound` passed) and `also` holds; whether it did.
inline bool until_still(const std::function<std::int64_t()>& value, std::chrono::milliseconds still,
                        std::chrono::milliseconds bound, const std::function<bool()>& also = {}) {
  std::int64_t last = value();
  auto since = Clock::now();
  return spin_until(
      [&] {
        std::int64_t now = value();
        if (now != last) {
          last = now;
          since = Clock::now();
        }
        return Clock::now() - since >= still && (!also || also());
      },
      bound);
}

// Until the process's threads have held still for 1 s: the pool's extra threads leave once idle.
inline bool settle() {
  return until_still([] { return static_cast<std::int64_t>(process_threads()); },
                     std::chrono::seconds(1), std::chrono::minutes(3));
}

// Idle: what the allocator keeps of earlier work goes back to the system first. The peak resident
// size then starts again from the current one.
inline long idle_kib() {
  malloc_trim(0);
  long idle = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  return idle;
}

// The longest time the main loop went without running a 1 ms timer.
struct MainThreadWatch {
  Clock::time_point last = Clock::now();
  double longest_ms = 0;
  guint source = 0;
  MainThreadWatch() {
    source = g_timeout_add_full(
        G_PRIORITY_HIGH, 1,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<MainThreadWatch*>(data);
          auto now = Clock::now();
          w->longest_ms = std::max(w->longest_ms, ms_between(w->last, now));
          w->last = now;
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }
  ~MainThreadWatch() { g_source_remove(source); }
  void restart() {
    last = Clock::now();
    longest_ms = 0;
  }
};

// Arrival times of script messages at one content manager, before any handler.
struct Arrivals {
  WebKitUserContentManager* manager = nullptr;
  std::vector<Clock::time_point> times;
  guint signal = 0;
  gulong hook = 0;
  explicit Arrivals(WebKitUserContentManager* m) : manager(m) {
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_type_class_unref(klass);
    hook = g_signal_add_emission_hook(signal, 0, &Arrivals::seen, this, nullptr);
  }
  ~Arrivals() { g_signal_remove_emission_hook(signal, hook); }
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<Arrivals*>(data);
    if (g_value_get_object(&values[0]) == self->manager) self->times.push_back(Clock::now());
    return TRUE;
  }
  Figures gaps_us() const {
    Figures gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
      gaps.add(1000 * ms_between(times[i - 1], times[i]));
    return gaps;
  }
  // Median microseconds between successive arrivals.
  double median_gap_us() const {
    Figures gaps = gaps_us();
    if (getenv("LH_BENCH_PHASES")) {
      double sum = 0;
      for (double g : gaps.values) sum += g;
      std::fprintf(stderr, "gaps us: p10 %.0f p50 %.0f p90 %.0f p99 %.0f max %.0f mean %.0f\n",
                   gaps.at(0.1), gaps.at(0.5), gaps.at(0.9), gaps.at(0.99), gaps.max(),
                   sum / static_cast<double>(gaps.values.size()));
    }
    return gaps.median();
  }
};

inline std::shared_ptr<context::EmbeddedAssetProvider> embedded_assets() {
  return std::make_shared<context::EmbeddedAssetProvider>(
      context::FrontendAssets(context::embedded_frontend_table()), context::production_csp());
}

// A script message answered with `value`, which the reply takes over.
inline gboolean reply_with(WebKitScriptMessageReply* reply, JSCValue* value) {
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// A bare WebKitGTK view: the program's first page from the same scheme with the same policy header,
// in a web context of its own, with the script message handlers given (each answers through its
// reply) and, if given, a script run at the start of each document. Its window is small so that
// it never covers the program's (WebKit slows the frames of a covered page).
struct BareView {
  using Handler = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                               gpointer);
  struct Named {
    const char* name;
    Handler handler;
    gpointer data = nullptr;
  };
  std::shared_ptr<context::EmbeddedAssetProvider> assets = embedded_assets();
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;

  explicit BareView(const std::vector<Named>& handlers, const std::string& start_script = "") {
    context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(
        context, "lanternhook",
        [](WebKitURISchemeRequest* request, gpointer data) {
          answer_with_asset(request, *static_cast<BareView*>(data)->assets);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "lanternhook");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lanternhook");
    manager = webkit_user_content_manager_new();
    for (const Named& h : handlers) {
      std::string signal = std::string("script-message-with-reply-received::") + h.name;
      g_signal_connect(manager, signal.c_str(), G_CALLBACK(h.handler), h.data);
      webkit_user_content_manager_register_script_message_handler_with_reply(manager, h.name,
                                                                             nullptr);
    }
    if (!start_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    }
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", manager, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "lanternhook://app.invalid/index.html");
    spin_until([&] {
      return !webkit_web_view_is_loading(view) &&
             page_json(view, "return document.readyState") == "\"complete\"";
    });
  }
  ~BareView() {
    gtk_widget_destroy(window);
    g_object_unref(manager);
    g_object_unref(context);
  }
  BareView(const BareView&) = delete;
  BareView& operator=(const BareView&) = delete;
};

// Runs the program; `body` runs in its loop once main shows the sign-in screen (the site answered
// its connection check), and main closes after it. The program's exit code.
inline int with_program(
    const std::function<void(framework::gtk::GtkBackend&, WebKitWebView*)>& body,
    std::function<void(shell::RunOptions&)> adjust = {}) {
  return program::run_program(
      {"lanternhook-desktop"}, "/",
      [&](framework::gtk::GtkBackend& backend) {
        WebKitWebView* view = nullptr;
        bool shown = spin_until([&] {
          view = backend.webview("main");
          return view && !webkit_web_view_is_loading(view) &&
                 page_json(view, "return !document.getElementById('login').hidden") == "true";
        });
        if (shown) body(backend, view);
        (void)backend.close_window("main");
      },
      std::move(adjust));
}

// The sign-in screen's background animation, paused or playing through its own button: the page's
// own state says paused, and a playing one is seen to change the canvas (within 5 s: frames come
// slowly on a loaded machine).
inline bool set_animation(WebKitWebView* view, bool playing) {
  std::string out = page_json(view, std::string(R"(
    const toggle = document.getElementById('signin-motion-toggle');
    const pressed = )") + (playing ? "'false'" : "'true'") +
                                        R"(;
    if (toggle.getAttribute('aria-pressed') !== pressed) toggle.click();
    if (toggle.getAttribute('aria-pressed') !== pressed) return false;
    if (pressed === 'true') return true;
    const canvas = document.getElementById('signin-wave');
    const before = canvas.toDataURL();
    for (let i = 0; i < 50; ++i) {
      await new Promise((r) => setTimeout(r, 100));
      if (canvas.toDataURL() !== before) return true;
    }
    return false;)");
  return out == "true";
}

// What an awaited call in the page ended with, and how long it took by the page's own clock.
struct PageCall {
  double ms = 0;
  std::string answer;  // JSON text: the value, or what was thrown
};

// Awaits `call` (an expression) in the page; the page's output when it was not a timed answer.
inline std::expected<PageCall, std::string> timed_page_call(WebKitWebView* view,
                                                            const std::string& call) {
  std::string out =
      page_json(view, "const t0 = performance.now(); let answer; try { answer = " + call +
                          "; } catch (e) { answer = e; } "
                          "return [performance.now() - t0, answer];");
  auto result = nlohmann::json::parse(out, nullptr, false);
  if (!result.is_array() || result.size() != 2 || !result[0].is_number())
    return std::unexpected(out);
  return PageCall{result[0].get<double>(), result[1].dump()};
}

// Runs `binary` (this program, or a build of it from another tree, to compare the two in one run)
// with `flags` and reads the numbers it prints; nothing when it failed (its standard error is shown
// when LH_BENCH_PHASES is set).
inline std::optional<std::vector<double>> run_probe_of(const std::string& binary,
                                                       const std::vector<std::string>& flags,
                                                       std::size_t count) {
  std::vector<std::string> args{binary};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GSpawnFlags spawn = getenv("LH_BENCH_PHASES") ? G_SPAWN_DEFAULT : G_SPAWN_STDERR_TO_DEV_NULL;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, spawn, nullptr, nullptr, &out, nullptr, &status,
                    nullptr))
    return std::nullopt;
  std::vector<double> numbers;
  std::istringstream in(out ? out : "");
  double v = 0;
  while (in >> v) numbers.push_back(v);
  g_free(out);
  if (numbers.size() != count || !g_spawn_check_wait_status(status, nullptr)) {
    if (getenv("LH_BENCH_PHASES"))
      std::fprintf(stderr, "%s %s ended with status %d after %zu numbers\n", args[0].c_str(),
                   args.size() > 1 ? args[1].c_str() : "", status, numbers.size());
    return std::nullopt;
  }
  return numbers;
}

// Runs this program again with `flags`, as run_probe_of does.
inline std::optional<std::vector<double>> run_probe(const std::vector<std::string>& flags,
                                                    std::size_t count) {
  return run_probe_of(self_path(), flags, count);
}

inline std::optional<std::vector<double>> run_probe(const std::string& flag, std::size_t count) {
  return run_probe(std::vector<std::string>{flag}, count);
}

}  // namespace lh::bench
