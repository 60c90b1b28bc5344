#pragma once
// Random UUIDs version 4 from the system's CSPRNG, written as 36 lower-case hex characters with
// hyphens.
#include <optional>
#include <string>
#include <string_view>

namespace lh::util {

// Nothing when the random generator fails (never a predictable id).
std::optional<std::string> uuid_v4();
// Whether the text is a canonical lower-case UUID version 4: 8-4-4-4-12 lower-case hex digits with
// '4' as the fifteenth character. The variant digit is not examined.
bool is_canonical_uuid_v4(std::string_view text);

}  // namespace lh::util
