// Bodies of the MCP commands: each hands the read arguments to lh::mcp with the app's site-API
// services (its credential store, origin and HTTP client settings).
#include "build_config.h"
#include "mcp/key.h"
#include "mcp/tool_call.h"
#include "shell/command_bodies.h"

namespace lh::shell::bodies {

namespace {

// The origin guard comes first, before any service is looked at.
template <class F>
Body with_services(const App& app, const Text& api_origin, F run) {
  if (api_origin != build::kSiteOrigin) return std::unexpected(std::string(kOriginRefused));
  auto services = app.service<site_api::Services>();
  if (!services) return std::unexpected(std::string(kNotAvailable));
  return run(*services);
}

template <class T, class F>
Body answer(std::expected<T, std::string> result, F to_json) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

}  // namespace

Body mcp_has_token(const App& app, Text api_origin) {
  return with_services(app, api_origin, [&](site_api::Services& s) {
    return answer(mcp::mcp_has_token(s, api_origin),
                  [](bool has) { return util::OrderedJson(has); });
  });
}

Body mcp_clear_token(const App& app, Text api_origin) {
  return with_services(app, api_origin, [&](site_api::Services& s) -> Body {
    if (auto cleared = mcp::mcp_clear_token(s, api_origin); !cleared)
      return std::unexpected(std::move(cleared.error()));
    return util::OrderedJson(nullptr);
  });
}

Body mcp_store_token(const App& app, Text api_origin, Text workspace_id, Text token) {
  return with_services(app, api_origin, [&](site_api::Services& s) {
    return answer(mcp::mcp_store_token(s, api_origin, workspace_id, token),
                  [](const mcp::McpWorkspace& w) { return mcp::to_page_json(w); });
  });
}

Body mcp_verify_stored(const App& app, Text api_origin) {
  return with_services(app, api_origin, [&](site_api::Services& s) {
    return answer(mcp::mcp_verify_stored(s, api_origin),
                  [](const mcp::McpWorkspace& w) { return mcp::to_page_json(w); });
  });
}

Body mcp_call_tool(const App& app, Text api_origin, Text workspace_id, Text tool_name,
                   Json arguments, bool confirmed) {
  return with_services(app, api_origin, [&](site_api::Services& s) {
    mcp::CallRequest request{api_origin, std::move(workspace_id), std::move(tool_name),
                             std::move(arguments), confirmed};
    // The result's objects keep their keys in ascending byte order.
    return answer(mcp::mcp_call_tool(s, request),
                  [](const util::Json& result) { return util::OrderedJson(result); });
  });
}

}  // namespace lh::shell::bodies
