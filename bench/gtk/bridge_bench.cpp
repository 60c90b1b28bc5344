// The command bridge as the user waits for it: the program as main() runs it (program::run_program,
// its front end on the sign-in screen against the development site on https://localhost), against
// bare WebKitGTK views in the same process. Needs a display, a session bus and port 443: run it
// under tests/journey/signin/in_net_namespace.sh tests/gui/gtk/with_gui_session.sh (or through
// bench/run_all.sh).
//
// - Round trip: the page awaits 2,000 calls of api_chat_stream_context one after another through
//   window.__LH_INTERNALS__.invoke, against a bare view whose page awaits 2,000 number pings
//   through a script message handler that answers each with a number. Per round: the page's mean
//   time per call (its own clock, around the whole loop), and the median time between two calls'
//   arrivals at the UI process. The sign-in screen's background animation is paused through its
//   own button (the bare page draws nothing either); a variant with it playing shows its cost.
//   Beside them, as floors: the bare view running the page shim against a handler that answers
//   at once (the page's own share of a call), and a bare JSON ping (the page posts the call's JSON
//   text, the handler parses it and answers JSON text the page parses).
// - A 25 MiB `bytes` argument: from the page's call of api_transfer_board_attachment (an upload
//   the program does not know, refused once its arguments are read) to the answer in the page,
//   against a bare view that posts the same arguments' JSON text in one message, converted once
//   natively, to its answer in the page. Each in a fresh process, so that memory is touched for
//   the first time as in a user's single upload: the time, argument text per second, peak
//   resident memory of the UI process beyond idle, and the longest stretch the main loop went
//   without running its 1 ms timer.
//
// After a warm-up round, rounds alternate (program first in odd rounds, bare first in even ones);
// each figure is given as min / median / max, and so is the ratio of each round's two figures.
// LH_BENCH_PHASES=1 also prints, per large argument, when its first and last frames arrived, and
// per loop of calls the spread of the gaps; LH_BENCH_ROUNDS=n measures n rounds instead.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/bench_report.h"
#include "../support/gui_bench.h"
#include "../support/site_process.h"
#include "bare_asset_answer.h"
#include "context/app_config.h"
#include "context/asset_provider.h"
#include "framework/gtk/bridge_message.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"
#include "program.h"

extern const char kLhPageShim[];

namespace {

using namespace lh;
using namespace lh::bench;
using framework::gtk::GtkBackend;

constexpr int kCalls = 2000;
constexpr int kWarmUpRounds = 1;
const int kRounds = bench::rounds(9);
const int kUploadRounds = bench::rounds(5);
constexpr std::size_t kFileBytes = 25u * 1024 * 1024;

// ---- the bare view: the same page from the same scheme and policy, handlers that answer ----

struct Bare {
  // A number answered with the next number.
  static gboolean on_ping(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer) {
    return reply_with(
        reply, jsc_value_new_number(jsc_value_get_context(value), jsc_value_to_double(value) + 1));
  }

  // A call's JSON text read whole (a large argument included) and answered with JSON text.
  static gboolean on_json(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer) {
    GBytes* text = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(text, &size));
    std::string answer = "null";
    // Small calls are parsed, as a command's arguments are; the large one only converted.
    if (size < 4096) {
      auto call = nlohmann::json::parse(data, data + size, nullptr, false);
      if (call.is_object() && call.contains("args")) answer = R"({"document":"1","session":"1"})";
    }
    g_bytes_unref(text);
    return reply_with(reply, jsc_value_new_string(jsc_value_get_context(value), answer.c_str()));
  }

  // The page shim's frame answered at once through the error message, with a fixed answer: the
  // page's own share of a call (framing, the error reply, the parse), without the program's.
  static gboolean on_shim(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer) {
    GBytes* text = jsc_value_to_string_as_bytes(value);
    g_bytes_unref(text);
    webkit_script_message_reply_return_error_message(reply, R"(o{"document":"1","session":"1"})");
    return TRUE;
  }

  BareView bare{{{"ping", on_ping}, {"json", on_json}, {"lanternhook", on_shim}},
                framework::gtk::page_shim_script(
                    kLhPageShim, std::string(framework::gtk::kInvokeKeyLength, 'b'))};
  WebKitUserContentManager* manager = bare.manager;
  WebKitWebView* view = bare.view;
};

