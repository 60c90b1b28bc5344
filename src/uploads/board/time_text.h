#pragma once
// The wall clock of board uploads in Unix milliseconds (their texts: util/rfc3339.h). Reads the
// injected clock.
#include <cstdint>

#include "framework/clock.h"

namespace lh::board_upload {

// Whole seconds x 1000 plus the milliseconds of the wall clock; 0 before 1970, saturating at the
// largest signed 64-bit value.
std::int64_t unix_now_ms(const framework::Clock& clock);

}  // namespace lh::board_upload
