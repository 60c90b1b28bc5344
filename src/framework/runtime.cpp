#include "framework/runtime.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

namespace lh::framework {

struct TaskState {
  TaskFn fn;
  bool farewell = false;
  // The page whose work this is (it counts against the page's bound and the ceiling), or none.
  std::shared_ptr<PageWork> page;
  std::uint64_t order = 0;  // when it came, among page tasks: the oldest waiting starts first
  std::stop_source stop;
  std::mutex mutex;  // guards finished; leaf lock
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> aborted{false};

  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
      fn = nullptr;
    }
    cv.notify_all();
  }
};

void TaskHandle::abort() const {
  if (!state_) return;
  state_->aborted.store(true);
  state_->stop.request_stop();
}
bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}
bool TaskHandle::is_aborted() const {
  return state_ && state_->aborted.load();
}
void TaskHandle::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->finished; });
}

// The work of one page. Guarded by the workers pool's mutex.
struct PageWork {
  std::size_t tasks = 0;  // its tasks queued or running
  // Its tasks past a bound, in the order they came.
  std::deque<std::shared_ptr<TaskState>> waiting;
  bool closed = false;  // the page is gone: nothing of it starts any more
};

namespace {
// The task this thread runs now: what it spawns inherits its farewell.
thread_local const TaskState* current_task = nullptr;
// The runtime whose thread this is: set once as the thread starts, so that on_own_thread() needs
// no look at the pools' thread lists, which change as extra threads come and go.
thread_local const Runtime* own_runtime = nullptr;
}  // namespace

struct Runtime::Pool {
  Pool(std::size_t idle, std::size_t page_bound)
      : idle_level(idle),
        page_bound(std::max<std::size_t>(page_bound, 1)),
        page_ceiling(this->page_bound * kPagesAtTheCeiling) {}
  const std::size_t idle_level;    // threads kept while there is no work
  const std::size_t page_bound;    // one page's tasks queued or running at most; the rest wait
  const std::size_t page_ceiling;  // all pages' tasks queued or running at most
  // Guards everything below; leaf lock: never held while a task runs, while a stop is requested
  // (stop callbacks run then) or while a thread is joined. New threads are started under it.
  std::mutex mutex;
  std::condition_variable cv;  // a task was queued, or the pool is stopping
  std::deque<std::shared_ptr<TaskState>> queue;
  std::vector<std::shared_ptr<TaskState>> running;
  std::size_t page_tasks = 0;  // page tasks in `queue` or `running`
  // The pages with tasks waiting (each task in its page's `waiting`); they move to `queue` as
  // places free.
  std::vector<std::shared_ptr<PageWork>> waiting_pages;
  std::uint64_t page_orders = 0;  // page tasks that came so far
  bool draining = false;          // shutdown began: only farewell work is taken
  bool stopping = false;
  // Live threads, each with its own entry (it moves it to `exited` when it leaves).
  std::list<std::thread> threads;
  // Threads that have left, not yet joined: the next one to leave joins them, or the shutdown.
  std::vector<std::thread> exited;
  // Live threads not running a task (starting, waiting or between two tasks). A queued task is
  // taken without delay as long as the queue is no longer than this.
  std::size_t free = 0;
  // The most live threads since the pool last gave freed memory back.
  std::size_t most_threads = 0;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads,
                 std::shared_ptr<const Clock> clock, std::size_t page_task_bound)
    : clock_(std::move(clock)),
      workers_(std::make_unique<Pool>(std::max<std::size_t>(workers, 1), page_task_bound)),
      blocking_(
          std::make_unique<Pool>(std::max<std::size_t>(blocking_threads, 1), page_task_bound)) {
  for (Pool* pool : {workers_.get(), blocking_.get()}) {
    std::lock_guard lock(pool->mutex);
    for (std::size_t i = 0; i < pool->idle_level; ++i) start_thread(*pool);
  }
  timer_thread_ = std::jthread([this](std::stop_token st) {
    own_runtime = this;
    timer_loop(st);
  });
}

