#pragma once
// The saved form of the shared cookie store: what goes to the credential store between runs.
// Pure functions: no GTK, no libsoup.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lh::framework::gtk {

enum class SameSite { None, Lax, Strict };

struct SavedCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::None;
  std::int64_t expires_unix = 0;  // only cookies with an expiry are saved
};

// Most cookies and bytes one saved store may hold; a larger text is refused as a whole.
inline constexpr std::size_t kMaxSavedCookies = 4096;
inline constexpr std::size_t kMaxSavedBytes = 4 * 1024 * 1024;

// JSON text {"version":1,"cookies":[...]}; cookies already expired at `now_unix` are left out.
std::string encode_cookies(const std::vector<SavedCookie>& cookies, std::int64_t now_unix);

// Reads encode_cookies' text back. Entries that are malformed or expired at `now_unix` are skipped;
// a text that is not the saved form at all (or is over the limits) is an error.
std::expected<std::vector<SavedCookie>, std::string> decode_cookies(std::string_view text,
                                                                    std::int64_t now_unix);

}  // namespace lh::framework::gtk
