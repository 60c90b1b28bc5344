#pragma once
// Where a site window's page may go: the navigation, new-window and sign-in-page decisions, the URL
// tests behind them, and the social sign-in provider record that widens a window's allowed hosts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/url.h"

namespace lh::site_host {

// Fixed host lists (build settings); each entry matched exactly against the parsed host.
extern const std::span<const std::string_view> kMicrosoftSignInHosts;
extern const std::span<const std::string_view> kAtlassianSignInHosts;
extern const std::span<const std::string_view> kPaymentHosts;
extern const std::span<const std::string_view> kLinkedInHosts;
extern const std::span<const std::string_view> kAppleIdHosts;

struct VideoEmbedHost {
  std::string_view host;
  std::string_view path_prefix;
};
extern const std::span<const VideoEmbedHost> kVideoEmbedHosts;

inline constexpr std::size_t kMaxOutsideUrlBytes = 2048;
inline constexpr std::chrono::seconds kProviderLifetime{600};

enum class SiteProvider : std::uint8_t { Microsoft, LinkedIn, Apple };

// A window's provider record: it counts while its deadline is still in the future.
struct ProviderRecord {
  SiteProvider provider;
  std::chrono::steady_clock::time_point deadline;
};
ProviderRecord make_provider_record(SiteProvider provider,
                                    std::chrono::steady_clock::time_point now);
std::optional<SiteProvider> live_provider(const std::optional<ProviderRecord>& record,
                                          std::chrono::steady_clock::time_point now);
// The hosts a live provider adds (none for Microsoft, whose hosts are always allowed).
std::span<const std::string_view> provider_extra_hosts(SiteProvider provider);

// "site" gives false, "site-child-" and 1 to 20 ASCII digits gives true, anything else none.
std::optional<bool> site_window_is_child(std::string_view label);
bool is_site_window_label(std::string_view label);

struct SitePolicyContext {
  std::string origin;
  std::optional<SiteProvider> provider;
  bool is_child = false;
  bool session_established = false;
};
// The context of a window: none for a label that is not a site window.
std::optional<SitePolicyContext> make_site_policy_context(
    std::string_view origin, std::string_view label, const std::optional<ProviderRecord>& record,
    bool session_established, std::chrono::steady_clock::time_point now);

bool is_same_origin_blob(std::string_view origin, const util::Url& url);
bool host_in_list(const util::Url& url, std::span<const std::string_view> hosts);
bool is_video_embed_url(const util::Url& url);
// http(s) with a host, no user name or password, at most 2048 bytes.
std::optional<util::Url> browser_url(const util::Url& url);
// mailto (with something after the colon), tel or sms with a bounded address; no control character
// or white space; at most 2048 bytes. A mailto link keeps only its to, cc, bcc, subject and body
// query pairs: other header fields (attachments among them) never reach the mail program.
std::optional<util::Url> mail_link_url(const util::Url& url);

struct NavDecision {
  enum class Kind : std::uint8_t {
    Allow,
    AllowProvider,
    Block,
    OpenInBrowser,
    OpenWithSystem,
    GoogleUnavailable
  };
  Kind kind = Kind::Block;
  std::optional<SiteProvider> provider;  // AllowProvider
  std::optional<util::Url> url;          // OpenInBrowser, OpenWithSystem
};
// First matching row wins.
NavDecision decide_site_navigation_policy(const SitePolicyContext& context, const util::Url& url);

struct NewWindowDecision {
  enum class Kind : std::uint8_t { InApp, OpenInBrowser, OpenWithSystem, Deny };
  Kind kind = Kind::Deny;
  std::optional<util::Url> url;
};
NewWindowDecision decide_new_window(std::string_view origin, const util::Url& url);

struct SignInPageDecision {
  enum class Kind : std::uint8_t {
    ReturnToSignIn,
    Stay,
    AllowedThirdParty,
    InlineScheme,
    OpenOutside
  };
  Kind kind = Kind::Stay;
  std::optional<std::string> return_path;  // ReturnToSignIn
  std::optional<util::Url> url;            // OpenOutside, when the URL may be opened outside
};
// The return path taken from the sign-in page passes the full site-path checks, so a reserved
// area or a secret query key never becomes a target.
SignInPageDecision detect_sign_in_page(const SitePolicyContext& context, const util::Url& url);
// The same decisions for a URL as the webview reports it: text that does not parse is refused
// (Block, Deny, and OpenOutside without a URL, which sends the window back to its last site page).
NavDecision decide_site_navigation_policy(const SitePolicyContext& context,
                                          std::string_view url_text);
NewWindowDecision decide_new_window(std::string_view origin, std::string_view url_text);
SignInPageDecision detect_sign_in_page(const SitePolicyContext& context, std::string_view url_text);

// Whether the site window may keep showing a page with this decision (reload check).
bool sign_in_decision_may_show(const SignInPageDecision& decision);

// The one-pair redirectTo=/invitation/<43-character canonical base64url token of 32 bytes> form.
bool is_invitation_return_query(std::string_view query);

}  // namespace lh::site_host
