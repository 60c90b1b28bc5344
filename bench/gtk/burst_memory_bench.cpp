// Memory of the program after a burst of page commands: the program as main() runs it
// (program::run_program, its front end on the sign-in screen, the background animation paused),
// the development site in a process of its own on https://localhost, and `api_request` calls made
// by the page in main through window.__LH_INTERNALS__.invoke, their answers awaited in the page.
// The figures are the resident memory of this process (VmRSS): nothing here hands memory back to
// the system itself, what counts is what the program gives back on its own. Needs a display, a
// session bus and port 443: run it under
// tests/journey/signin/in_net_namespace.sh tests/gui/gtk/with_gui_session.sh (or bench/run_all.sh).
//
// - Burst (default): the page fires 1,000 quick calls at once and awaits them all. Each round is a
//   fresh program (the user's first burst) with a fresh site: the memory at idle before, right
//   after the last answer and 10 s later; the calls answered ok and failed; the burst's time by the
//   page's clock; the process's threads at the same moments and the most while the page waited.
//   Then a second burst in the same program. The bare baseline is the same idle program's drift
//   over 10 s with no burst, measured before the first burst in even rounds and after it in odd
//   ones. After a warm-up, LH_BENCH_ROUNDS (3) rounds.
// - --soak-minutes=N: every 5 s the page fires 10 calls the site holds 3 to 8 s (spread evenly)
//   and one quick call, for N minutes; the memory every minute, the calls made, and the growth
//   over the last half and per call after the first minute.
// - --page-task-bound=N: the page tasks the runtime runs at once (4: a fixed pool to compare).
// - --compare-with=PATH: another build of this benchmark (the landed tree's, say): its burst
//   probes run alternately with this build's, the order switching every round, each against a
//   site of its own build, and both builds' figures are reported with the ratio of burst times.
//
// LH_BENCH_PHASES=1 also prints, per sample, what the allocator holds (mallinfo2, read only), and
// at the end of each burst process, once its figures are taken, the memory after a malloc_trim.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

constexpr int kBurstCalls = 1000;
constexpr auto kAfterBurst = 10s;
constexpr auto kSoakTick = 5s;
constexpr int kSoakHeld = 10;
constexpr int kHoldMinMs = 3000, kHoldMaxMs = 8000;
constexpr char kQuickPath[] = "/api/bench/quick";
// The page's request the program waits longest for (310 s), so that no hold is cut short.
constexpr char kHeldPath[] = "/api/ai/stream";

// ---- the site's side ----

int serve() {
  return serve_site([](devsite::Server& server, devsite::DemoSite&) {
    server.route("GET", kQuickPath,
                 [](devsite::Exchange& e) { e.respond_json(200, R"({"data":{"quick":true}})"); });
    // Held for the "holdMs" of the request's body.
    server.route("POST", kHeldPath, [](devsite::Exchange& e) {
      auto body = nlohmann::json::parse(e.request().body, nullptr, false);
      long ms = 0;
      if (body.is_object() && body.contains("holdMs") && body["holdMs"].is_number_integer())
        ms = std::clamp(body["holdMs"].get<long>(), 0L, 60000L);
      if (e.pause(std::chrono::milliseconds(ms))) e.respond_json(200, R"({"data":{"held":true}})");
    });
  });
}

// ---- the program's side ----

long rss_kib() {
  return status_kib("VmRSS:");
}

// What the allocator holds, when asked for (reading it gives nothing back).
void show_allocator(const char* when) {
  if (!getenv("LH_BENCH_PHASES")) return;
  struct mallinfo2 m = mallinfo2();
  std::fprintf(stderr, "%s: rss %.1f MiB, heap %.1f MiB in use, %.1f MiB free, mapped %.1f MiB\n",
               when, mib(rss_kib()), static_cast<double>(m.uordblks) / 1048576.0,
               static_cast<double>(m.fordblks) / 1048576.0,
               static_cast<double>(m.hblkhd) / 1048576.0);
}

