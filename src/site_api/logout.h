#pragma once
// Command `api_logout`: signs the program out of the configured origin. A browser-paired session is
// deleted here and revoked at the site; an em_session is signed out at the site and deleted unless
// another command replaced it meanwhile.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "site_api/services.h"

namespace lh::site_api {

// {"status", "body", "retryAfter"}, or the failure sentence.
std::expected<nlohmann::ordered_json, std::string> api_logout(Services& s,
                                                              std::string_view api_origin);

}  // namespace lh::site_api
