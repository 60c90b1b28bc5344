#pragma once
// Instants of board uploads: Unix milliseconds, read from and written as RFC 3339 date-times.
// Pure apart from unix_now_ms, which reads the injected clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/clock.h"

namespace lh::board_upload {

// Whole seconds x 1000 plus the milliseconds of the wall clock; 0 before 1970, saturating at the
// largest signed 64-bit value.
std::int64_t unix_now_ms(const framework::Clock& clock);

// An RFC 3339 date-time with any offset ("T"/"t", "Z"/"z", fraction of any length, second 60 of a
// leap second) as Unix milliseconds; digits below the millisecond are dropped. None for any other
// text, an impossible date or an offset beyond 23:59.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The instant in UTC as YYYY-MM-DDTHH:MM:SS, then ".mmm" only when the milliseconds are not zero,
// then "+00:00".
std::string format_rfc3339_utc_ms(std::int64_t unix_ms);

}  // namespace lh::board_upload
