#pragma once
// The site's own sign-in entries and the e-mail link forms that the sign-in window may open.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site_host/rules/page_policy.h"
#include "util/url.h"

namespace lh::site_host {

inline constexpr std::string_view kChooseSignInProvider =
    "Choose email, Apple, Microsoft or LinkedIn sign-in.";
inline constexpr std::string_view kChooseSignInOption = "Choose a supported sign-in option.";
inline constexpr std::string_view kPasteEmailLink =
    "Paste the complete link from your LanternHook email.";

enum class SignInProvider : std::uint8_t { Microsoft, LinkedIn, Apple, Google };
// "microsoft", "linkedin", "apple", "google" exactly.
std::optional<SignInProvider> match_sign_in_provider(std::string_view provider);

enum class EntryKind : std::uint8_t { SignIn, Create, Forgot, Microsoft, LinkedIn, Apple };
// The entry kind of an `entry` and optional `provider` argument, or the sentence for the page.
std::expected<EntryKind, std::string> entry_kind_of(std::string_view entry,
                                                    std::optional<std::string_view> provider);
// The provider a window records when it opens this entry.
std::optional<SiteProvider> entry_site_provider(EntryKind kind);

// The entry's URL on the origin; a route that does not pass the site-path checks is left out.
std::optional<util::Url> site_entry_url(std::string_view origin, EntryKind kind,
                                        std::optional<std::string_view> route);

// 20 to 512 bytes of A-Z a-z 0-9 - . _ ~
bool is_link_token(std::string_view text);
// The form-decoded values of every pair named "token", in order.
std::vector<std::string> verify_link_tokens(std::string_view query);
// Rebuilds a pasted e-mail link from its token alone; none for anything but the two accepted forms.
std::optional<util::Url> email_link_site_path(std::string_view origin, std::string_view link);

// A UUID in one of its standard text forms: 32 hex digits, 8-4-4-4-12, that form in braces, or
// that form after "urn:uuid:"; hex digits in either case.
bool is_mfa_handle(std::string_view text);

}  // namespace lh::site_host
