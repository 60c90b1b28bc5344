// Hot paths of the site request road: answer parsing at the size cap, path checks, and one whole
// api_request over TLS to an in-process devsite.
#include <benchmark/benchmark.h>

#include "devsite/server.h"
#include "framework/clock.h"
#include "platform/credential_store.h"
#include "site_api/answer.h"
#include "site_api/page_api.h"
#include "site_api/session.h"
#include "site_api/validators.h"

namespace {

// Builds a JSON answer just under `target` bytes: an item is added only while 80 bytes remain,
// more than one item plus the closing "]}" take, so the result stays below the cap.
std::string big_json(std::size_t target) {
  std::string out = "{\"ok\":true,\"data\":[";
  for (int i = 0; out.size() + 80 < target; ++i) {
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
           "\",\"done\":false,\"tags\":[\"a\",\"b\"]}";
  }
  return out + "]}";
}

void BM_ParseAnswerAtCap(benchmark::State& state) {
  // The body sits just under kAnswerCap, so each iteration parses the largest answer the cap
  // allows; SetBytesProcessed below turns the time into bytes per second.
  std::string body = big_json(lh::site_api::kAnswerCap);
  for (auto _ : state) {
    auto v = lh::site_api::parse_site_answer(false, false, 200, "application/json", body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}
BENCHMARK(BM_ParseAnswerAtCap)->Unit(benchmark::kMillisecond);

void BM_ValidateApiPath(benchmark::State& state) {
  // Nested segments, a query and percent-encoded UTF-8, so the check meets each kind of part a
  // page path carries.
  std::string path = "/api/l/board-42/items/123/comments?sort=desc&limit=50&q=caf%C3%A9";
  for (auto _ : state) benchmark::DoNotOptimize(lh::site_api::validate_api_path(path));
}
BENCHMARK(BM_ValidateApiPath);

void BM_ApiRequestRoundTrip(benchmark::State& state) {
  // The server starts once, outside the timed loop, so each iteration times only one api_request
  // and its answer.
  lh::devsite::Server server;
  // Every path gets the same small JSON answer with a session cookie, so "/api/items" needs no
  // route of its own.
  server.fallback([](lh::devsite::Exchange& ex) {
    ex.respond_json(200, R"({"ok":true,"data":{"n":1}})", {{"Set-Cookie", "em_session=s.sig"}});
  });
  if (!server.start()) {
    state.SkipWithError("devsite did not start");
    return;
  }
  lh::platform::MemoryCredentialStore store;
  lh::site_api::SessionLocks locks;
  lh::framework::SystemClock clock;
  lh::site_api::Services services{.store = store, .locks = locks, .clock = clock};
  services.transport_settings.connect_to = {server.connect_to()};
  // Arg 1 sets ca_bundle from LH_BENCH_DEV_CA; Arg 0 leaves it as Services sets it, so the two
  // runs compare those trust setups.
  if (state.range(0)) services.transport_settings.ca_bundle = LH_BENCH_DEV_CA;
  for (auto _ : state) {
    auto r = lh::site_api::api_request(services, {"https://localhost", "GET", "/api/items"});
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ApiRequestRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
