/*
 * Implements the workspace MCP key commands over one credential-store entry of the origin's
 * service. Each command first checks the page's api_origin against the services' origin, then
 * reads or writes the store afresh. Storing runs the whole handshake and compares its workspace
 * before any write; verifying runs the handshake again with the stored key. Failures come back as
 * fixed sentences that never hold the key.
 */
#include "mcp/key.h"

#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/unicode.h"

namespace lh::mcp {

namespace {

std::string service_of(std::string_view origin) {
  return site_api::credential_service_name(origin);
}

}  // namespace

std::expected<std::string, std::string> validate_workspace_key(std::string_view text) {
  // Whitespace around a pasted key is dropped before the length check, so 16 letters with spaces
  // around them pass, and the trimmed form is what gets stored.
  const std::string_view key = util::trim_white_space(text);
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes ||
      !util::is_valid_utf8_without_controls(key))
    return std::unexpected(std::string(kInvalidKey));
  return std::string(key);
}

std::expected<std::optional<std::string>, std::string> read_mcp_key(site_api::Services& s,
                                                                    std::string_view origin) {
  auto read = s.store.read(service_of(origin), site_api::kMcpEntry);
  // A store that cannot be read gives the storage sentence; a readable store without the entry
  // gives an empty optional, which the callers treat as no key saved.
  if (!read) return std::unexpected(std::string(site_api::kStorageUnavailable));
  return std::move(*read);
}

std::expected<bool, std::string> mcp_has_token(site_api::Services& s, std::string_view api_origin) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  auto key = read_mcp_key(s, s.origin);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->has_value();
}

std::expected<void, std::string> mcp_clear_token(site_api::Services& s,
                                                 std::string_view api_origin) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  const std::string service = service_of(s.origin);
  auto read = s.store.read(service, site_api::kMcpEntry);
  if (!read) return std::unexpected(std::string(kClearFailed));
  // An entry that is already absent counts as cleared, so clearing twice succeeds without calling
  // remove.
  if (!*read) return {};
  if (!s.store.remove(service, site_api::kMcpEntry))
    return std::unexpected(std::string(kClearFailed));
  return {};
}

std::expected<McpWorkspace, std::string> mcp_store_token(site_api::Services& s,
                                                         std::string_view api_origin,
                                                         std::string_view workspace_id,
                                                         std::string_view token) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  auto key = validate_workspace_key(token);
  if (!key) return std::unexpected(std::move(key.error()));
  auto workspace = mcp_handshake(s, s.origin, *key);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // An empty workspace_id is refused even when the handshake also reports an empty id, so a key is
  // kept only against a named workspace.
  if (workspace_id.empty() || workspace_id != workspace->workspace_id)
    return std::unexpected(std::string(kOtherWorkspace));
  // A key verified while the program exits is not kept: the page that asked is gone.
  if (s.exiting.stop_requested() || !s.store.write(service_of(s.origin), site_api::kMcpEntry, *key))
    return std::unexpected(std::string(kStoreFailed));
  return workspace;
}

std::expected<McpWorkspace, std::string> mcp_verify_stored(site_api::Services& s,
                                                           std::string_view api_origin) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  auto key = read_mcp_key(s, s.origin);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(std::string(kNoKeySaved));
  return mcp_handshake(s, s.origin, **key);
}

}  // namespace lh::mcp
