// A page reloaded while the site holds the calls of the page it replaced: the program as main()
// runs it (program::run_program, on its sign-in screen), the development site in a process of its
// own on https://localhost, and `api_request` calls made by the page in main through
// window.__LH_INTERNALS__.invoke. The site counts the held calls that reach it in memory it shares
// with this benchmark, and holds each until the benchmark releases it. Needs a display, a session
// bus and port 443: run it under
// tests/journey/signin/in_net_namespace.sh tests/gui/gtk/with_gui_session.sh (or bench/run_all.sh).
//
// - Reload (default): the page fires 956 calls the site holds; once 256 of them are at the site the
//   page reloads itself (location.reload()), and once the new document is there (a marker the old
//   one set is gone) the new page's first quick `api_request` is timed, by the page's clock and by
//   wall time here. The held calls are released `--hold-s` (60) after they were fired, or as soon
//   as the quick call is answered. Counted at the site: the old page's calls that reached it before
//   the reload and after it. Bare baseline: the same reload and quick call with nothing held, in
//   the same program. Each round is a fresh program with a fresh site; after a warm-up,
//   LH_BENCH_ROUNDS (3) rounds, the held reload first in odd rounds.
// - --reload-loop=N: in a fresh program, N reloads in a row, each after the page fired 1000 calls
//   the site holds (and the site's count of them held still for 0.5 s); each new page's first call
//   is a quick one, given 1 s to be answered. The process's threads and VmRSS at idle before, the
//   most during, at the end of the loop, and once the site released every call (when the threads
//   hold still, and 10 s later); also how many new pages had their quick call answered within 1 s,
//   how long the last page's took, and whether it was answered in the 5 s before the release.
//   LH_BENCH_ROUNDS (3) rounds.
// - --compare-with=PATH: another build of this benchmark (the landed tree's, say). Its probes run
//   alternately with this build's, each in a fresh process, the order switching every round, and
//   the figures of both builds are reported side by side.
//
// LH_BENCH_PHASES=1 shows the probes' standard error.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/bench_report.h"
#include "../support/gui_bench.h"
#include "../support/site_process.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"
#include "program.h"

