#include "site_host/rules/deep_link.h"

#include "site_host/rules/site_paths.h"
#include "site_host/rules/text_rules.h"

namespace lh::site_host {
namespace {

std::optional<std::string> parse_link(std::string_view scheme, std::string_view link) {
  if (link.size() > kMaxDeepLinkBytes || !is_clean_text(link)) return std::nullopt;
  // A fragment marker or "|" anywhere in the link refuses it outright.
  if (link.find_first_of("#|") != std::string_view::npos) return std::nullopt;
  const auto sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto link_scheme = link.substr(0, sep);
  if (link_scheme.size() != scheme.size()) return std::nullopt;
  // The scheme compares case-insensitively, so "LanternHook-Dev" matches.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (ascii_lower(link_scheme[i]) != ascii_lower(scheme[i])) return std::nullopt;
  const auto rest = link.substr(sep + 3);
  const auto q = rest.find('?');
  if (q == std::string_view::npos || rest.substr(0, q) != "open") return std::nullopt;
  const auto query = rest.substr(q + 1);
  // Only one query parameter is allowed; "path=/a&x=1" is refused.
  if (query.find('&') != std::string_view::npos) return std::nullopt;
  const auto eq = query.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = percent_decode_strict(query.substr(0, eq), true);
  if (!key || *key != "path") return std::nullopt;
  auto path = percent_decode_strict(query.substr(eq + 1), true);
  if (!path || !validate_site_path(*path, 0)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> parse_deep_link(std::string_view scheme,
                                           const std::vector<std::string>& args) {
  // Only kDeepLinkScheme is accepted, even though the scheme is passed in.
  if (scheme != kDeepLinkScheme) return std::nullopt;
  if (args.size() != 2 || args[0].empty()) return std::nullopt;
  return parse_link(scheme, args[1]);
}

}  // namespace lh::site_host
