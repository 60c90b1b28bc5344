/*
 * Decides which paths and URLs on the configured origin the site host accepts. validate_site_path
 * checks a path and, through query_ok, any return path nested in its query. normalize_site_path
 * resolves dot segments the way a browser does, and checked_site_path applies both checks. Each
 * check that decodes percent escapes repeats until the text stops changing and refuses text still
 * changing after kMaxDecodePasses, so layered escapes cannot hide a refused form. join_site_url
 * and site_path_of_url move between paths and full URLs on the origin.
 */
#include "site_host/rules/site_paths.h"

#include <algorithm>
#include <array>
#include <vector>

#include "site_host/rules/text_rules.h"
#include "util/ascii.h"

namespace lh::site_host {
namespace {

constexpr std::array<std::string_view, 14> kReservedSegments = {
    "api",    "auth",   "pair",   "open",    "login",    "oauth",      "reset",
    "signin", "verify", "logout", "signout", "register", "invitation", "forgot-password"};

constexpr std::array<std::string_view, 13> kSecretQueryKeys = {
    "token",         "api_key",       "id_token",     "challenge",    "em_session",
    "poll_token",    "access_token",  "handoff_code", "mfachallenge", "refresh_token",
    "session_token", "mfa_challenge", "authorization"};

// Lower-case keys whose value is a path to return to; query_ok validates that value as a site path
// of its own.
constexpr std::array<std::string_view, 4> kReturnQueryKeys = {"next", "returnto", "redirectto",
                                                              "callbackurl"};

bool has_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_of(char c) {
  if (ascii_digit(c)) return c - '0';
  // Only called after has_hex, so a letter is a-f once lower-cased and maps to 10 to 15.
  return ascii_lower(c) - 'a' + 10;
}

// Valid UTF-8 without control characters, white space or any of `banned`.
bool clean_without(std::string_view text, std::string_view banned) {
  if (!is_clean_text(text)) return false;
  return text.find_first_of(banned) == std::string_view::npos;
}

bool has_control(std::string_view text) {
  return !util::is_valid_utf8_without_controls(text);
}

// One pass of the path part's checks (steps 4.1 to 4.4).
bool path_pass_ok(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  // A second leading slash would turn the text into a scheme-relative reference naming another
  // host.
  if (text.size() > 1 && text[1] == '/') return false;
  if (!clean_without(text, "#?\\")) return false;
  for (auto piece : util::split_on(text, '/'))
    if (piece == "." || piece == "..") return false;
  const auto lowered = util::ascii_lower(text);
  std::vector<std::string_view> segments;
  for (auto seg : util::split_on(lowered, '/'))
    if (!seg.empty()) segments.push_back(seg);
  // A locale prefix is looked past once: "/en-US/Login" lower-cases to "en-us" then "login" and is
  // refused.
  if (!segments.empty()) {
    if (is_reserved_segment(segments[0])) return false;
    if (is_locale_segment(segments[0]) && segments.size() > 1 && is_reserved_segment(segments[1]))
      return false;
  }
  return true;
}

bool path_part_ok(std::string_view path) {
  std::string text(path);
  // Example: "/%2e%2e/x" passes the first pass, decodes to "/../x" and is refused on the next one;
  // text still changing after kMaxDecodePasses passes is refused.
  for (int pass = 0; pass < kMaxDecodePasses; ++pass) {
    if (!path_pass_ok(text)) return false;
    auto decoded = percent_decode_strict(text, false);
    if (!decoded) return false;
    if (*decoded == text) return true;
    // A decoded '/' would make a segment the earlier pass never checked, e.g. "/%2Fsignin" becomes
    // "//signin", so any change in the slash count is refused.
    if (std::count(decoded->begin(), decoded->end(), '/') !=
        std::count(text.begin(), text.end(), '/'))
      return false;
    text = std::move(*decoded);
  }
  return false;
}

bool query_ok(std::string_view query, int depth) {
  for (auto piece : util::split_on(query, '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto raw_key = piece.substr(0, eq);
    const auto raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    std::string key(raw_key);
    bool settled = false;
    // The key is decoded until it is stable, so "%2574oken" becomes "%74oken" and then "token"
    // before the secret-key check.
    for (int pass = 0; pass < kMaxDecodePasses; ++pass) {
      if (has_control(key)) return false;
      auto decoded = percent_decode_strict(key, true);
      if (!decoded) return false;
      if (*decoded == key) {
        settled = true;
        break;
      }
      key = std::move(*decoded);
    }
    if (!settled) return false;
    key = util::ascii_lower(key);
    if (is_secret_query_key(key)) return false;
    // The value is decoded only once here; a return value then goes through validate_site_path,
    // which repeats its own decoding one depth deeper, and anything deeper than
    // kMaxReturnPathDepth is refused.
    const auto value = percent_decode_strict(raw_value, true);
    if (!value || has_control(*value)) return false;
    if (is_return_query_key(key) && !validate_site_path(*value, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool is_site_origin_url(std::string_view origin, const util::Url& url) {
  // The origin comparison is byte for byte, so `origin` must be in exactly the form origin_text
  // produces.
  return url.scheme == "https" && url.username.empty() && url.password.empty() &&
         url.origin_text() == origin;
}

bool is_site_origin_url(std::string_view origin, std::string_view url_text) {
  const auto url = util::parse_url(url_text);
  return url && is_site_origin_url(origin, *url);
}

std::optional<std::string> percent_decode_strict(std::string_view bytes, bool plus_as_space) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '%') {
      // Checked before reading: a '%' needs two more bytes, so a trailing "%4" or a "%zz" is
      // refused rather than kept.
      if (i + 2 >= bytes.size()) return std::nullopt;
      if (!has_hex(bytes[i + 1]) || !has_hex(bytes[i + 2])) return std::nullopt;
      // Decoded bytes are not scanned again in this pass: "%2541" gives "%41", and callers loop to
      // reach "A".
      out += static_cast<char>(hex_of(bytes[i + 1]) * 16 + hex_of(bytes[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Single decoded bytes such as "%ff" need not form UTF-8, so the whole result is checked.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool is_reserved_segment(std::string_view segment) {
  return std::find(kReservedSegments.begin(), kReservedSegments.end(), segment) !=
         kReservedSegments.end();
}

bool is_locale_segment(std::string_view s) {
  if (s.size() == 2) return ascii_alpha(s[0]) && ascii_alpha(s[1]);
  return s.size() == 5 && ascii_alpha(s[0]) && ascii_alpha(s[1]) && s[2] == '-' &&
         ascii_alpha(s[3]) && ascii_alpha(s[4]);
}

bool is_secret_query_key(std::string_view key) {
  return std::find(kSecretQueryKeys.begin(), kSecretQueryKeys.end(), key) != kSecretQueryKeys.end();
}

bool is_return_query_key(std::string_view key) {
  return std::find(kReturnQueryKeys.begin(), kReturnQueryKeys.end(), key) != kReturnQueryKeys.end();
}

bool validate_site_path(std::string_view text, int depth) {
  // The bound covers the query too; '?' is allowed here and its first occurrence splits the path
  // from the query.
  if (depth > kMaxReturnPathDepth || text.empty() || text.size() > kMaxSitePathBytes) return false;
  if (!clean_without(text, "#\\")) return false;
  const auto q = text.find('?');
  if (!path_part_ok(text.substr(0, q))) return false;
  if (q == std::string_view::npos) return true;
  return query_ok(text.substr(q + 1), depth);
}

std::optional<std::string> validate_path_shape(std::string_view text) {
  if (text.empty() || text.size() > kMaxSitePathBytes || text[0] != '/') return std::nullopt;
  if (text.size() > 1 && (text[1] == '/' || text[1] == '\\')) return std::nullopt;
  if (!clean_without(text, "#\\")) return std::nullopt;
  auto path = util::ascii_lower(text.substr(0, text.find('?')));
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path == "/api" || path == "/login" || path == "/register" || path == "/signin" ||
      path.starts_with("/api/"))
    return std::nullopt;
  return std::string(text);
}

std::optional<std::string> normalize_site_path(std::string_view text) {
  if (!validate_path_shape(text)) return std::nullopt;
  std::string pass_text(text.substr(0, text.find_first_of("?#")));
  for (int pass = 0; pass < kMaxDecodePasses; ++pass) {
    // Each pass lower-cases, turns backslashes into slashes and resolves "." and ".." on a stack
    // before it decodes one more layer.
    std::string resolved = util::ascii_lower(pass_text);
    std::replace(resolved.begin(), resolved.end(), '\\', '/');
    std::vector<std::string_view> stack;
    for (auto seg : util::split_on(resolved, '/')) {
      if (seg.empty()) continue;
      if (seg == ".") {
      } else if (seg == "..") {
        if (!stack.empty()) stack.pop_back();
      } else {
        stack.push_back(seg);
      }
      // Checked while resolving, so /invitation/../tasks is refused too.
      if (!stack.empty()) {
        std::size_t at = is_locale_segment(stack[0]) ? 1 : 0;
        if (at < stack.size() && stack[at] == "invitation") return std::nullopt;
      }
    }
    // Unlike path_part_ok, this decoding does not count slashes: a decoded "%2F" simply becomes a
    // separator in the next pass.
    auto decoded = percent_decode_strict(pass_text, false);
    if (!decoded) return std::nullopt;
    // The answer is the original text with its query; only the checks see the resolved form.
    if (*decoded == pass_text) return std::string(text);
    pass_text = std::move(*decoded);
  }
  return std::nullopt;
}

std::optional<std::string> checked_site_path(std::string_view text) {
  if (!validate_site_path(text, 0)) return std::nullopt;
  return normalize_site_path(text);
}

std::optional<std::string> pending_route_path(std::optional<std::string_view> path) {
  if (!path) return std::nullopt;
  return checked_site_path(*path);
}

std::optional<util::Url> join_site_url(std::string_view origin, std::string_view path) {
  if (!validate_path_shape(path)) return std::nullopt;
  const auto base = util::parse_url(origin);
  if (!base) return std::nullopt;
  auto url = util::parse_url(path, &*base);
  if (!url || !is_site_origin_url(origin, *url)) return std::nullopt;
  return url;
}

std::optional<std::string> site_path_of_url(std::string_view origin, const util::Url& url) {
  if (!is_site_origin_url(origin, url) || url.fragment) return std::nullopt;
  std::string candidate = url.path;
  if (url.query) candidate += "?" + *url.query;
  if (!validate_site_path(candidate, 0)) return std::nullopt;
  return candidate;
}

std::string default_site_path() {
  return "/overview";
}

}  // namespace lh::site_host
