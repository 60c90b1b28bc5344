/*
 * Turns the injected clock's wall time into Unix milliseconds.
 */
#include "uploads/board/time_text.h"

#include <chrono>
#include <limits>

namespace lh::board_upload {

std::int64_t unix_now_ms(const framework::Clock& clock) {
  using namespace std::chrono;
  const auto since = clock.system_now().time_since_epoch();
  // Times before the epoch give 0.
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t ms = 0;
  // 1.5009 s gives 1000 + 500 = 1500 ms. Overflow in either step saturates at kMax.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs.count()), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, nanos / 1'000'000, &ms))
    return kMax;
  return ms;
}

}  // namespace lh::board_upload
