#pragma once
// Reads a call's JSON object. One member (the file contents of upload commands, a JSON array of up
// to millions of numbers) can be streamed straight into a byte vector without building a JSON DOM
// for it; every element is still validated, and the whole text must be valid JSON.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace lh::util {

// Deepest nesting of a call's arguments (the object itself is the first level).
inline constexpr int kMaxPayloadDepth = 128;

struct PayloadObject {
  // The top-level value when it is not an object (members stays empty then).
  std::optional<Json> non_object;
  // Every member, except the streamed one when it was an array.
  Json members = Json::object();
  // The streamed member, when it was present and a JSON array: its bytes, or the first element's
  // mismatch reason ("invalid value: integer `256`, expected u8").
  std::optional<std::expected<std::vector<std::uint8_t>, std::string>> streamed;
  // For each member whose value is an object with a field name given twice: the first name that
  // repeats an earlier one, decoded as a record reads it. A record argument refuses it, since the
  // object keeps only the later value. Fields of nested objects are not looked at.
  std::map<std::string, std::string, std::less<>> repeated_fields;
};

// The element rules of the byte and number arguments, the same for every reader of them. A JSON
// integer has no sign of zero: -0 is the integer 0. A negative or too large integer is an invalid
// value, anything else (a number with a fraction or exponent, a string, ...) an invalid type;
// `expected` names what was expected in the reason.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& value,
                                                        std::string_view expected);
std::expected<std::uint8_t, std::string> read_byte(const Json& value);

// Why a call's text could not be read, and where: `member` names the top-level member whose value
// held the unreadable text, and is empty where the text as a whole is not an object of members
// (a broken name, separator or end).
struct PayloadError {
  std::string member;
  std::string reason;
};

// Parses `text` as one JSON value. When it is an object and `stream_key` is not empty, a member of
// that exact name whose value is an array is read element by element into bytes (0 to 255 each). A
// later member of the same name replaces an earlier one, as for every other member (its repeated
// field too). Invalid JSON anywhere, or nesting deeper than kMaxPayloadDepth, fails with a
// description of the error and, where it lies in a member's value, that member's name.
std::expected<PayloadObject, PayloadError> parse_payload_object(std::string_view text,
                                                                std::string_view stream_key = {});

// Reads a JSON array of byte values (the whole text), for benchmarks and fuzzing.
std::expected<std::expected<std::vector<std::uint8_t>, std::string>, std::string> parse_byte_array(
    std::string_view text);

}  // namespace lh::util