// The page's time for `count` awaited calls, in ms, by its own clock; -1 when a call failed.
double page_loop_ms(WebKitWebView* view, const std::string& setup, const std::string& call) {
  std::string out = page_json(view, setup + R"(
    const t0 = performance.now();
    for (let i = 0; i < )" + std::to_string(kCalls) +
                                        R"(; ++i) await )" + call + R"(;
    return performance.now() - t0;)");
  try {
    return std::stod(out);
  } catch (...) {
    std::fprintf(stderr, "a loop of calls failed: %s\n", out.c_str());
    return -1;
  }
}

struct Variant {
  std::string name;
  WebKitWebView* view;
  std::string setup;
  std::string call;
  bool animated = false;  // the program's sign-in animation plays during this one
  Figures mean_us, gap_us;
};

void BM_RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    bench::LoadWatch load;
    bench::SiteProcess site(self_path(), "--site");
    if (!site.ready()) {
      state.SkipWithError("the development site did not start");
      return;
    }
    std::string failure;
    bench::Report report("bridge round trip, us per awaited call (" + std::to_string(kCalls) +
                         " calls per round, " + std::to_string(kRounds) + " rounds)");
    int code = with_program([&](GtkBackend&, WebKitWebView* view) {
      // The answer is the command's own.
      std::string first = page_json(view, R"(
        return await window.__LH_INTERNALS__.invoke('api_chat_stream_context',
            { apiOrigin: 'https://localhost' });)");
      auto context = nlohmann::json::parse(first, nullptr, false);
      if (!context.is_object() || !context.contains("document")) {
        failure = "api_chat_stream_context answered " + first;
        return;
      }
      Bare bare;
      const std::string program_setup =
          "const invoke = window.__LH_INTERNALS__.invoke; "
          "const args = { apiOrigin: 'https://localhost' };";
      const std::string program_call = "invoke('api_chat_stream_context', args)";
      Variant program{"program", view, program_setup, program_call};
      Variant animated{"program, sign-in animation playing", view, program_setup, program_call,
                       true};
      Variant ping{"bare number ping", bare.view,
                   "const port = window.webkit.messageHandlers.ping;", "port.postMessage(i)"};
      Variant shim{"bare view, page shim answered at once", bare.view, program_setup, program_call};
      Variant json{"bare JSON ping", bare.view, "const port = window.webkit.messageHandlers.json;",
                   "port.postMessage(JSON.stringify({ cmd: 'api_chat_stream_context', args: { "
                   "apiOrigin: 'https://localhost' } })).then(JSON.parse)"};
      Arrivals program_arrivals(webkit_web_view_get_user_content_manager(view));
      Arrivals bare_arrivals(bare.manager);
      Figures ratio, ratio_gap, animated_ratio, animated_ratio_gap;
      for (int round = 1 - kWarmUpRounds; round <= kRounds; ++round) {
        std::vector<Variant*> order{&program, &ping, &shim, &json, &animated};
        if (!bench::program_first(round)) std::reverse(order.begin(), order.end());
        for (Variant* v : order) {
          // The animation stays paused but for its own variant, whose page is checked to draw.
          if (v->view == view && !set_animation(view, v->animated)) {
            failure = "the sign-in animation did not " + std::string(v->animated ? "play" : "stop");
            return;
          }
          program_arrivals.times.clear();
          bare_arrivals.times.clear();
          double ms = page_loop_ms(v->view, v->setup, v->call);
          if (ms < 0) {
            failure = "the loop of " + v->name + " failed";
            return;
          }
          if (round < 1) continue;
          v->mean_us.add(1000 * ms / kCalls);
          v->gap_us.add(v->view == view ? program_arrivals.median_gap_us()
                                        : bare_arrivals.median_gap_us());
        }
        if (round < 1) continue;
        ratio.add(program.mean_us.values.back() / ping.mean_us.values.back());
        ratio_gap.add(program.gap_us.values.back() / ping.gap_us.values.back());
        animated_ratio.add(animated.mean_us.values.back() / ping.mean_us.values.back());
        animated_ratio_gap.add(animated.gap_us.values.back() / ping.gap_us.values.back());
      }
      report.note(
          "program: api_chat_stream_context through window.__LH_INTERNALS__.invoke in "
          "the main window of program::run_program, on its sign-in screen with the "
          "background animation paused (its own button) unless said; bare: a bare "
          "WebKitGTK view in the same process, same page, scheme and policy");
      report.note(
          "mean: the page's clock around the loop / calls (what the page waits); gap: "
          "median time between two calls' arrivals at the UI process (robust to "
          "stalls); ratios are per round");
      report.row("program mean", program.mean_us, "", "%.0f");
      report.row("bare number ping mean", ping.mean_us, "", "%.0f");
      report.row("ratio program / bare number ping (mean)", ratio, "<= 1.30");
      report.row("program gap", program.gap_us, "", "%.0f");
      report.row("bare number ping gap", ping.gap_us, "", "%.0f");
      report.row("ratio program / bare number ping (gap)", ratio_gap, "<= 1.30");
      report.row("bare view, page shim answered at once, mean", shim.mean_us, "", "%.0f");
      report.row("bare view, page shim answered at once, gap", shim.gap_us, "", "%.0f");
      report.row("bare JSON ping mean", json.mean_us, "", "%.0f");
      report.row("program with the sign-in animation playing, mean", animated.mean_us, "", "%.0f");
      report.row("program with the sign-in animation playing, gap", animated.gap_us, "", "%.0f");
      report.row("ratio animated program / bare number ping (mean)", animated_ratio);
      report.row("ratio animated program / bare number ping (gap)", animated_ratio_gap);
      state.counters["ratio_median"] = ratio.median();
      state.counters["program_us_median"] = program.mean_us.median();
      state.counters["bare_us_median"] = ping.mean_us.median();
    });
    if (!failure.empty() || code != 0) {
      state.SkipWithError(failure.empty() ? "the program failed" : failure.c_str());
      return;
    }
    report.print(load);
  }
}
BENCHMARK(BM_RoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- a 25 MiB `bytes` argument, one per process ----

const std::string kMakeFile = R"(
  const u = new Uint8Array()" +
                              std::to_string(kFileBytes) +
                              R"();
  for (let i = 0; i < u.length; ++i) u[i] = (i * 2654435761) >>> 24;
  window.__file = Array.from(u);
  window.__args = { apiOrigin: 'https://localhost', uploadId: 'bench-unknown-upload',
    userId: 'user_demo', tenantId: 'tenant_demo', checksumSha256: '0'.repeat(64),
    bytes: window.__file };
  return window.__file.length;)";

