// The wall clock of board uploads: the injected clock in Unix milliseconds.
#include "uploads/board/time_text.h"

#include <gtest/gtest.h>

namespace lh::board_upload {
namespace {

TEST(TimeText, NowReadsTheInjectedClockInMilliseconds) {
  using namespace std::chrono;
  framework::FakeClock clock(system_clock::time_point{seconds{1'800'000'000}});
  EXPECT_EQ(unix_now_ms(clock), 1'800'000'000'000);
  clock.advance(microseconds{1'999});  // truncated, not rounded
  EXPECT_EQ(unix_now_ms(clock), 1'800'000'000'001);
  framework::FakeClock before_1970(system_clock::time_point{seconds{-5}});
  EXPECT_EQ(unix_now_ms(before_1970), 0);
}

}  // namespace
}  // namespace lh::board_upload
