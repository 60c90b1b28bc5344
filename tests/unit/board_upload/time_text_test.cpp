// Instants of board uploads: the injected wall clock, RFC 3339 reading and the expiry text.
#include "board_upload/time_text.h"

#include <gtest/gtest.h>

namespace lh::board_upload {
namespace {

// The clock is injected, so the value is exact: 1,800,000,000 s reads as 1,800,000,000,000 ms.
// Adding 1,999 µs adds just 1 ms, because sub-millisecond parts are cut off. An instant before the
// epoch reads as 0 rather than as a negative number.
TEST(TimeText, NowReadsTheInjectedClockInMilliseconds) {
  using namespace std::chrono;
  framework::FakeClock clock(system_clock::time_point{seconds{1'800'000'000}});
  EXPECT_EQ(unix_now_ms(clock), 1'800'000'000'000);
  clock.advance(microseconds{1'999});  // truncated, not rounded
  EXPECT_EQ(unix_now_ms(clock), 1'800'000'000'001);
  framework::FakeClock before_1970(system_clock::time_point{seconds{-5}});
  EXPECT_EQ(unix_now_ms(before_1970), 0);
}

// Every offset row names the same instant: 09:15 at +01:00 and 03:45 at -04:30 both equal 08:15 at
// Z. T and Z may be lower case, fractions of any length are cut to milliseconds, and second 60
// maps to the start of the next minute. Refused: days or months that do not exist, hour 24, a
// missing offset, a space separator, an empty fraction, an offset without its colon, a 24-hour
// offset, missing seconds, a two-digit year, trailing space and empty text.
TEST(TimeText, ReadsRfc3339WithAnyOffset) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-15T08:15:00Z", 1'800'000'900'000},
      {"2027-01-15T09:15:00+01:00", 1'800'000'900'000},
      {"2027-01-15T03:45:00-04:30", 1'800'000'900'000},
      {"2027-01-15t08:15:00z", 1'800'000'900'000},
      {"2027-01-15T08:15:00.5Z", 1'800'000'900'500},
      {"2027-01-15T08:15:00.123999Z", 1'800'000'900'123},  // below the millisecond: dropped
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},  // a leap second
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-15T24:00:00Z", std::nullopt},
      {"2027-01-15T08:15:00", std::nullopt},
      {"2027-01-15 08:15:00Z", std::nullopt},
      {"2027-01-15T08:15:00.Z", std::nullopt},
      {"2027-01-15T08:15:00+0100", std::nullopt},
      {"2027-01-15T08:15:00+24:00", std::nullopt},
      {"2027-01-15T08:15Z", std::nullopt},
      {"27-01-15T08:15:00Z", std::nullopt},
      {"2027-01-15T08:15:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

// Output always ends in +00:00 and carries three fraction digits only when the milliseconds are
// non-zero, keeping leading and trailing zeros (007, 120). The loop checks that parsing each
// formatted value gives back the same number of milliseconds.
TEST(TimeText, ExpiryTextIsUtcWithAFractionOnlyWhenNeeded) {
  EXPECT_EQ(format_rfc3339_utc_ms(1'800'000'900'000), "2027-01-15T08:15:00+00:00");
  EXPECT_EQ(format_rfc3339_utc_ms(1'800'000'900'007), "2027-01-15T08:15:00.007+00:00");
  EXPECT_EQ(format_rfc3339_utc_ms(1'800'000'900'120), "2027-01-15T08:15:00.120+00:00");
  EXPECT_EQ(format_rfc3339_utc_ms(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc_ms(951'782'400'000), "2000-02-29T00:00:00+00:00");
  for (std::int64_t ms : {0LL, 1LL, 951'782'399'999LL, 1'800'000'900'123LL, 253'402'300'799'999LL})
    EXPECT_EQ(parse_rfc3339_ms(format_rfc3339_utc_ms(ms)), ms) << ms;
}

}  // namespace
}  // namespace lh::board_upload
