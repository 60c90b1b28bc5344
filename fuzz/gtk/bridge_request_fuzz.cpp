// Any text a page posts: read or refused as a frame, never a crash; what passes names a command
// within bounds and hands on arguments that can only be an object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/gtk/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::framework::gtk;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same text as a frame and as a call text of its own.
  auto frame = parse_bridge_frame(text);
  if (frame && (frame->key.size() != kInvokeKeyLength || frame->call == 0)) std::abort();
  for (std::string_view call : {frame ? frame->text : std::string_view(), text}) {
    auto head = read_call_head(call);
    if (!head) continue;
    if (head->command.empty() || head->command.size() > kMaxCommandName ||
        head->command.find('\0') != std::string::npos || head->args_at > call.size())
      std::abort();
    std::string args(call.substr(head->args_at));
    if (!finish_call_args(args, head->has_args)) continue;
    if (args.size() < 2 || args.front() != '{' || args.back() != '}') std::abort();
  }
  return 0;
}
