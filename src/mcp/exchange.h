#pragma once
// The one exchange of the MCP client with the site: a request with the MCP key as a bearer token,
// the status, the answer read up to the cap, and its one JSON value. Keeps no state; the key is
// never returned, logged or put into a sentence.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "site_api/request.h"
#include "util/json.h"

namespace lh::mcp {

inline constexpr char kWhoamiPath[] = "/api/auth/whoami";
inline constexpr char kMcpPath[] = "/api/mcp";

// GET without a body, POST with the compact JSON body. The answer's JSON value, or the sentence of
// the failure.
std::expected<util::Json, std::string> mcp_request(const site_api::SiteClient& client,
                                                   std::string_view origin, std::string_view path,
                                                   std::string_view key,
                                                   std::optional<util::Json> body);

}  // namespace lh::mcp
