// The command bridge as the page meets it, in real windows (run under
// tests/gui/gtk/with_gui_session.sh build/bench/gtk/bench_gtk_bridge):
//
// - Round trip: 2,000 awaited calls of a command from main's page (the shim, the frame reader, the
//   framework's gate and responder, the reply), against a bare WebKitGTK view whose handler
//   answers a ping at once, its page served from the same scheme with the same policy header.
//   Timed natively: the time between two calls' arrivals is one whole round trip.
// - A 25 MiB `bytes` argument from the page's call to the command body, which reads it with the
//   shell's argument reader on a worker as the upload commands do: time (and argument text per
//   second), peak memory of this (the UI) process beyond idle, and the longest stretch the main
//   thread went without running its 1 ms timer. Against a bare view that posts the same text in
//   one message and converts it once.
//
// The two alternate round by round after a warm-up; min / median / max and the ratio per round
// are reported as counters. LH_BENCH_PHASES=1 also prints, per large argument, when its first and
// last messages arrived.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bare_asset_answer.h"
#include "context/app_config.h"
#include "context/asset_provider.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"
#include "shell/args.h"

namespace {

using namespace lh;
using Clock = std::chrono::steady_clock;
using gui_test::spin_until;

constexpr int kCalls = 2000;
constexpr int kWarmUpRounds = 1;
constexpr int kRounds = 7;
constexpr int kUploadRounds = 5;
constexpr std::size_t kFileBytes = 25u * 1024 * 1024;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double at(double q) const {
    auto v = values;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_min"] = at(0);
    state.counters[name + "_median"] = at(0.5);
    state.counters[name + "_max"] = at(1);
  }
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Idle: what the allocator keeps of earlier rounds goes back to the system first. The peak
// resident size then starts again from the current one.
long idle_kib() {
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
          w->longest_ms = std::max(w->longest_ms, ms_since(w->last));
          w->last = Clock::now();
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
    signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook = g_signal_add_emission_hook(signal, 0, &Arrivals::seen, this, nullptr);
  }
  ~Arrivals() { g_signal_remove_emission_hook(signal, hook); }
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<Arrivals*>(data);
    if (g_value_get_object(&values[0]) == self->manager) self->times.push_back(Clock::now());
    return TRUE;
  }
  // Median microseconds between successive arrivals.
  double median_gap_us() const {
    Figures gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
      gaps.add(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
    return gaps.at(0.5);
  }
};

std::shared_ptr<context::EmbeddedAssetProvider> embedded_assets() {
  return std::make_shared<context::EmbeddedAssetProvider>(
      context::FrontendAssets(context::embedded_frontend_table()), context::production_csp());
}

// ---- the bare view: the same page from the same scheme and policy, a handler that answers ----

struct Bare {
  std::shared_ptr<context::EmbeddedAssetProvider> assets = embedded_assets();
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  // The big message's conversion, for the large-argument baseline.
  Clock::time_point converted{};
  std::size_t converted_size = 0;

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    lh::bench::answer_with_asset(request, *static_cast<Bare*>(data)->assets);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Bare*>(data);
    JSCValue* length = jsc_value_object_get_property(value, "length");
    if (length && jsc_value_to_double(length) > 1024) {
      GBytes* text = jsc_value_to_string_as_bytes(value);
      self->converted_size = g_bytes_get_size(text);
      self->converted = Clock::now();
      g_bytes_unref(text);
    }
    if (length) g_object_unref(length);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }

  Bare() {
    context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "lanternhook", serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "lanternhook");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lanternhook");
    manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare",
                                                                           nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", manager, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    gulong id = g_signal_connect(view, "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                   if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                 }),
                                 &loaded);
    webkit_web_view_load_uri(view, "lanternhook://app.invalid/index.html");
    spin_until([&] { return loaded; });
    g_signal_handler_disconnect(view, id);
  }
  ~Bare() {
    gtk_widget_destroy(window);
    g_object_unref(context);
  }
};

// ---- the program's main window on the real backend ----

struct Program {
  std::shared_ptr<framework::gtk::GtkBackend> backend;
  std::optional<framework::App> app;
  std::atomic<bool> body_reached{false};
  std::atomic<std::size_t> body_bytes{0};
  Clock::time_point body_at{};
  std::mutex body_mutex;

