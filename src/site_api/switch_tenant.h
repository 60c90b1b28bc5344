#pragma once
// Command `api_switch_tenant`: makes another workspace the current one of the stored site session.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "site_api/services.h"

namespace lh::site_api {

inline constexpr char kInvalidWorkspace[] = "Invalid workspace";
inline constexpr std::size_t kMaxTenantIdBytes = 200;

// {"status", "body", "retryAfter"} of the site's answer, scrubbed; or the failure sentence.
std::expected<nlohmann::ordered_json, std::string> api_switch_tenant(Services& s,
                                                                     std::string_view api_origin,
                                                                     std::string_view tenant_id);

}  // namespace lh::site_api
