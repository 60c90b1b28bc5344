#include "platform/open_files_limit.h"

#include <sys/resource.h>

#include <atomic>
#include <mutex>

namespace lh::platform {

namespace {
static_assert(RLIM_INFINITY == UINT64_MAX, "no limit reads as UINT64_MAX");

// The soft limit before the program first changed it: read in a forked child, so a lock-free
// atomic rather than anything guarded. 0 until then.
std::atomic<std::uint64_t> started_soft{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
// Guards the read and the change of the limit, so that the first one is what is kept; leaf lock.
std::mutex change_mutex;
}  // namespace

std::optional<OpenFilesLimit> open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return OpenFilesLimit{limit.rlim_cur, limit.rlim_max};
}

bool set_open_files_soft_limit(std::uint64_t soft) {
  std::lock_guard lock(change_mutex);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == soft) return true;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = soft;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (started_soft.load() == 0) started_soft.store(before);
  return true;
}

void restore_started_open_files_limit() {
  const std::uint64_t soft = started_soft.load();
  if (soft == 0) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = soft < limit.rlim_max ? soft : limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace lh::platform
