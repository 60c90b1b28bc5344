// What the sign-in screen costs while the user looks at it: the CPU of all the program's processes
// (its own, WebKit's web and network processes) per second of wall time, and the frames the
// background animation draws a second, with the animation playing and paused. The program as
// main() runs it, beside a bare WebKitGTK program showing the same page bytes (same scheme,
// origin and policy header, at the same 1440 x 900) whose page is told the site is there, so that
// it shows the sign-in screen too. Needs a display and a session bus, and the program the site on
// port 443: run it under tests/journey/signin/in_net_namespace.sh
// tests/gui/gtk/with_gui_session.sh (bench/run_all.sh does).
//
// Each measurement runs in a process of its own (this program again, with a flag): it waits for
// the sign-in screen, sets the animation, lets it settle for a second and then measures 10 s of
// wall time without touching the page. Rounds alternate which of the two goes first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../support/gui_bench.h"
#include "../support/site_process.h"

namespace lh::bench {
namespace {

constexpr int kWarmUp = 1;
const int kRounds = rounds(5);
constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kWindow = std::chrono::seconds(10);

// CPU seconds used so far by this process and WebKit's processes it started (not the site's).
double cpu_seconds_of_all() {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto of = [&](const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / tick;
  };
  double total = of("self");
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("WebKit")) total += of(pid);
    }
  }
  return total;
}

// Counts the animation's frames: each starts by covering the whole canvas once.
constexpr char kCountFrames[] = R"(
  window.__frames = 0;
  const canvas = document.getElementById('signin-wave');
  for (const name of ['fillRect', 'clearRect']) {
    const original = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (x, y, w, h) {
      if (this.canvas === canvas && x === 0 && y === 0 && w * h > 1000) window.__frames += 1;
      return original.call(this, x, y, w, h);
    };
  }
  return 1;)";

// Sets the animation, settles, and measures a window: prints "cores fps".
bool measure(WebKitWebView* view, bool playing) {
  if (page_json(view, kCountFrames) != "1") return false;
  if (!set_animation(view, playing)) return false;
  gui_test::idle_for(kSettle);
  const auto frames_before = page_json(view, "return window.__frames");
  const double cpu_before = cpu_seconds_of_all();
  const auto begin = Clock::now();
  gui_test::idle_for(kWindow);
  const double cpu_after = cpu_seconds_of_all();
  const auto end = Clock::now();
  const auto frames_after = page_json(view, "return window.__frames");
  const double seconds = ms_between(begin, end) / 1000;
  const double frames = std::stod(frames_after) - std::stod(frames_before);
  std::printf("%.4f %.2f\n", (cpu_after - cpu_before) / seconds, frames / seconds);
  std::fflush(stdout);
  return true;
}

// The bare program's page is told what the program's would be: the site is there, nobody is
// signed in. It then shows the sign-in screen and plays the animation the same way.
constexpr char kBareSiteState[] = R"(
  Object.defineProperty(window, '__LH_INTERNALS__', { value: Object.freeze({
    invoke: async (cmd) => cmd === 'api_site_state'
        ? { mode: 'hosted', signedIn: false, reachable: true } : null,
    transformCallback: () => 0, unregisterCallback: () => {}, runCallback: () => {},
  }) });)";

int run_bare(bool playing) {
  gtk_init(nullptr, nullptr);
  BareView bare({}, kBareSiteState);
  gtk_window_resize(GTK_WINDOW(bare.window), 1440, 900);
  gtk_window_present(GTK_WINDOW(bare.window));
  const bool shown = spin_until([&] {
    return page_json(bare.view, "return !document.getElementById('login').hidden") == "true";
  });
  return shown && measure(bare.view, playing) ? 0 : 1;
}

int run_program(bool playing) {
  SiteProcess site(self_path(), "--site");
  if (!site.ready()) return 1;
  bool ok = false;
  int code = with_program(
      [&](framework::gtk::GtkBackend&, WebKitWebView* view) { ok = measure(view, playing); });
  return ok && code == 0 ? 0 : 1;
}

struct Sample {
  double cores = 0;
  double fps = 0;
};

std::optional<Sample> sample(const char* flag) {
  auto numbers = run_probe(flag, 2);
  if (!numbers) return std::nullopt;
  return Sample{(*numbers)[0], (*numbers)[1]};
}

void BM_SignInScreen(benchmark::State& state) {
  for (auto _ : state) {
    LoadWatch load;
    Figures program_cores, bare_cores, program_fps, bare_fps, ratio;
    Figures program_paused, bare_paused;
    for (int round = 1 - kWarmUp; round <= kRounds; ++round) {
      std::optional<Sample> p, b, pp, bp;
      if (program_first(round)) {
        p = sample("--wave-program-playing");
        b = sample("--wave-bare-playing");
        pp = sample("--wave-program-paused");
        bp = sample("--wave-bare-paused");
      } else {
        b = sample("--wave-bare-playing");
        p = sample("--wave-program-playing");
        bp = sample("--wave-bare-paused");
        pp = sample("--wave-program-paused");
      }
      if (!p || !b || !pp || !bp) {
        state.SkipWithError("a measurement did not finish (LH_BENCH_PHASES=1 shows why)");
        return;
      }
      if (round < 1) continue;
      program_cores.add(p->cores);
      bare_cores.add(b->cores);
      program_fps.add(p->fps);
      bare_fps.add(b->fps);
      ratio.add(p->cores / b->cores);
      program_paused.add(pp->cores);
      bare_paused.add(bp->cores);
    }
    Report report("sign-in screen, CPU of all processes per second of wall time");
    report.note(
        "program: program::run_program as main() runs it against devsite; bare: a "
        "WebKitGTK program showing the same page bytes at 1440 x 900; " +
        std::to_string(kRounds) + " rounds of 10 s each, after a 1 s settle");
    report.row("program, animation playing, cores", program_cores, "<= 0.50", "%.3f");
    report.row("program, animation playing, drawn frames/s", program_fps, ">= 24", "%.1f");
    report.row("bare, animation playing, cores", bare_cores, "", "%.3f");
    report.row("bare, animation playing, drawn frames/s", bare_fps, "", "%.1f");
    report.row("ratio program / bare, playing (per round)", ratio);
    report.row("program, animation paused, cores", program_paused, "<= 0.05", "%.3f");
    report.row("bare, animation paused, cores", bare_paused, "", "%.3f");
    report.print(load);
    state.counters["program_playing_cores"] = program_cores.median();
    state.counters["program_fps"] = program_fps.median();
    state.counters["program_paused_cores"] = program_paused.median();
  }
}
BENCHMARK(BM_SignInScreen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace lh::bench

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--site") return lh::bench::serve_site({});
    if (arg == "--wave-program-playing") return lh::bench::run_program(true);
    if (arg == "--wave-program-paused") return lh::bench::run_program(false);
    if (arg == "--wave-bare-playing") return lh::bench::run_bare(true);
    if (arg == "--wave-bare-paused") return lh::bench::run_bare(false);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
