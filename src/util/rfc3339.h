#pragma once
// RFC 3339 date and time texts ("2026-01-02T03:04:05.678+01:00") and milliseconds since the Unix
// epoch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lh::util {

// The instant in milliseconds since 1970-01-01T00:00:00Z (negative before it), or none when the
// text is not exactly one RFC 3339 date-time: 'T' or 't' between date and time, a fraction of any
// number of digits (cut to milliseconds), 'Z', 'z' or a numeric offset; a second of 60 counts as
// the next second.
std::optional<std::int64_t> rfc3339_to_unix_ms(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for instants in the years 0000 to 9999, else none.
std::optional<std::string> unix_ms_to_rfc3339(std::int64_t ms);

// The instant in UTC as YYYY-MM-DDTHH:MM:SS, then ".mmm" only when the milliseconds are not zero,
// then "+00:00"; any year.
std::string unix_ms_to_rfc3339_offset(std::int64_t ms);

}  // namespace lh::util
