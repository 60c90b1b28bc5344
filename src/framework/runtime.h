#pragma once
// The asynchronous runtime: a worker pool, a pool for blocking work, timers on an injected clock
// and abortable task handles. No exception leaves a task: the runtime catches at the task boundary.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "framework/clock.h"

namespace lh::framework {

using TaskFn = std::function<void(std::stop_token)>;

struct TaskState;

// Join handle of one task. Dropping it detaches the task; abort() asks it to stop (a task that has
// not started never runs; a running one sees its stop_token set).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  void abort() const;
  bool is_finished() const;
  bool is_aborted() const;
  // Blocks until the task has finished or was dropped unstarted. Never call on the main thread.
  void join() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<TaskState> state_;
};

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads,
          std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  TaskHandle spawn(TaskFn fn);
  TaskHandle spawn_blocking(TaskFn fn);
  // Work a shutdown lets finish within its grace (a goodbye to a server): not asked to stop when
  // the shutdown begins, only once the grace has passed. What such a task spawns is the same.
  TaskHandle spawn_farewell(TaskFn fn);
  // Runs `fn` on a worker once `delay` has passed on the runtime's clock.
  TaskHandle spawn_after(std::chrono::nanoseconds delay, TaskFn fn);

  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const Clock> clock_ptr() const { return clock_; }
  // Re-reads the clock for due timers (tests call it after moving a FakeClock).
  void poke_timers();
  // Waits until no task is queued or running and no timer is due (timers in the future don't
  // count).
  void wait_idle();
  // Whether the calling thread is one of the runtime's own.
  bool on_own_thread() const;
  // Asked to stop once shutdown() begins: the transfers of ordinary work watch it and end then.
  std::stop_token shutdown_token() const { return shutdown_.get_token(); }
  // Stops accepting work but farewell work, drops what is queued, asks running tasks to stop
  // (their stop token); then lets farewell work run for up to `grace` on the runtime's clock, asks
  // it to stop too and joins every thread.
  void shutdown(std::chrono::nanoseconds grace = {});

 private:
  struct Pool;
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<TaskState> task;
  };
  TaskHandle submit_new(Pool& pool, TaskFn fn, bool farewell);
  void submit(Pool& pool, std::shared_ptr<TaskState> task);
  // Ends the ordinary work of a pool that shutdown() began to drain.
  void drain(Pool& pool);
  bool farewell_work_left();
  void worker_loop(Pool& pool);
  void timer_loop(std::stop_token stop);
  void task_done();

  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
  // Guards timers_ and the busy count; leaf lock (never held while a task runs).
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::vector<Timer> timers_;
  std::mutex idle_mutex_;  // leaf lock
  std::condition_variable idle_cv_;
  std::size_t busy_ = 0;  // queued + running + pending-due timers, guarded by idle_mutex_
  std::jthread timer_thread_;
  bool stopped_ = false;  // guarded by timer_mutex_
  std::stop_source shutdown_;
};

}  // namespace lh::framework