  Program() {
    auto assets = embedded_assets();
    framework::gtk::GtkBackend::Options options;
    options.assets = assets;
    backend = std::make_shared<framework::gtk::GtkBackend>(std::move(options));
    framework::AppBuilder builder;
    builder.invoke_handler([this](const framework::App& handle, framework::Call& call) {
      if (call.command == "bench_ping") {
        call.responder.resolve("null");
        return true;
      }
      if (call.command != "bench_upload") return false;
      // As the dispatcher runs a task command: the call moves whole into a task, whose reader
      // reads the arguments once, on the worker.
      auto owned = std::make_shared<framework::Call>(std::move(call));
      handle.runtime().spawn([this, handle, owned](std::stop_token) {
        shell::ArgReader reader(handle, *owned, "bytes");
        auto origin = reader.text("apiOrigin");
        auto bytes = reader.bytes("bytes");
        {
          std::lock_guard lock(body_mutex);
          body_at = Clock::now();
        }
        body_bytes = bytes ? bytes->size() : 0;
        body_reached = true;
        if (!origin || !bytes) {
          owned->responder.reject_message(!origin ? origin.error() : bytes.error());
          return;
        }
        owned->responder.resolve(std::to_string(bytes->size()));
      });
      return true;
    });
    auto context = context::generated_context(assets);
    framework::BuildOptions build;
    build.args = {"bridge-bench"};
    auto built = builder.build(std::move(*context), backend, std::move(build));
    if (built && *built) app = **built;
  }
  WebKitWebView* view() const { return backend->webview("main"); }
};

// Runs `body` (an async function body) in the page; the JSON text of its result. Waits as long as a
// large argument on a loaded machine may take.
std::string page_json(WebKitWebView* view, const std::string& body) {
  struct Pending {
    std::string out;
    bool done = false;
  } pending;
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value) {
          gchar* s = jsc_value_to_string(value);
          p->out = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          p->out = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        p->done = true;
      },
      &pending);
  spin_until([&] { return pending.done; });
  return pending.done ? pending.out : "error: no answer";
}

// The page's loop of awaited calls; `call` is the expression of one.
std::string call_loop(const std::string& call) {
  return "for (let i = 0; i < " + std::to_string(kCalls) + "; ++i) await " + call + "; return 1;";
}

const std::string kMakeFile = R"(
  const u = new Uint8Array()" +
                              std::to_string(kFileBytes) + R"();
  for (let i = 0; i < u.length; ++i) u[i] = (i * 2654435761) >>> 24;
  window.__file = Array.from(u);
  return window.__file.length;)";

struct Run {
  Bare* bare;
  Program* program;
  benchmark::State* state;
};

void round_trips(Run& run) {
  Arrivals bare_arrivals(run.bare->manager);
  Arrivals program_arrivals(webkit_web_view_get_user_content_manager(run.program->view()));
  const std::string bare_loop = call_loop("window.webkit.messageHandlers.bare.postMessage('ping')");
  const std::string program_loop = call_loop("window.__LH_INTERNALS__.invoke('bench_ping')");
  Figures bare, program, ratio;
  for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
    bare_arrivals.times.clear();
    program_arrivals.times.clear();
    page_json(run.bare->view, bare_loop);
    page_json(run.program->view(), program_loop);
    if (round < kWarmUpRounds) continue;
    double b = bare_arrivals.median_gap_us();
    double p = program_arrivals.median_gap_us();
    bare.add(b);
    program.add(p);
    ratio.add(p / b);
  }
  bare.report(*run.state, "ping_bare_us");
  program.report(*run.state, "ping_program_us");
  ratio.report(*run.state, "ping_ratio");
}

