/*
 * A thin layer over nlohmann::json: parsing that reports errors as values instead of exceptions,
 * compact serialisation that replaces invalid UTF-8, member lookups that return null instead of
 * throwing, and mismatch messages built from describe_json.
 */
#include "util/json.h"

namespace lh::util {

std::expected<Json, std::string> parse_json(std::string_view text) {
  // The JSON parser stops at a NUL byte as if the text ended there; JSON allows none anywhere.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("syntax error: invalid character NUL"));
  try {
    // The library throws on invalid JSON; the catch turns its message into the error value.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // One pass without parsing: a quote switches string mode on and off, and a backslash inside a
  // string skips the next character so that \" does not end it. With max_depth 1, [[1]] fails at
  // its second '[', while ["[["] passes.
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers at depth zero are ignored, so the count never goes negative.
      --depth;
    }
  }
  return true;
}

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // The string is shown as JSON text, quotes and escapes included.
      return "string " + dump_json(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_json(found) + ", expected " + std::string(expected);
}

const Json* json_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const Json& value, const char* key) {
  const Json* m = json_member(value, key);
  // The pointer refers into `value`, so it is valid only while `value` lives unchanged.
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace lh::util