struct Probe {
  double ms = 0, peak_mib = 0, blocked_ms = 0, text_mb = 0, first_ms = 0, last_ms = 0;
  std::string answer;  // the JSON text of what the call ended with
};

// Measures one large argument in the view: the page's time from its call to the answer, the
// arrival of the first and last messages (native clock, from the start of the page's script),
// the peak beyond idle and the longest main-loop stall.
std::optional<Probe> measure_argument(WebKitWebView* view, const std::string& call) {
  if (page_json(view, kMakeFile) != std::to_string(kFileBytes)) return std::nullopt;
  Probe p;
  p.text_mb = std::stod(page_json(view, "return JSON.stringify(window.__args).length")) / 1e6;
  page_json(view, "return 1");
  MainThreadWatch watch;
  Arrivals arrivals(webkit_web_view_get_user_content_manager(view));
  long idle = idle_kib();
  watch.restart();
  auto start = Clock::now();
  auto timed = timed_page_call(view, call);
  if (!timed) {
    std::fprintf(stderr, "the large argument failed: %s\n", timed.error().c_str());
    return std::nullopt;
  }
  p.ms = timed->ms;
  p.answer = timed->answer;
  p.peak_mib = static_cast<double>(status_kib("VmHWM:") - idle) / 1024.0;
  p.blocked_ms = watch.longest_ms;
  if (!arrivals.times.empty()) {
    p.first_ms = ms_between(start, arrivals.times.front());
    p.last_ms = ms_between(start, arrivals.times.back());
  }
  if (getenv("LH_BENCH_PHASES"))
    std::fprintf(stderr, "first %.0f last %.0f answer %.0f ms, %zu frames, answer %s\n", p.first_ms,
                 p.last_ms, p.ms, arrivals.times.size(), p.answer.c_str());
  return p;
}

