// The claim of a 25 MiB board file (the SHA-256 check of a transfer) side by side with the bare
// OpenSSL SHA-256 of the same bytes, alternating, after a warm-up: wall-clock min / median / max in
// milliseconds, the ratio of the medians, and GB/s by wall clock and by the thread's CPU time (the
// machine is shared). Then another thread takes the Uploads mutex every 50 us while claims run,
// and again while the same hash is made under the mutex: its longest wait and its waits over 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "../../../tests/unit/uploads/board/fixtures.h"
#include "uploads/board/uploads.h"
#include "util/crypto.h"

namespace {

using namespace lh::board_upload;
namespace framework = lh::framework;
namespace util = lh::util;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 26'214'400;
constexpr int kWarmup = 3;
constexpr int kRounds = 15;
const UploadIdentity kIdentity{"https://localhost", "cookie", "scope"};

std::string nth_id(std::size_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", n, n);
  return buf;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Timing {
  double wall_ms;
  double cpu_ms;
};

template <class F>
Timing timed(F&& f) {
  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  f();
  return {ms_since(t0), thread_cpu_ms() - cpu0};
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Takes the Uploads mutex over and over (as the forget command and other uploads do) and keeps
// the longest wait.
class Watcher {
 public:
  Watcher(Uploads& uploads, Metadata other) : uploads_(uploads), other_(std::move(other)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(is_board_upload_transferring(uploads_, other_, kIdentity));
        const auto waited = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        double seen = longest_us_.load();
        while (waited > seen && !longest_us_.compare_exchange_weak(seen, waited)) {
        }
        if (waited > 5000) ++long_waits_;
        ++acquisitions_;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  ~Watcher() { finish(); }
  // Stops after the acquisition under way (a wait in progress is counted).
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double longest_us() const { return longest_us_.load(); }
  int long_waits() const { return long_waits_.load(); }
  int acquisitions() const { return acquisitions_.load(); }

 private:
  Uploads& uploads_;
  Metadata other_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_us_{0};
  std::atomic<int> long_waits_{0};
  std::atomic<int> acquisitions_{0};
  std::thread thread_;
};

void BM_Claim25MiBBesideBareSha256(benchmark::State& state) {
  framework::FakeClock clock;
  std::vector<std::uint8_t> bytes(kFileBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 2654435761u >> 24);
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Metadata m = lh::board_upload::testing::valid_metadata();
  m.size = kFileBytes;
  m.checksum_sha256 = util::to_hex(util::sha256(view));
  const std::int64_t expires =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count() +
      600'000;

  Uploads uploads;
  std::size_t next_id = 0;
  auto reserve = [&] {
    forget_origin_board_uploads(uploads, kIdentity.origin);
    m.upload_id = nth_id(next_id++);
    (void)register_board_upload(uploads, m, kIdentity);
    (void)store_board_reservation(uploads, m, kIdentity, UploadTarget{VercelBlobTarget{"t", "s"}},
                                  "att/t/x", expires);
  };
  auto bare = [&] { benchmark::DoNotOptimize(util::to_hex(util::sha256(view))); };
  auto claim = [&] {
    auto c = claim_board_upload_for_transfer(uploads, clock, m.upload_id, kIdentity, bytes,
                                             m.checksum_sha256);
    if (!c) state.SkipWithError(c.error().c_str());
  };
  // The same hash made while the mutex is held: what a waiting thread would see.
  auto held = [&] {
    auto guard = uploads.state.lock();
    benchmark::DoNotOptimize(util::to_hex(util::sha256(view)));
  };

  for (auto _ : state) {
    for (int i = 0; i < kWarmup; ++i) {
      bare();
      reserve();
      claim();
    }
    std::vector<double> bare_ms, claim_ms, bare_cpu, claim_cpu;
    for (int i = 0; i < kRounds; ++i) {
      const Timing b = timed(bare);
      reserve();  // not timed
      const Timing c = timed(claim);
      bare_ms.push_back(b.wall_ms);
      bare_cpu.push_back(b.cpu_ms);
      claim_ms.push_back(c.wall_ms);
      claim_cpu.push_back(c.cpu_ms);
    }

    Metadata other = m;
    other.upload_id = nth_id(1'000'000);
    double claim_wait_us = 0, held_wait_us = 0;
    int claim_long = 0, held_long = 0, claim_acq = 0, held_acq = 0;
    {
      Watcher watcher(uploads, other);
      for (int i = 0; i < 5; ++i) {
        reserve();
        claim();
      }
      watcher.finish();
      claim_wait_us = watcher.longest_us();
      claim_long = watcher.long_waits();
      claim_acq = watcher.acquisitions();
    }
    {
      Watcher watcher(uploads, other);
      for (int i = 0; i < 5; ++i) held();
      watcher.finish();
      held_wait_us = watcher.longest_us();
      held_long = watcher.long_waits();
      held_acq = watcher.acquisitions();
    }

    const Stats b = stats(bare_ms), c = stats(claim_ms);
    const double gb = double(kFileBytes) / 1e9;
    state.counters["bare_min_ms"] = b.min;
    state.counters["bare_med_ms"] = b.median;
    state.counters["bare_max_ms"] = b.max;
    state.counters["claim_min_ms"] = c.min;
    state.counters["claim_med_ms"] = c.median;
    state.counters["claim_max_ms"] = c.max;
    state.counters["ratio_med"] = c.median / b.median;
    state.counters["bare_GBps_wall"] = gb / (b.median / 1000);
    state.counters["claim_GBps_wall"] = gb / (c.median / 1000);
    state.counters["bare_GBps_cpu"] = gb / (stats(bare_cpu).median / 1000);
    state.counters["claim_GBps_cpu"] = gb / (stats(claim_cpu).median / 1000);
    state.counters["claims_wait_max_us"] = claim_wait_us;
    state.counters["claims_waits_over_5ms"] = claim_long;
    state.counters["claims_acquisitions"] = claim_acq;
    state.counters["held_wait_max_us"] = held_wait_us;
    state.counters["held_waits_over_5ms"] = held_long;
    state.counters["held_acquisitions"] = held_acq;
  }
}
BENCHMARK(BM_Claim25MiBBesideBareSha256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