// Where the resident memory sits, by kind of mapping (smaps), when asked for: the main heap,
// thread arenas (64 MiB reservations), thread stacks (8 MiB plus guard), other anonymous memory,
// and files.
void show_mappings(const char* when) {
  if (!getenv("LH_BENCH_PHASES")) return;
  std::ifstream in("/proc/self/smaps");
  std::string line, kind;
  long heap = 0, arenas = 0, stacks = 0, anon = 0, files = 0, arena_maps = 0;
  unsigned long long reserved = 0;
  while (std::getline(in, line)) {
    unsigned long long from = 0, to = 0;
    char name[512] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %511s", &from, &to, name) >= 2 &&
        line.find(' ') < line.find("Rss")) {
      const unsigned long long size = to - from;
      const std::string n = name;
      kind = n == "[heap]"                                              ? "heap"
             : !n.empty() && n[0] == '/'                                ? "file"
             : !n.empty()                                               ? "other"
             : size == 8ull << 20                                       ? "stack"
             : size <= 64ull << 20 && (from & ((64ull << 20) - 1)) == 0 ? "arena"
             : size + reserved == 64ull << 20                           ? "arena"
                                                                        : "anon";
      reserved = kind == "arena" ? (reserved + size) % (64ull << 20) : 0;
      arena_maps += kind == "arena" && (from & ((64ull << 20) - 1)) == 0 ? 1 : 0;
      continue;
    }
    long kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) != 1) continue;
    (kind == "heap"    ? heap
     : kind == "arena" ? arenas
     : kind == "stack" ? stacks
     : kind == "file"  ? files
                       : anon) += kib;
  }
  std::fprintf(stderr,
               "%s: resident MiB: heap %.1f, %ld thread arenas %.1f, stacks %.1f, other "
               "anonymous %.1f, files %.1f\n",
               when, mib(heap), arena_maps, mib(arenas), mib(stacks), mib(anon), mib(files));
}

const std::string kPageSetup = R"(
  const invoke = window.__LH_INTERNALS__.invoke;
  const quick = { apiOrigin: 'https://localhost', method: 'GET', path: ')" +
                               std::string(kQuickPath) + R"(' };
  const held = (ms) => ({ apiOrigin: 'https://localhost', method: 'POST', path: ')" +
                               std::string(kHeldPath) + R"(',
                          body: { holdMs: ms } });
  const okay = (answer) => answer !== null && typeof answer === 'object' && answer.status === 200;
  const reason = (r) => r.status === 'fulfilled' ? 'answered ' + JSON.stringify(r.value)
      : 'threw ' + String(r.reason && r.reason.message !== undefined ? r.reason.message : r.reason);
)";

struct Burst {
  double ms = 0;
  int ok = 0, failed = 0;
  std::string first_failure;
};

// The page fires `count` quick calls at once and awaits them all.
std::optional<Burst> page_burst(WebKitWebView* view, int count) {
  std::string out = page_json(view, kPageSetup + R"(
    const t0 = performance.now();
    const all = await Promise.allSettled(
        Array.from({ length: )" + std::to_string(count) +
                                        R"( }, () => invoke('api_request', quick)));
    const ms = performance.now() - t0;
    const failed = all.filter((r) => r.status !== 'fulfilled' || !okay(r.value));
    return [ms, all.length - failed.length, failed.length,
            failed.length ? reason(failed[0]).slice(0, 300) : ''];)");
  auto r = nlohmann::json::parse(out, nullptr, false);
  if (!r.is_array() || r.size() != 4 || !r[0].is_number()) {
    std::fprintf(stderr, "the page's burst failed: %s\n", out.c_str());
    return std::nullopt;
  }
  return Burst{r[0].get<double>(), r[1].get<int>(), r[2].get<int>(), r[3].get<std::string>()};
}

struct BurstRound {
  long before = 0, right_after = 0, later = 0;  // KiB
  std::size_t threads_before = 0, threads_most = 0, threads_after = 0, threads_later = 0;
  Burst burst;
  static constexpr std::size_t kNumbers = 10;
  void print() const {
    std::printf("%ld %ld %ld %d %d %f %zu %zu %zu %zu ", before, right_after, later, burst.ok,
                burst.failed, burst.ms, threads_before, threads_most, threads_after, threads_later);
  }
  static BurstRound read(const double* n) {
    BurstRound r;
    r.before = static_cast<long>(n[0]);
    r.right_after = static_cast<long>(n[1]);
    r.later = static_cast<long>(n[2]);
    r.burst.ok = static_cast<int>(n[3]);
    r.burst.failed = static_cast<int>(n[4]);
    r.burst.ms = n[5];
    r.threads_before = static_cast<std::size_t>(n[6]);
    r.threads_most = static_cast<std::size_t>(n[7]);
    r.threads_after = static_cast<std::size_t>(n[8]);
    r.threads_later = static_cast<std::size_t>(n[9]);
    return r;
  }
};

std::optional<BurstRound> burst_round(WebKitWebView* view) {
  BurstRound r;
  if (!settle()) return std::nullopt;
  r.threads_before = r.threads_most = process_threads();
  r.before = rss_kib();
  show_allocator("before the burst");
  show_mappings("before the burst");
  // The pool's growth, seen from the main loop while the page waits.
  guint watch = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* most = static_cast<std::size_t*>(data);
        *most = std::max(*most, process_threads());
        return G_SOURCE_CONTINUE;
      },
      &r.threads_most);
  auto burst = page_burst(view, kBurstCalls);
  g_source_remove(watch);
  if (!burst) return std::nullopt;
  r.right_after = rss_kib();
  r.threads_after = process_threads();
  show_allocator("right after the burst");
  r.burst = *burst;
  if (!burst->first_failure.empty())
    std::fprintf(stderr, "first failure: %s\n", burst->first_failure.c_str());
  gui_test::idle_for(kAfterBurst);
  r.later = rss_kib();
  r.threads_later = process_threads();
  show_allocator("10 s after the burst");
  show_mappings("10 s after the burst");
  return r;
}

