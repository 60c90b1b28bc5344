/*
 * Classifies URLs for site windows: where a navigation may go, how a new-window request is served,
 * and whether a loaded page is a sign-in page the main window should leave. Each decision checks
 * the configured origin first, then system link schemes, then blob and about URLs, then http(s)
 * hosts, and refuses anything left. A SitePolicyContext built from the window label, a provider
 * record that expires after kProviderLifetime, and the session flag carries the per-window state.
 * The provider named in a social start path widens the hosts that navigation allows. The string
 * overloads parse once and defer to the Url versions.
 */
#include "site_host/rules/page_policy.h"

#include <array>

#include "site_host/rules/site_paths.h"
#include "site_host/rules/text_rules.h"

namespace lh::site_host {
namespace {

// Entries are compared for equality with the parsed host in host_in_list, so subdomains of these
// names do not match.
constexpr std::array<std::string_view, 6> kMicrosoft = {
    "login.microsoftonline.com", "login.live.com",        "login.microsoft.com",
    "account.live.com",          "account.microsoft.com", "autologon.microsoftazuread-sso.com"};
constexpr std::array<std::string_view, 2> kAtlassian = {"id.atlassian.com", "auth.atlassian.com"};
constexpr std::array<std::string_view, 6> kPayment = {"checkout.stripe.com", "billing.stripe.com",
                                                      "js.stripe.com",       "hooks.stripe.com",
                                                      "m.stripe.network",    "api.stripe.com"};
constexpr std::array<std::string_view, 2> kLinkedIn = {"linkedin.com", "www.linkedin.com"};
constexpr std::array<std::string_view, 2> kApple = {"appleid.apple.com", "idmsa.apple.com"};
constexpr std::array<VideoEmbedHost, 3> kVideo = {
    VideoEmbedHost{"www.youtube.com", "/embed/"},
    VideoEmbedHost{"www.youtube-nocookie.com", "/embed/"},
    VideoEmbedHost{"player.vimeo.com", "/video/"}};

// A sign-in URL carrying any of these keys keeps its page (Stay) instead of being sent back to
// sign-in.
constexpr std::array<std::string_view, 13> kSignInQueryKeys = {
    "ref",    "plan",     "enrol",     "email",       "ticket",       "social",         "intent",
    "forgot", "provider", "linkError", "socialError", "mfaChallenge", "passwordChanged"};

// Header fields kept in a mailto link; each key is compared after ASCII lower-casing.
constexpr std::array<std::string_view, 5> kMailtoKeys = {"to", "cc", "bcc", "subject", "body"};

bool one_of(std::string_view value, std::span<const std::string_view> list) {
  for (auto entry : list)
    if (entry == value) return true;
  return false;
}

bool is_web_scheme(const util::Url& url) {
  return url.scheme == "http" || url.scheme == "https";
}

bool is_sign_in_path(std::string_view path) {
  // Exact match only: "/login//" or "/login/x" is not a sign-in path.
  return path == "/login" || path == "/signin" || path == "/login/" || path == "/signin/";
}

// "/api/auth/social/<name>/start": the name, or none for any other path.
std::optional<std::string_view> social_start_name(std::string_view path) {
  constexpr std::string_view kHead = "/api/auth/social/";
  constexpr std::string_view kTail = "/start";
  if (!path.starts_with(kHead) || !path.ends_with(kTail)) return std::nullopt;
  // At least one byte must lie between head and tail. "/api/auth/social/start", whose head and
  // tail share its middle slash, therefore gives none, and "/api/auth/social/x/start" gives "x".
  if (path.size() < kHead.size() + kTail.size() + 1) return std::nullopt;
  const auto name = path.substr(kHead.size(), path.size() - kHead.size() - kTail.size());
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

bool third_party_allowed(const SitePolicyContext& context, const util::Url& url) {
  // The same third-party host rows as navigation uses, without the video embed row.
  if (host_in_list(url, kMicrosoftSignInHosts) || host_in_list(url, kAtlassianSignInHosts) ||
      host_in_list(url, kPaymentHosts))
    return true;
  return context.provider && host_in_list(url, provider_extra_hosts(*context.provider));
}

// URL-safe base64 alphabet: A-Z are 0-25, a-z are 26-51, digits are 52-61, '-' is 62 and '_' is
// 63; anything else, padding included, gives -1.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// 43 base64url characters without padding carry 32 bytes and 2 spare bits, which must be zero for
// the text to be the canonical encoding of those bytes.
bool is_canonical_token32(std::string_view token) {
  if (token.size() != 43) return false;
  for (char c : token)
    if (base64url_value(c) < 0) return false;
  // 43 × 6 = 258 bits, and the last character's low two bits are the spare ones, so 'A' (0) or 'E'
  // (4) may end the token but 'B' (1) may not.
  return (base64url_value(token.back()) & 0x3) == 0;
}

}  // namespace

const std::span<const std::string_view> kMicrosoftSignInHosts{kMicrosoft};
const std::span<const std::string_view> kAtlassianSignInHosts{kAtlassian};
const std::span<const std::string_view> kPaymentHosts{kPayment};
const std::span<const std::string_view> kLinkedInHosts{kLinkedIn};
const std::span<const std::string_view> kAppleIdHosts{kApple};
const std::span<const VideoEmbedHost> kVideoEmbedHosts{kVideo};

ProviderRecord make_provider_record(SiteProvider provider,
                                    std::chrono::steady_clock::time_point now) {
  return {provider, now + kProviderLifetime};
}

std::optional<SiteProvider> live_provider(const std::optional<ProviderRecord>& record,
                                          std::chrono::steady_clock::time_point now) {
  // A deadline equal to now already counts as expired.
  if (!record || record->deadline <= now) return std::nullopt;
  return record->provider;
}

std::span<const std::string_view> provider_extra_hosts(SiteProvider provider) {
  switch (provider) {
    case SiteProvider::LinkedIn:
      return kLinkedInHosts;
    case SiteProvider::Apple:
      return kAppleIdHosts;
    case SiteProvider::Microsoft:
      break;
  }
  // The first provider's hosts are already in an always-allowed list, so it adds none.
  return {};
}

std::optional<bool> site_window_is_child(std::string_view label) {
  if (label == "site") return false;
  constexpr std::string_view kPrefix = "site-child-";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  const auto digits = label.substr(kPrefix.size());
  // Examples: "site-child-007" is a child, while "site-child-" and "site-child-1a" are not site
  // windows at all.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  for (char c : digits)
    if (!ascii_digit(c)) return std::nullopt;
  return true;
}

bool is_site_window_label(std::string_view label) {
  return site_window_is_child(label).has_value();
}

std::optional<SitePolicyContext> make_site_policy_context(
    std::string_view origin, std::string_view label, const std::optional<ProviderRecord>& record,
    bool session_established, std::chrono::steady_clock::time_point now) {
  const auto child = site_window_is_child(label);
  // The provider is kept only while its record is live at now.
  if (!child) return std::nullopt;
  return SitePolicyContext{std::string(origin), live_provider(record, now), *child,
                           session_established};
}

bool is_same_origin_blob(std::string_view origin, const util::Url& url) {
  if (url.scheme != "blob") return false;
  // The blob's path is parsed as a URL, and only an inner URL on the origin passes.
  const auto inner = util::parse_url(url.path);
  return inner && is_site_origin_url(origin, *inner);
}

bool host_in_list(const util::Url& url, std::span<const std::string_view> hosts) {
  // Only https on the default port without credentials can match, so an http URL to a listed host
  // is not allowed in the window and falls to the browser rules.
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty() || url.port)
    return false;
  return url.host && !url.host->empty() && one_of(*url.host, hosts);
}

bool is_video_embed_url(const util::Url& url) {
  if (url.scheme != "https" || url.port || !url.host) return false;
  // Both the host and the path prefix must match; a listed host outside its prefix is handled like
  // any other web URL.
  for (const auto& entry : kVideoEmbedHosts)
    if (*url.host == entry.host && url.path.starts_with(entry.path_prefix)) return true;
  return false;
}

std::optional<util::Url> browser_url(const util::Url& url) {
  // When every test passes, the parsed URL is returned as it is.
  if (!is_web_scheme(url) || !url.host || url.host->empty()) return std::nullopt;
  if (!url.username.empty() || !url.password.empty()) return std::nullopt;
  if (url.href().size() > kMaxOutsideUrlBytes) return std::nullopt;
  return url;
}

std::optional<util::Url> mail_link_url(const util::Url& url) {
  const auto text = url.href();
  // Both tests run on the whole serialized link before the scheme is looked at.
  if (text.size() > kMaxOutsideUrlBytes || !is_clean_text(text)) return std::nullopt;
  const auto after_colon = std::string_view(text).substr(url.scheme.size() + 1);
  if (url.scheme == "mailto") {
    if (after_colon.empty()) return std::nullopt;
    util::Url kept = url;
    if (url.query) {
      // Keep the listed header fields as written; drop every other pair.
      std::string query;
      std::size_t start = 0;
      const std::string_view raw = *url.query;
      // Each '&'-separated piece is parsed alone only to read its key, and kept pieces are copied
      // as written. Example: "Subject=Hi&attach=x&body=y" keeps "Subject=Hi&body=y". The loop ends
      // once start passes the end after the last piece.
      while (start <= raw.size()) {
        auto end = raw.find('&', start);
        if (end == std::string_view::npos) end = raw.size();
        const auto piece = raw.substr(start, end - start);
        if (!piece.empty()) {
          const auto pairs = util::parse_form_query(piece);
          std::string key = pairs.empty() ? std::string() : pairs.front().key;
          for (char& c : key) c = ascii_lower(c);
          if (one_of(key, kMailtoKeys)) {
            if (!query.empty()) query += '&';
            query += piece;
          }
        }
        start = end + 1;
      }
      // With no pair left, the '?' is dropped entirely.
      if (query.empty()) {
        kept.query.reset();
      } else {
        kept.query = std::move(query);
      }
    }
    // A link left with nothing after the colon is refused, so the answer passes this check again.
    if (kept.href().size() <= std::string_view("mailto:").size()) return std::nullopt;
    return kept;
  }
  if (url.scheme == "tel" || url.scheme == "sms") {
    // The address is everything before '?'. It must be 1 to 128 bytes of letters, digits and the
    // listed punctuation; "+44(0)20" passes.
    const auto address = after_colon.substr(0, after_colon.find('?'));
    if (address.empty() || address.size() > 128) return std::nullopt;
    for (char c : address) {
      if (ascii_alpha(c) || ascii_digit(c)) continue;
      if (std::string_view("#%()*+,-.;=").find(c) == std::string_view::npos) return std::nullopt;
    }
    return url;
  }
  return std::nullopt;
}

NavDecision decide_site_navigation_policy(const SitePolicyContext& context, const util::Url& url) {
  using K = NavDecision::Kind;
  // An origin URL is allowed unless its path is a social start path.
  if (is_site_origin_url(context.origin, url)) {
    const auto name = social_start_name(url.path);
    if (!name) return {K::Allow, {}, {}};
    // Three names record a provider for the window; an unknown name is simply allowed.
    if (*name == "microsoft") return {K::AllowProvider, SiteProvider::Microsoft, {}};
    if (*name == "linkedin") return {K::AllowProvider, SiteProvider::LinkedIn, {}};
    if (*name == "apple") return {K::AllowProvider, SiteProvider::Apple, {}};
    // This name never signs in inside the window. The main window without a session gets its own
    // unavailable verdict; otherwise the URL goes to the browser.
    if (*name == "google") {
      if (!context.is_child && !context.session_established) return {K::GoogleUnavailable, {}, {}};
      auto outside = browser_url(url);
      if (!outside) return {K::Block, {}, {}};
      return {K::OpenInBrowser, {}, std::move(outside)};
    }
    return {K::Allow, {}, {}};
  }
  if (url.scheme == "tel" || url.scheme == "sms" || url.scheme == "mailto") {
    auto mail = mail_link_url(url);
    if (!mail) return {K::Block, {}, {}};
    return {K::OpenWithSystem, {}, std::move(mail)};
  }
  // A blob must wrap an origin URL, and every about: URL other than the two exact texts is
  // blocked.
  if (url.scheme == "blob")
    return {is_same_origin_blob(context.origin, url) ? K::Allow : K::Block, {}, {}};
  if (url.scheme == "about") {
    const auto text = url.href();
    return {(text == "about:blank" || text == "about:srcdoc") ? K::Allow : K::Block, {}, {}};
  }
  if (is_web_scheme(url)) {
    // Rows in order: the fixed sign-in and payment lists, then the live provider's extra hosts,
    // then video embeds. Any other web URL leaves for the browser, or is blocked when browser_url
    // refuses it.
    if (host_in_list(url, kMicrosoftSignInHosts) || host_in_list(url, kAtlassianSignInHosts) ||
        host_in_list(url, kPaymentHosts))
      return {K::Allow, {}, {}};
    if (context.provider && host_in_list(url, provider_extra_hosts(*context.provider)))
      return {K::Allow, {}, {}};
    if (is_video_embed_url(url)) return {K::Allow, {}, {}};
    auto outside = browser_url(url);
    if (!outside) return {K::Block, {}, {}};
    return {K::OpenInBrowser, {}, std::move(outside)};
  }
  return {K::Block, {}, {}};
}

NewWindowDecision decide_new_window(std::string_view origin, const util::Url& url) {
  using K = NewWindowDecision::Kind;
  // Unlike navigation, no third-party list is consulted here, so a new window for a listed sign-in
  // host goes to the browser.
  if (is_site_origin_url(origin, url) || url.href() == "about:blank" ||
      is_same_origin_blob(origin, url))
    return {K::InApp, {}};
  if (url.scheme == "tel" || url.scheme == "sms" || url.scheme == "mailto") {
    auto mail = mail_link_url(url);
    if (!mail) return {K::Deny, {}};
    return {K::OpenWithSystem, std::move(mail)};
  }
  if (is_web_scheme(url)) {
    auto outside = browser_url(url);
    if (!outside) return {K::Deny, {}};
    return {K::OpenInBrowser, std::move(outside)};
  }
  return {K::Deny, {}};
}

bool is_invitation_return_query(std::string_view query) {
  const auto pairs = util::parse_form_query(query);
  // Exactly one pair, named redirectTo, whose value is "/invitation/" (12 bytes) followed by a
  // 43-byte token, 55 bytes in all.
  if (pairs.size() != 1 || pairs[0].key != "redirectTo") return false;
  const std::string_view value = pairs[0].value;
  constexpr std::string_view kHead = "/invitation/";
  if (value.size() != 55 || !value.starts_with(kHead)) return false;
  return is_canonical_token32(value.substr(kHead.size()));
}

SignInPageDecision detect_sign_in_page(const SitePolicyContext& context, const util::Url& url) {
  using K = SignInPageDecision::Kind;
  if (!is_site_origin_url(context.origin, url)) {
    // Off the origin, blob and about pages stay inline and allowed third-party hosts stay. Other
    // web pages open outside with browser_url's result, which may be none, and any other scheme
    // gets OpenOutside without a URL.
    if (url.scheme == "blob" || url.scheme == "about") return {K::InlineScheme, {}, {}};
    if (is_web_scheme(url)) {
      if (third_party_allowed(context, url)) return {K::AllowedThirdParty, {}, {}};
      return {K::OpenOutside, {}, browser_url(url)};
    }
    return {K::OpenOutside, {}, {}};
  }
  // Only the main window with an established session is sent back from a sign-in path; child
  // windows, and pages before a session exists, always stay.
  if (context.is_child || !context.session_established || !is_sign_in_path(url.path))
    return {K::Stay, {}, {}};
  const auto pairs = url.query ? util::parse_form_query(*url.query) : std::vector<util::FormPair>{};
  // Any listed key keeps the page, whatever its value.
  for (const auto& pair : pairs)
    if (one_of(pair.key, kSignInQueryKeys)) return {K::Stay, {}, {}};
  if (url.href().size() <= kMaxSitePathBytes && !url.fragment && url.query &&
      is_invitation_return_query(*url.query))
    return {K::Stay, {}, {}};
  SignInPageDecision decision{K::ReturnToSignIn, {}, {}};
  // Only the first next or redirectTo pair, in query order, is passed through checked_site_path;
  // later pairs are not tried.
  for (const auto& pair : pairs) {
    if (pair.key == "next" || pair.key == "redirectTo") {
      decision.return_path = checked_site_path(pair.value);
      break;
    }
  }
  return decision;
}

NavDecision decide_site_navigation_policy(const SitePolicyContext& context,
                                          std::string_view url_text) {
  const auto url = util::parse_url(url_text);
  if (!url) return {NavDecision::Kind::Block, {}, {}};
  return decide_site_navigation_policy(context, *url);
}

NewWindowDecision decide_new_window(std::string_view origin, std::string_view url_text) {
  const auto url = util::parse_url(url_text);
  if (!url) return {NewWindowDecision::Kind::Deny, {}};
  return decide_new_window(origin, *url);
}

SignInPageDecision detect_sign_in_page(const SitePolicyContext& context,
                                       std::string_view url_text) {
  const auto url = util::parse_url(url_text);
  if (!url) return {SignInPageDecision::Kind::OpenOutside, {}, {}};
  return detect_sign_in_page(context, *url);
}

bool sign_in_decision_may_show(const SignInPageDecision& decision) {
  using K = SignInPageDecision::Kind;
  // InlineScheme and OpenOutside mean the page may not stay.
  return decision.kind == K::ReturnToSignIn || decision.kind == K::Stay ||
         decision.kind == K::AllowedThirdParty;
}

}  // namespace lh::site_host
