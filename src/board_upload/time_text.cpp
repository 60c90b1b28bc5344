/*
 * Converts between Unix milliseconds and RFC 3339 text with integer calendar arithmetic. Parsing
 * validates each field, turns the date into a day count through days_from_civil and subtracts the
 * offset. Formatting splits the milliseconds into days and seconds of the day with floor division,
 * then maps the days back through civil_from_days. unix_now_ms is the only function that reads a
 * clock.
 */
#include "board_upload/time_text.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace lh::board_upload {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts February 29 at the end of a year. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 × 146097 + 135080 − 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// This inverts days_from_civil over 400-year eras of 146097 days; z = 0 gives year 1970, month 1,
// day 1.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12 because it indexes kDays; parse_rfc3339_ms range-checks the month before it
// calls this.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` ASCII digits at `pos`.
std::optional<unsigned> digits(std::string_view t, std::size_t& pos, std::size_t n) {
  if (pos + n > t.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  pos += n;
  return v;
}

// The '\0' default means a single accepted character; the position advances only on a match.
bool take(std::string_view t, std::size_t& pos, char a, char b = '\0') {
  if (pos >= t.size() || (t[pos] != a && (b == '\0' || t[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

std::int64_t unix_now_ms(const framework::Clock& clock) {
  using namespace std::chrono;
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t ms = 0;
  // Whole seconds and the sub-second part are kept apart, so only secs × 1000 and the final
  // addition can overflow, and each of them is checked.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs.count()), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, nanos / 1'000'000, &ms))
    return kMax;
  return ms;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view t) {
  std::size_t p = 0;
  auto year = digits(t, p, 4);
  if (!year || !take(t, p, '-')) return std::nullopt;
  auto month = digits(t, p, 2);
  if (!month || !take(t, p, '-')) return std::nullopt;
  auto day = digits(t, p, 2);
  if (!day || !take(t, p, 'T', 't')) return std::nullopt;
  auto hour = digits(t, p, 2);
  if (!hour || !take(t, p, ':')) return std::nullopt;
  auto minute = digits(t, p, 2);
  if (!minute || !take(t, p, ':')) return std::nullopt;
  auto second = digits(t, p, 2);
  if (!second) return std::nullopt;
  // The month test comes before days_in_month in the || chain, so kDays is never indexed with
  // month 0 or 13; 2023-02-29 fails while 2024-02-29 passes.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;

  std::int64_t millis = 0;
  if (take(t, p, '.')) {
    std::size_t n = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      // Only the first three fraction digits count, and the rest are consumed and dropped: ".5"
      // scales to 500, and ".123456" gives 123.
      if (n < 3) millis = millis * 10 + (t[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) millis *= 10;
  }

  std::int64_t offset_minutes = 0;
  if (!take(t, p, 'Z', 'z')) {
    if (p >= t.size() || (t[p] != '+' && t[p] != '-')) return std::nullopt;
    const int sign = t[p] == '-' ? -1 : 1;
    ++p;
    auto oh = digits(t, p, 2);
    if (!oh || !take(t, p, ':')) return std::nullopt;
    auto om = digits(t, p, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * std::int64_t(*oh * 60 + *om);
  }
  if (p != t.size()) return std::nullopt;

  // For 1970-01-02T00:00:00+01:00, 86400 − 60 × 60 gives 82800 seconds, so 82800000 ms; a second
  // of 60 lands on the next minute's first second.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                               *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::string format_rfc3339_utc_ms(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  // C++ division truncates toward zero, so negative parts are moved down. For example, −1 ms gives
  // secs −1 and ms 999, then days −1 and rem 86399, formatted as 1969-12-31T23:59:59.999+00:00.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(c.year), c.month, c.day,
                        static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                        static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (ms != 0) {
    n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace lh::board_upload
