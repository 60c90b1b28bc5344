#include "framework/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace lh::framework;
using namespace std::chrono_literals;

// Polls a state the runtime's threads bring about, for a bound made for two loaded cores.
static bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Runtime, RunsTasksOnWorkersAndSurvivesTheirExceptions) {
  Runtime rt(2, 1);
  std::atomic<int> ran{0};
  rt.spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  for (int i = 0; i < 10; ++i) rt.spawn([&](std::stop_token) { ++ran; });
  rt.spawn_blocking([&](std::stop_token) { ++ran; });
  rt.wait_idle();
  EXPECT_EQ(ran.load(), 11);
}

// Work starts at once, so a task that has not started yet is one whose time has not come.
TEST(Runtime, AbortBeforeStartMeansTheTaskNeverRuns) {
  auto clock = std::make_shared<FakeClock>();
  Runtime rt(1, 1, clock);
  std::atomic<bool> second_ran{false};
  auto second = rt.spawn_after(1s, [&](std::stop_token) { second_ran = true; });
  second.abort();
  clock->advance(1s);
  rt.poke_timers();
  second.join();
  EXPECT_TRUE(second.is_finished());
  EXPECT_TRUE(second.is_aborted());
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

// A shutdown waits for a task that does not watch its stop token, and drops the work that has not
// started (a timer not yet due): it is finished and never runs.
TEST(Runtime, ShutdownDropsQueuedWork) {
  auto clock = std::make_shared<FakeClock>();
  auto rt = std::make_unique<Runtime>(1, 1, clock);
  std::stop_token shutdown = rt->shutdown_token();
  std::atomic<bool> held_ended{false};
  std::atomic<bool> started{false};
  rt->spawn([&](std::stop_token) {
    started = true;
    while (!shutdown.stop_requested()) std::this_thread::sleep_for(1ms);
    held_ended = true;
  });
  std::atomic<bool> queued_ran{false};
  auto queued = rt->spawn_after(1h, [&](std::stop_token) { queued_ran = true; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  rt->shutdown();
  EXPECT_TRUE(held_ended.load());
  EXPECT_TRUE(queued.is_finished());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(rt->thread_count(), 0u);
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
  // Not started when the shutdown begins: it never runs.
  auto queued = rt.spawn_after(1h, [&](std::stop_token) { queued_ran = true; });

  std::thread shutting([&] { rt.shutdown(3s); });
  ASSERT_TRUE(eventually([&] { return ordinary_stopped.load() && child_ran.load(); }));
  auto late = rt.spawn([&](std::stop_token) { late_ran = true; });
  EXPECT_TRUE(late.is_finished());
  clock->advance(2999ms);
  EXPECT_FALSE(farewell_stopped.load());
  clock->advance(1ms);
  shutting.join();
  EXPECT_TRUE(farewell_stopped.load());
  EXPECT_TRUE(queued.is_finished());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(late_ran.load());
}

namespace {

// Holds tasks until the test opens it.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards open_; leaf lock
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gates when a test ends, a failed one too, so that the runtime's shutdown does not wait
// for tasks held at them. Made after the runtime, so ended before it.
struct OpenAtEnd {
  std::vector<Gate*> gates;
  ~OpenAtEnd() {
    for (Gate* g : gates) g->open();
  }
};

// Threads of this process as the kernel lists them.
std::size_t process_threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator{}));
}

}  // namespace

