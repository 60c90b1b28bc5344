#pragma once
// Removes token, secret, password, cookie, authorization, API-key, device-link and challenge
// members from account answers, at any depth, before they reach the page.
#include <string_view>

#include <nlohmann/json.hpp>

namespace lh::site_api {

bool is_sensitive_key(std::string_view key);
void scrub_sensitive_fields(nlohmann::json& value);
void scrub_sensitive_fields(nlohmann::ordered_json& value);

}  // namespace lh::site_api