namespace {

using namespace lh;
using namespace lh::bench;
using namespace std::chrono_literals;
using framework::gtk::GtkBackend;

constexpr int kHeldCalls = 956;
constexpr int kAtSiteBeforeReload = 256;
constexpr int kLoopCalls = 1000;
constexpr auto kAfterRelease = 10s;
constexpr char kQuickPath[] = "/api/bench/quick";
// The page's request the program waits longest for (310 s), so that no hold is cut short.
constexpr char kHeldPath[] = "/api/ai/stream";
constexpr char kCountsEnv[] = "LH_RELOAD_BENCH_COUNTS";

// ---- what the site and the benchmark share ----

// In a file both map: the site counts, the benchmark's probe releases. std::steady_clock is the
// system's monotonic clock, the same in every process.
struct SiteCounts {
  std::atomic<std::int64_t> release_at_ns{0};  // held calls are answered once this has passed
  std::atomic<std::int64_t> arrived{0};        // held calls that reached the site
  std::atomic<std::int64_t> at_site{0};        // held calls the site holds now
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

SiteCounts* map_counts(const char* path) {
  if (!path) return nullptr;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* at = ::mmap(nullptr, sizeof(SiteCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return at == MAP_FAILED ? nullptr : static_cast<SiteCounts*>(at);
}

// The benchmark's side: makes the file and names it to the processes it starts.
class SharedCounts {
 public:
  SharedCounts() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/lh-reload-bench-XXXXXX";
    int fd = ::mkstemp(path_.data());
    if (fd < 0) return;
    bool sized = ::ftruncate(fd, sizeof(SiteCounts)) == 0;
    ::close(fd);
    if (!sized) return;
    counts_ = map_counts(path_.c_str());
    if (counts_) new (counts_) SiteCounts();
    ::setenv(kCountsEnv, path_.c_str(), 1);
  }
  ~SharedCounts() {
    if (counts_) ::munmap(counts_, sizeof(SiteCounts));
    ::unlink(path_.c_str());
  }
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;
  SiteCounts* get() { return counts_; }

 private:
  std::string path_;
  SiteCounts* counts_ = nullptr;
};

// ---- the site's side ----

int serve() {
  SiteCounts* counts = map_counts(std::getenv(kCountsEnv));
  if (!counts) {
    std::fprintf(stderr, "the site has no counts to share (%s)\n", kCountsEnv);
    return 1;
  }
  return serve_site([counts](devsite::Server& server, devsite::DemoSite&) {
    server.route("GET", kQuickPath,
                 [](devsite::Exchange& e) { e.respond_json(200, R"({"data":{"quick":true}})"); });
    server.route("POST", kHeldPath, [counts](devsite::Exchange& e) {
      counts->arrived.fetch_add(1);
      counts->at_site.fetch_add(1);
      bool open = true;
      while (open && now_ns() < counts->release_at_ns.load()) open = e.pause(50ms);
      counts->at_site.fetch_sub(1);
      if (open) e.respond_json(200, R"({"data":{"held":true}})");
    });
  });
}

// ---- the program's side ----

// The process's threads and resident memory, from /proc/self/status.
struct Usage {
  long threads = 0, rss_kib = 0;
};

Usage usage() {
  std::ifstream in("/proc/self/status");
  std::string line;
  Usage u;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  return u;
}

const std::string kPageSetup = R"(
  const invoke = window.__LH_INTERNALS__.invoke;
  const quick = { apiOrigin: 'https://localhost', method: 'GET', path: ')" +
                               std::string(kQuickPath) + R"(' };
  const held = { apiOrigin: 'https://localhost', method: 'POST', path: ')" +
                               std::string(kHeldPath) + R"(', body: { bench: 'held' } };
)";

// The page fires `count` held calls and leaves them running.
bool fire_held(WebKitWebView* view, int count) {
  std::string out = page_json(view, kPageSetup + R"(
    const h = window.__held ??= { sent: 0, settled: 0 };
    for (let i = 0; i < )" + std::to_string(count) +
                                        R"(; ++i) {
      ++h.sent;
      invoke('api_request', held).then(() => ++h.settled, () => ++h.settled);
    }
    return h.sent;)");
  return out == std::to_string(count);
}

// The page reloads itself; true once the new document is there: the old one's marker is gone and
// the bridge is in place. Nothing here waits for the page's own calls (the sign-in screen's check
// of the site), which may wait behind the old page's.
bool reload(WebKitWebView* view, int generation) {
  const std::string marker = "'reload-" + std::to_string(generation) + "'";
  std::string out = page_json(view, "window.__lhReloadMarker = " + marker +
                                        "; setTimeout(() => location.reload(), 0); return true;");
  // The reload may come before the script's answer does.
  if (out != "true" && out != "error: the document went away") {
    std::fprintf(stderr, "the page did not reload: %s\n", out.c_str());
    return false;
  }
  bool fresh = spin_until([&] {
    return page_json(view,
                     "return window.__lhReloadMarker === undefined && "
                     "document.readyState === 'complete' && "
                     "typeof window.__LH_INTERNALS__?.invoke === 'function'") == "true";
  });
  if (!fresh) std::fprintf(stderr, "the new document did not come\n");
  return fresh;
}

struct Quick {
  double page_ms = 0, wall_ms = 0;
};

// The page's quick call, awaited.
std::optional<Quick> quick_call(WebKitWebView* view) {
  auto start = Clock::now();
  auto call = timed_page_call(
      view,
      "await window.__LH_INTERNALS__.invoke('api_request', { apiOrigin: 'https://localhost', "
      "method: 'GET', path: '" +
          std::string(kQuickPath) + "' })");
  const double wall = ms_between(start, Clock::now());
  if (!call || call->answer.find("\"status\":200") == std::string::npos) {
    std::fprintf(stderr, "the quick call failed: %s\n",
                 call ? call->answer.c_str() : call.error().c_str());
    return std::nullopt;
  }
  return Quick{call->ms, wall};
}

// ---- the reload probe ----

struct HeldReload {
  Quick quick;
  double reload_ms = 0;         // from the reload to the new document
  std::int64_t before = 0;      // old calls at the site when the page reloaded
  std::int64_t when_quick = 0;  // old calls held at the site when the quick call was sent
  std::int64_t after = 0;       // old calls that reached the site after the reload
};

std::optional<HeldReload> held_reload(WebKitWebView* view, SiteCounts& counts,
                                      std::chrono::seconds hold, int generation) {
  if (!settle()) return std::nullopt;
  counts.arrived = 0;
  counts.release_at_ns = now_ns() + std::chrono::nanoseconds(hold).count();
  if (!fire_held(view, kHeldCalls)) {
    std::fprintf(stderr, "the page did not fire its held calls\n");
    return std::nullopt;
  }
  if (!spin_until([&] { return counts.arrived.load() >= kAtSiteBeforeReload; })) {
    std::fprintf(stderr, "only %lld held calls reached the site\n",
                 static_cast<long long>(counts.arrived.load()));
    return std::nullopt;
  }
  HeldReload r;
  r.before = counts.arrived.load();
  auto start = Clock::now();
  if (!reload(view, generation)) return std::nullopt;
  r.reload_ms = ms_between(start, Clock::now());
  r.when_quick = counts.at_site.load();
  auto quick = quick_call(view);
  // Whatever the old page left now goes on: what still waited in the program would reach the site.
  counts.release_at_ns = 0;
  if (!quick) return std::nullopt;
  r.quick = *quick;
  if (!until_still([&] { return counts.arrived.load(); }, 3s, 10min,
                   [&] { return counts.at_site.load() == 0; })) {
    std::fprintf(stderr, "the old calls did not end\n");
    return std::nullopt;
  }
  r.after = counts.arrived.load() - r.before;
  return r;
}

std::optional<Quick> bare_reload(WebKitWebView* view, int generation) {
  if (!settle()) return std::nullopt;
  if (!reload(view, generation)) return std::nullopt;
  return quick_call(view);
}

// One fresh program: the held reload and the bare one in the order given; one line of numbers.
int reload_probe(WebKitWebView* view, std::size_t bound, bool held_first,
                 std::chrono::seconds hold) {
  SiteCounts* counts = map_counts(std::getenv(kCountsEnv));
  if (!counts) return 1;
  // A first call, so that both reloads meet a program that has already reached the site.
  if (!quick_call(view)) return 1;
  std::optional<HeldReload> held;
  std::optional<Quick> bare;
  if (held_first) {
    held = held_reload(view, *counts, hold, 1);
    if (held) bare = bare_reload(view, 2);
  } else {
    bare = bare_reload(view, 1);
    if (bare) held = held_reload(view, *counts, hold, 2);
  }
  if (!held || !bare) return 1;
  std::printf("%zu %f %f %f %f %f %lld %lld %lld\n", bound, held->quick.page_ms,
              held->quick.wall_ms, bare->page_ms, bare->wall_ms, held->reload_ms,
              static_cast<long long>(held->before), static_cast<long long>(held->when_quick),
              static_cast<long long>(held->after));
  std::fflush(stdout);
  return 0;
}

struct ReloadRound {
  static constexpr std::size_t kNumbers = 9;
  double bound = 0, quick_page = 0, quick_wall = 0, bare_page = 0, bare_wall = 0, reload_ms = 0,
         before = 0, when_quick = 0, after = 0;
  static ReloadRound read(const std::vector<double>& n) {
    return {n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]};
  }
};

// ---- the reload loop probe ----

// The most threads and resident memory seen, sampled every 10 ms on a thread of its own (counted
// in every figure: one thread, a few KiB).
class PeakWatch {
 public:
  PeakWatch()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Usage u = usage();
            most_threads_ = std::max(most_threads_.load(), u.threads);
            most_rss_ = std::max(most_rss_.load(), u.rss_kib);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  Usage most() const { return {most_threads_.load(), most_rss_.load()}; }

