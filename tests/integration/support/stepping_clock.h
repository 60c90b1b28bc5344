#pragma once
// A clock for a transport's time limits that the test lets run: it stands still until run(), and
// from then on every look at it finds `step` gone by since the last look. A read waiting for more
// of a stalled answer thus finds its bound passed at its next look, however fast or slow the
// machine is, and no limit passes before the test lets time run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace lh::test_support {

class SteppingClock {
 public:
  std::chrono::steady_clock::time_point now() {
    const std::int64_t step = step_ns_.load();
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(at_ns_.fetch_add(step) + step));
  }
  void run(std::chrono::nanoseconds step) { step_ns_ = step.count(); }
  // For TransportSettings::clock; the clock must outlive the transport's exchanges.
  std::function<std::chrono::steady_clock::time_point()> for_transport() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> at_ns_{1'000'000'000'000};
  std::atomic<std::int64_t> step_ns_{0};
};

}  // namespace lh::test_support