// The bare baseline: the idle program over the same 10 s, with no burst.
std::optional<long> idle_drift_kib() {
  if (!settle()) return std::nullopt;
  long before = rss_kib();
  gui_test::idle_for(kAfterBurst);
  return rss_kib() - before;
}

// One fresh program (the user's first burst, as the reviewers measured it): the first burst and
// the idle drift in the order given, then a second burst. Prints the bound, the first burst's
// numbers, the drift and the second burst's numbers on one line.
int burst_probe(WebKitWebView* view, std::size_t bound, bool burst_first) {
  std::optional<BurstRound> first, again;
  std::optional<long> drift;
  if (burst_first) {
    first = burst_round(view);
    drift = idle_drift_kib();
  } else {
    drift = idle_drift_kib();
    first = burst_round(view);
  }
  if (first) again = burst_round(view);
  if (!first || !drift || !again) return 1;
  // Once every figure is taken: how much of what stayed the allocator could still give back.
  if (getenv("LH_BENCH_PHASES")) {
    long kept = rss_kib();
    malloc_trim(0);
    std::fprintf(stderr, "after the figures: rss %.1f MiB, %.1f MiB after a trim here\n", mib(kept),
                 mib(rss_kib()));
  }
  std::printf("%zu ", bound);
  first->print();
  std::printf("%ld ", *drift);
  again->print();
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

struct Probe {
  std::size_t bound = 0;
  BurstRound first;
  long drift = 0;
  BurstRound again;
};

// A build of this benchmark whose probes run: this one, or another to compare with.
struct Build {
  std::string name, binary;
};

// Runs burst_probe of `build` in a process of its own, against a fresh site of that build (each
// build trusts its own development certificate).
std::optional<Probe> probe_in_child(const Build& build, std::size_t bound, bool burst_first) {
  SiteProcess site(build.binary, "--site");
  if (!site.ready()) {
    std::fprintf(stderr, "the development site of %s did not start\n", build.name.c_str());
    return std::nullopt;
  }
  std::vector<std::string> flags{burst_first ? "--burst-probe=burst" : "--burst-probe=drift"};
  if (bound > 0) flags.push_back("--page-task-bound=" + std::to_string(bound));
  auto numbers = run_probe_of(build.binary, flags, 2 + 2 * BurstRound::kNumbers);
  if (!numbers) {
    std::fprintf(stderr, "the burst probe of %s failed (LH_BENCH_PHASES=1 shows why)\n",
                 build.name.c_str());
    return std::nullopt;
  }
  const std::vector<double>& n = *numbers;
  Probe p;
  p.bound = static_cast<std::size_t>(n[0]);
  p.first = BurstRound::read(&n[1]);
  p.drift = static_cast<long>(n[1 + BurstRound::kNumbers]);
  p.again = BurstRound::read(&n[2 + BurstRound::kNumbers]);
  return p;
}

// The figures of one build over the measured rounds.
struct BurstFigures {
  Figures before, right_after, later, growth_now, growth_later, drift, again_growth, ok, failed,
      again_failed, ms, again_ms, t_before, t_most, t_after, t_later;
  std::size_t bound = 0;

  void add(const Probe& p) {
    const BurstRound& b = p.first;
    bound = p.bound;
    before.add(mib(b.before));
    right_after.add(mib(b.right_after));
    later.add(mib(b.later));
    growth_now.add(mib(b.right_after - b.before));
    growth_later.add(mib(b.later - b.before));
    drift.add(mib(p.drift));
    again_growth.add(mib(p.again.later - p.again.before));
    ok.add(b.burst.ok);
    failed.add(b.burst.failed);
    again_failed.add(p.again.burst.failed);
    ms.add(b.burst.ms);
    again_ms.add(p.again.burst.ms);
    t_before.add(static_cast<double>(b.threads_before));
    t_most.add(static_cast<double>(b.threads_most));
    t_after.add(static_cast<double>(b.threads_after));
    t_later.add(static_cast<double>(b.threads_later));
  }

  // `who` follows each figure's name (empty when only this build runs).
  void rows(Report& report, const std::string& who) const {
    report.row("rss before the first burst (MiB)" + who, before, "", "%.1f");
    report.row("rss right after the first burst (MiB)" + who, right_after, "", "%.1f");
    report.row("rss 10 s after the first burst (MiB)" + who, later, "", "%.1f");
    report.row("growth right after the first burst (MiB)" + who, growth_now, "", "%.1f");
    report.row("growth 10 s after the first burst (MiB)" + who, growth_later, "<= 10", "%.1f");
    report.row("growth 10 s after a second burst (MiB)" + who, again_growth, "<= 10", "%.1f");
    report.row("idle drift over 10 s, no burst (MiB, bare baseline)" + who, drift, "", "%.1f");
    report.row("first burst: calls answered ok" + who, ok, std::to_string(kBurstCalls), "%.0f");
    report.row("first burst: calls failed" + who, failed, "0", "%.0f");
    report.row("second burst: calls failed" + who, again_failed, "0", "%.0f");
    report.row("first burst time, page's clock (ms)" + who, ms, "", "%.0f");
    report.row("second burst time, page's clock (ms)" + who, again_ms, "", "%.0f");
    report.row("process threads before the burst" + who, t_before, "", "%.0f");
    report.row("process threads, most during the burst" + who, t_most, "", "%.0f");
    report.row("process threads right after the burst" + who, t_after, "", "%.0f");
    report.row("process threads 10 s after the burst" + who, t_later, "", "%.0f");
  }
};

int run_bursts(std::size_t bound, const std::string& compare_with) {
  LoadWatch load;
  std::vector<Build> builds{{"this build", self_path()}};
  if (!compare_with.empty()) builds.push_back({"compared build", compare_with});
  const int rounds = bench::rounds(3);
  std::vector<BurstFigures> of(builds.size());
  // Each round's burst times of this build over the compared one's.
  Figures ratio, again_ratio;
  bool all_ok = true;
  for (int round = 0; round <= rounds; ++round) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < builds.size(); ++i) order.push_back(i);
    // The builds take turns going first, as the burst and the drift do.
    if (!program_first(round)) std::ranges::reverse(order);
    std::vector<std::optional<Probe>> probes(builds.size());
    for (std::size_t i : order) {
      auto p = probe_in_child(builds[i], bound, program_first(round));
      if (!p) return 1;
      const BurstRound& b = p->first;
      std::printf(
          "round %d%s%s: rss %.1f MiB before, %.1f right after, %.1f 10 s after (%+.1f); idle "
          "drift %+.1f MiB; %d ok, %d failed in %.0f ms; threads %zu / most %zu / %zu / %zu; "
          "second burst %.1f -> %.1f MiB (%+.1f), %d ok, %d failed in %.0f ms\n",
          round, round > 0 ? "" : " (warm-up)",
          builds.size() > 1 ? (", " + builds[i].name).c_str() : "", mib(b.before),
          mib(b.right_after), mib(b.later), mib(b.later - b.before), mib(p->drift), b.burst.ok,
          b.burst.failed, b.burst.ms, b.threads_before, b.threads_most, b.threads_after,
          b.threads_later, mib(p->again.before), mib(p->again.later),
          mib(p->again.later - p->again.before), p->again.burst.ok, p->again.burst.failed,
          p->again.burst.ms);
      std::fflush(stdout);
      all_ok = all_ok && b.burst.failed == 0 && p->again.burst.failed == 0;
      probes[i] = std::move(p);
    }
    if (round < 1) continue;
    for (std::size_t i = 0; i < builds.size(); ++i) of[i].add(*probes[i]);
    if (builds.size() > 1) {
      ratio.add(probes[0]->first.burst.ms / probes[1]->first.burst.ms);
      again_ratio.add(probes[0]->again.burst.ms / probes[1]->again.burst.ms);
    }
  }
  Report report("burst_memory");
  report.note(std::to_string(kBurstCalls) +
              " quick api_request calls fired at once by the page in main "
              "(window.__LH_INTERNALS__.invoke, program::run_program), page task bound " +
              std::to_string(of[0].bound) + "; each round a fresh program and site; " +
              std::to_string(rounds) + " rounds after a warm-up");
  report.note(
      "rss: VmRSS of the program's process at idle before its first burst, when the page had "
      "every answer, and 10 s later; then a second burst in the same process; bare baseline: "
      "the idle program's drift over 10 s");
  if (builds.size() == 1) {
    of[0].rows(report, "");
  } else {
    report.note("builds, alternating every round: this build = " + builds[0].binary +
                "; compared build = " + builds[1].binary);
    for (std::size_t i = 0; i < builds.size(); ++i) of[i].rows(report, " (" + builds[i].name + ")");
    report.row("ratio this build / compared build, first burst time", ratio, "", "%.2f");
    report.row("ratio this build / compared build, second burst time", again_ratio, "", "%.2f");
  }
  report.print(load);
  return all_ok ? 0 : 1;
}

