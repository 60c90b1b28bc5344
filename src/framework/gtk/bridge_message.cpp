/*
 * Reads the bridge's framed wire text and the head of a call, and builds the reply and callback
 * scripts sent back to the page. parse_bridge_frame splits a frame into key, call id, kind and
 * payload, and same_invoke_key checks that key. Once a call's pieces are joined, read_call_head
 * reads only the command name and where the arguments begin, and finish_call_args trims the
 * remaining text down to the arguments object. Scanning is done byte by byte; only the name token
 * is decoded with nlohmann::json.
 */
#include "framework/gtk/bridge_message.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

namespace lh::framework::gtk {

namespace {

constexpr const char* kNotACall = "The command message is not a JSON object.";
constexpr const char* kBadName = "The command name is empty or too long.";
constexpr const char* kNotAnObject = "The command arguments are not a JSON object.";
constexpr const char* kBadFrame = "The command message is not a bridge frame.";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && is_blank(s[at])) ++at;
  return at;
}

// A decimal number without sign or leading zero, up to the next ':'.
template <class T>
bool read_number(std::string_view& rest, T& out) {
  auto colon = rest.find(':');
  // An empty number is refused, and so is one of more than 20 digits, which is already longer than
  // the largest 64-bit value. from_chars still refuses any value that overflows T.
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return false;
  // "07:" is refused and "0:" is read; parse_bridge_frame then refuses a call id of 0.
  if (colon > 1 && rest[0] == '0') return false;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + colon, out);
  if (ec != std::errc() || end != rest.data() + colon) return false;
  rest.remove_prefix(colon + 1);
  return true;
}

// The JSON string token at `at` (quotes included), at most `limit` bytes long.
std::expected<std::string_view, std::string> string_token(std::string_view s, std::size_t at,
                                                          std::size_t limit) {
  if (at >= s.size() || s[at] != '"') return std::unexpected(std::string(kNotACall));
  std::size_t i = at + 1;
  // The limit bounds the scan. A backslash skips itself and the next byte, so an escaped quote
  // does not end the token. For a name the limit is 256 * 6 + 2 = 1538 bytes.
  while (i < s.size() && i - at < limit) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') return s.substr(at, i + 1 - at);
    ++i;
  }
  // A scan stopped by the limit reports a bad name; one that ran off the end reports a text that
  // is not a call.
  return std::unexpected(std::string(i - at >= limit ? kBadName : kNotACall));
}

// Expects the member name `name` and its colon at `at`; the position after them.
std::optional<std::size_t> member_name(std::string_view s, std::size_t at, std::string_view name) {
  at = skip_blanks(s, at);
  // The quotes and name must match exactly, with no blanks inside. substr clamps at the end, so a
  // short text simply fails to compare equal.
  if (s.substr(at, name.size() + 2) != "\"" + std::string(name) + "\"") return std::nullopt;
  at = skip_blanks(s, at + name.size() + 2);
  if (at >= s.size() || s[at] != ':') return std::nullopt;
  return skip_blanks(s, at + 1);
}

}  // namespace

std::expected<BridgeFrame, std::string> parse_bridge_frame(std::string_view frame) {
  BridgeFrame out;
  // For example, a 32-byte key followed by ":7:+120:{..." gives call 7, last false, total 120, and
  // text "{...".
  if (frame.size() < kInvokeKeyLength + 1 || frame[kInvokeKeyLength] != ':')
    return std::unexpected(std::string(kBadFrame));
  out.key = frame.substr(0, kInvokeKeyLength);
  std::string_view rest = frame.substr(kInvokeKeyLength + 1);
  // A non-empty rest guarantees that the kind byte read next exists.
  if (!read_number(rest, out.call) || out.call == 0 || rest.empty())
    return std::unexpected(std::string(kBadFrame));
  char kind = rest[0];
  rest.remove_prefix(1);
  if (kind == '+') {
    out.last = false;
    if (!read_number(rest, out.total)) return std::unexpected(std::string(kBadFrame));
  } else if (kind != '=') {
    return std::unexpected(std::string(kBadFrame));
  }
  out.text = rest;
  return out;
}

