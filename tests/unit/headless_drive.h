#pragma once
// Driving the headless backend from a test while work off the main thread waits for it.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/app.h"
#include "framework/headless/headless_backend.h"

namespace lh::testing {

// Runs `fn` off the main thread (as the blocking pool would) while the main queue turns.
template <class F>
auto off_main(framework::headless::HeadlessBackend& backend, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::packaged_task<R()> task(std::move(fn));
  auto future = task.get_future();
  std::thread worker(std::move(task));
  backend.run_until(
      [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  worker.join();
  // What the worker posted just before its result still runs first, as the main loop would.
  backend.pump();
  return future.get();
}

// Waits until the runtime has nothing left to do, turning the main queue meanwhile.
inline void settle(const framework::App& app, framework::headless::HeadlessBackend& backend) {
  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    app.runtime().wait_idle();
    idle = true;
  });
  backend.run_until([&] { return idle.load(); });
  waiter.join();
  backend.pump();
}

}  // namespace lh::testing
