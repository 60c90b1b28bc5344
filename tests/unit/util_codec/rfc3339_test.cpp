#include <gtest/gtest.h>

#include "util/rfc3339.h"

namespace lh::util {
namespace {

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
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_unix_ms(c.text), c.ms) << c.text;
}

TEST(Rfc3339, WritesUtcWithMillisecondsAndReadsItBack) {
  EXPECT_EQ(unix_ms_to_rfc3339(1'800'000'000'123), "2027-01-15T08:00:00.123Z");
  EXPECT_EQ(unix_ms_to_rfc3339(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(unix_ms_to_rfc3339(std::int64_t(1) << 60), std::nullopt);
  for (std::int64_t ms : {std::int64_t(0), std::int64_t(951'825'600'001), std::int64_t(-62'000)})
    EXPECT_EQ(rfc3339_to_unix_ms(*unix_ms_to_rfc3339(ms)), ms) << ms;
}

}  // namespace
}  // namespace lh::util