bool same_invoke_key(std::string_view key, std::string_view expected) {
  if (key.size() != expected.size() || expected.empty()) return false;
  // The XOR of every byte pair is ORed into diff, with no early exit. An empty expected key is
  // refused above, so an unset key never matches.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    diff |= static_cast<unsigned char>(key[i] ^ expected[i]);
  return diff == 0;
}

std::expected<CallHead, std::string> read_call_head(std::string_view text) {
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return std::unexpected(std::string(kNotACall));
  auto after_cmd = member_name(text, at + 1, "cmd");
  if (!after_cmd) return std::unexpected(std::string("The command message has no command name."));
  // Every escape is at most six bytes for one character of the name.
  auto token = string_token(text, *after_cmd, kMaxCommandName * 6 + 2);
  if (!token) return std::unexpected(token.error());
  // The token, quotes included, is parsed as a JSON string to decode its escapes. With exceptions
  // off, a bad token comes back discarded instead of throwing.
  auto name = nlohmann::json::parse(token->begin(), token->end(), nullptr, false);
  if (name.is_discarded() || !name.is_string()) return std::unexpected(std::string(kNotACall));
  CallHead head;
  head.command = name.get<std::string>();
  if (head.command.empty() || head.command.size() > kMaxCommandName ||
      head.command.find('\0') != std::string::npos)
    return std::unexpected(std::string(kBadName));
  at = skip_blanks(text, *after_cmd + token->size());
  // For {"cmd":"x"}, args_at lands on the closing brace. finish_call_args then receives "}" and
  // turns it into "{}".
  if (at < text.size() && text[at] == '}') {
    head.has_args = false;
    head.args_at = at;
    return head;
  }
  if (at >= text.size() || text[at] != ',') return std::unexpected(std::string(kNotACall));
  auto after_args = member_name(text, at + 1, "args");
  if (!after_args) return std::unexpected(std::string(kNotACall));
  // args_at is the first non-blank byte after the colon of "args".
  head.args_at = *after_args;
  return head;
}

std::expected<void, std::string> finish_call_args(std::string& args, bool has_args) {
  while (!args.empty() && is_blank(args.back())) args.pop_back();
  if (args.empty() || args.back() != '}') return std::unexpected(std::string(kNotACall));
  args.pop_back();
  while (!args.empty() && is_blank(args.back())) args.pop_back();
  if (!has_args) {
    if (!args.empty()) return std::unexpected(std::string(kNotACall));
    args = "{}";
    return {};
  }
  // Only the first and last bytes are checked; size < 2 refuses a lone "{".
  if (args.size() < 2 || args.front() != '{' || args.back() != '}')
    return std::unexpected(std::string(kNotAnObject));
  return {};
}

std::string bridge_reply(bool ok, std::string_view value_json) {
  // An empty value becomes null, so bridge_reply(true, "") gives "onull" and the text after the
  // tag is always JSON.
  if (value_json.empty()) value_json = "null";
  std::string out;
  out.reserve(value_json.size() + 1);
  out += ok ? 'o' : 'e';
  out += value_json;
  return out;
}

std::string page_shim_script(std::string_view source, std::string_view key) {
  std::string out(source);
  auto at = out.find(kInvokeKeyPlaceholder);
  // Only the first occurrence of the placeholder is replaced.
  if (at != std::string::npos) out.replace(at, kInvokeKeyPlaceholder.size(), key);
  return out;
}

std::string event_script(std::uint32_t handler, std::string_view event_json) {
  // The && guard makes the script do nothing when the shim's object is absent; event_json is
  // inserted verbatim.
  std::string out = "window.__LH_INTERNALS__&&window.__LH_INTERNALS__.runCallback(";
  out += std::to_string(handler);
  out += ',';
  out += event_json;
  out += ");";
  return out;
}

std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view json) {
  // For example, channel_script(3, 5, "") hands {"index":5,"message":null} to callback 3.
  std::string message = "{\"index\":" + std::to_string(index) + ",\"message\":";
  message += json.empty() ? std::string_view("null") : json;
  message += '}';
  return event_script(channel, message);
}

}  // namespace lh::framework::gtk
