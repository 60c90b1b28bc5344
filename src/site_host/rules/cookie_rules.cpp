/*
 * Builds and checks the two cookies the site host writes, and judges the session cookie the store
 * holds. The build functions make Secure cookies scoped to the origin's host. The read-back tests
 * compare domains with a leading dot ignored. classify_session_cookie turns a cookie list into
 * Present, Absent or Unknown. session_cookie_unchanged and cookies_a_sign_out_ends decide which
 * cookies an unfinished sign-out may still end.
 */
#include "site_host/rules/cookie_rules.h"

#include "util/url.h"

namespace lh::site_host {
namespace {

std::string_view without_leading_dot(std::string_view domain) {
  // For example, ".example.com" and "example.com" compare equal after this.
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  return domain;
}

}  // namespace

std::optional<std::string> origin_host(std::string_view origin) {
  const auto url = util::parse_url(origin);
  // An empty host counts the same as no host.
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  return *url->host;
}

std::optional<Cookie> build_app_host_cookie(std::string_view origin,
                                            std::string_view configured_origin) {
  // This is an exact text comparison, so an origin differing only by a trailing slash gets no
  // cookie.
  if (origin != configured_origin) return std::nullopt;
  auto host = origin_host(origin);
  if (!host) return std::nullopt;
  Cookie c;
  c.name = kAppHostCookie;
  c.value = kAppHostValue;
  c.domain = std::move(host);
  c.path = "/";
  c.secure = CookieFlag::On;
  c.http_only = CookieFlag::Off;
  c.same_site = CookieSameSite::Lax;
  return c;
}

std::optional<Cookie> build_session_cookie(std::string_view origin, std::string_view token,
                                           std::int64_t now, const SessionExpiry& expiry) {
  auto host = origin_host(origin);
  if (!host || !expiry) return std::nullopt;
  // An expiry function that answers none refuses the token, and no cookie is built.
  const auto expires = expiry(token, now);
  if (!expires) return std::nullopt;
  Cookie c;
  c.name = kSessionCookie;
  c.value = token;
  c.domain = std::move(host);
  c.path = "/";
  c.expires = *expires;
  c.secure = CookieFlag::On;
  c.http_only = CookieFlag::On;
  c.same_site = CookieSameSite::Lax;
  return c;
}

bool app_host_cookie_present(const std::vector<Cookie>& list, const Cookie& built) {
  if (!built.domain) return false;
  for (const auto& c : list) {
    if (c.name != kAppHostCookie || c.value != built.value || !c.domain) continue;
    // Both domains are stripped of a leading dot before they are compared.
    if (without_leading_dot(*c.domain) != without_leading_dot(*built.domain)) continue;
    // Secure must be On, while HttpOnly only must not be On, so Unset passes.
    if (c.path != "/" || c.secure != CookieFlag::On || c.http_only == CookieFlag::On) continue;
    return true;
  }
  return false;
}

bool has_site_session_cookie(std::string_view origin, std::string_view value,
                             const std::vector<Cookie>& list) {
  const auto host = origin_host(origin);
  if (!host) return false;
  for (const auto& c : list) {
    if (c.name != kSessionCookie || c.value != value || !c.domain) continue;
    // Only the stored domain is stripped; the host is compared as it is.
    if (without_leading_dot(*c.domain) != *host) continue;
    if (c.secure == CookieFlag::On && c.http_only == CookieFlag::On) return true;
  }
  return false;
}

SessionCookieState classify_session_cookie(std::string_view origin,
                                           const std::optional<std::vector<Cookie>>& list,
                                           std::int64_t now, const SessionExpiry& expiry) {
  using K = SessionCookieState::Kind;
  if (!list) return {K::Unknown, {}};
  const Cookie* found = nullptr;
  for (const auto& c : *list) {
    if (c.name != kSessionCookie) continue;
    // A second em_session cookie, whatever its value, makes the state Unknown rather than Present.
    if (found) return {K::Unknown, {}};
    found = &c;
  }
  if (!found) return {K::Absent, {}};
  // Present needs path "/", an accepted expiry and the Secure, HttpOnly form on the origin's host;
  // failing any of these gives Unknown, not Absent.
  if (found->path != "/" || !expiry || !expiry(found->value, now) ||
      !has_site_session_cookie(origin, found->value, *list))
    return {K::Unknown, {}};
  return {K::Present, found->value};
}

std::optional<Cookie> first_session_cookie(const std::optional<std::vector<Cookie>>& list) {
  if (!list) return std::nullopt;
  for (const auto& c : *list)
    if (c.name == kSessionCookie) return c;
  return std::nullopt;
}

bool session_cookie_unchanged(const std::optional<std::string>& then,
                              const std::optional<std::vector<Cookie>>& now) {
  const auto cookie = first_session_cookie(now);
  // For example, with then "abc" the cookie is unchanged only if the first em_session value is
  // "abc"; with then none, it is unchanged while no em_session cookie is found, which includes an
  // unreadable store.
  if (then) return cookie && cookie->value == *then;
  return !cookie;
}

std::vector<Cookie> cookies_a_sign_out_ends(const std::optional<std::vector<Cookie>>& read,
                                            const std::optional<std::vector<Cookie>>& now) {
  // With nothing read yet, every cookie there is now is ended, or none if the store cannot be read
  // now either.
  if (!read) return now.value_or(std::vector<Cookie>{});
  const auto then = first_session_cookie(read);
  // A session that changed since the read gives an empty list, so it is left alone.
  if (!session_cookie_unchanged(then ? std::optional(then->value) : std::nullopt, now)) return {};
  return *read;
}

}  // namespace lh::site_host
