/*
 * Maps the destination words a page sends to fixed paths through one static table, and opens the
 * resulting address in the user's browser. The command first passes the page's origin through
 * check_origin and stops on its error. It then builds the address on the configured origin, never
 * on the page's.
 */
#include "site_api/account_links.h"

#include <utility>
#include <vector>

#include "site_api/validators.h"
#include "util/url.h"

namespace lh::site_api {
namespace {

struct Destination {
  std::string_view word;
  std::string_view path;
  std::vector<std::pair<std::string_view, std::string_view>> query;
};

const std::vector<Destination>& destinations() {
  // account_link_words reports the words in this order, and lookup takes the first matching word.
  static const std::vector<Destination> table = {
      {"terms", "/terms", {}},
      {"privacy", "/privacy", {}},
      {"forgot", "/forgot-password", {}},
      {"signin", "/signin", {{"redirectTo", "/settings/apps"}}},
      {"create", "/signin", {{"intent", "create"}, {"redirectTo", "/settings/apps"}}},
      {"approval", "/settings/apps", {}},
  };
  return table;
}

}  // namespace

std::vector<std::string_view> account_link_words() {
  std::vector<std::string_view> words;
  for (const auto& d : destinations()) words.push_back(d.word);
  return words;
}

std::optional<std::string> account_link_url(std::string_view origin, std::string_view destination) {
  for (const auto& d : destinations()) {
    if (d.word != destination) continue;
    // Example: "signin" gives the origin, then "/signin?redirectTo=", then the form-encoded
    // "/settings/apps".
    std::string url = std::string(origin) + std::string(d.path);
    // The first query pair follows '?' and later pairs follow '&'. An empty query adds nothing.
    char sep = '?';
    for (const auto& [key, value] : d.query) {
      url += sep;
      url += util::form_encode(key) + "=" + util::form_encode(value);
      sep = '&';
    }
    return url;
  }
  return std::nullopt;
}

std::expected<nlohmann::ordered_json, std::string> api_open_account_link(
    std::string_view configured_origin, platform::UrlOpener& opener, std::string_view api_origin,
    std::string_view destination) {
  if (auto ok = check_origin(configured_origin, api_origin); !ok)
    return std::unexpected(ok.error());
  auto url = account_link_url(configured_origin, destination);
  if (!url) return std::unexpected(kUnsupportedAccountLink);
  // Only the opener's false is reported, as the browser sentence.
  if (!opener.open(*url)) return std::unexpected(kCouldNotOpenBrowser);
  nlohmann::ordered_json result;
  result["opened"] = true;
  return result;
}

}  // namespace lh::site_api
