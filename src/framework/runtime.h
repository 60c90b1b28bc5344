#pragma once
// The asynchronous runtime: a worker pool, a pool for blocking work, timers on an injected clock
// and abortable task handles. No exception leaves a task: the runtime catches at the task boundary.
//
// A task holds its thread for as long as it runs (a site request, a whole chat stream), so a pool
// never makes work wait for a thread: it keeps its configured number of threads when idle, starts
// another whenever a task comes and none is free, and each extra thread leaves as soon as it finds
// no queued work. Only work a page asked for is bounded: past the bound it waits its turn, so a
// page can never crowd out what the program does for itself. Each page (document) has a bound of
// its own, so a new page does not wait behind the work of the one it replaced, and all pages
// together have a ceiling.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "framework/clock.h"

namespace lh::framework {

using TaskFn = std::function<void(std::stop_token)>;

// The most tasks one page (one document of a webview) runs at once. Each holds a thread, and what
// a user keeps under way at a time is tens of site requests and a few chat streams, so this is
// rarely met; it keeps a runaway page from exhausting the process. Past it a page's task waits, in
// the order it came, for one of the page's own to end.
inline constexpr std::size_t kMaxPageTasks = 256;

// The most page tasks all pages together run at once: the page bound times this, 512. A page that
// goes away (a reload, a navigation, its window closed) drops its waiting tasks, but its started
// ones run to their end, since what they asked of the site stands, and hold their threads until
// then. So the page shown now gets its whole bound beside a full bound of the page it replaced,
// and a page that reloads in a loop while the site holds its calls waits behind the calls it left
// rather than adding threads. Each task is a thread (8 MiB of stack reserved, only what it touches
// resident) and up to kFilesPerPageTask open files (open_files_budget.h): 512 of them need about
// 2 300 files with the program's own, more than the 1024 a desktop session gives a process unless
// it asks. So the start-up raises the process's soft limit to what the ceiling needs (within the
// hard limit), and where the hard limit is lower it lowers the page bound to what fits instead:
// past it, page tasks wait their turn rather than fail for want of a file.
inline constexpr std::size_t kPagesAtTheCeiling = 2;

struct TaskState;
// The work of one page: created with Runtime::open_page, ended with Runtime::close_page.
struct PageWork;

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
  // `workers` and `blocking_threads` are the pools' idle levels (at least 1 each); each page runs
  // at most `page_task_bound` tasks of spawn_for_page at once (at least 1), all pages together
  // kPagesAtTheCeiling times that.
  Runtime(std::size_t workers, std::size_t blocking_threads,
          std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
          std::size_t page_task_bound = kMaxPageTasks);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Each spawn starts its task at once, on a free thread or a new one. Once shutdown() has begun a
  // task is dropped unstarted instead (finished and aborted), farewell work excepted.
  TaskHandle spawn(TaskFn fn);
  TaskHandle spawn_blocking(TaskFn fn);
  // Work a shutdown lets finish within its grace (a goodbye to a server): not asked to stop when
  // the shutdown begins, only once the grace has passed. What such a task spawns is the same.
  TaskHandle spawn_farewell(TaskFn fn);
  // Runs `fn` on a worker once `delay` has passed on the runtime's clock.
  TaskHandle spawn_after(std::chrono::nanoseconds delay, TaskFn fn);
  // The work of a new page (a document): its tasks are bounded on their own, apart from those of
  // the pages before it.
  std::shared_ptr<PageWork> open_page();
  // The page is gone: its tasks still waiting for their turn are dropped (finished and aborted,
  // never run); those that have started run to their end. Later tasks of the page are dropped too.
  void close_page(const std::shared_ptr<PageWork>& page);
  // Work a page asked for (its commands, its chat streams), on a worker: started at once while the
  // page runs fewer than its bound and all pages fewer than the ceiling, else queued and started
  // as places free, the oldest first of those whose page has a place. What such a task spawns
  // itself is the program's own work.
  TaskHandle spawn_for_page(const std::shared_ptr<PageWork>& page, TaskFn fn);

  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const Clock> clock_ptr() const { return clock_; }
  // Re-reads the clock for due timers (tests call it after moving a FakeClock).
  void poke_timers();
  // Waits until no task is queued or running and no timer is due (timers in the future don't
  // count).
  void wait_idle();
  // Whether the calling thread is one of the runtime's own (extra pool threads included).
  bool on_own_thread() const;
  // The most tasks one page runs at once (all pages together: kPagesAtTheCeiling times it).
  std::size_t page_task_bound() const;
  // Threads the two pools run now, and what they come back to once no task is left.
  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;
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
  TaskHandle submit_new(Pool& pool, TaskFn fn, bool farewell,
                        std::shared_ptr<PageWork> page = nullptr);
  void submit(Pool& pool, std::shared_ptr<TaskState> task);
  // Queues a task for a thread, starting one when none is free; the caller holds the pool's mutex.
  void enqueue(Pool& pool, std::shared_ptr<TaskState> task);
  // Ends the ordinary work of a pool that shutdown() began to drain.
  void drain(Pool& pool);
  bool farewell_work_left();
  // Starts one more thread of the pool; the caller holds the pool's mutex.
  void start_thread(Pool& pool);
  void worker_loop(Pool& pool, std::list<std::thread>::iterator self);
  // Starts the waiting page tasks that now have a place. The caller holds the pool's mutex.
  void start_waiting_page_tasks(Pool& pool);
  // A page's task has ended or was dropped from the queue: its place goes to one that waits. The
  // caller holds the pool's mutex.
  void page_task_ended(Pool& pool, PageWork& page);
  void timer_loop(std::stop_token stop);
  void task_done();

  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
  // Guards timers_ and stopped_; leaf lock (never held while a task runs or is submitted).
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::vector<Timer> timers_;
  // Guards busy_; leaf lock.
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::size_t busy_ = 0;  // queued + running + pending-due timers, guarded by idle_mutex_
  std::jthread timer_thread_;
  bool stopped_ = false;  // guarded by timer_mutex_
  std::stop_source shutdown_;
};

}  // namespace lh::framework