 private:
  std::atomic<long> most_threads_{0}, most_rss_{0};
  std::jthread thread_;
};

struct LoopRound {
  static constexpr std::size_t kNumbers = 19;
  double bound = 0, threads_before = 0, rss_before = 0, threads_most = 0, rss_most = 0,
         threads_end = 0, rss_end = 0, arrived_end = 0, at_site_end = 0, quick_before_release = 0,
         quick_ms = 0, drain_s = 0, arrived_total = 0, threads_after = 0, rss_after = 0,
         threads_later = 0, rss_later = 0, loop_s = 0, quick_within_1s = 0;
  void print() const {
    for (double v :
         {bound, threads_before, rss_before, threads_most, rss_most, threads_end, rss_end,
          arrived_end, at_site_end, quick_before_release, quick_ms, drain_s, arrived_total,
          threads_after, rss_after, threads_later, rss_later, loop_s, quick_within_1s})
      std::printf("%f ", v);
    std::printf("\n");
  }
  static LoopRound read(const std::vector<double>& n) {
    return {n[0],  n[1],  n[2],  n[3],  n[4],  n[5],  n[6],  n[7],  n[8], n[9],
            n[10], n[11], n[12], n[13], n[14], n[15], n[16], n[17], n[18]};
  }
};

int loop_probe(WebKitWebView* view, std::size_t bound, int reloads) {
  SiteCounts* counts = map_counts(std::getenv(kCountsEnv));
  if (!counts) return 1;
  if (!quick_call(view)) return 1;
  PeakWatch peak;
  if (!settle()) return 1;
  LoopRound r;
  r.bound = static_cast<double>(bound);
  // The watch thread is counted in every figure; the figures leave it out.
  Usage before = usage();
  r.threads_before = static_cast<double>(before.threads - 1);
  r.rss_before = static_cast<double>(before.rss_kib);
  // Held until the loop is over (at most 30 min, should this process end first).
  counts->arrived = 0;
  counts->release_at_ns = now_ns() + std::chrono::nanoseconds(30min).count();
  // The new page's first call, a quick one: window.__quick is its time once answered.
  auto fire_quick = [&] {
    return page_json(view, kPageSetup + R"(
      const t0 = performance.now();
      window.__quick = null;
      invoke('api_request', quick).then((v) => { window.__quick = performance.now() - t0; },
                                        () => { window.__quick = -1; });
      return true;)") == "true";
  };
  auto quick_ms = [&] {
    std::string out = page_json(view, "return window.__quick");
    return out == "null" || out.starts_with("error") ? -2.0 : std::atof(out.c_str());
  };
  const auto loop_start = Clock::now();
  for (int i = 1; i <= reloads; ++i) {
    if (!fire_held(view, kLoopCalls)) {
      std::fprintf(stderr, "reload %d: the page did not fire its held calls\n", i);
      counts->release_at_ns = 0;
      return 1;
    }
    // What the program lets through reaches the site before the page goes.
    (void)until_still([&] { return counts->arrived.load(); }, 500ms, 1min);
    if (!reload(view, i) || !fire_quick()) {
      counts->release_at_ns = 0;
      return 1;
    }
    const bool quick = spin_until([&] { return quick_ms() != -2.0; }, 1s);
    r.quick_within_1s += quick ? 1 : 0;
    std::fprintf(stderr, "reload %d: %lld held calls at the site, %ld threads, quick call %s\n", i,
                 static_cast<long long>(counts->at_site.load()), usage().threads - 1,
                 quick ? "answered within 1 s" : "waits");
  }
  r.loop_s = std::chrono::duration<double>(Clock::now() - loop_start).count();
  Usage end = usage();
  r.threads_end = static_cast<double>(end.threads - 1);
  r.rss_end = static_cast<double>(end.rss_kib);
  r.arrived_end = static_cast<double>(counts->arrived.load());
  r.at_site_end = static_cast<double>(counts->at_site.load());
  // The last page's quick call is given 5 s before the site lets the held calls go.
  bool answered = spin_until([&] { return quick_ms() != -2.0; }, 5s);
  r.quick_before_release = answered ? 1 : 0;
  const auto release = Clock::now();
  counts->release_at_ns = 0;
  // The quick call is the last the program took, so once it is answered and the site holds
  // nothing, every call has ended; then nothing more may come for 3 s.
  const bool ended =
      spin_until([&] { return counts->at_site.load() == 0 && quick_ms() != -2.0; }, 20min);
  r.drain_s = std::chrono::duration<double>(Clock::now() - release).count();
  if (!ended || !until_still([&] { return counts->arrived.load(); }, 3s, 20min,
                             [&] { return counts->at_site.load() == 0; })) {
    std::fprintf(stderr, "the held calls did not end\n");
    return 1;
  }
  r.quick_ms = quick_ms();
  r.arrived_total = static_cast<double>(counts->arrived.load());
  Usage most = peak.most();
  r.threads_most = static_cast<double>(most.threads - 1);
  r.rss_most = static_cast<double>(most.rss_kib);
  if (!settle()) return 1;
  Usage after = usage();
  r.threads_after = static_cast<double>(after.threads - 1);
  r.rss_after = static_cast<double>(after.rss_kib);
  gui_test::idle_for(kAfterRelease);
  Usage later = usage();
  r.threads_later = static_cast<double>(later.threads - 1);
  r.rss_later = static_cast<double>(later.rss_kib);
  r.print();
  std::fflush(stdout);
  return 0;
}

// ---- the benchmark's side ----

struct Build {
  std::string name, binary;
};

std::vector<Build> builds(const std::string& compare_with) {
  std::vector<Build> out{{"this build", self_path()}};
  if (!compare_with.empty()) out.push_back({"compared build", compare_with});
  return out;
}

// Runs one probe of `build` against a fresh site; its numbers.
std::optional<std::vector<double>> probe(SharedCounts& shared, const Build& build,
                                         const std::vector<std::string>& flags, std::size_t count) {
  SiteCounts& c = *shared.get();
  c.release_at_ns = 0;
  c.arrived = 0;
  c.at_site = 0;
  // A site of its own each time, as the build serves it (each build trusts its own development
  // certificate): the site keeps a thread per connection until it ends.
  SiteProcess site(build.binary, "--site");
  if (!site.ready()) {
    std::fprintf(stderr, "the development site did not start\n");
    return std::nullopt;
  }
  auto numbers = run_probe_of(build.binary, flags, count);
  c.release_at_ns = 0;
  if (!numbers)
    std::fprintf(stderr, "the probe of %s (%s) failed (LH_BENCH_PHASES=1 shows why)\n",
                 build.name.c_str(), build.binary.c_str());
  return numbers;
}

std::vector<std::size_t> build_order(std::size_t count, int round) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) order.push_back(i);
  if (!program_first(round)) std::ranges::reverse(order);
  return order;
}

