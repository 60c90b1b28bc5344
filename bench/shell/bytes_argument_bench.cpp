// Reading a 25 MiB `bytes` argument (about 90 MB of JSON text) the way an upload command does, on
// the worker, beside a bare reader doing the least the same work needs: one pass over the text
// turning the digits between the array's brackets into bytes. Both write into memory of their own
// every time. This is the last step of the argument's way; bench/gtk/bridge_bench.cpp times the
// whole of it, from the page's call to the answer in the page, in a real window.
//
// After two warm-up rounds the two alternate (the reader first in odd rounds, the bare reader
// first in even ones); min / median / max of both, the ratio of each round's two times, and the
// peak heap beyond the text itself, with the load average. It runs twice: warm (the allocator
// hands back the last round's block) and first touch (a copy of itself whose allocator maps every
// large block afresh), as a user's single upload meets its memory; the figures that count are
// the first-touch ones.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "../support/bench_report.h"
#include "framework/ipc.h"
#include "util/json_payload.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  auto live = g_live.fetch_add(n) + n;
  auto peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Heap accounting by the allocator's own block sizes.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

constexpr std::size_t kFileBytes = 25 * 1024 * 1024;
constexpr int kWarmUpRounds = 2;
const int kRounds = lh::bench::rounds(9);

const std::string& payload() {
  static const std::string text = [] {
    std::mt19937 rng(42);
    std::string out = R"({"apiOrigin":"https://localhost","pageId":"p","fileName":"a.png",)"
                      R"("mimeType":"image/png","bytes":[)";
    out.reserve(kFileBytes * 4);
    for (std::size_t i = 0; i < kFileBytes; ++i) {
      if (i) out += ',';
      out += std::to_string(rng() % 256);
    }
    out += "]}";
    return out;
  }();
  return text;
}

using Clock = std::chrono::steady_clock;

struct Pass {
  double ms = 0;
  std::size_t peak_extra = 0;
  bool ok = false;
};

template <class F>
Pass timed(F&& read) {
  Pass p;
  auto base = g_live.load();
  g_peak.store(base);
  auto start = Clock::now();
  p.ok = read();
  p.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  p.peak_extra = g_peak.load() - base;
  return p;
}

// The program's reader, as the upload commands' argument reader calls it.
bool program_read() {
  auto parsed = lh::util::parse_payload_object(payload(), "bytes");
  return parsed && parsed->streamed && *parsed->streamed &&
         (*parsed->streamed)->size() == kFileBytes;
}

// The least the same work needs: the digits between the brackets into bytes, no checks.
bool bare_read() {
  const std::string& text = payload();
  std::size_t at = text.find('[') + 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kFileBytes);
  unsigned value = 0;
  for (const char* p = text.data() + at; *p != ']'; ++p) {
    if (*p == ',') {
      bytes.push_back(static_cast<std::uint8_t>(value));
      value = 0;
    } else {
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes.size() == kFileBytes;
}

void BM_ReadBytesArgument(benchmark::State& state) {
  for (auto _ : state) {
    const double text_mb = static_cast<double>(payload().size()) / 1e6;
    lh::bench::LoadWatch load;
    lh::bench::Figures program_ms, bare_ms, program_rate, bare_rate, ratio, peak;
    for (int round = 1 - kWarmUpRounds; round <= kRounds; ++round) {
      Pass p, b;
      if (lh::bench::program_first(round)) {
        p = timed(program_read);
        b = timed(bare_read);
      } else {
        b = timed(bare_read);
        p = timed(program_read);
      }
      if (!p.ok || !b.ok) {
        state.SkipWithError("the bytes argument did not read");
        return;
      }
      if (round < 1) continue;
      program_ms.add(p.ms);
      bare_ms.add(b.ms);
      program_rate.add(text_mb / (p.ms / 1000));
      bare_rate.add(text_mb / (b.ms / 1000));
      ratio.add(p.ms / b.ms);
      peak.add(static_cast<double>(p.peak_extra) / static_cast<double>(kFileBytes));
    }
    lh::bench::Report report(std::string("25 MiB bytes argument read on the worker, ") +
                             lh::bench::memory_regime());
    char text[96];
    std::snprintf(text, sizeof text, "argument text %.1f MB; %d rounds", text_mb, kRounds);
    report.note(text);
    report.row("reader ms", program_ms);
    report.row("bare reader ms", bare_ms);
    report.row("reader MB/s of text", program_rate, "", "%.0f");
    report.row("bare reader MB/s of text", bare_rate, "", "%.0f");
    report.row("ratio reader / bare (per round)", ratio);
    report.row("reader peak heap beyond the text, x file", peak);
    report.print(load);
    state.counters["reader_MBps_median"] = program_rate.median();
    state.counters["ratio_median"] = ratio.median();
  }
}
BENCHMARK(BM_ReadBytesArgument)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return lh::bench::run_first_touch_copy(args);
}
