/*
 * Converts between RFC 3339 text and signed Unix milliseconds. Reading accepts any offset and
 * lower-case 't' or 'z', truncates fractions to milliseconds and refuses malformed or impossible
 * fields. Two writers emit UTC: one always with three fraction digits and 'Z', the other with
 * "+00:00" and a fraction only when the milliseconds are not zero. The round-trip loops tie the
 * readers and writers together.
 */
#include <gtest/gtest.h>

#include "util/rfc3339.h"

namespace lh::util {
namespace {

// Offsets are subtracted to reach UTC: 09:00+01:00 and 02:30-05:30 are both 08:00Z. A 15-minute
// shift adds 900'000 ms, and fractions are cut rather than rounded, so .5 is 500 and .123999 is
// 123.
TEST(Rfc3339, ReadsDateTimesWithAnyOffsetAsUtcMilliseconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2027-01-15T08:00:00Z", 1'800'000'000'000},
      {"2027-01-15t08:00:00z", 1'800'000'000'000},
      {"2027-01-15T09:00:00+01:00", 1'800'000'000'000},
      {"2027-01-15T02:30:00-05:30", 1'800'000'000'000},
      {"2027-01-15T08:00:00.5Z", 1'800'000'000'500},
      {"2027-01-15T08:00:00.123456789Z", 1'800'000'000'123},
      {"2000-02-29T12:00:00Z", 951'825'600'000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},  // a leap second reads as the next second
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-15T08:15:00Z", 1'800'000'900'000},
      {"2027-01-15T09:15:00+01:00", 1'800'000'900'000},
      {"2027-01-15T03:45:00-04:30", 1'800'000'900'000},
      {"2027-01-15t08:15:00z", 1'800'000'900'000},
      {"2027-01-15T08:15:00.5Z", 1'800'000'900'500},
      {"2027-01-15T08:15:00.123999Z", 1'800'000'900'123},  // below the millisecond: dropped
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      // Not RFC 3339 date-times.
      {"2027-01-15 08:00:00Z", std::nullopt},
      {"2027-01-15T08:00:00", std::nullopt},
      {"2027-01-15T08:00Z", std::nullopt},
      {"2027-1-15T08:00:00Z", std::nullopt},
      {"2027-02-29T08:00:00Z", std::nullopt},
      {"2027-13-01T08:00:00Z", std::nullopt},
      {"2027-01-15T24:00:00Z", std::nullopt},
      {"2027-01-15T08:00:00.Z", std::nullopt},
      {"2027-01-15T08:00:00+0100", std::nullopt},
      {"2027-01-15T08:00:00+24:00", std::nullopt},
      {"2027-01-15T08:00:00Z ", std::nullopt},
      {" 2027-01-15T08:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2027-01-15T08:15:00", std::nullopt},
      {"2027-01-15 08:15:00Z", std::nullopt},
      {"2027-01-15T08:15:00.Z", std::nullopt},
      {"2027-01-15T08:15:00+0100", std::nullopt},
      {"2027-01-15T08:15:00+24:00", std::nullopt},
      {"2027-01-15T08:15Z", std::nullopt},
      {"27-01-15T08:15:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-15T24:00:00Z", std::nullopt},
      {"2027-01-15T08:15:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  // A refused text must come back as nullopt, not as a number.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_unix_ms(c.text), c.ms) << c.text;
}

// Times before the epoch are negative: -1 ms is written as the last millisecond of the preceding
// second.
TEST(Rfc3339, WritesUtcWithMillisecondsAndReadsItBack) {
  EXPECT_EQ(unix_ms_to_rfc3339(1'800'000'000'123), "2027-01-15T08:00:00.123Z");
  EXPECT_EQ(unix_ms_to_rfc3339(-1), "1969-12-31T23:59:59.999Z");
  // Too large a count yields no text rather than a wrapped-around time.
  EXPECT_EQ(unix_ms_to_rfc3339(std::int64_t(1) << 60), std::nullopt);
  for (std::int64_t ms : {std::int64_t(0), std::int64_t(951'825'600'001), std::int64_t(-62'000)})
    EXPECT_EQ(rfc3339_to_unix_ms(*unix_ms_to_rfc3339(ms)), ms) << ms;
}

// The fraction keeps three digits once present, so 7 ms is .007 and 120 ms is .120; zero
// milliseconds drop it entirely.
TEST(Rfc3339, OffsetFormIsUtcWithAFractionOnlyWhenNeeded) {
  EXPECT_EQ(unix_ms_to_rfc3339_offset(1'800'000'900'000), "2027-01-15T08:15:00+00:00");
  EXPECT_EQ(unix_ms_to_rfc3339_offset(1'800'000'900'007), "2027-01-15T08:15:00.007+00:00");
  EXPECT_EQ(unix_ms_to_rfc3339_offset(1'800'000'900'120), "2027-01-15T08:15:00.120+00:00");
  EXPECT_EQ(unix_ms_to_rfc3339_offset(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(unix_ms_to_rfc3339_offset(951'782'400'000), "2000-02-29T00:00:00+00:00");
  for (std::int64_t ms : {0LL, 1LL, 951'782'399'999LL, 1'800'000'900'123LL, 253'402'300'799'999LL})
    EXPECT_EQ(rfc3339_to_unix_ms(unix_ms_to_rfc3339_offset(ms)), ms) << ms;
}

}  // namespace
}  // namespace lh::util
