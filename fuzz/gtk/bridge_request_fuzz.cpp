// Any text a page posts: parsed or refused, never a crash; what passes is a named command with an
// object of arguments that parses again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/gtk/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = lh::framework::gtk::parse_bridge_request(text);
  if (!request) return 0;
  if (request->command.empty() || request->command.size() > lh::framework::gtk::kMaxCommandName)
    std::abort();
  auto args = nlohmann::json::parse(request->args_json, nullptr, false);
  if (!args.is_object()) std::abort();
  return 0;
}
