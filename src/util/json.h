#pragma once
// JSON helpers: parsing into values, JSON text of a string, and the wording of type mismatches that
// the command argument readers hand to the page.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lh::util {

using Json = nlohmann::json;                 // keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order (records with a field order)

// Parses one JSON text. Invalid JSON (also a lone surrogate escape) gives the parser's message.
std::expected<Json, std::string> parse_json(std::string_view text);

// Whether arrays and objects nest at most `max_depth` deep, brackets inside strings not counted.
// Exact for valid JSON; text that is not JSON is for the parser to refuse. Lets a parser refuse
// deep input before it recurses.
bool json_nesting_within(std::string_view text, int max_depth);

// JSON text of a string; invalid UTF-8 is replaced, never thrown on.
std::string json_string(std::string_view text);

// Serialises a value; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

// The member `key` of an object; null when `value` is no object or has no such member.
const Json* json_member(const Json& value, const char* key);
// The member `key` when it is a string; else null.
const std::string* json_text_member(const Json& value, const char* key);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string describe_json(const Json& value);

// "invalid type: <found>, expected <expected>".
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: <found>, expected <expected>".
std::string invalid_value(const Json& found, std::string_view expected);

}  // namespace lh::util
