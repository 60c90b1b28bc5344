/*
 * Converts between RFC 3339 date-time text and signed milliseconds since the Unix epoch, using
 * day-count arithmetic on the proleptic Gregorian calendar. Parsing reads fields left to right
 * with `digits` and `expect`, which share and advance one position, checks each range, then
 * combines days_from_civil with the time of day and subtracts the offset. Formatting splits an
 * instant with utc_parts, which floors toward the earlier day, and civil_from_days turns that day
 * number back into a date.
 */
#include "util/rfc3339.h"

#include <cstdio>

namespace lh::util {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts February and any leap day at the end of the year, so doy needs
  // no leap test. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division: for y = -1 the era is -1, not 0, so yoe stays within 0 to 399.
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

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days counted so far so that dividing by 365 gives the year of the era; doe
  // 146096, the last day of an era, gives (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Exactly `n` ASCII digits at `pos`; advances past them.
std::optional<unsigned> digits(std::string_view t, std::size_t& pos, std::size_t n) {
  // Signs and spaces are refused, so "+123" never reads as a number, and at most four digits are
  // read, so value cannot overflow.
  if (pos + n > t.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = t[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  pos += n;
  return value;
}

bool expect(std::string_view t, std::size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::int64_t> rfc3339_to_unix_ms(std::string_view t) {
  std::size_t pos = 0;
  auto year = digits(t, pos, 4);
  if (!year || !expect(t, pos, '-')) return std::nullopt;
  auto month = digits(t, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect(t, pos, '-')) return std::nullopt;
  auto day = digits(t, pos, 2);
  // The day is checked against the real month length, so "2023-02-29" fails while "2024-02-29"
  // parses.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (pos >= t.size() || (t[pos] != 'T' && t[pos] != 't')) return std::nullopt;
  ++pos;
  auto hour = digits(t, pos, 2);
  if (!hour || *hour > 23 || !expect(t, pos, ':')) return std::nullopt;
  auto minute = digits(t, pos, 2);
  if (!minute || *minute > 59 || !expect(t, pos, ':')) return std::nullopt;
  auto second = digits(t, pos, 2);
  // A second of 60 is accepted and simply adds 60 seconds, landing on the first second of the next
  // minute.
  if (!second || *second > 60) return std::nullopt;
  std::int64_t millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Only the first three fraction digits count and the rest are consumed and dropped, so
      // ".1239" gives 123; a short fraction is scaled below, so ".5" gives 500.
      if (count < 3) millis = millis * 10 + (t[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (; count < 3; ++count) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const bool negative = t[pos] == '-';
    ++pos;
    auto oh = digits(t, pos, 2);
    if (!oh || *oh > 23 || !expect(t, pos, ':')) return std::nullopt;
    auto om = digits(t, pos, 2);
    if (!om || *om > 59) return std::nullopt;
    offset_minutes = (negative ? -1 : 1) * std::int64_t(*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t local = days_from_civil(*year, *month, *day) * kMsPerDay +
                             (std::int64_t(*hour) * 3600 + *minute * 60 + *second) * 1000 + millis;
  // Local time minus offset is UTC: "1970-01-01T01:00:00+01:00" gives 3,600,000 - 60 * 60,000 = 0,
  // and a negative offset adds time instead.
  return local - offset_minutes * 60'000;
}

namespace {

// The UTC calendar date of an instant and the milliseconds into that day (0 to 86,399,999).
struct UtcParts {
  Civil date;
  std::int64_t ms_of_day;
};

UtcParts utc_parts(std::int64_t ms) {
  // C++ division truncates toward zero; the correction below turns it into floor division.
  // Example: ms = -1 gives days 0 and rest -1, corrected to days -1 and rest 86,399,999, which is
  // 1969-12-31T23:59:59.999.
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  return {civil_from_days(days), rest};
}

}  // namespace

std::optional<std::string> unix_ms_to_rfc3339(std::int64_t ms) {
  const auto [c, rest] = utc_parts(ms);
  // Outside 0 to 9999, "%04d" would print a sign or a fifth digit and break the fixed 24-character
  // form.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(c.year), c.month, c.day,
                int(rest / 3'600'000), int(rest / 60'000 % 60), int(rest / 1000 % 60),
                int(rest % 1000));
  return std::string(out);
}

std::string unix_ms_to_rfc3339_offset(std::int64_t ms) {
  const auto [c, rest] = utc_parts(ms);
  char buf[64];
  // "%04lld" pads to four digits but lets negative years and years past 9999 through; n is the
  // written length used to build the string.
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, int(rest / 3'600'000),
                        int(rest / 60'000 % 60), int(rest / 1000 % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (rest % 1000 != 0) {
    n = std::snprintf(buf, sizeof buf, ".%03d", int(rest % 1000));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace lh::util
