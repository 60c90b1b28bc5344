// Asset lookup and serving: one hash and one comparison per lookup; get() decompresses each time.
#include <benchmark/benchmark.h>

#include "context/frontend_assets.h"

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; "
    "font-src 'self' data:; media-src 'self' https:; connect-src 'self' ipc:; "
    "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

// Each pass asks once for a path in the table and once for one that is not, so the time covers
// both a hit and a miss.
void BM_Lookup(benchmark::State& state) {
  lh::context::FrontendAssets assets(lh::context::embedded_frontend_table());
  for (auto _ : state) {
    benchmark::DoNotOptimize(assets.contains("/assets/index-SOOxo4-g.js"));
    benchmark::DoNotOptimize(assets.contains("/assets/missing.js"));
  }
}
BENCHMARK(BM_Lookup);

void BM_Get(benchmark::State& state, const char* path) {
  lh::context::FrontendAssets assets(lh::context::embedded_frontend_table());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A path with no asset gives an empty result, which adds zero to `bytes`.
    auto plain = assets.get(path);
    bytes += plain ? plain->size() : 0;
    benchmark::DoNotOptimize(plain);
  }
  // The byte counter is the total of every pass's result sizes, so the reported rate is per byte
  // returned by get(), and a missing path reports zero.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_Get, page, "/index.html");
BENCHMARK_CAPTURE(BM_Get, script, "/assets/index-SOOxo4-g.js");

void BM_ServePage(benchmark::State& state) {
  lh::context::FrontendAssets assets(lh::context::embedded_frontend_table());
  for (auto _ : state) {
    // Asks for the root path with the same policy text on every pass.
    auto served = lh::context::serve_asset(assets, "/", kPolicy);
    benchmark::DoNotOptimize(served);
  }
}
BENCHMARK(BM_ServePage);

}  // namespace
