// MCP answers as the service may send them, plain JSON or an event stream (the first byte picks
// the content type): the body reader and every reader of its value must hold their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/answer_rules.h"
#include "mcp/tool_call.h"
#include "mcp/tool_list.h"
#include "util/unicode.h"

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::mcp;
  if (size == 0) return 0;
  static const std::string kTypes[] = {"application/json", "text/event-stream",
                                       "TEXT/EVENT-STREAM; charset=utf-8", ""};
  const std::string header = kTypes[data[0] % 4];
  const std::string type = remembered_content_type(&header);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto value = read_answer_body(type, body);
  if (!value) return 0;
  if (!lh::util::is_valid_utf8(body)) std::abort();  // only valid text is read

  if (auto identity = read_identity(*value)) {
    if (identity->capabilities.size() > 20) std::abort();
    for (const auto& c : identity->capabilities)
      if (code_points(c) > 80 || !lh::util::is_valid_utf8(c)) std::abort();
  }
  (void)check_initialize_answer(*value);

  std::vector<McpTool> tools;
  for (int page = 0; page < 3; ++page)
    if (!add_tools_page(*value, tools)) break;
  if (tools.size() > kMaxTools) std::abort();
  for (const auto& t : tools) {
    if (code_points(t.name) > 120 || code_points(t.description) > 500) std::abort();
    if (!t.call_name.starts_with(t.name) || !lh::util::is_valid_utf8(t.name)) std::abort();
  }

  auto answer = read_call_answer(*value, "fuzz-key-0123456789");
  if (!answer && code_points(answer.error()) > 240) std::abort();
  return 0;
}
