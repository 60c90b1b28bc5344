/*
 * Turns sign-in choices into URLs on the configured origin and checks pasted e-mail links and MFA
 * handles. entry_kind_of maps the page's entry and provider arguments to an EntryKind, and
 * site_entry_url builds that entry's path and query. on_origin then resolves each built target
 * against the origin and refuses any result that leaves it. A pasted e-mail link is never opened
 * as pasted: email_link_site_path keeps only its token and builds a fresh URL from it.
 */
#include "site_host/rules/site_entries.h"

#include "site_host/rules/site_paths.h"
#include "site_host/rules/text_rules.h"

namespace lh::site_host {
namespace {

bool is_token_char(char c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_hex_digit(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly 36 bytes, with hyphens at 8, 13, 18 and 23 and hex digits everywhere else, which gives
// the 8-4-4-4-12 shape.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex_digit(s[i])) return false;
  }
  return true;
}

// Resolves the target against the parsed origin, then requires HTTPS, no user info and the same
// origin text; none if either parse fails.
std::optional<util::Url> on_origin(std::string_view origin, const std::string& path_and_query) {
  const auto base = util::parse_url(origin);
  if (!base) return std::nullopt;
  auto url = util::parse_url(path_and_query, &*base);
  if (!url || !is_site_origin_url(origin, *url)) return std::nullopt;
  return url;
}

}  // namespace

std::optional<SignInProvider> match_sign_in_provider(std::string_view p) {
  if (p == "microsoft") return SignInProvider::Microsoft;
  if (p == "linkedin") return SignInProvider::LinkedIn;
  if (p == "apple") return SignInProvider::Apple;
  if (p == "google") return SignInProvider::Google;
  return std::nullopt;
}

std::expected<EntryKind, std::string> entry_kind_of(std::string_view entry,
                                                    std::optional<std::string_view> provider) {
  if (entry == "provider" && provider) {
    // An unknown provider name falls back to Google, so, like "google" itself, it ends on the
    // provider-choice sentence.
    switch (match_sign_in_provider(*provider).value_or(SignInProvider::Google)) {
      case SignInProvider::Microsoft:
        return EntryKind::Microsoft;
      case SignInProvider::LinkedIn:
        return EntryKind::LinkedIn;
      case SignInProvider::Apple:
        return EntryKind::Apple;
      case SignInProvider::Google:
        break;
    }
    return std::unexpected(std::string(kChooseSignInProvider));
  }
  // A provider given with any entry other than "provider", or an unknown entry, ends on the
  // general sentence.
  if (!provider) {
    if (entry == "signin") return EntryKind::SignIn;
    if (entry == "create") return EntryKind::Create;
    if (entry == "forgot") return EntryKind::Forgot;
  }
  return std::unexpected(std::string(kChooseSignInOption));
}

std::optional<SiteProvider> entry_site_provider(EntryKind kind) {
  switch (kind) {
    case EntryKind::Microsoft:
      return SiteProvider::Microsoft;
    case EntryKind::LinkedIn:
      return SiteProvider::LinkedIn;
    case EntryKind::Apple:
      return SiteProvider::Apple;
    default:
      return std::nullopt;
  }
}

std::optional<util::Url> site_entry_url(std::string_view origin, EntryKind kind,
                                        std::optional<std::string_view> route_text) {
  // A route that fails checked_site_path counts as no route, so the entry still opens, just
  // without it.
  const auto route = route_text ? checked_site_path(*route_text) : std::nullopt;
  std::string target;
  switch (kind) {
    case EntryKind::SignIn:
      target = "/signin";
      if (route) target += "?redirectTo=" + util::form_encode(*route);
      break;
    case EntryKind::Create:
      target = "/signin?intent=create";
      if (route) target += "&redirectTo=" + util::form_encode(*route);
      break;
    case EntryKind::Forgot:
      target = "/forgot-password";
      break;
    case EntryKind::Microsoft:
    case EntryKind::LinkedIn:
    case EntryKind::Apple: {
      const std::string_view name = kind == EntryKind::Microsoft  ? "microsoft"
                                    : kind == EntryKind::LinkedIn ? "linkedin"
                                                                  : "apple";
      // A social start always carries a returnTo: without an accepted route it is the form-encoded
      // "/overview".
      target = "/api/auth/social/" + std::string(name) +
               "/start?returnTo=" + util::form_encode(route ? *route : default_site_path());
      break;
    }
  }
  return on_origin(origin, target);
}

bool is_link_token(std::string_view text) {
  if (text.size() < 20 || text.size() > 512) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

std::vector<std::string> verify_link_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  for (auto& pair : util::parse_form_query(query))
    if (pair.key == "token") tokens.push_back(std::move(pair.value));
  return tokens;
}

std::optional<util::Url> email_link_site_path(std::string_view origin, std::string_view link) {
  if (!is_valid_utf8(link)) return std::nullopt;
  const auto trimmed = trim_white_space(link);
  if (trimmed.size() > kMaxSitePathBytes) return std::nullopt;
  const auto url = util::parse_url(trimmed);
  if (!url || !is_site_origin_url(origin, *url)) return std::nullopt;
  // Only the token survives: the link must carry exactly one valid token, and every other query
  // pair and the fragment are left out of the rebuilt URL.
  if (url->path == "/api/auth/verify") {
    const auto tokens = verify_link_tokens(url->query.value_or(""));
    if (tokens.size() != 1 || !is_link_token(tokens[0])) return std::nullopt;
    return on_origin(origin, "/api/auth/verify?token=" + util::form_encode(tokens[0]));
  }
  constexpr std::string_view kVerify = "/verify/";
  const std::string_view path = url->path;
  // "/verify/" is 8 bytes, so 28 to 520 bytes leaves a 20 to 512 byte token, the bounds of
  // is_link_token; '/' is not a token character, so only one segment may follow.
  if (!path.starts_with(kVerify) || path.size() < 28 || path.size() > 520) return std::nullopt;
  for (char c : path.substr(kVerify.size()))
    if (!is_token_char(c)) return std::nullopt;
  // The rebuilt URL keeps only the path, so the pasted link's query and fragment are dropped.
  return on_origin(origin, std::string(path));
}

bool is_mfa_handle(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s)
      if (!is_hex_digit(c)) return false;
    return true;
  }
  // 38 bytes is the 36-byte form plus the two braces.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    return is_hyphenated_uuid(s.substr(1, 36));
  if (s.starts_with("urn:uuid:")) return is_hyphenated_uuid(s.substr(9));
  return is_hyphenated_uuid(s);
}

}  // namespace lh::site_host
