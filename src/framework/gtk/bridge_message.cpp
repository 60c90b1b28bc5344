#include "framework/gtk/bridge_message.h"

#include <nlohmann/json.hpp>

namespace lh::framework::gtk {

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
  using nlohmann::json;
  bool too_deep = false;
  // The parser itself is iterative; the depth cap keeps what the commands walk bounded.
  json::parser_callback_t depth_check = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxMessageDepth) too_deep = true;
    return !too_deep;
  };
  json message = json::parse(text.begin(), text.end(), depth_check, false);
  if (too_deep) return std::unexpected(std::string("The command message is nested too deeply."));
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(std::string("The command message is not a JSON object."));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return std::unexpected(std::string("The command message has no command name."));
  BridgeRequest request;
  request.command = cmd->get<std::string>();
  if (request.command.empty() || request.command.size() > kMaxCommandName)
    return std::unexpected(std::string("The command name is empty or too long."));
  auto args = message.find("args");
  if (args == message.end()) {
    request.args_json = "{}";
  } else if (args->is_object()) {
    request.args_json = args->dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    return std::unexpected(std::string("The command arguments are not a JSON object."));
  }
  return request;
}

std::string bridge_reply(bool ok, std::string_view value_json) {
  std::string out = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  out += value_json.empty() ? std::string_view("null") : value_json;
  out += '}';
  return out;
}

std::string event_script(std::uint32_t handler, std::string_view event_json) {
  std::string out = "window.__LH_INTERNALS__&&window.__LH_INTERNALS__.runCallback(";
  out += std::to_string(handler);
  out += ',';
  out += event_json;
  out += ");";
  return out;
}

std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view json) {
  std::string message = "{\"index\":" + std::to_string(index) + ",\"message\":";
  message += json.empty() ? std::string_view("null") : json;
  message += '}';
  return event_script(channel, message);
}

}  // namespace lh::framework::gtk