std::string build_note(const std::vector<Build>& all) {
  std::string note = "builds:";
  for (const Build& b : all) note += " " + b.name + " = " + b.binary + ";";
  return note;
}

int run_reloads(SharedCounts& shared, const std::string& compare_with, std::chrono::seconds hold) {
  LoadWatch load;
  const auto all = builds(compare_with);
  const int rounds = bench::rounds(3);
  struct Of {
    Figures quick_page, quick_wall, bare_page, bare_wall, ratio, reload_ms, before, when_quick,
        after;
    double bound = 0;
    std::vector<double> by_round;  // quick_page of each measured round
  };
  std::vector<Of> of(all.size());
  int status = 0;
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t b : build_order(all.size(), round)) {
      const bool held_first = program_first(round);
      auto n = probe(shared, all[b],
                     {std::string("--reload-probe=") + (held_first ? "held" : "bare"),
                      "--hold-s=" + std::to_string(hold.count())},
                     ReloadRound::kNumbers);
      if (!n) return 1;
      ReloadRound r = ReloadRound::read(*n);
      std::printf(
          "round %d%s, %s: first quick call after the reload %.1f ms (page), %.1f ms (wall); "
          "bare %.1f ms (page), %.1f ms (wall); reload %.0f ms; old calls at the site %.0f before "
          "the reload, %.0f held when the quick call was sent, %.0f reached it after the reload\n",
          round, round > 0 ? "" : " (warm-up)", all[b].name.c_str(), r.quick_page, r.quick_wall,
          r.bare_page, r.bare_wall, r.reload_ms, r.before, r.when_quick, r.after);
      std::fflush(stdout);
      if (b == 0 && (r.quick_page >= 1000 || r.after != 0)) status = 1;
      if (round < 1) continue;
      Of& o = of[b];
      o.bound = r.bound;
      o.quick_page.add(r.quick_page);
      o.quick_wall.add(r.quick_wall);
      o.bare_page.add(r.bare_page);
      o.bare_wall.add(r.bare_wall);
      o.ratio.add(r.quick_page / r.bare_page);
      o.reload_ms.add(r.reload_ms);
      o.before.add(r.before);
      o.when_quick.add(r.when_quick);
      o.after.add(r.after);
      o.by_round.push_back(r.quick_page);
    }
  }
  Report report("reload");
  report.note("the page in main fires " + std::to_string(kHeldCalls) +
              " api_request calls the site holds (released " + std::to_string(hold.count()) +
              " s after they were fired, or once the new page's quick call is answered), reloads "
              "itself once " +
              std::to_string(kAtSiteBeforeReload) +
              " are at the site, and the new page makes a quick api_request; bare baseline: the "
              "same reload and quick call with nothing held; each round a fresh program "
              "(program::run_program) and site; " +
              std::to_string(rounds) + " rounds after a warm-up, builds and order alternating");
  report.note(build_note(all));
  for (std::size_t b = 0; b < all.size(); ++b) {
    const Of& o = of[b];
    const std::string who = " (" + all[b].name + ", bound " + std::to_string(int(o.bound)) + ")";
    report.row("first quick call after the reload, page's clock (ms)" + who, o.quick_page,
               b == 0 ? "< 1000" : "", "%.1f");
    report.row("first quick call after the reload, wall time (ms)" + who, o.quick_wall, "", "%.1f");
    report.row("quick call after a reload, nothing held, page's clock (ms, bare baseline)" + who,
               o.bare_page, "", "%.1f");
    report.row("quick call after a reload, nothing held, wall time (ms, bare baseline)" + who,
               o.bare_wall, "", "%.1f");
    report.row("ratio held / bare, page's clock" + who, o.ratio, "", "%.2f");
    report.row("reload to the new document (ms)" + who, o.reload_ms, "", "%.0f");
    report.row("old calls at the site before the reload" + who, o.before, "", "%.0f");
    report.row("old calls held at the site when the quick call was sent" + who, o.when_quick, "",
               "%.0f");
    report.row("old calls that reached the site after the reload" + who, o.after, b == 0 ? "0" : "",
               "%.0f");
  }
  if (all.size() == 2) {
    Figures ratio;
    for (std::size_t i = 0; i < of[0].by_round.size() && i < of[1].by_round.size(); ++i)
      ratio.add(of[0].by_round[i] / of[1].by_round[i]);
    report.row("ratio this build / compared build, first quick call after the reload", ratio, "",
               "%.5f");
  }
  report.print(load);
  return status;
}