// One large argument in this process; prints "ms peak_MiB blocked_ms text_MB first_ms last_ms".
int large_argument_probe(const std::string& mode) {
  std::optional<Probe> probe;
  bool refused_as_expected = false;
  auto print = [&] {
    if (!probe) return 3;
    std::printf("%f %f %f %f %f %f\n", probe->ms, probe->peak_mib, probe->blocked_ms,
                probe->text_mb, probe->first_ms, probe->last_ms);
    return 0;
  };
  if (mode == "bare") {
    gtk_init(nullptr, nullptr);
    Bare bare;
    probe = measure_argument(bare.view, R"(await window.webkit.messageHandlers.json.postMessage(
        JSON.stringify({ cmd: 'api_transfer_board_attachment', args: window.__args })))");
    return print();
  }
  int code = with_program([&](GtkBackend&, WebKitWebView* view) {
    // An upload is made on the signed-in screens, where the sign-in animation does not play.
    if (!set_animation(view, false)) return;
    probe =
        measure_argument(view,
                         "await window.__LH_INTERNALS__.invoke('api_transfer_board_attachment', "
                         "window.__args)");
    // The upload is unknown: refused after its arguments were read, as a small file is, and not
    // for their form.
    if (probe) {
      std::string small = page_json(view, R"(
        try { return await window.__LH_INTERNALS__.invoke('api_transfer_board_attachment',
                { ...window.__args, bytes: [1, 2, 3] }); }
        catch (e) { return e; })");
      refused_as_expected = small == probe->answer && small.find("argument") == std::string::npos;
      if (!refused_as_expected)
        std::fprintf(stderr, "answers: %s / %s\n", probe->answer.c_str(), small.c_str());
    }
  });
  if (code != 0 || !refused_as_expected) return 4;
  return print();
}

std::optional<Probe> probe_in_child(const char* mode) {
  auto n = run_probe(std::string("--large-argument=") + mode, 6);
  if (!n) return std::nullopt;
  return Probe{(*n)[0], (*n)[1], (*n)[2], (*n)[3], (*n)[4], (*n)[5], {}};
}

void BM_LargeBytesArgument(benchmark::State& state) {
  for (auto _ : state) {
    bench::LoadWatch load;
    bench::SiteProcess site(self_path(), "--site");
    if (!site.ready()) {
      state.SkipWithError("the development site did not start");
      return;
    }
    Figures ms, rate, peak, peak_ratio, blocked, first, after_last, bare_ms, bare_rate, bare_peak,
        bare_blocked, ratio;
    double text_mb = 0;
    for (int round = 1 - kWarmUpRounds; round <= kUploadRounds; ++round) {
      std::optional<Probe> program, bare;
      if (bench::program_first(round)) {
        program = probe_in_child("program");
        bare = probe_in_child("bare");
      } else {
        bare = probe_in_child("bare");
        program = probe_in_child("program");
      }
      if (!bare || !program) {
        state.SkipWithError(!program ? "the program's probe failed" : "the bare probe failed");
        return;
      }
      if (round < 1) continue;
      text_mb = program->text_mb;
      ms.add(program->ms);
      rate.add(text_mb / (program->ms / 1000.0));
      peak.add(program->peak_mib);
      peak_ratio.add(program->peak_mib * 1.048576 / text_mb);
      blocked.add(program->blocked_ms);
      first.add(program->first_ms);
      after_last.add(program->ms - program->last_ms);
      bare_ms.add(bare->ms);
      bare_rate.add(text_mb / (bare->ms / 1000.0));
      bare_peak.add(bare->peak_mib);
      bare_blocked.add(bare->blocked_ms);
      ratio.add(program->ms / bare->ms);
    }
    bench::Report report("25 MiB bytes argument, page call to answer in the page");
    report.note(
        "program: api_transfer_board_attachment through window.__LH_INTERNALS__.invoke, "
        "refused once read (the upload is unknown); bare: the same arguments' JSON text "
        "posted in one message, converted once; each in a fresh process (first touch)");
    char text[64];
    std::snprintf(text, sizeof text, "argument text: %.1f MB", text_mb);
    report.note(text);
    report.row("program ms", ms);
    report.row("bare JSON ms", bare_ms);
    report.row("time ratio program / bare (per round)", ratio, "<= 0.25");
    report.row("program MB/s of argument text", rate, ">= 150", "%.0f");
    report.row("bare MB/s", bare_rate, "", "%.0f");
    report.row("program first frame after ms", first);
    report.row("program answer after last frame ms", after_last);
    report.row("program peak beyond idle MiB", peak, "", "%.0f");
    report.row("program peak / argument text", peak_ratio);
    report.row("bare peak beyond idle MiB", bare_peak, "", "%.0f");
    report.row("program longest main-loop stall ms", blocked, "", "%.1f");
    report.row("bare longest main-loop stall ms", bare_blocked, "", "%.1f");
    report.print(load);
    state.counters["ratio_median"] = ratio.median();
    state.counters["MBps_median"] = rate.median();
  }
}
BENCHMARK(BM_LargeBytesArgument)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--site") return bench::serve_site({});
  if (argc > 1 && std::string_view(argv[1]).starts_with("--large-argument="))
    return large_argument_probe(std::string(std::string_view(argv[1]).substr(17)));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