// However many tasks hold their threads, the next one starts at once: a pool starts a thread when
// none is free, and once the work has ended its extra threads leave (really end) and it is back
// at its idle level, ready to grow again.
TEST(Runtime, HeldTasksAllRunAtOnceAndThePoolsComeBackToTheirIdleLevel) {
  // What the tasks touch outlives the runtime, which a failed check ends early.
  Gate gates[2];
  std::atomic<int> running{0};
  std::atomic<int> on_own{0};
  std::atomic<int> quick{0};
  Runtime rt(2, 1);
  OpenAtEnd open_at_end{{&gates[0], &gates[1]}};
  EXPECT_EQ(rt.idle_thread_count(), 3u);
  EXPECT_EQ(rt.thread_count(), 3u);
  const std::size_t threads_at_idle = process_threads();
  EXPECT_FALSE(rt.on_own_thread());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    constexpr int kHeld = 24;
    constexpr int kHeldBlocking = 8;
    Gate& gate = gates[round - 1];
    running = 0;
    on_own = 0;
    quick = 0;
    auto held = [&](std::stop_token) {
      on_own += rt.on_own_thread() ? 1 : 0;
      ++running;
      gate.wait();
    };
    std::vector<TaskHandle> handles;
    for (int i = 0; i < kHeld; ++i) handles.push_back(rt.spawn(held));
    for (int i = 0; i < kHeldBlocking; ++i) handles.push_back(rt.spawn_blocking(held));
    ASSERT_TRUE(eventually([&] { return running.load() == kHeld + kHeldBlocking; }))
        << running.load() << " of " << kHeld + kHeldBlocking << " held tasks started";
    EXPECT_EQ(on_own.load(), kHeld + kHeldBlocking) << "an extra thread is not known as our own";
    EXPECT_GE(rt.thread_count(), static_cast<std::size_t>(kHeld + kHeldBlocking));

    // A quick task, on either pool, while all of them are held.
    auto worker = rt.spawn([&](std::stop_token) { ++quick; });
    auto blocking = rt.spawn_blocking([&](std::stop_token) { ++quick; });
    EXPECT_TRUE(eventually([&] { return worker.is_finished() && blocking.is_finished(); }));
    EXPECT_EQ(quick.load(), 2);

    gate.open();
    rt.wait_idle();
    EXPECT_TRUE(eventually([&] { return rt.thread_count() == rt.idle_thread_count(); }))
        << rt.thread_count() << " threads left";
    // At most: a thread an earlier runtime in this process joined may still have been listed.
    EXPECT_TRUE(eventually([&] { return process_threads() <= threads_at_idle; }))
        << process_threads() << " threads in the process, " << threads_at_idle << " at idle";
  }
}

// Past the bound a page's task waits and starts, in the order it came, as one of the page's
// tasks ends; the program's own work (on either pool, a timer, farewell work, and what a page's
// task spawns itself) starts at once all the same.
TEST(Runtime, PastThePageBoundAPagesWorkWaitsItsTurnAndTheProgramsOwnStartsAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  constexpr std::size_t kBound = 4;
  constexpr int kWaiting = 3;
  // What the tasks touch outlives the runtime, which a failed check ends early.
  Gate held_gates[kBound];
  Gate waiting_gate;
  std::atomic<std::size_t> held_running{0};
  std::atomic<int> own_ran{0};
  std::mutex order_mutex;  // guards order; leaf lock
  std::vector<int> order;
  auto started = [&] {
    std::lock_guard lock(order_mutex);
    return order;
  };
  Runtime rt(1, 1, clock, kBound);
  const auto page = rt.open_page();
  OpenAtEnd open_at_end{
      {&held_gates[0], &held_gates[1], &held_gates[2], &held_gates[3], &waiting_gate}};
  for (auto& gate : held_gates)
    rt.spawn_for_page(page, [&](std::stop_token) {
      ++held_running;
      // Spawned by a page's task, yet the program's own: not held behind the waiting ones.
      rt.spawn_blocking([&](std::stop_token) { ++own_ran; }).join();
      gate.wait();
    });
  ASSERT_TRUE(eventually([&] { return held_running.load() == kBound && own_ran == kBound; }));
  std::vector<TaskHandle> waiting;
  for (int i = 1; i <= kWaiting; ++i)
    waiting.push_back(rt.spawn_for_page(page, [&, i](std::stop_token) {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      waiting_gate.wait();
    }));

  own_ran = 0;
  std::vector<TaskHandle> own{rt.spawn([&](std::stop_token) { ++own_ran; }),
                              rt.spawn_blocking([&](std::stop_token) { ++own_ran; }),
                              rt.spawn_farewell([&](std::stop_token) { ++own_ran; }),
                              rt.spawn_after(1s, [&](std::stop_token) { ++own_ran; })};
  clock->advance(1s);
  rt.poke_timers();
  for (const auto& h : own) h.join();
  EXPECT_EQ(own_ran.load(), 4);
  EXPECT_EQ(started(), std::vector<int>{}) << "a page's task started past the bound";
  for (const auto& h : waiting) EXPECT_FALSE(h.is_finished());

  // One place frees at a time: the first to come is the first to start.
  held_gates[0].open();
  ASSERT_TRUE(eventually([&] { return !started().empty(); }));
  EXPECT_EQ(started(), std::vector<int>{1});
  held_gates[1].open();
  ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
  EXPECT_EQ(started(), (std::vector<int>{1, 2}));
  held_gates[2].open();
  held_gates[3].open();
  waiting_gate.open();
  for (const auto& h : waiting) h.join();
  EXPECT_EQ(started(), (std::vector<int>{1, 2, 3}));
  for (const auto& h : waiting) EXPECT_FALSE(h.is_aborted());
  rt.wait_idle();
  EXPECT_TRUE(eventually([&] { return rt.thread_count() == rt.idle_thread_count(); }));
}

