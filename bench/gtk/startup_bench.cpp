// Time from process start to the main window's first finished load: the program, wired as main()
// wires it, against a bare WebKitGTK program that loads the same page from the same scheme with
// the same policy header and links only what it uses. Needs a display and a session bus: run it
// under tests/gui/gtk/with_gui_session.sh build/bench/gtk/bench_gtk_startup.
//
// After a warm-up of both, the two start in turn, the program first in odd rounds and the bare
// program first in even ones; each is reported by min / median / max, and so is the ratio of each
// round's two starts, with the load average at the start and the end.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/bench_report.h"

namespace {

constexpr int kWarmUp = 3;
const int kRounds = lh::bench::rounds(41);

// Spawns the probe and waits for its "finished" line; milliseconds, or a negative value on
// failure.
double one_start(const char* probe) {
  gchar* argv[] = {const_cast<gchar*>(probe), nullptr};
  GPid pid = 0;
  gint out = -1;
  auto begin = std::chrono::steady_clock::now();
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                &pid, nullptr, &out, nullptr, nullptr))
    return -1;
  GIOChannel* channel = g_io_channel_unix_new(out);
  gchar* line = nullptr;
  GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  auto end = std::chrono::steady_clock::now();
  bool ok = status == G_IO_STATUS_NORMAL && line && std::string(line) == "finished\n";
  g_free(line);
  g_io_channel_shutdown(channel, FALSE, nullptr);
  g_io_channel_unref(channel);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  g_spawn_close_pid(pid);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

void BM_StartToFirstLoad(benchmark::State& state) {
  for (auto _ : state) {
    lh::bench::LoadWatch load;
    lh::bench::Figures bare, program, ratio;
    // A start that never reports its load (WebKit's page process lost, now and then, under
    // Xvfb) is run again with its round; too many of them end the benchmark.
    int failed = 0;
    for (int round = 1 - kWarmUp; round <= kRounds; ++round) {
      double b = -1, p = -1;
      if (lh::bench::program_first(round)) {
        p = one_start(LH_STARTUP_PROBE);
        b = p < 0 ? -1 : one_start(LH_STARTUP_PROBE_BARE);
      } else {
        b = one_start(LH_STARTUP_PROBE_BARE);
        p = b < 0 ? -1 : one_start(LH_STARTUP_PROBE);
      }
      if (b < 0 || p < 0) {
        if (++failed > kRounds / 4) {
          state.SkipWithError(p < 0 ? "the program did not report a finished load"
                                    : "the bare program did not report a finished load");
          return;
        }
        --round;
        continue;
      }
      if (round < 1) continue;
      bare.add(b);
      program.add(p);
      ratio.add(p / b);
    }
    lh::bench::Report report("start-up, process start to the main window's first finished load");
    report.note(
        "program: gtk_startup_probe (program::run_program as main() runs it); bare: a "
        "WebKitGTK program loading the same page; " +
        std::to_string(kRounds) + " rounds, " + std::to_string(failed) + " starts run again");
    report.row("program ms", program, "", "%.0f");
    report.row("bare ms", bare, "", "%.0f");
    report.row("ratio program / bare (per round)", ratio);
    report.print(load);
    state.counters["bare_ms_median"] = bare.median();
    state.counters["program_ms_median"] = program.median();
    state.counters["ratio_median"] = ratio.median();
    state.counters["starts_run_again"] = failed;
  }
}
BENCHMARK(BM_StartToFirstLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
