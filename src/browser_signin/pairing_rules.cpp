/*
 * Checks and builds the small values a browser sign-in takes from the page and from site answers:
 * the e-mail hint, the pairing code, the browser address, the wait after a 429 and the rotated
 * session token. Each function works on its arguments alone, keeps no state between calls and
 * reports bad input with a fixed message or an empty result.
 */
#include "browser_signin/pairing_rules.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "browser_signin/pairings.h"
#include "site_api/answer.h"
#include "util/unicode.h"
#include "util/url.h"

namespace lh::browser_signin {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::expected<std::string, std::string> pairing_email_hint(std::string_view email) {
  if (!util::is_valid_utf8(email)) return std::unexpected(kEnterEmail);
  const std::string_view trimmed = util::trim_white_space(email);
  // Length is counted in bytes after trimming, so "  a@b  " becomes "a@b", while "a b@c" fails on
  // its inner space.
  if (trimmed.empty() || trimmed.size() > kEmailHintMax ||
      trimmed.find('@') == std::string_view::npos ||
      !util::is_valid_utf8_without_controls(trimmed) || util::has_white_space(trimmed))
    return std::unexpected(kEnterEmail);
  return std::string(trimmed);
}

bool is_valid_pairing_code(std::string_view code) {
  // "123456" and "123-456" pass; "12-3456" fails because the dash may only sit at index 3.
  if (code.size() == 6) {
    for (char c : code)
      if (!is_digit(c)) return false;
    return true;
  }
  if (code.size() == 7) {
    for (std::size_t i = 0; i < code.size(); ++i)
      if (i == 3 ? code[i] != '-' : !is_digit(code[i])) return false;
    return true;
  }
  return false;
}

std::expected<std::string, std::string> pairing_browser_url(
    std::string_view origin, const std::optional<std::string>& provider) {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // An empty provider is treated like none; an unknown one is refused before the origin is parsed.
  if (!provider || provider->empty()) {
    path = "/settings/apps";
  } else if (*provider == "passkey") {
    path = "/signin";
    query = {{"method", "passkey"}, {"redirectTo", "/settings/apps"}};
  } else if (*provider == "google" || *provider == "linkedin" || *provider == "microsoft") {
    path = "/api/auth/social/" + *provider + "/start";
    query = {{"returnTo", "/settings/apps"}};
  } else {
    return std::unexpected(kUnsupportedMethod);
  }
  auto url = util::parse_url(origin);
  if (!url || !url->special() || !url->host) return std::unexpected(kNotConfirmed);
  url->path = path;
  // The origin's own path, query and fragment are dropped, so only the chosen page and its query
  // remain.
  url->query.reset();
  url->fragment.reset();
  if (!query.empty()) {
    std::string text;
    for (const auto& [key, value] : query) {
      if (!text.empty()) text += '&';
      text += util::form_encode(key) + "=" + util::form_encode(value);
    }
    url->query = std::move(text);
  }
  return url->href();
}

std::chrono::seconds retry_after_delay(const std::string* value) {
  std::uint64_t seconds = 2;
  if (value && site_api::is_readable_header_value(*value)) {
    std::string_view text = *value;
    if (text.starts_with('+')) text.remove_prefix(1);
    bool number = !text.empty();
    std::uint64_t parsed = 0;
    for (char c : text) {
      // The check stops before parsed * 10 + digit could wrap; an overflowing value then counts as
      // not a number and falls back to 2 s.
      if (!is_digit(c) || parsed > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
        number = false;
        break;
      }
      parsed = parsed * 10 + std::uint64_t(c - '0');
    }
    if (number) seconds = parsed;
  }
  // Worked values: absent or "abc" gives 2 s, "1" gives 2 s, "+30" gives 30 s, "600" gives 120 s.
  if (seconds < 3) return kPollSpacing;
  if (seconds > std::uint64_t(kRetryAfterMax.count())) return kRetryAfterMax;
  return std::chrono::seconds(seconds);
}

std::optional<std::string> session_token_header(const net::Headers& headers) {
  const std::string* value = net::find_header(headers, "x-session-token");
  if (!value || !site_api::is_readable_header_value(*value)) return std::nullopt;
  return *value;
}

}  // namespace lh::browser_signin