// ---- the soak ----

// Fires one tick's calls; the page counts their answers in window.__soak as they come.
bool soak_tick(WebKitWebView* view) {
  std::string out = page_json(view, kPageSetup + R"(
    const s = window.__soak ??= { sent: 0, ok: 0, failed: 0, lastFailure: '' };
    const count = (call) => {
      ++s.sent;
      call.then((v) => { if (okay(v)) ++s.ok;
                         else { ++s.failed; s.lastFailure = reason({ status: 'fulfilled', value: v }); } },
                (e) => { ++s.failed; s.lastFailure = reason({ status: 'rejected', reason: e }); });
    };
    for (let i = 0; i < )" + std::to_string(kSoakHeld) +
                                        R"(; ++i)
      count(invoke('api_request', held(Math.round()" +
                                        std::to_string(kHoldMinMs) + " + i * " +
                                        std::to_string(kHoldMaxMs - kHoldMinMs) + " / " +
                                        std::to_string(kSoakHeld - 1) + R"())));
    count(invoke('api_request', quick));
    return s.sent;)");
  return out.find_first_not_of("0123456789") == std::string::npos && !out.empty();
}

struct SoakCounts {
  long sent = 0, ok = 0, failed = 0;
  std::string last_failure;
};

SoakCounts soak_counts(WebKitWebView* view) {
  auto c = nlohmann::json::parse(page_json(view, "return window.__soak ?? {}"), nullptr, false);
  SoakCounts out;
  if (!c.is_object()) return out;
  out.sent = c.value("sent", 0L);
  out.ok = c.value("ok", 0L);
  out.failed = c.value("failed", 0L);
  out.last_failure = c.value("lastFailure", std::string());
  return out;
}

int run_soak(WebKitWebView* view, std::size_t bound, int minutes) {
  LoadWatch load;
  std::printf(
      "soak: every %lld s %d api_request calls held %d-%d ms and one quick call, for %d "
      "minutes; page task bound %zu\n",
      static_cast<long long>(kSoakTick.count()), kSoakHeld, kHoldMinMs, kHoldMaxMs, minutes, bound);
  if (!settle()) return 1;
  std::vector<long> rss{rss_kib()};  // at each minute, from minute 0
  std::vector<long> sent{0};
  std::printf("minute 0: rss %.1f MiB, threads %zu\n", mib(rss[0]), process_threads());
  std::fflush(stdout);
  const auto start = Clock::now();
  auto next_tick = start;
  for (int minute = 1; minute <= minutes; ++minute) {
    const auto minute_end = start + std::chrono::minutes(minute);
    while (next_tick < minute_end) {
      gui_test::spin_until([&] { return Clock::now() >= next_tick; }, 1min);
      if (!soak_tick(view)) {
        std::fprintf(stderr, "the page did not fire its calls\n");
        return 1;
      }
      next_tick += kSoakTick;
    }
    gui_test::spin_until([&] { return Clock::now() >= minute_end; }, 2min);
    rss.push_back(rss_kib());
    SoakCounts c = soak_counts(view);
    sent.push_back(c.sent);
    std::printf(
        "minute %d: rss %.1f MiB (%+.1f since minute 0), threads %zu, calls %ld sent, "
        "%ld ok, %ld failed\n",
        minute, mib(rss.back()), mib(rss.back() - rss[0]), process_threads(), c.sent, c.ok,
        c.failed);
    if (!c.last_failure.empty()) std::printf("  last failure: %s\n", c.last_failure.c_str());
    show_allocator("soak");
    std::fflush(stdout);
  }
  // The last calls' answers, so that the counts are whole.
  SoakCounts c;
  gui_test::spin_until(
      [&] {
        c = soak_counts(view);
        return c.ok + c.failed == c.sent;
      },
      1min);
  const auto n = static_cast<std::size_t>(minutes);
  const long half_growth = rss[n] - rss[n / 2];
  const long calls_after_first = sent[n] - sent[std::min<std::size_t>(1, n)];
  const double per_call = calls_after_first > 0 ? static_cast<double>(rss[n] - rss[1]) * 1024.0 /
                                                      static_cast<double>(calls_after_first)
                                                : 0;
  auto one = [](double v) {
    Figures f;
    f.add(v);
    return f;
  };
  Report report("burst_memory soak");
  report.note("every " + std::to_string(kSoakTick.count()) + " s " + std::to_string(kSoakHeld) +
              " api_request calls the site holds " + std::to_string(kHoldMinMs) + "-" +
              std::to_string(kHoldMaxMs) + " ms and one quick one, fired by the page in main, " +
              std::to_string(minutes) + " minutes, page task bound " + std::to_string(bound) +
              "; one run, so min = median = max");
  report.row("rss at minute 0 (MiB)", one(mib(rss[0])), "", "%.1f");
  report.row("rss at the end (MiB)", one(mib(rss[n])), "", "%.1f");
  report.row("growth over the last half (MiB, minute " + std::to_string(n / 2) + " to " +
                 std::to_string(n) + ")",
             one(mib(half_growth)), "< 2", "%.2f");
  report.row("growth per call after the first minute (bytes)", one(per_call), "", "%.0f");
  report.row("calls sent", one(static_cast<double>(c.sent)), "", "%.0f");
  report.row("calls answered ok", one(static_cast<double>(c.ok)), "", "%.0f");
  report.row("calls failed", one(static_cast<double>(c.failed)), "0", "%.0f");
  report.print(load);
  return c.failed == 0 && c.ok == c.sent ? 0 : 1;
}

// The run's page task bound (an option for tests and benchmarks).
std::size_t& page_task_bound(shell::RunOptions& o) {
  return o.page_task_bound;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--site") return serve();
  std::size_t bound = 0;  // 0: as the program has it
  int soak_minutes = 0;
  std::optional<bool> probe;  // burst first, or the drift first
  std::string compare_with;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--compare-with="))
      compare_with = std::string(a.substr(15));
    else if (a.starts_with("--soak-minutes="))
      soak_minutes = std::atoi(argv[i] + 15);
    else if (a.starts_with("--page-task-bound="))
      bound = static_cast<std::size_t>(std::atol(argv[i] + 18));
    else if (a.starts_with("--burst-probe="))
      probe = a.substr(14) == "burst";
    else {
      std::fprintf(stderr,
                   "usage: %s [--soak-minutes=N] [--page-task-bound=N] [--compare-with=PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!probe && soak_minutes <= 0) return run_bursts(bound, compare_with);
  // The soak runs the site itself; a probe uses its parent's.
  std::optional<SiteProcess> site;
  if (!probe) {
    site.emplace(self_path(), "--site");
    if (!site->ready()) {
      std::fprintf(stderr, "the development site did not start\n");
      return 1;
    }
  }
  std::size_t used = 0;
  int status = 1;
  int code = with_program(
      [&](GtkBackend&, WebKitWebView* view) {
        if (!set_animation(view, false)) {
          std::fprintf(stderr, "the sign-in animation did not stop\n");
          return;
        }
        status = probe ? burst_probe(view, used, *probe) : run_soak(view, used, soak_minutes);
      },
      [&](shell::RunOptions& o) {
        if (bound > 0) page_task_bound(o) = bound;
        used = page_task_bound(o);
      });
  return code != 0 ? code : status;
}
