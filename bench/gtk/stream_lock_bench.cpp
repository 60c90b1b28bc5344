// A main-thread command beside a chat stream: the program as main() runs it, its session in the
// Secret Service of the session (gnome-keyring under tests/gui/gtk/with_gui_session.sh), the
// development site on https://localhost sending a conversation's events at 400 a second. Run it
// under tests/journey/signin/in_net_namespace.sh tests/gui/gtk/with_gui_session.sh (or through
// bench/run_all.sh).
//
// Every delivery of a stream event takes the session lock that api_chat_stream_context, an
// immediate command run on the main thread, takes too. The page calls api_chat_stream_context
// every 2 ms for 3 s, once while a stream delivers and once without one (in alternating order,
// after a warm-up round); each call's time on the main thread is measured from its message's
// arrival at the UI process to the end of its handling (a high-priority idle queued on arrival
// runs once the handler has answered). Reported: those times with and without the stream, the
// longest wait beyond the quiet median, and the events the page received per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/bench_report.h"
#include "../support/site_process.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"
#include "platform/secret_store.h"
#include "program.h"
#include "site_api/session.h"

namespace {

using namespace lh;
using bench::Figures;
using Clock = std::chrono::steady_clock;
using framework::gtk::GtkBackend;
using gui_test::page_json;
using gui_test::spin_until;

constexpr char kConversation[] = "conv_bench";
constexpr int kEventsPerSecond = 400;
constexpr int kStreamSeconds = 6;
constexpr int kWarmUpRounds = 1;
const int kRounds = bench::rounds(5);

// ---- the site's side: a stream of kEventsPerSecond events for kStreamSeconds ----

std::string wire_event(int n) {
  const std::string id = std::to_string(n);
  return "id: " + id + "\nevent: chat.message\ndata: {\"conversationId\":\"" + kConversation +
         "\",\"kind\":\"message\",\"sequence\":" + id + ",\"message\":{\"id\":\"msg_" + id +
         "\",\"authorId\":\"user_demo\",\"body\":\"Event " + id +
         " of the benchmark's stream, about as long as a short chat line.\"}}\n\n";
}

bool write_chunk(devsite::Exchange& ex, std::string_view piece) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return ex.write(std::string(size) + std::string(piece) + "\r\n");
}

void stream_routes(devsite::Server& server, devsite::DemoSite& site) {
  server.route(
      "GET", std::string("/api/chat/conversations/") + kConversation + "/stream",
      [&site](devsite::Exchange& ex) {
        if (!devsite::signed_in(ex.request(), site)) {
          ex.respond_json(401, R"({"ok":false,"error":{"code":"unauthenticated"}})");
          return;
        }
        if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
          return;
        // Events in batches every 10 ms, on schedule from the start.
        const auto start = Clock::now();
        const int total = kEventsPerSecond * kStreamSeconds;
        for (int sent = 0; sent < total;) {
          auto due = static_cast<int>(std::chrono::duration<double>(Clock::now() - start).count() *
                                      kEventsPerSecond);
          std::string batch;
          for (; sent < std::min(due, total); ++sent) batch += wire_event(sent + 1);
          if (!batch.empty() && !write_chunk(ex, batch)) return;
          if (!ex.pause(std::chrono::milliseconds(10))) return;
        }
        write_chunk(ex, "event: realtime.close\ndata: {\"reason\":\"stream_timeout\"}\n\n");
        ex.write("0\r\n\r\n");
      });
}

// ---- the program's side ----

// Each page call's time on the main thread: from its message's arrival (an emission hook, before
// any handler) to the first turn of the loop after its handling (a high-priority idle).
struct CommandTimes {
  WebKitUserContentManager* manager = nullptr;
  guint signal = 0;
  gulong hook = 0;
  bool on = false;
  Figures us;
  struct Pending {
    CommandTimes* self;
    Clock::time_point arrived;
  };
  explicit CommandTimes(WebKitUserContentManager* m) : manager(m) {
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_type_class_unref(klass);
    hook = g_signal_add_emission_hook(signal, 0, &CommandTimes::seen, this, nullptr);
  }
  ~CommandTimes() { g_signal_remove_emission_hook(signal, hook); }
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<CommandTimes*>(data);
    if (!self->on || g_value_get_object(&values[0]) != self->manager) return TRUE;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
          auto* pending = static_cast<Pending*>(p);
          pending->self->us.add(
              std::chrono::duration<double, std::micro>(Clock::now() - pending->arrived).count());
          delete pending;
          return G_SOURCE_REMOVE;
        },
        new Pending{self, Clock::now()}, nullptr);
    return TRUE;
  }
};

// The page's calls for 3 s, one every 2 ms; the number of calls, or -1.
int call_for_a_while(WebKitWebView* view) {
  std::string out = page_json(view, R"(
    const invoke = window.__LH_INTERNALS__.invoke;
    const args = { apiOrigin: 'https://localhost' };
    const until = performance.now() + 3000;
    let n = 0;
    while (performance.now() < until) {
      await invoke('api_chat_stream_context', args);
      ++n;
      await new Promise((r) => setTimeout(r, 2));
    }
    return n;)");
  try {
    return std::stoi(out);
  } catch (...) {
    std::fprintf(stderr, "the calls failed: %s\n", out.c_str());
    return -1;
  }
}