int run_loops(SharedCounts& shared, const std::string& compare_with, int reloads) {
  LoadWatch load;
  const auto all = builds(compare_with);
  const int rounds = bench::rounds(3);
  struct Of {
    Figures threads_before, rss_before, threads_most, rss_most, threads_end, rss_end, threads_after,
        rss_after, threads_later, rss_later, arrived_end, at_site_end, arrived_total, quick_before,
        quick_s, drain_s, loop_s, quick_within_1s;
    double bound = 0;
  };
  std::vector<Of> of(all.size());
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t b : build_order(all.size(), round)) {
      auto n =
          probe(shared, all[b], {"--loop-probe=" + std::to_string(reloads)}, LoopRound::kNumbers);
      if (!n) return 1;
      LoopRound r = LoopRound::read(*n);
      std::printf(
          "round %d, %s: %d reloads in %.1f s; threads %.0f idle, most %.0f, %.0f at the end, "
          "%.0f once released, %.0f 10 s later; rss %.1f MiB idle, most %.1f, %.1f at the end, "
          "%.1f once released, %.1f 10 s later; held calls at the site %.0f (%.0f held) at the "
          "end, %.0f in all; the last page's quick call %.2f s (%s before the release); all "
          "ended %.1f s after the release; %.0f of %d new pages had their first (quick) call "
          "answered within 1 s\n",
          round, all[b].name.c_str(), reloads, r.loop_s, r.threads_before, r.threads_most,
          r.threads_end, r.threads_after, r.threads_later, mib(long(r.rss_before)),
          mib(long(r.rss_most)), mib(long(r.rss_end)), mib(long(r.rss_after)),
          mib(long(r.rss_later)), r.arrived_end, r.at_site_end, r.arrived_total, r.quick_ms / 1000,
          r.quick_before_release > 0 ? "answered" : "not answered", r.drain_s, r.quick_within_1s,
          reloads);
      std::fflush(stdout);
      Of& o = of[b];
      o.bound = r.bound;
      o.threads_before.add(r.threads_before);
      o.rss_before.add(mib(long(r.rss_before)));
      o.threads_most.add(r.threads_most);
      o.rss_most.add(mib(long(r.rss_most)));
      o.threads_end.add(r.threads_end);
      o.rss_end.add(mib(long(r.rss_end)));
      o.threads_after.add(r.threads_after);
      o.rss_after.add(mib(long(r.rss_after)));
      o.threads_later.add(r.threads_later);
      o.rss_later.add(mib(long(r.rss_later)));
      o.arrived_end.add(r.arrived_end);
      o.at_site_end.add(r.at_site_end);
      o.arrived_total.add(r.arrived_total);
      o.quick_before.add(r.quick_before_release);
      o.quick_s.add(r.quick_ms / 1000);
      o.drain_s.add(r.drain_s);
      o.loop_s.add(r.loop_s);
      o.quick_within_1s.add(r.quick_within_1s);
    }
  }
  Report report("reload loop");
  report.note(std::to_string(reloads) + " reloads in a row of the page in main, each after it " +
              "fired " + std::to_string(kLoopCalls) +
              " api_request calls the site holds until the loop is over; threads and VmRSS of "
              "the program's process (program::run_program) at idle before, the most during "
              "(sampled every 10 ms), at the end of the loop, once the site let every call go "
              "and the threads held still, and 10 s after that; each round a fresh program and "
              "site; " +
              std::to_string(rounds) + " rounds, builds alternating");
  report.note(build_note(all));
  for (std::size_t b = 0; b < all.size(); ++b) {
    const Of& o = of[b];
    const std::string who = " (" + all[b].name + ", bound " + std::to_string(int(o.bound)) + ")";
    report.row("threads at idle before" + who, o.threads_before, "", "%.0f");
    report.row("threads, most during the loop" + who, o.threads_most, "", "%.0f");
    report.row("threads at the end of the loop" + who, o.threads_end, "", "%.0f");
    report.row("threads once released" + who, o.threads_after, "", "%.0f");
    report.row("threads 10 s after that" + who, o.threads_later, "", "%.0f");
    report.row("rss at idle before (MiB)" + who, o.rss_before, "", "%.1f");
    report.row("rss, most during the loop (MiB)" + who, o.rss_most, "", "%.1f");
    report.row("rss at the end of the loop (MiB)" + who, o.rss_end, "", "%.1f");
    report.row("rss once released (MiB)" + who, o.rss_after, "", "%.1f");
    report.row("rss 10 s after that (MiB)" + who, o.rss_later, "", "%.1f");
    report.row("held calls that reached the site by the end of the loop" + who, o.arrived_end, "",
               "%.0f");
    report.row("held calls that reached the site in all" + who, o.arrived_total, "", "%.0f");
    report.row("new pages whose first call, a quick one, was answered within 1 s (of " +
                   std::to_string(reloads) + ")" + who,
               o.quick_within_1s, "", "%.0f");
    report.row("the last page's quick call (s)" + who, o.quick_s, "", "%.2f");
    report.row("the last page's quick call answered before the release (1: yes)" + who,
               o.quick_before, "", "%.0f");
    report.row("release to the end of every call, the quick one answered (s)" + who, o.drain_s, "",
               "%.1f");
    report.row("the loop's time (s)" + who, o.loop_s, "", "%.1f");
  }
  report.print(load);
  return 0;
}

