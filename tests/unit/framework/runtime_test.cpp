#include "framework/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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
