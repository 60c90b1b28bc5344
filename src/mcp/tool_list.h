#pragma once
// The key's workspace and tools: the identity answer, the initialize exchange with its protocol
// version, and the tool list read page by page.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site_api/request.h"
#include "util/json.h"

namespace lh::mcp {

inline constexpr char kNoWorkspace[] = "The MCP identity response did not include a workspace";
inline constexpr char kInitializeFailed[] = "The MCP initialize handshake failed";
inline constexpr char kProtocolUnsupported[] =
    "The CRM MCP protocol version is not supported by this desktop app";
inline constexpr char kNoToolList[] = "The MCP service did not return its tool list";

inline constexpr char kProtocolVersion[] = "2025-03-26";
inline constexpr std::size_t kMaxTools = 500;
inline constexpr int kFirstListId = 2;
inline constexpr int kLastListId = 21;

struct McpTool {
  std::string name;  // the listed name cut to 120 characters: for display only
  std::string description;
  bool read_only = false;
  util::Json input_schema = util::Json::object();
  // The listed name whole. Lookups and calls use it: two tools can share a cut name.
  std::string call_name;
};

struct ToolList {
  std::vector<McpTool> tools;
  bool complete = false;
};

struct McpWorkspace {
  std::string workspace_id;
  std::string environment;
  std::vector<std::string> capabilities;
  ToolList tools;
};

// The identity answer's data: its "data" member when it has one (whatever its value), else itself.
const util::Json& identity_data(const util::Json& answer);
// The workspace, environment and capabilities of an identity answer.
std::expected<McpWorkspace, std::string> read_identity(const util::Json& answer);

util::Json initialize_request();
std::expected<void, std::string> check_initialize_answer(const util::Json& answer);

util::Json list_request(int id, const std::optional<std::string>& cursor);
// Adds the tools of one tools/list answer to `tools` (up to 500 in all); the next cursor, if any.
std::expected<std::optional<std::string>, std::string> add_tools_page(const util::Json& answer,
                                                                      std::vector<McpTool>& tools);

std::expected<ToolList, std::string> list_mcp_tools(const site_api::SiteClient& client,
                                                    std::string_view origin, std::string_view key);
std::expected<McpWorkspace, std::string> mcp_handshake(const site_api::Services& services,
                                                       std::string_view origin,
                                                       std::string_view key);

// The page's form: workspaceId, environment, capabilities, tools (name, description, readOnly,
// inputSchema), toolsComplete, in this order.
util::OrderedJson to_page_json(const McpWorkspace& workspace);

}  // namespace lh::mcp
