// The chat attachment's form as the command builds it from the page's bytes (checks, SHA-256 of the
// whole file, boundary search, body), side by side with the bare baseline every upload must pay:
// one SHA-256 of the file and one copy of it into a buffer. The two alternate round by round after
// warm-up rounds (the form first in odd rounds, the baseline first in even ones); the summary
// gives min / median / max per variant, the throughput, the ratio of each round's two medians and
// the peak memory allocated beyond the file during one build, with the load average.
//
// It runs twice: warm (the allocator hands back the blocks of the last iteration), then first
// touch (a copy of itself whose allocator maps every large block afresh), as a user's single
// upload meets its memory. Goal, held to the first-touch figures: at least 500 MB/s for a 25 MiB
// file, peak memory beyond the file at most 1.1 times it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "../../../tests/support/xorshift_bytes.h"
#include "../../support/bench_report.h"
#include "uploads/chat/chat_upload_form.h"
#include "util/crypto.h"
#include "util/uuid.h"

// Live and peak bytes of every allocation in this process, for the memory figure.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}
}  // namespace

// Counted by the allocator's usable size; not inlined, so the compiler sees plain malloc/free.
__attribute__((noinline)) void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(malloc_usable_size(p));
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

constexpr std::size_t kFileBytes = 26214400;  // 25 MiB, the chat limit
constexpr int kRounds = 7;
constexpr int kWarmUpRounds = 2;

std::vector<std::uint8_t> make_file(bool adversarial) {
  if (!adversarial) return lh::test_support::xorshift_bytes(kFileBytes, 2463534242u, 24);
  // Nearly a boundary, over and over: the worst input for a naive search.
  std::vector<std::uint8_t> out(kFileBytes);
  const std::string near = "lanternhook-chat-0f1e2d3c4b5a49788695a4b3c2d1e0f";
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(near[i % near.size()]);
  return out;
}

struct Input {
  std::vector<std::uint8_t> file;
  std::string checksum;
};

const Input& input(bool adversarial) {
  static const Input random = [] {
    Input in{make_file(false), {}};
    in.checksum = lh::util::to_hex(
        lh::util::sha256({reinterpret_cast<const char*>(in.file.data()), in.file.size()}));
    return in;
  }();
  static const Input near = [] {
    Input in{make_file(true), {}};
    in.checksum = lh::util::to_hex(
        lh::util::sha256({reinterpret_cast<const char*>(in.file.data()), in.file.size()}));
    return in;
  }();
  return adversarial ? near : random;
}

void BM_Baseline(benchmark::State& state) {
  const Input& in = input(state.range(0) != 0);
  std::size_t worst = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    std::string_view file(reinterpret_cast<const char*>(in.file.data()), in.file.size());
    auto digest = lh::util::sha256(file);
    std::string body;
    body.reserve(file.size() + 512);
    body.append(file);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(body.data());
    worst = std::max(worst, g_peak.load() - before);
  }
  state.counters["peak_beyond_file_x"] = double(worst) / double(in.file.size());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.file.size()));
}

void BM_ChatForm(benchmark::State& state) {
  const Input& in = input(state.range(0) != 0);
  lh::form_upload::UuidSource draw = lh::util::uuid_v4;
  std::size_t worst = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    auto form = lh::chat_upload::build_chat_upload_form(
        "conv_demo", "Quarterly report.pdf", "application/pdf", in.file, in.checksum, draw);
    if (!form) state.SkipWithError(form.error().c_str());
    benchmark::DoNotOptimize(form->body.body.data());
    worst = std::max(worst, g_peak.load() - before);
  }
  state.counters["peak_beyond_file_x"] = double(worst) / double(in.file.size());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.file.size()));
}

// Collects each run's time per iteration by variant and round, besides the usual console output.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      if (name.find("warmup") != std::string::npos || r.iterations == 0) continue;
      auto slash = name.find("/round");
      std::string variant = name.substr(0, slash);
      int round = std::atoi(name.c_str() + slash + 6);
      seconds_[variant][round] = r.real_accumulated_time / double(r.iterations);
      auto peak = r.counters.find("peak_beyond_file_x");
      if (peak != r.counters.end()) peak_[variant] = std::max(peak_[variant], double(peak->second));
    }
  }
  void Summary(const lh::bench::LoadWatch& load) const {
    lh::bench::Report report(std::string("chat attachment form, 25 MiB file, ") +
                             lh::bench::memory_regime());
    const char* goal_rate = lh::bench::first_touch() ? ">= 500" : "(held to first touch)";
    const char* goal_peak = lh::bench::first_touch() ? "<= 1.10" : "(held to first touch)";
    for (const char* file : {"random", "near-boundary"}) {
      auto base = seconds_.find(std::string("baseline/") + file);
      auto form = seconds_.find(std::string("chat_form/") + file);
      if (base == seconds_.end() || form == seconds_.end()) continue;
      lh::bench::Figures form_ms, base_ms, rate, ratio;
      for (const auto& [round, seconds] : form->second) {
        form_ms.add(seconds * 1e3);
        rate.add(double(kFileBytes) / seconds / 1e6);
        auto b = base->second.find(round);
        if (b == base->second.end()) continue;
        base_ms.add(b->second * 1e3);
        ratio.add(seconds / b->second);
      }
      const std::string f = std::string(file) + " file: ";
      report.row(f + "form ms", form_ms);
      report.row(f + "baseline (SHA-256 and one copy) ms", base_ms);
      report.row(f + "form MB/s", rate, goal_rate, "%.0f");
      report.row(f + "ratio form / baseline (per round)", ratio);
      lh::bench::Figures peak;
      peak.add(peak_.at(form->first));
      report.row(f + "form peak beyond the file, x file (worst)", peak, goal_peak, "%.3f");
    }
    report.print(load);
  }

 private:
  std::map<std::string, std::map<int, double>> seconds_;
  std::map<std::string, double> peak_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  lh::bench::LoadWatch load;
  for (int adversarial = 0; adversarial <= 1; ++adversarial) {
    const std::string file = adversarial ? "near-boundary" : "random";
    for (int round = 1 - kWarmUpRounds; round <= kRounds; ++round) {
      const std::string tag = round < 1 ? "/warmup" : "/round" + std::to_string(round);
      auto add = [&](const char* kind, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark((std::string(kind) + "/" + file + tag).c_str(), fn)
            ->Arg(adversarial)
            ->Iterations(4)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      };
      if (lh::bench::program_first(round)) {
        add("chat_form", BM_ChatForm);
        add("baseline", BM_Baseline);
      } else {
        add("baseline", BM_Baseline);
        add("chat_form", BM_ChatForm);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.Summary(load);
  benchmark::Shutdown();
  return lh::bench::run_first_touch_copy(args);
}
