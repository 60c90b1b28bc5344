#include "framework/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace lh::framework;
using namespace std::chrono_literals;

TEST(Runtime, RunsTasksOnWorkersAndSurvivesTheirExceptions) {
  Runtime rt(2, 1);
  std::atomic<int> ran{0};
  rt.spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  for (int i = 0; i < 10; ++i) rt.spawn([&](std::stop_token) { ++ran; });
  rt.spawn_blocking([&](std::stop_token) { ++ran; });
  rt.wait_idle();
  EXPECT_EQ(ran.load(), 11);
}

TEST(Runtime, AbortBeforeStartMeansTheTaskNeverRuns) {
  Runtime rt(1, 1);
  std::atomic<bool> release{false};
  std::atomic<bool> second_ran{false};
  rt.spawn([&](std::stop_token) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  auto second = rt.spawn([&](std::stop_token) { second_ran = true; });
  second.abort();
  release = true;
  second.join();
  EXPECT_TRUE(second.is_finished());
  EXPECT_FALSE(second_ran.load());
}

TEST(Runtime, AbortSignalsARunningTask) {
  Runtime rt(1, 1);
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  auto handle = rt.spawn([&](std::stop_token stop) {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  handle.abort();
  handle.join();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_TRUE(handle.is_aborted());
}

TEST(Runtime, TimersFollowTheInjectedClock) {
  auto clock = std::make_shared<FakeClock>();
  Runtime rt(1, 1, clock);
  std::atomic<int> fired{0};
  auto timer = rt.spawn_after(300s, [&](std::stop_token) { ++fired; });
  auto cancelled = rt.spawn_after(10s, [&](std::stop_token) { fired += 100; });
  cancelled.abort();
  clock->advance(299s);
  rt.poke_timers();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 0);
  clock->advance(1s);
  rt.poke_timers();
  timer.join();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Runtime, ShutdownDropsQueuedWork) {
  auto rt = std::make_unique<Runtime>(1, 1);
  std::atomic<bool> release{false};
  rt->spawn([&](std::stop_token) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  std::atomic<bool> queued_ran{false};
  auto queued = rt->spawn([&](std::stop_token) { queued_ran = true; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  rt->shutdown();
  releaser.join();
  EXPECT_TRUE(queued.is_finished());
}

// Polls a state the runtime's threads bring about, for a bound made for two loaded cores.
static bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A shutdown stops ordinary work at once and drops what is queued; farewell work (and what it
// spawns) goes on until the grace has passed on the runtime's clock, and only farewell work is
// taken meanwhile.
TEST(Runtime, ShutdownGivesFarewellWorkItsGraceOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  Runtime rt(2, 1, clock);
  std::atomic<bool> ordinary_stopped{false}, farewell_stopped{false}, queued_ran{false};
  std::atomic<bool> child_ran{false}, late_ran{false}, farewell_started{false};
  std::atomic<bool> ordinary_started{false};
  std::stop_token shutdown = rt.shutdown_token();
  rt.spawn([&](std::stop_token stop) {
    ordinary_started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ordinary_stopped = true;
  });
  rt.spawn_farewell([&](std::stop_token stop) {
    farewell_started = true;
    // Once the shutdown began: what it spawns is farewell work too, and still taken.
    while (!shutdown.stop_requested()) std::this_thread::sleep_for(1ms);
    rt.spawn_blocking([&](std::stop_token) { child_ran = true; }).join();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    farewell_stopped = true;
  });
  ASSERT_TRUE(eventually([&] { return ordinary_started && farewell_started; }));
  auto queued = rt.spawn([&](std::stop_token) { queued_ran = true; });

  std::thread shutting([&] { rt.shutdown(3s); });
  ASSERT_TRUE(eventually([&] { return ordinary_stopped.load() && child_ran.load(); }));
  EXPECT_TRUE(queued.is_finished());
  auto late = rt.spawn([&](std::stop_token) { late_ran = true; });
  EXPECT_TRUE(late.is_finished());
  clock->advance(2999ms);
  EXPECT_FALSE(farewell_stopped.load());
  clock->advance(1ms);
  shutting.join();
  EXPECT_TRUE(farewell_stopped.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(late_ran.load());
}
