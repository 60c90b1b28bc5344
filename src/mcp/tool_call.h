#pragma once
// One tool call with the stored key: the page's request checked, the key's workspace checked at the
// site, the tools listed again, the tool found by its whole name, a workspace-changing tool run
// only when the user confirmed it, and the service's answer mapped to the page's.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool_list.h"
#include "site_api/services.h"
#include "util/json.h"

namespace lh::mcp {

inline constexpr char kBadCallRequest[] =
    "Choose an MCP tool and provide a JSON object for its arguments";
inline constexpr char kKeyOtherWorkspace[] = "The saved MCP key belongs to a different workspace";
inline constexpr char kToolUnavailable[] = "This MCP tool is not available to the saved key";
inline constexpr char kListIncomplete[] =
    "The MCP tool list is incomplete; filter Settings and try again";
inline constexpr char kConfirmFirst[] =
    "Confirm this workspace-changing MCP tool before it can run";
inline constexpr char kToolError[] = "The MCP tool returned an error";
inline constexpr char kNoResult[] = "The MCP tool returned no result";

inline constexpr std::size_t kMaxToolNameBytes = 120;
inline constexpr std::size_t kErrorMessageChars = 240;

struct CallRequest {
  std::string api_origin;
  std::string workspace_id;
  std::string tool_name;
  util::Json arguments;
  bool confirmed = false;
};

// A tool name that is not blank and at most 120 bytes, and arguments that are an object.
std::expected<void, std::string> check_call_request(std::string_view tool_name,
                                                    const util::Json& arguments);
// The first listed tool whose whole name is `tool_name`; nothing when none is.
const McpTool* find_tool(const std::vector<McpTool>& tools, std::string_view tool_name);
util::Json call_request(const std::string& id, const McpTool& tool, const util::Json& arguments);
// The call's answer: its error's message (cut to 240 characters; never one that holds the key), its
// result, or the sentence for neither.
std::expected<util::Json, std::string> read_call_answer(const util::Json& answer,
                                                        std::string_view key);

std::expected<util::Json, std::string> mcp_call_tool(site_api::Services& s,
                                                     const CallRequest& request);

}  // namespace lh::mcp