// Starts the round's stream from the page and waits until it is live; false when it did not start.
bool start_stream(WebKitWebView* view, int ticket) {
  std::string out = page_json(view, R"(
    const internals = window.__LH_INTERNALS__;
    window.__events = 0;
    window.__kinds = [];
    const channel = internals.transformCallback((d) => {
      const kind = d && d.message && d.message.kind;
      if (kind === 'message') ++window.__events; else window.__kinds.push(kind);
    });
    const apiOrigin = 'https://localhost';
    const context = await internals.invoke('api_chat_stream_context', { apiOrigin });
    return await internals.invoke('api_start_chat_stream', {
      apiOrigin, conversationId: ')" + std::string(kConversation) +
                                        R"(', context, ticket: )" + std::to_string(ticket) +
                                        R"(, streamId: 'bench-)" + std::to_string(ticket) +
                                        R"(', channel: '__CHANNEL__:' + channel });)");
  if (out != "null") {
    std::fprintf(stderr, "the stream did not start: %s\n", out.c_str());
    return false;
  }
  return spin_until([&] {
    return page_json(view, "return window.__kinds.includes('live') || window.__events > 0") ==
           "true";
  });
}

bool stream_ended(WebKitWebView* view) {
  return spin_until([&] {
    return page_json(view,
                     "return window.__kinds.includes('closed') || "
                     "window.__kinds.includes('degraded')") == "true";
  });
}

void BM_CommandBesideStream(benchmark::State& state) {
  for (auto _ : state) {
    bench::LoadWatch load;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    bench::SiteProcess site(self, "--site");
    if (!site.ready()) {
      state.SkipWithError("the development site did not start");
      return;
    }
    std::string failure;
    Figures quiet, streaming, events_per_s;
    std::vector<double> quiet_all, streaming_all;
    int code = program::run_program({"lanternhook-desktop"}, "/", [&](GtkBackend& backend) {
      WebKitWebView* view = nullptr;
      bool shown = spin_until([&] {
        view = backend.webview("main");
        return view && !webkit_web_view_is_loading(view) &&
               page_json(view, "return !document.getElementById('login').hidden") == "true";
      });
      auto run = [&] {
        if (!shown) {
          failure = "the sign-in screen did not show";
          return;
        }
        // The demo user's session in the session's Secret Service, as a sign-in leaves it.
        platform::SecretServiceStore store;
        if (!store.write(site_api::credential_service_name("https://localhost"), "em_session",
                         site.session())) {
          failure = "the Secret Service is not available";
          return;
        }
        CommandTimes times(webkit_web_view_get_user_content_manager(view));
        int ticket = 0;
        for (int round = 1 - kWarmUpRounds; round <= kRounds; ++round) {
          for (bool with_stream : {bench::program_first(round), !bench::program_first(round)}) {
            if (with_stream && !start_stream(view, ++ticket)) {
              failure = "the stream did not start";
              return;
            }
            double events_before = std::stod(page_json(view, "return window.__events || 0"));
            auto begin = Clock::now();
            times.us.values.clear();
            times.on = true;
            int calls = call_for_a_while(view);
            times.on = false;
            double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
            double events =
                std::stod(page_json(view, "return window.__events || 0")) - events_before;
            if (calls <= 0 || (with_stream && !stream_ended(view))) {
              failure = calls <= 0 ? "the page's calls failed" : "the stream did not end";
              return;
            }
            if (round < 1) continue;
            auto& all = with_stream ? streaming_all : quiet_all;
            all.insert(all.end(), times.us.values.begin(), times.us.values.end());
            (with_stream ? streaming : quiet).add(times.us.median());
            if (with_stream) events_per_s.add(events / seconds);
          }
        }
      };
      run();
      (void)backend.close_window("main");
    });
    if (!failure.empty() || code != 0) {
      state.SkipWithError(failure.empty() ? "the program failed" : failure.c_str());
      return;
    }
    Figures q{quiet_all}, s{streaming_all};
    bench::Report report("a main-thread command beside a chat stream of " +
                         std::to_string(kEventsPerSecond) +
                         " events/s, us on the main thread per api_chat_stream_context");
    report.note(
        "the program as main() runs it, its session in the Secret Service (gnome-keyring "
        "of the session); " +
        std::to_string(kRounds) +
        " rounds of 3 s of calls every 2 ms with and without a stream; per call: from "
        "its message's arrival to the end of its handling. What the stream adds is the "
        "difference at the same percentile: the largest values of both are the machine's "
        "own stalls of the main loop");
    report.row3("without a stream, per call: p50 / p99 / max", q.median(), q.at(0.99), q.max(), "",
                "%.0f");
    report.row3("beside the stream, per call: p50 / p99 / max", s.median(), s.at(0.99), s.max(), "",
                "%.0f");
    report.row3("beside minus without: p50 / p99 / p99.9", s.median() - q.median(),
                s.at(0.99) - q.at(0.99), s.at(0.999) - q.at(0.999), "<= 1000", "%.0f");
    report.row("median per round without a stream", quiet, "", "%.0f");
    report.row("median per round beside the stream", streaming, "", "%.0f");
    report.row("stream events the page received per second (per round)", events_per_s, "~400",
               "%.0f");
    report.print(load);
    state.counters["stream_max_us"] = s.max();
    state.counters["quiet_median_us"] = q.median();
    state.counters["events_per_s"] = events_per_s.median();
  }
}
BENCHMARK(BM_CommandBesideStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--site") return bench::serve_site(stream_routes);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
