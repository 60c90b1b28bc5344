#pragma once
// The text that travels between the page shim and the native side of the command bridge. Pure
// functions: no GTK, no WebKit.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lh::framework::gtk {

// Longest command name a page may send; the longest real one is far shorter.
inline constexpr std::size_t kMaxCommandName = 256;
// Deepest JSON nesting a page message may have.
inline constexpr int kMaxMessageDepth = 128;

struct BridgeRequest {
  std::string command;
  std::string args_json;  // the named arguments, JSON text of an object
};

// Reads the shim's message: JSON text {"cmd": "<name>", "args": {...}}. Absent args stand for {}.
// Anything else (not JSON, not an object, a name that is empty, too long or not text, args that are
// not an object, nesting deeper than kMaxMessageDepth) is an error text for the page.
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text);

// The shim's reply: {"ok":true,"value":V} or {"ok":false,"error":E}; `value_json` is JSON text.
std::string bridge_reply(bool ok, std::string_view value_json);

// Scripts that hand an event or a channel message to a page callback registered by the shim.
std::string event_script(std::uint32_t handler, std::string_view event_json);
std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view json);

}  // namespace lh::framework::gtk
