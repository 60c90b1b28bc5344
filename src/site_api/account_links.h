#pragma once
// Account pages that belong in the user's own browser. The page names a destination word; the
// address is always built here, on the configured origin.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url_opener.h"

namespace lh::site_api {

inline constexpr char kUnsupportedAccountLink[] = "Choose a supported account link";
inline constexpr char kCouldNotOpenBrowser[] =
    "Could not open your browser. Try again from the sign-in screen.";

// The six destination words, in table order.
std::vector<std::string_view> account_link_words();

// The address of one of the six destinations, or none for any other word (case-sensitive).
std::optional<std::string> account_link_url(std::string_view origin, std::string_view destination);

// Command: {"opened": true}, or the failure sentence. Only the URL reaches the opener.
std::expected<nlohmann::ordered_json, std::string> api_open_account_link(
    std::string_view configured_origin, platform::UrlOpener& opener, std::string_view api_origin,
    std::string_view destination);

}  // namespace lh::site_api
