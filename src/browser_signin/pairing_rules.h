#pragma once
// What a browser sign-in accepts from the page and from answer headers: the e-mail hint, the
// hand-off code, the browser address, the poll delay after a 429 and the rotated token header.
// Pure functions over plain values.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace lh::browser_signin {

inline constexpr char kEnterEmail[] = "Enter the email address you will use in your browser";
inline constexpr char kUnsupportedMethod[] = "Choose a supported browser sign-in method";
inline constexpr char kEnterCode[] = "Enter the six-digit code shown in web Settings > Apps";

inline constexpr std::size_t kEmailHintMax = 320;
inline constexpr std::chrono::seconds kPollSpacing{2};
inline constexpr std::chrono::seconds kRetryAfterMax{120};

// The address trimmed of Unicode white space: 1 to 320 bytes, with '@', without control characters
// (U+0000-U+001F, U+007F-U+009F) or white space inside. The page's text is valid UTF-8.
std::expected<std::string, std::string> pairing_email_hint(std::string_view email);

// Six ASCII digits, or three digits, '-' and three digits.
bool is_valid_pairing_code(std::string_view code);

// Where the browser approves the request: the settings page, the passkey sign-in or a social
// provider's start, with the way back to the settings page.
std::expected<std::string, std::string> pairing_browser_url(
    std::string_view origin, const std::optional<std::string>& provider);

// The wait after a 429 answer from its Retry-After value (none when absent): 2 s below 3, the value
// up to 120 s, 120 s above; 2 s when the value is not an unsigned decimal (one '+' allowed).
std::chrono::seconds retry_after_delay(const std::string* value);

// The first x-session-token header when every byte is visible ASCII or a tab; otherwise none.
std::optional<std::string> session_token_header(const net::Headers& headers);

}  // namespace lh::browser_signin
