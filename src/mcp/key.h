#pragma once
// The workspace's MCP key: its text rule, its one place in the credential store (the entry
// mcp_bearer of the origin's service) and the four key commands. Nothing is kept in memory: every
// command reads the store afresh, and no command hands the key back.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool_list.h"
#include "site_api/services.h"

namespace lh::mcp {

inline constexpr char kInvalidKey[] = "Enter a valid workspace API key";
inline constexpr char kOtherWorkspace[] = "This key belongs to a different workspace";
inline constexpr char kNoKeySaved[] = "No MCP key is saved for this environment";
inline constexpr char kClearFailed[] = "Could not clear the MCP key from the OS credential store";
inline constexpr char kStoreFailed[] = "Could not store the MCP key in the OS credential store";

inline constexpr std::size_t kMinKeyBytes = 16;
inline constexpr std::size_t kMaxKeyBytes = 1024;

// The key trimmed of White_Space at both ends: 16 to 1024 bytes, no control character
// (U+0000-001F, U+007F-009F).
std::expected<std::string, std::string> validate_workspace_key(std::string_view text);

// The stored key as it was written, or nothing (missing or unreadable).
std::expected<std::optional<std::string>, std::string> read_mcp_key(site_api::Services& s,
                                                                    std::string_view origin);

std::expected<bool, std::string> mcp_has_token(site_api::Services& s, std::string_view api_origin);
std::expected<void, std::string> mcp_clear_token(site_api::Services& s,
                                                 std::string_view api_origin);
// Stores the key only after the whole handshake named exactly `workspace_id`.
std::expected<McpWorkspace, std::string> mcp_store_token(site_api::Services& s,
                                                         std::string_view api_origin,
                                                         std::string_view workspace_id,
                                                         std::string_view token);
std::expected<McpWorkspace, std::string> mcp_verify_stored(site_api::Services& s,
                                                           std::string_view api_origin);

}  // namespace lh::mcp
