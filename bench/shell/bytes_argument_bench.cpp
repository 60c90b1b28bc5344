// Reading a 25 MiB `bytes` argument (about 90 MB of JSON text) the way an upload command does, on
// the worker: throughput of the text, and the peak heap beyond the text itself. This is the last
// step of the argument's way; bench/gtk/bridge_bench.cpp times the whole of it, from the page's
// call to the command body, in a real window.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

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

void BM_ReadBytesArgument(benchmark::State& state) {
  const std::string& text = payload();
  std::size_t worst_extra = 0;
  for (auto _ : state) {
    auto base = g_live.load();
    g_peak.store(base);
    auto parsed = lh::util::parse_payload_object(text, "bytes");
    if (!parsed || !parsed->streamed || !*parsed->streamed ||
        (*parsed->streamed)->size() != kFileBytes) {
      state.SkipWithError("the bytes argument did not read");
      break;
    }
    benchmark::DoNotOptimize((*parsed->streamed)->data());
    worst_extra = std::max(worst_extra, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["json_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["file_MiB"] = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
  state.counters["peak_extra_MiB"] = static_cast<double>(worst_extra) / (1024.0 * 1024.0);
  state.counters["peak_over_file"] =
      static_cast<double>(worst_extra) / static_cast<double>(kFileBytes);
}
BENCHMARK(BM_ReadBytesArgument)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
