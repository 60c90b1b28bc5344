/*
 * Runs one MCP tool call for a page. mcp_call_tool checks the origin, reads the stored key, checks
 * the request's shape, asks the site which workspace the key belongs to, and lists the tools
 * again. It then sends a tools/call request and maps the answer with read_call_answer. Each step
 * that fails returns its own fixed sentence, and a tool that is not marked read-only runs only
 * when the request is confirmed.
 */
#include "mcp/tool_call.h"

#include "mcp/answer_rules.h"
#include "mcp/exchange.h"
#include "mcp/key.h"
#include "site_api/validators.h"
#include "util/unicode.h"

namespace lh::mcp {

std::expected<void, std::string> check_call_request(std::string_view tool_name,
                                                    const util::Json& arguments) {
  // Blank means empty after trimming, but the 120-byte bound counts the untrimmed name, spaces
  // included.
  if (util::trim_white_space(tool_name).empty() || tool_name.size() > kMaxToolNameBytes ||
      !arguments.is_object())
    return std::unexpected(std::string(kBadCallRequest));
  return {};
}

const McpTool* find_tool(const std::vector<McpTool>& tools, std::string_view tool_name) {
  for (const auto& tool : tools)
    if (tool.call_name == tool_name) return &tool;
  return nullptr;
}

util::Json call_request(const std::string& id, const McpTool& tool, const util::Json& arguments) {
  // The page's arguments are sent unchanged, and the name sent is the tool's full call_name, not
  // its shortened display name.
  return util::Json{{"id", id},
                    {"jsonrpc", "2.0"},
                    {"method", "tools/call"},
                    {"params", {{"arguments", arguments}, {"name", tool.call_name}}}};
}

std::expected<util::Json, std::string> read_call_answer(const util::Json& answer,
                                                        std::string_view key) {
  if (!answer.is_object()) return std::unexpected(std::string(kNoResult));
  if (auto error = answer.find("error"); error != answer.end()) {
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        const auto& text = message->get_ref<const std::string&>();
        // A service that echoes the key must not carry it to the page.
        if (key.empty() || text.find(key) == std::string::npos)
          return std::unexpected(std::string(util::cut_to_code_points(text, kErrorMessageChars)));
      }
    }
    // An error member that is not an object with a string message, or whose message contains the
    // key, gets the generic tool-error sentence.
    return std::unexpected(std::string(kToolError));
  }
  // A result that is present is returned whatever its type, null included.
  if (auto result = answer.find("result"); result != answer.end()) return *result;
  return std::unexpected(std::string(kNoResult));
}

std::expected<util::Json, std::string> mcp_call_tool(site_api::Services& s,
                                                     const CallRequest& request) {
  if (auto ok = site_api::check_origin(s.origin, request.api_origin); !ok)
    return std::unexpected(ok.error());
  auto stored = read_mcp_key(s, s.origin);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(std::string(kNoKeySaved));
  const std::string key = std::move(**stored);
  if (auto ok = check_call_request(request.tool_name, request.arguments); !ok)
    return std::unexpected(std::move(ok.error()));

  auto client = site_api::build_site_client(s);
  if (!client) return std::unexpected(std::move(client.error()));
  auto identity = mcp_request(*client, s.origin, kWhoamiPath, key, std::nullopt);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto owner = read_identity(*identity);
  // The site is asked about the key on every call, so a key that the site places in a workspace
  // other than the one the page names is refused before any tool is listed or called.
  if (!owner || owner->workspace_id != request.workspace_id)
    return std::unexpected(std::string(kKeyOtherWorkspace));

  auto list = list_mcp_tools(*client, s.origin, key);
  if (!list) return std::unexpected(std::move(list.error()));
  const McpTool* tool = find_tool(list->tools, request.tool_name);
  // A tool missing from a complete list is unavailable; a list that was cut short may hold it past
  // the cut, so that case gets its own sentence.
  if (!tool)
    return std::unexpected(std::string(list->complete ? kToolUnavailable : kListIncomplete));
  if (!tool->read_only && !request.confirmed) return std::unexpected(std::string(kConfirmFirst));

  // With no UUID source, or no UUID from it, nothing is sent and the unreachable sentence is
  // returned.
  auto id = s.new_uuid ? s.new_uuid() : std::nullopt;
  if (!id) return std::unexpected(std::string(kUnreachable));  // nothing was sent
  auto answer =
      mcp_request(*client, s.origin, kMcpPath, key, call_request(*id, *tool, request.arguments));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_call_answer(*answer, key);
}

}  // namespace lh::mcp
