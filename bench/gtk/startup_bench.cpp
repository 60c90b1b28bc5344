// Time from process start to the main page's first finished load: the program on its GTK backend
// against a bare WebKitGTK program that loads the same page from a custom scheme. Needs a display
// and a session bus: run it under tests/gui/gtk/with_gui_session.sh.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

namespace {

// Spawns the probe and waits for its "finished" line; seconds, or a negative value on failure.
double one_start(const char* mode) {
  gchar* argv[] = {const_cast<gchar*>(LH_STARTUP_PROBE), const_cast<gchar*>(mode), nullptr};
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
  return std::chrono::duration<double>(end - begin).count();
}

void run_starts(benchmark::State& state, const char* mode) {
  for (auto _ : state) {
    double seconds = one_start(mode);
    if (seconds < 0) {
      state.SkipWithError("the probe did not report a finished load");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_StartToFirstLoad_Bare(benchmark::State& state) {
  run_starts(state, "bare");
}
void BM_StartToFirstLoad_Program(benchmark::State& state) {
  run_starts(state, "app");
}

BENCHMARK(BM_StartToFirstLoad_Bare)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstLoad_Program)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
