#pragma once
// Which site addresses and site paths the site host accepts. A site path is what follows the
// configured origin: a path with an optional query, 1 to 2048 bytes. Every check here is pure and
// bounded (2048 bytes, 8 decoding passes, nesting depth 4).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

namespace lh::site_host {

inline constexpr std::size_t kMaxSitePathBytes = 2048;
inline constexpr int kMaxReturnPathDepth = 4;
inline constexpr int kMaxDecodePasses = 8;

// HTTPS, no user name or password, and the serialised origin equals `origin` byte for byte.
bool is_site_origin_url(std::string_view origin, const util::Url& url);
bool is_site_origin_url(std::string_view origin, std::string_view url_text);

// '%' needs two hex digits; '+' is a space only when asked; the result must be UTF-8.
std::optional<std::string> percent_decode_strict(std::string_view bytes, bool plus_as_space);

// `segment` is already ASCII-lower-cased.
bool is_reserved_segment(std::string_view segment);
// Two ASCII letters, or letter letter '-' letter letter.
bool is_locale_segment(std::string_view segment);
// Query keys compared after decoding and lower-casing.
bool is_secret_query_key(std::string_view lowered_key);
bool is_return_query_key(std::string_view lowered_key);

// The full recursive check for a site path from outside (deep links, the path of a site URL).
bool validate_site_path(std::string_view text, int depth = 0);
// The quick shape check before a path is joined to the origin.
std::optional<std::string> validate_path_shape(std::string_view text);
// Checks the path the way a browser would resolve it; answers the text unchanged.
std::optional<std::string> normalize_site_path(std::string_view text);
// Both checks: what any path supplied by a page (a destination, a return path taken from the site's
// sign-in page, a stored route) must pass before it becomes a target.
std::optional<std::string> checked_site_path(std::string_view text);
// The check behind storing a pending route: no path, or a path that fails the checks, stores
// nothing.
std::optional<std::string> pending_route_path(std::optional<std::string_view> path);

// The origin with the path resolved against it; none unless it stays on the origin.
std::optional<util::Url> join_site_url(std::string_view origin, std::string_view path);
// The site path of a page on the origin (no fragment, path and query passing the site-path rules).
std::optional<std::string> site_path_of_url(std::string_view origin, const util::Url& url);
std::string default_site_path();

}  // namespace lh::site_host