// One large argument in a process of its own, so that its idle size is the process's own: the
// page's call to the command body in `program` mode, the bare view's one message and its
// conversion in `bare` mode. Prints "ms peak_MiB blocked_ms text_MB".
int large_argument_probe(const std::string& mode) {
  Program program;
  if (!program.app) return 2;
  std::string line;
  program.backend->post_main([&] {
    spin_until([&] {
      WebKitWebView* view = program.view();
      return view && !webkit_web_view_is_loading(view) &&
             page_json(view, "return typeof window.__LH_INTERNALS__") == "\"object\"";
    });
    std::optional<Bare> bare;
    if (mode == "bare") bare.emplace();
    WebKitWebView* view = bare ? bare->view : program.view();
    if (page_json(view, kMakeFile) != std::to_string(kFileBytes)) return program.app->exit(3);
    double text_mb = std::stod(page_json(view,
                                         "return JSON.stringify({apiOrigin: 'https://localhost', "
                                         "bytes: window.__file}).length")) /
                     1e6;
    page_json(view, "return 1");
    MainThreadWatch watch;
    Arrivals arrivals(bare ? bare->manager : webkit_web_view_get_user_content_manager(view));
    long idle = idle_kib();
    watch.restart();
    auto start = Clock::now();
    Clock::time_point end;
    if (bare) {
      page_json(view,
                "await window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd: "
                "'bench_upload', args: {apiOrigin: 'https://localhost', bytes: window.__file}})); "
                "return 1;");
      end = bare->converted;
    } else {
      std::string answer = page_json(view, R"(
        return await window.__LH_INTERNALS__.invoke('bench_upload',
            {apiOrigin: 'https://localhost', bytes: window.__file});)");
      spin_until([&] { return program.body_reached.load(); });
      std::lock_guard lock(program.body_mutex);
      end = program.body_at;
      if (answer != std::to_string(kFileBytes) || program.body_bytes != kFileBytes)
        return program.app->exit(4);
    }
    double ms = std::chrono::duration<double, std::milli>(end - start).count();
    if (getenv("LH_BENCH_PHASES") && !arrivals.times.empty())
      std::fprintf(
          stderr, "first %.0f last %.0f end %.0f frames %zu\n",
          std::chrono::duration<double, std::milli>(arrivals.times.front() - start).count(),
          std::chrono::duration<double, std::milli>(arrivals.times.back() - start).count(), ms,
          arrivals.times.size());
    double peak = static_cast<double>(status_kib("VmHWM:") - idle) / 1024.0;
    line = std::to_string(ms) + " " + std::to_string(peak) + " " +
           std::to_string(watch.longest_ms) + " " + std::to_string(text_mb);
    program.app->exit(0);
  });
  int code = program.app->run().value_or(1);
  if (code == 0) std::printf("%s\n", line.c_str());
  return code;
}

// Runs the probe in a child process: {ms, peak MiB, blocked ms, text MB}, or nothing.
std::optional<std::array<double, 4>> run_probe(const char* mode) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string arg = std::string("--large-argument=") + mode;
  gchar* argv[] = {self.data(), arg.data(), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                    nullptr, &status, nullptr))
    return std::nullopt;
  std::array<double, 4> figures{};
  bool read = out && std::sscanf(out, "%lf %lf %lf %lf", &figures[0], &figures[1], &figures[2],
                                 &figures[3]) == 4;
  g_free(out);
  if (!read || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return figures;
}

void BM_LargeBytesArgument(benchmark::State& state) {
  for (auto _ : state) {
    Figures ms, rate, peak_ratio, blocked, bare_ms, bare_peak_ratio, bare_blocked, ratio;
    double text_mb = 0;
    for (int round = 0; round < kWarmUpRounds + kUploadRounds; ++round) {
      auto bare = run_probe("bare");
      auto program = run_probe("program");
      if (!bare || !program) {
        state.SkipWithError("a probe failed");
        return;
      }
      if (round < kWarmUpRounds) continue;
      text_mb = (*program)[3];
      ms.add((*program)[0]);
      rate.add(text_mb / ((*program)[0] / 1000.0));
      peak_ratio.add((*program)[1] * 1.048576 / text_mb);
      blocked.add((*program)[2]);
      bare_ms.add((*bare)[0]);
      bare_peak_ratio.add((*bare)[1] * 1.048576 / text_mb);
      bare_blocked.add((*bare)[2]);
      ratio.add((*program)[0] / (*bare)[0]);
    }
    state.counters["text_MB"] = text_mb;
    ms.report(state, "program_ms");
    rate.report(state, "program_MBps");
    peak_ratio.report(state, "program_peak_over_text");
    blocked.report(state, "program_blocked_ms");
    bare_ms.report(state, "bare_ms");
    bare_peak_ratio.report(state, "bare_peak_over_text");
    bare_blocked.report(state, "bare_blocked_ms");
    ratio.report(state, "time_ratio");
  }
}
BENCHMARK(BM_LargeBytesArgument)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    Program program;
    if (!program.app) {
      state.SkipWithError("the application could not be built");
      return;
    }
    program.backend->post_main([&] {
      spin_until([&] {
        WebKitWebView* view = program.view();
        return view && !webkit_web_view_is_loading(view) &&
               page_json(view, "return typeof window.__LH_INTERNALS__") == "\"object\"";
      });
      Bare bare;
      Run run{&bare, &program, &state};
      round_trips(run);
      program.app->exit(0);
    });
    program.app->run();
  }
}
BENCHMARK(BM_RoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--large-argument=")) {
    gtk_init(nullptr, nullptr);
    return large_argument_probe(std::string(std::string_view(argv[1]).substr(17)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