// A page's task aborted while it waits (a stream replaced before it started) does not keep its
// place behind a full bound: the next page task that has to wait sees it leave, finished and never
// run.
TEST(Runtime, APagesTaskAbortedWhileItWaitsLeavesWithoutWaitingForItsTurn) {
  Gate gate;
  std::atomic<bool> held_running{false};
  std::atomic<int> aborted_ran{0};
  std::atomic<int> next_ran{0};
  Runtime rt(1, 1, std::make_shared<FakeClock>(), 1);
  const auto page = rt.open_page();
  OpenAtEnd open_at_end{{&gate}};
  rt.spawn_for_page(page, [&](std::stop_token) {
    held_running = true;
    gate.wait();
  });
  ASSERT_TRUE(eventually([&] { return held_running.load(); }));
  auto aborted = rt.spawn_for_page(page, [&](std::stop_token) { ++aborted_ran; });
  aborted.abort();
  EXPECT_FALSE(aborted.is_finished());
  auto next = rt.spawn_for_page(page, [&](std::stop_token) { ++next_ran; });
  EXPECT_TRUE(aborted.is_finished());
  EXPECT_FALSE(next.is_finished());

  gate.open();
  next.join();
  rt.wait_idle();
  EXPECT_EQ(aborted_ran.load(), 0);
  EXPECT_EQ(next_ran.load(), 1);
}

// A page that goes away (a reload) takes its waiting work with it: those tasks never run and are
// finished and aborted at once, while the ones already under way run to their normal end. The
// page after it has a bound of its own: it starts its work at once beside the gone page's, and
// waits only behind its own.
TEST(Runtime, AGonePagesWaitingWorkNeverStartsAndTheNextPageHasABoundOfItsOwn) {
  constexpr std::size_t kBound = 2;
  Gate gone_gate, next_gate;
  std::atomic<int> gone_running{0}, gone_ended{0}, gone_late_ran{0};
  std::atomic<int> next_running{0}, next_waiting_ran{0};
  Runtime rt(1, 1, std::make_shared<FakeClock>(), kBound);
  OpenAtEnd open_at_end{{&gone_gate, &next_gate}};

  const auto gone = rt.open_page();
  std::vector<TaskHandle> gone_held, gone_waiting;
  for (std::size_t i = 0; i < kBound; ++i)
    gone_held.push_back(rt.spawn_for_page(gone, [&](std::stop_token stop) {
      ++gone_running;
      gone_gate.wait();
      if (!stop.stop_requested()) ++gone_ended;
    }));
  ASSERT_TRUE(eventually([&] { return gone_running.load() == static_cast<int>(kBound); }));
  for (int i = 0; i < 3; ++i)
    gone_waiting.push_back(rt.spawn_for_page(gone, [&](std::stop_token) { ++gone_late_ran; }));

  rt.close_page(gone);
  for (const auto& h : gone_waiting) {
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(h.is_aborted());
  }
  // Anything the gone page still sends is dropped the same way.
  auto after_close = rt.spawn_for_page(gone, [&](std::stop_token) { ++gone_late_ran; });
  EXPECT_TRUE(after_close.is_finished());
  EXPECT_TRUE(after_close.is_aborted());
  for (const auto& h : gone_held) EXPECT_FALSE(h.is_aborted()) << "started work was stopped";

  // The next page's work starts beside the gone page's, which still holds its threads.
  const auto next = rt.open_page();
  for (std::size_t i = 0; i < kBound; ++i)
    rt.spawn_for_page(next, [&](std::stop_token) {
      ++next_running;
      next_gate.wait();
    });
  ASSERT_TRUE(eventually([&] { return next_running.load() == static_cast<int>(kBound); }));
  auto next_waiting = rt.spawn_for_page(next, [&](std::stop_token) { ++next_waiting_ran; });

  // The gone page's places free, not the next page's: its waiting task still waits.
  gone_gate.open();
  for (const auto& h : gone_held) h.join();
  EXPECT_EQ(gone_ended.load(), static_cast<int>(kBound));
  EXPECT_FALSE(next_waiting.is_finished());
  EXPECT_EQ(next_waiting_ran.load(), 0);

  next_gate.open();
  next_waiting.join();
  EXPECT_EQ(next_waiting_ran.load(), 1);
  rt.wait_idle();
  EXPECT_EQ(gone_late_ran.load(), 0) << "a gone page's waiting work ran";
}

