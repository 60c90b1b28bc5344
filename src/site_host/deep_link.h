#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::site_host {

// The site path of a deep link `<scheme>://open?path=<percent-encoded site path>` given as the one
// argument after the program path; nothing for any other argument list.
std::optional<std::string> parse_deep_link(std::string_view scheme,
                                           const std::vector<std::string>& args);

}  // namespace lh::site_host