// The run's page task bound (an option for tests and benchmarks).
std::size_t& page_task_bound(shell::RunOptions& o) {
  return o.page_task_bound;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--site") return serve();
  std::string compare_with;
  std::chrono::seconds hold{60};
  int loop = 0;
  std::optional<bool> reload_probe_held_first;
  int loop_probe_reloads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--compare-with="))
      compare_with = std::string(a.substr(15));
    else if (a.starts_with("--hold-s="))
      hold = std::chrono::seconds(std::atol(argv[i] + 9));
    else if (a.starts_with("--reload-loop="))
      loop = std::atoi(argv[i] + 14);
    else if (a.starts_with("--reload-probe="))
      reload_probe_held_first = a.substr(15) == "held";
    else if (a.starts_with("--loop-probe="))
      loop_probe_reloads = std::atoi(argv[i] + 13);
    else {
      std::fprintf(stderr, "usage: %s [--reload-loop=N] [--hold-s=S] [--compare-with=PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!reload_probe_held_first && loop_probe_reloads <= 0) {
    SharedCounts shared;
    if (!shared.get()) {
      std::fprintf(stderr, "no file to share with the site\n");
      return 1;
    }
    return loop > 0 ? run_loops(shared, compare_with, loop)
                    : run_reloads(shared, compare_with, hold);
  }
  std::size_t used = 0;
  int status = 1;
  int code = with_program(
      [&](GtkBackend&, WebKitWebView* view) {
        if (!set_animation(view, false)) {
          std::fprintf(stderr, "the sign-in animation did not stop\n");
          return;
        }
        status = reload_probe_held_first ? reload_probe(view, used, *reload_probe_held_first, hold)
                                         : loop_probe(view, used, loop_probe_reloads);
      },
      [&](shell::RunOptions& o) { used = page_task_bound(o); });
  return code != 0 ? code : status;
}
