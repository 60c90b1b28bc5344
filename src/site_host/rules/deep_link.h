#pragma once
// Deep links: one command-line argument lanternhook-dev://open?path=<percent-encoded site path>.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::site_host {

inline constexpr std::string_view kDeepLinkScheme = "lanternhook-dev";
inline constexpr std::size_t kMaxDeepLinkBytes = 8192;

// `args` is the whole command line, program path first; a link is accepted only as the one argument
// after it. Answers the decoded site path, or none for anything else (nothing is reported).
std::optional<std::string> parse_deep_link(std::string_view scheme,
                                           const std::vector<std::string>& args);

}  // namespace lh::site_host
