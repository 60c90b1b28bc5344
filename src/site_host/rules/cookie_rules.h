#pragma once
// The two cookies the site host writes through the main webview (lh_app_host, em_session), their
// read-back tests, and the state of the session cookie as the shared store holds it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::site_host {

enum class CookieFlag : std::uint8_t { Unset, On, Off };
enum class CookieSameSite : std::uint8_t { Unset, Strict, Lax, None };

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::int64_t> expires;  // Unix seconds (UTC); none for a session cookie
  CookieFlag secure = CookieFlag::Unset;
  CookieFlag http_only = CookieFlag::Unset;
  CookieSameSite same_site = CookieSameSite::Unset;
  CookieFlag partitioned = CookieFlag::Unset;
};

inline constexpr std::string_view kAppHostCookie = "lh_app_host";
inline constexpr std::string_view kSessionCookie = "em_session";
inline constexpr std::string_view kAppHostValue = "desktop-dev";

// The session token's acceptable expiry at `now` (Unix seconds), or none: the site API's
// session_token_expiry, injected so these rules stay free of the token format.
using SessionExpiry =
    std::function<std::optional<std::int64_t>(std::string_view token, std::int64_t now)>;

// The host of an origin, or none when it does not parse or has no host.
std::optional<std::string> origin_host(std::string_view origin);
// lh_app_host=desktop-dev for the configured origin only.
std::optional<Cookie> build_app_host_cookie(std::string_view origin,
                                            std::string_view configured_origin);
// em_session with the token and its acceptable expiry; none when the expiry check refuses it.
std::optional<Cookie> build_session_cookie(std::string_view origin, std::string_view token,
                                           std::int64_t now, const SessionExpiry& expiry);
// Whether the read-back list holds the lh_app_host cookie that was built.
bool app_host_cookie_present(const std::vector<Cookie>& list, const Cookie& built);
// An em_session cookie with this value for the origin's host, Secure and HttpOnly.
bool has_site_session_cookie(std::string_view origin, std::string_view value,
                             const std::vector<Cookie>& list);

struct SessionCookieState {
  enum class Kind : std::uint8_t { Present, Absent, Unknown };
  Kind kind = Kind::Unknown;
  std::string value;  // Present only
  friend bool operator==(const SessionCookieState&, const SessionCookieState&) = default;
};
// `list` is none when the store could not be read.
SessionCookieState classify_session_cookie(std::string_view origin,
                                           const std::optional<std::vector<Cookie>>& list,
                                           std::int64_t now, const SessionExpiry& expiry);
// The first em_session cookie, whatever its value (the record to delete on a sign-out).
std::optional<Cookie> first_session_cookie(const std::optional<std::vector<Cookie>>& list);

// Whether the session cookie is still the one a sign-out read (`then`, none when it saw none): the
// same value of the first em_session cookie, or, where there was none, still none or a store that
// cannot be read. Anything else is a session that arrived since, which a sign-out leaves alone.
bool session_cookie_unchanged(const std::optional<std::string>& then,
                              const std::optional<std::vector<Cookie>>& now);
// The cookies that a sign-out still under way ends when the program exits before it could: the
// origin's cookies it read (`read`), unless a session arrived since; those there are now while
// it has read none yet.
std::vector<Cookie> cookies_a_sign_out_ends(const std::optional<std::vector<Cookie>>& read,
                                            const std::optional<std::vector<Cookie>>& now);

}  // namespace lh::site_host