void Runtime::start_thread(Pool& pool) {
  auto self = pool.threads.emplace(pool.threads.end());
  try {
    // The new thread waits for the caller's lock before it looks at its entry.
    *self = std::thread([this, &pool, self] { worker_loop(pool, self); });
  } catch (...) {
    pool.threads.erase(self);
    throw;
  }
  ++pool.free;
  pool.most_threads = std::max(pool.most_threads, pool.threads.size());
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown(std::chrono::nanoseconds grace) {
  {
    std::lock_guard lock(timer_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Farewell work gets the grace from the moment the shutdown began, counted on the runtime's
  // clock (which may be a test's): read before anything is asked to stop.
  const auto deadline =
      clock_->steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace);
  timer_thread_.request_stop();
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  // Ordinary work ends now: its transfers watch this token, and its tasks their own.
  shutdown_.request_stop();
  for (Pool* pool : {workers_.get(), blocking_.get()}) drain(*pool);
  while (farewell_work_left() && clock_->steady_now() < deadline) {
    // Woken as tasks end; the clock is read again at least every 10 ms.
    std::unique_lock lock(idle_mutex_);
    idle_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  for (Pool* pool : {workers_.get(), blocking_.get()}) {
    std::vector<std::shared_ptr<TaskState>> running;
    std::deque<std::shared_ptr<TaskState>> queued;
    // Once stopping, no thread is started and none touches these lists: each just returns.
    std::list<std::thread> threads;
    std::vector<std::thread> exited;
    {
      std::lock_guard lock(pool->mutex);
      pool->stopping = true;
      running = pool->running;
      queued.swap(pool->queue);
      for (auto& page : pool->waiting_pages) {
        queued.insert(queued.end(), page->waiting.begin(), page->waiting.end());
        page->waiting.clear();
      }
      pool->waiting_pages.clear();
      threads.swap(pool->threads);
      exited.swap(pool->exited);
    }
    // Outside the pool's lock: stop callbacks run here.
    for (auto& task : running) {
      task->aborted.store(true);
      task->stop.request_stop();
    }
    for (auto& task : queued) {
      task->aborted.store(true);
      task->finish();
      task_done();
    }
    pool->cv.notify_all();
    for (auto& t : threads) t.join();
    for (auto& t : exited) t.join();
  }
  for (auto& timer : timers_) timer.task->finish();
  timers_.clear();
}

void Runtime::drain(Pool& pool) {
  std::vector<std::shared_ptr<TaskState>> running;
  std::vector<std::shared_ptr<TaskState>> dropped;
  {
    std::lock_guard lock(pool.mutex);
    pool.draining = true;
    for (auto& task : pool.running)
      if (!task->farewell) running.push_back(task);
    auto drop = [&](const std::shared_ptr<TaskState>& task) {
      if (task->farewell) return false;
      dropped.push_back(task);
      return true;
    };
    for (auto& page : pool.waiting_pages) std::erase_if(page->waiting, drop);
    std::vector<PageWork*> freed;
    std::erase_if(pool.queue, [&](const std::shared_ptr<TaskState>& task) {
      if (!drop(task)) return false;
      if (task->page) freed.push_back(task->page.get());
      return true;
    });
    // Dropped page tasks leave their places to farewell work still waiting.
    for (PageWork* page : freed) page_task_ended(pool, *page);
  }
  // Tasks that wait on something long (a stream) end at their stop token instead of holding the
  // shutdown up.
  for (auto& task : running) {
    task->aborted.store(true);
    task->stop.request_stop();
  }
  for (auto& task : dropped) {
    task->aborted.store(true);
    task->finish();
    task_done();
  }
}

bool Runtime::farewell_work_left() {
  for (Pool* pool : {workers_.get(), blocking_.get()}) {
    std::lock_guard lock(pool->mutex);
    auto farewell = [](const std::shared_ptr<TaskState>& task) { return task->farewell; };
    if (std::ranges::any_of(pool->queue, farewell) ||
        std::ranges::any_of(pool->running, farewell) ||
        std::ranges::any_of(pool->waiting_pages, [&](const std::shared_ptr<PageWork>& page) {
          return std::ranges::any_of(page->waiting, farewell);
        }))
      return true;
  }
  return false;
}

void Runtime::task_done() {
  {
    std::lock_guard lock(idle_mutex_);
    --busy_;
  }
  idle_cv_.notify_all();
}

void Runtime::submit(Pool& pool, std::shared_ptr<TaskState> task) {
  {
    std::lock_guard lock(idle_mutex_);
    ++busy_;
  }
  std::vector<std::shared_ptr<TaskState>> dropped;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping || (pool.draining && !task->farewell) || (task->page && task->page->closed)) {
      // Shutdown began, or the page is gone: dropped unstarted, as queued work is.
      task->aborted.store(true);
      dropped.push_back(std::move(task));
    } else if (task->page) {
      PageWork& page = *task->page;
      task->order = pool.page_orders++;
      // Those aborted while they waited (a stream replaced) leave now rather than when their turn
      // comes, so that what they hold cannot pile up behind a full bound.
      std::erase_if(page.waiting, [&](const std::shared_ptr<TaskState>& waiting) {
        if (!waiting->aborted.load()) return false;
        dropped.push_back(waiting);
        return true;
      });
      if (page.waiting.empty() && page.tasks < pool.page_bound &&
          pool.page_tasks < pool.page_ceiling) {
        ++page.tasks;
        ++pool.page_tasks;
        enqueue(pool, std::move(task));
      } else {
        if (std::ranges::find(pool.waiting_pages, task->page) == pool.waiting_pages.end())
          pool.waiting_pages.push_back(task->page);
        page.waiting.push_back(std::move(task));
      }
    } else {
      enqueue(pool, std::move(task));
    }
  }
  for (auto& gone : dropped) {
    gone->finish();
    task_done();
  }
}

void Runtime::enqueue(Pool& pool, std::shared_ptr<TaskState> task) {
  // A thread for every queued task: one the system could not give earlier is made up now.
  while (pool.queue.size() >= pool.free) {
    try {
      start_thread(pool);
    } catch (...) {
      // No thread to give now: the task waits for one of the pool's own.
      break;
    }
  }
  pool.queue.push_back(std::move(task));
  pool.cv.notify_one();
}

void Runtime::start_waiting_page_tasks(Pool& pool) {
  while (pool.page_tasks < pool.page_ceiling) {
    // The oldest waiting task of a page that has a place of its own.
    PageWork* next = nullptr;
    for (const auto& page : pool.waiting_pages) {
      if (page->waiting.empty() || page->tasks >= pool.page_bound) continue;
      if (!next || page->waiting.front()->order < next->waiting.front()->order) next = page.get();
    }
    if (!next) break;
    auto task = std::move(next->waiting.front());
    next->waiting.pop_front();
    ++next->tasks;
    ++pool.page_tasks;
    enqueue(pool, std::move(task));
  }
  std::erase_if(pool.waiting_pages,
                [](const std::shared_ptr<PageWork>& page) { return page->waiting.empty(); });
}

void Runtime::page_task_ended(Pool& pool, PageWork& page) {
  --page.tasks;
  --pool.page_tasks;
  start_waiting_page_tasks(pool);
}

namespace {
// How many extra threads a pool must have run before its return to the idle level gives memory
// back.
constexpr std::size_t kTrimAfterExtraThreads = 8;

// Extra threads leave their malloc arenas holding what their tasks freed; once a pool is back at
// its idle level that memory goes back to the system instead of staying with the process.
void give_back_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
}  // namespace

void Runtime::worker_loop(Pool& pool, std::list<std::thread>::iterator self) {
  own_runtime = this;
  std::unique_lock lock(pool.mutex);
  for (;;) {
    if (!pool.queue.empty()) {
      auto task = std::move(pool.queue.front());
      pool.queue.pop_front();
      pool.running.push_back(task);
      --pool.free;
      lock.unlock();
      if (!task->aborted.load() && task->fn) {
        current_task = task.get();
        try {
          task->fn(task->stop.get_token());
        } catch (...) {
          // A task's failure is its own; it must never take the worker down.
        }
        current_task = nullptr;
      }
      lock.lock();
      std::erase(pool.running, task);
      ++pool.free;
      if (task->page) page_task_ended(pool, *task->page);
      lock.unlock();
      task->finish();
      task_done();
      lock.lock();
      continue;
    }
    if (pool.stopping) {
      --pool.free;
      return;
    }
    if (pool.threads.size() > pool.idle_level) {
      // An extra thread with nothing to take leaves, so the pool comes back to its idle level.
      --pool.free;
      std::vector<std::thread> earlier;
      earlier.swap(pool.exited);
      pool.exited.push_back(std::move(*self));
      pool.threads.erase(self);
      // Only after real growth: a load just above the idle level would trim after every task.
      const bool trim = pool.threads.size() == pool.idle_level &&
                        pool.most_threads >= pool.idle_level + kTrimAfterExtraThreads;
      if (trim) pool.most_threads = pool.idle_level;
      lock.unlock();
      // They have left already: each join only waits for the end of a thread's last return.
      for (auto& t : earlier) t.join();
      if (trim) give_back_freed_memory();
      return;
    }
    pool.cv.wait(lock);
  }
}

TaskHandle Runtime::submit_new(Pool& pool, TaskFn fn, bool farewell,
                               std::shared_ptr<PageWork> page) {
  auto task = std::make_shared<TaskState>();
  task->fn = std::move(fn);
  task->farewell = farewell || (current_task && current_task->farewell);
  task->page = std::move(page);
  submit(pool, task);
  return TaskHandle(task);
}

TaskHandle Runtime::spawn(TaskFn fn) {
  return submit_new(*workers_, std::move(fn), false);
}

TaskHandle Runtime::spawn_blocking(TaskFn fn) {
  return submit_new(*blocking_, std::move(fn), false);
}

TaskHandle Runtime::spawn_farewell(TaskFn fn) {
  return submit_new(*workers_, std::move(fn), true);
}

std::shared_ptr<PageWork> Runtime::open_page() {
  return std::make_shared<PageWork>();
}

void Runtime::close_page(const std::shared_ptr<PageWork>& page) {
  if (!page) return;
  std::vector<std::shared_ptr<TaskState>> dropped;
  {
    Pool& pool = *workers_;
    std::lock_guard lock(pool.mutex);
    if (page->closed) return;
    page->closed = true;
    dropped.assign(page->waiting.begin(), page->waiting.end());
    page->waiting.clear();
    std::erase(pool.waiting_pages, page);
    // Those that have a place but no thread yet have not started either.
    std::size_t freed = 0;
    std::erase_if(pool.queue, [&](const std::shared_ptr<TaskState>& task) {
      if (task->page != page) return false;
      dropped.push_back(task);
      ++freed;
      return true;
    });
    for (; freed > 0; --freed) page_task_ended(pool, *page);
  }
  for (auto& task : dropped) {
    task->aborted.store(true);
    task->finish();
    task_done();
  }
}

TaskHandle Runtime::spawn_for_page(const std::shared_ptr<PageWork>& page, TaskFn fn) {
  if (!page) {
    // No page to count it against: nothing a page asked for runs unbounded.
    auto task = std::make_shared<TaskState>();
    task->aborted.store(true);
    task->finish();
    return TaskHandle(task);
  }
  return submit_new(*workers_, std::move(fn), false, page);
}

TaskHandle Runtime::spawn_after(std::chrono::nanoseconds delay, TaskFn fn) {
  auto task = std::make_shared<TaskState>();
  task->fn = std::move(fn);
  auto due =
      clock_->steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  {
    std::lock_guard lock(timer_mutex_);
    if (stopped_) {
      task->finish();
      return TaskHandle(task);
    }
    timers_.push_back({due, task});
  }
  timer_cv_.notify_all();
  return TaskHandle(task);
}

bool Runtime::on_own_thread() const {
  return own_runtime == this;
}

std::size_t Runtime::thread_count() const {
  std::size_t n = 0;
  for (Pool* pool : {workers_.get(), blocking_.get()}) {
    std::lock_guard lock(pool->mutex);
    n += pool->threads.size();
  }
  return n;
}

std::size_t Runtime::page_task_bound() const {
  return workers_->page_bound;
}

std::size_t Runtime::idle_thread_count() const {
  return workers_->idle_level + blocking_->idle_level;
}

void Runtime::poke_timers() {
  timer_cv_.notify_all();
}

void Runtime::timer_loop(std::stop_token stop) {
  std::unique_lock lock(timer_mutex_);
  while (!stop.stop_requested()) {
    auto now = clock_->steady_now();
    std::vector<std::shared_ptr<TaskState>> due;
    std::erase_if(timers_, [&](const Timer& t) {
      if (t.task->aborted.load()) {
        t.task->finish();
        return true;
      }
      if (t.due <= now) {
        due.push_back(t.task);
        return true;
      }
      return false;
    });
    if (!due.empty()) {
      lock.unlock();
      for (auto& task : due) submit(*workers_, task);
      lock.lock();
      continue;
    }
    // Real time and an injected clock may differ, so poll as well as wait for pokes.
    timer_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void Runtime::wait_idle() {
  std::unique_lock lock(idle_mutex_);
  idle_cv_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace lh::framework
