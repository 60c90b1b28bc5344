/*
 * Supplies steady and wall time through one interface, so that time rules run on real time in the
 * program and on hand-moved time in tests. SystemClock forwards both readings to std::chrono.
 * FakeClock keeps each reading as an atomic integer count, so any thread may read it while a test
 * moves it, and advance moves both readings by the same duration.
 */
#pragma once
// Injected time: every time rule (2 s, 120 s, 300 s, 600 s) is tested on a fake clock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace lh::framework {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
};

// Moves only when told to; safe to read from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
                         std::chrono::seconds{1'800'000'000}})
      : wall_ns_(wall.time_since_epoch().count()) {}
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point{std::chrono::nanoseconds{steady_ns_.load()}};
  }
  std::chrono::system_clock::time_point system_now() const override {
    // wall_ns_ counts in system_clock::duration units, which need not be nanoseconds; the
    // constructor stores wall.time_since_epoch().count() in those same units.
    return std::chrono::system_clock::time_point{
        std::chrono::system_clock::duration{wall_ns_.load()}};
  }
  void advance(std::chrono::nanoseconds d) {
    steady_ns_ += d.count();
    // The cast truncates toward zero. With a microsecond system clock, advancing 1500 ns adds 1500
    // to the steady count but only 1 to the wall count.
    wall_ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  }

 private:
  std::atomic<std::int64_t> steady_ns_{1'000'000'000'000};
  std::atomic<std::int64_t> wall_ns_;
};

}  // namespace lh::framework