// All pages together run at most the ceiling: a page that keeps coming back while the site holds
// its calls waits behind the ones it left rather than adding threads. As places free, the oldest
// waiting task of a page with a place of its own starts first.
TEST(Runtime, AllPagesTogetherStopAtTheCeilingAndTheOldestWaitingTaskStartsFirst) {
  constexpr std::size_t kBound = 2;
  constexpr std::size_t kCeiling = kBound * kPagesAtTheCeiling;
  // One gate for each held call, so that places free one at a time and the start order shows.
  std::vector<std::unique_ptr<Gate>> gates;
  for (std::size_t i = 0; i < kCeiling; ++i) gates.push_back(std::make_unique<Gate>());
  Gate last_gate;
  std::atomic<std::size_t> running{0};
  std::mutex order_mutex;  // guards order; leaf lock
  std::vector<int> order;
  auto started = [&] {
    std::lock_guard lock(order_mutex);
    return order;
  };
  Runtime rt(1, 1, std::make_shared<FakeClock>(), kBound);
  OpenAtEnd open_at_end{{&last_gate}};
  for (auto& gate : gates) open_at_end.gates.push_back(gate.get());
  const auto threads_at_idle = rt.thread_count();

  // Pages in a row, each gone with its bound's worth of calls under way.
  std::vector<TaskHandle> held;
  for (std::size_t p = 0; p < kPagesAtTheCeiling; ++p) {
    const auto page = rt.open_page();
    for (std::size_t i = 0; i < kBound; ++i)
      held.push_back(rt.spawn_for_page(page, [&, gate = gates[held.size()].get()](std::stop_token) {
        ++running;
        gate->wait();
      }));
    ASSERT_TRUE(eventually([&] { return running.load() == held.size(); }));
    rt.close_page(page);
  }
  EXPECT_EQ(running.load(), kCeiling);

  // At the ceiling the next pages wait, whatever their own bound.
  const auto first = rt.open_page();
  const auto second = rt.open_page();
  std::vector<TaskHandle> waiting;
  auto spawn_recorded = [&](const std::shared_ptr<PageWork>& page, int id) {
    waiting.push_back(rt.spawn_for_page(page, [&, id](std::stop_token) {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(id);
      }
      last_gate.wait();
    }));
  };
  spawn_recorded(first, 1);
  spawn_recorded(second, 2);
  spawn_recorded(first, 3);
  EXPECT_EQ(started(), std::vector<int>{});
  EXPECT_LE(rt.thread_count(), threads_at_idle + kCeiling);

  // Gone pages' calls end one at a time: each freed place goes to the oldest waiting call, the
  // second page's before the first page's later one.
  for (std::size_t freed = 1; freed <= 3; ++freed) {
    gates[freed - 1]->open();
    held[freed - 1].join();
    ASSERT_TRUE(eventually([&] { return started().size() == freed; }));
  }
  EXPECT_EQ(started(), (std::vector<int>{1, 2, 3}));

  for (auto& gate : gates) gate->open();
  last_gate.open();
  for (const auto& h : waiting) h.join();
  rt.wait_idle();
  EXPECT_TRUE(eventually([&] { return rt.thread_count() == rt.idle_thread_count(); }));
}

