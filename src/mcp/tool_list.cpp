/*
 * Reads the site's identity answer and drives the MCP handshake and the tool listing.
 * mcp_handshake calls whoami, then initialize with a fixed protocol version, then list_mcp_tools.
 * list_mcp_tools pages through tools/list by cursor, using ids from kFirstListId to kLastListId,
 * and stops at kMaxTools. Strings taken from the service are cut to code-point limits, and
 * to_page_json builds the page's ordered object. The lookup helpers return null for a missing or
 * mistyped member instead of throwing.
 */
#include "mcp/tool_list.h"

#include "mcp/exchange.h"
#include "util/unicode.h"

namespace lh::mcp {

namespace {

constexpr std::size_t kMaxCapabilities = 20;
constexpr std::size_t kCapabilityChars = 80;
constexpr std::size_t kNameChars = 120;
constexpr std::size_t kDescriptionChars = 500;

// Returns null for a non-object or a missing key, so callers can chain lookups on answers of any
// shape without type checks.
const util::Json* member(const util::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const util::Json* string_member(const util::Json& object, const char* key) {
  const util::Json* m = member(object, key);
  return m && m->is_string() ? m : nullptr;
}

// Precondition: text is a JSON string. Every caller passes a value that is_string or string_member
// has accepted.
std::string cut(const util::Json& text, std::size_t count) {
  return std::string(util::cut_to_code_points(text.get_ref<const std::string&>(), count));
}

}  // namespace

const util::Json& identity_data(const util::Json& answer) {
  // Accepts both an answer wrapped in a data member and a bare one. A data member of any type is
  // used as it is, so a data member that is not an object yields no organizationId.
  const util::Json* data = member(answer, "data");
  return data ? *data : answer;
}

std::expected<McpWorkspace, std::string> read_identity(const util::Json& answer) {
  const util::Json& data = identity_data(answer);
  const util::Json* workspace = string_member(data, "organizationId");
  if (!workspace) return std::unexpected(std::string(kNoWorkspace));
  McpWorkspace out;
  out.workspace_id = workspace->get<std::string>();
  const util::Json* environment = string_member(data, "environment");
  // A missing or non-string environment becomes "unknown" instead of failing the read.
  out.environment = environment ? environment->get<std::string>() : "unknown";
  if (const util::Json* capabilities = member(data, "capabilities");
      capabilities && capabilities->is_array()) {
    for (const auto& c : *capabilities) {
      // Non-string entries are skipped without counting, so 30 strings mixed with numbers give the
      // first 20 strings.
      if (out.capabilities.size() == kMaxCapabilities) break;
      if (c.is_string()) out.capabilities.push_back(cut(c, kCapabilityChars));
    }
  }
  return out;
}

util::Json initialize_request() {
  return util::Json{{"id", 1},
                    {"jsonrpc", "2.0"},
                    {"method", "initialize"},
                    {"params",
                     {{"capabilities", util::Json::object()},
                      {"clientInfo", {{"name", "lanternhook-desktop"}, {"version", "0.2.5"}}},
                      {"protocolVersion", kProtocolVersion}}}};
}

std::expected<void, std::string> check_initialize_answer(const util::Json& answer) {
  const util::Json* result = member(answer, "result");
  if (!result) return std::unexpected(std::string(kInitializeFailed));
  const util::Json* version = string_member(*result, "protocolVersion");
  // The answer must name exactly the version that was asked for; any other version, or none, is
  // refused as unsupported.
  if (!version || version->get_ref<const std::string&>() != kProtocolVersion)
    return std::unexpected(std::string(kProtocolUnsupported));
  return {};
}

util::Json list_request(int id, const std::optional<std::string>& cursor) {
  util::Json params = util::Json::object();
  // The first page is requested with empty params; each later page carries the cursor from the
  // answer before it.
  if (cursor) params["cursor"] = *cursor;
  return util::Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", params}};
}

std::expected<std::optional<std::string>, std::string> add_tools_page(const util::Json& answer,
                                                                      std::vector<McpTool>& tools) {
  const util::Json* result = member(answer, "result");
  const util::Json* listed = result ? member(*result, "tools") : nullptr;
  if (!listed || !listed->is_array()) return std::unexpected(std::string(kNoToolList));
  // places is how many tools can still be added. With 5 places left and a page of 8, only the
  // first 5 elements are examined, and nameless elements among them still use a place, so fewer
  // than 5 may be added.
  const std::size_t places = tools.size() < kMaxTools ? kMaxTools - tools.size() : 0;
  const std::size_t examined = std::min(places, listed->size());
  for (std::size_t i = 0; i < examined; ++i) {
    const util::Json& element = (*listed)[i];
    const util::Json* name = string_member(element, "name");
    if (!name) continue;
    McpTool tool;
    tool.call_name = name->get<std::string>();
    tool.name = std::string(util::cut_to_code_points(tool.call_name, kNameChars));
    if (const util::Json* d = string_member(element, "description"))
      tool.description = cut(*d, kDescriptionChars);
    if (const util::Json* annotations = member(element, "annotations")) {
      const util::Json* hint = member(*annotations, "readOnlyHint");
      // Only an explicit true marks a tool read-only; a hint that is missing from the annotations
      // or is not a boolean gives false.
      tool.read_only = hint && hint->is_boolean() && hint->get<bool>();
    }
    if (const util::Json* schema = member(element, "inputSchema")) tool.input_schema = *schema;
    tools.push_back(std::move(tool));
  }
  // The cursor is read even when the page was cut short; a nextCursor that is not a string ends
  // the listing as if it were complete.
  const util::Json* next = string_member(*result, "nextCursor");
  if (!next) return std::optional<std::string>{};
  return std::optional<std::string>{next->get<std::string>()};
}

std::expected<ToolList, std::string> list_mcp_tools(const site_api::SiteClient& client,
                                                    std::string_view origin, std::string_view key) {
  ToolList list;
  std::optional<std::string> cursor;
  // Each page gets its own request id. If the ids run out while a cursor is still pending, the
  // list comes back marked incomplete.
  for (int id = kFirstListId; id <= kLastListId; ++id) {
    auto answer = mcp_request(client, origin, kMcpPath, key, list_request(id, cursor));
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto next = add_tools_page(*answer, list.tools);
    if (!next) return std::unexpected(std::move(next.error()));
    cursor = std::move(*next);
    if (!cursor) {
      list.complete = true;
      return list;
    }
    // Once the list is full, the cursor is not followed and the list is marked incomplete.
    if (list.tools.size() >= kMaxTools) break;
  }
  list.complete = false;
  return list;
}

std::expected<McpWorkspace, std::string> mcp_handshake(const site_api::Services& services,
                                                       std::string_view origin,
                                                       std::string_view key) {
  auto client = site_api::build_site_client(services);
  if (!client) return std::unexpected(std::move(client.error()));
  auto identity = mcp_request(*client, origin, kWhoamiPath, key, std::nullopt);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto workspace = read_identity(*identity);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto initialized = mcp_request(*client, origin, kMcpPath, key, initialize_request());
  if (!initialized) return std::unexpected(std::move(initialized.error()));
  if (auto ok = check_initialize_answer(*initialized); !ok)
    return std::unexpected(std::move(ok.error()));
  auto tools = list_mcp_tools(*client, origin, key);
  if (!tools) return std::unexpected(std::move(tools.error()));
  workspace->tools = std::move(*tools);
  return workspace;
}

// Only the shortened display name reaches the page, never call_name, so a tool whose name is
// longer than 120 code points appears cut.
util::OrderedJson to_page_json(const McpWorkspace& workspace) {
  util::OrderedJson tools = util::OrderedJson::array();
  for (const auto& t : workspace.tools.tools) {
    util::OrderedJson tool = util::OrderedJson::object();
    tool["name"] = t.name;
    tool["description"] = t.description;
    tool["readOnly"] = t.read_only;
    tool["inputSchema"] = util::OrderedJson(t.input_schema);  // keys stay sorted
    tools.push_back(std::move(tool));
  }
  util::OrderedJson out = util::OrderedJson::object();
  out["workspaceId"] = workspace.workspace_id;
  out["environment"] = workspace.environment;
  out["capabilities"] = workspace.capabilities;
  out["tools"] = std::move(tools);
  out["toolsComplete"] = workspace.tools.complete;
  return out;
}

}  // namespace lh::mcp
