// Time from process start to the main window's first finished load: the program, wired as main()
// wires it, against a bare WebKitGTK program that loads the same page from the same scheme with
// the same policy header and links only what it uses. Needs a display and a session bus: run it
// under tests/gui/gtk/with_gui_session.sh build/bench/gtk/bench_gtk_startup.
//
// After a warm-up of both, the two start in turn, bare then program, round after round; each is
// reported by min / median / max, and so is the ratio of each round's two starts.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr int kWarmUp = 3;
constexpr int kRounds = 41;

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

void report(benchmark::State& state, const std::string& name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  state.counters[name + "_min"] = values.front();
  state.counters[name + "_median"] = values[values.size() / 2];
  state.counters[name + "_max"] = values.back();
}

void BM_StartToFirstLoad(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> bare, program, ratio;
    // A start that never reports its load (WebKit's page process lost, now and then, under
    // Xvfb) is run again with its round; too many of them end the benchmark.
    int failed = 0;
    for (int round = 0; round < kWarmUp + kRounds; ++round) {
      double b = one_start(LH_STARTUP_PROBE_BARE);
      double p = b < 0 ? -1 : one_start(LH_STARTUP_PROBE);
      if (b < 0 || p < 0) {
        if (++failed > kRounds / 4) {
          state.SkipWithError(b < 0 ? "the bare program did not report a finished load"
                                    : "the program did not report a finished load");
          return;
        }
        --round;
        continue;
      }
      if (round < kWarmUp) continue;
      bare.push_back(b);
      program.push_back(p);
      ratio.push_back(p / b);
    }
    report(state, "bare_ms", bare);
    report(state, "program_ms", program);
    report(state, "ratio", ratio);
    state.counters["starts_run_again"] = failed;
  }
}
BENCHMARK(BM_StartToFirstLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