// A shutdown with far more page work waiting than the bound lets run ends at once: what waits is
// dropped (finished, never run), what runs is asked to stop.
TEST(Runtime, ShutdownDropsThePagesWaitingWork) {
  constexpr std::size_t kBound = 8;
  constexpr int kPageTasks = 1000;
  std::atomic<std::size_t> running{0};
  std::atomic<int> stopped{0};
  std::atomic<int> late_ran{0};
  auto rt = std::make_unique<Runtime>(2, 1, std::make_shared<FakeClock>(), kBound);
  const auto page = rt->open_page();
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kPageTasks; ++i)
    handles.push_back(rt->spawn_for_page(page, [&](std::stop_token stop) {
      if (++running > kBound) ++late_ran;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++stopped;
    }));
  ASSERT_TRUE(eventually([&] { return running.load() == kBound; }));
  rt->shutdown();
  EXPECT_EQ(stopped.load(), static_cast<int>(kBound));
  EXPECT_EQ(late_ran.load(), 0);
  for (const auto& h : handles) {
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(h.is_aborted());
  }
  EXPECT_EQ(rt->thread_count(), 0u);
}

// A shutdown with many extra threads busy: ordinary work is stopped at once, farewell work (and
// what it spawns, on threads started for it during the grace) goes on until the grace has passed
// on the runtime's clock, and every thread, extra ones included, has ended when it returns.
TEST(Runtime, ShutdownEndsEveryExtraThreadAndStillGivesFarewellWorkItsGrace) {
  auto clock = std::make_shared<FakeClock>();
  constexpr int kOrdinary = 16;
  constexpr int kFarewell = 8;
  // What the tasks touch outlives the runtime, which a failed check ends early.
  std::atomic<int> started{0}, ordinary_stopped{0}, farewell_stopped{0}, children_ran{0};
  auto rt = std::make_unique<Runtime>(1, 1, clock);
  // Counted once the runtime runs (a sanitizer starts a thread of its own with the first one):
  // its idle threads and its timer thread are all it adds.
  const std::size_t threads_before = process_threads() - rt->idle_thread_count() - 1;
  std::stop_token shutdown = rt->shutdown_token();
  for (int i = 0; i < kOrdinary; ++i)
    rt->spawn([&](std::stop_token stop) {
      ++started;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ordinary_stopped;
    });
  for (int i = 0; i < kFarewell; ++i)
    rt->spawn_farewell([&](std::stop_token stop) {
      ++started;
      while (!shutdown.stop_requested()) std::this_thread::sleep_for(1ms);
      // Spawned by farewell work, so farewell work too: taken during the grace.
      auto child = rt->spawn([&](std::stop_token) { ++children_ran; });
      child.join();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++farewell_stopped;
    });
  ASSERT_TRUE(eventually([&] { return started.load() == kOrdinary + kFarewell; }));
  EXPECT_GE(rt->thread_count(), static_cast<std::size_t>(kOrdinary + kFarewell));

  std::atomic<bool> shut{false};
  std::thread shutting([&] {
    rt->shutdown(3s);
    shut = true;
  });
  EXPECT_TRUE(eventually([&] {
    return ordinary_stopped.load() == kOrdinary && children_ran.load() == kFarewell;
  })) << ordinary_stopped.load()
      << " ordinary tasks stopped, " << children_ran.load() << " children ran";
  clock->advance(2999ms);
  EXPECT_EQ(farewell_stopped.load(), 0);
  // The grace is counted from when the shutdown read the clock, which may be after the advance:
  // the clock moves on until the shutdown has returned.
  EXPECT_TRUE(eventually([&] {
    clock->advance(1ms);
    return shut.load();
  })) << "the shutdown did not return after its grace";
  shutting.join();
  EXPECT_EQ(farewell_stopped.load(), kFarewell);
  EXPECT_EQ(rt->thread_count(), 0u);
  // At most: a thread an earlier runtime in this process joined may still have been listed then.
  EXPECT_TRUE(eventually([&] { return process_threads() <= threads_before; }))
      << process_threads() << " threads in the process, " << threads_before << " before";
}
