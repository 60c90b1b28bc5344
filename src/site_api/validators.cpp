/*
 * Pure checks run before a site request is built: origin equality, the API path and its
 * percent-decoded form, board comment mutation routes, saved-version timestamps, idempotency keys,
 * list export paths and identifiers. Each failing check returns one fixed message, so callers can
 * pass it on as is.
 */
#include "site_api/validators.h"

#include <vector>

#include "util/ascii.h"
#include "util/unicode.h"

namespace lh::site_api {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ident(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '_';
}
// -1 marks a non-hex character; percent_decode then keeps the '%' as a literal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the digits at `at` and `at + 1` without checking them; validate_saved_version has already
// required digits there in its first loop.
bool in_range(std::string_view s, std::size_t at, int lo, int hi, int& value) {
  value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return value >= lo && value <= hi;
}

}  // namespace

std::expected<void, std::string> check_origin(std::string_view configured,
                                              std::string_view api_origin) {
  // No normalising is done, so a trailing '/' or a difference in letter case is refused.
  if (api_origin != configured) return std::unexpected(kOriginRefused);
  return {};
}

std::string_view path_before_query(std::string_view path) {
  return path.substr(0, path.find('?'));
}

// "%41b%zz" becomes "Ab%zz": "%41" decodes, "%zz" stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<void, std::string> validate_api_path(std::string_view path) {
  if (path.size() < 5 || !path.starts_with("/api/")) return std::unexpected(kInvalidApiPath);
  // A backslash or a '#' is refused anywhere, the query included.
  if (path.find_first_of("\\#") != std::string_view::npos) return std::unexpected(kInvalidApiPath);
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return std::unexpected(kInvalidApiPath);
  }
  std::string_view before = path_before_query(path);
  std::string lower = util::ascii_lower(before);
  // An encoded slash or backslash in the path part is refused before decoding, so decoding cannot
  // create new separators.
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos)
    return std::unexpected(kInvalidApiPath);
  // Only the part before '?' is decoded. "/api/%2e%2e/x" decodes to "/api/../x" and is refused as
  // unsupported.
  std::string decoded = percent_decode(before);
  if (!util::is_valid_utf8(decoded)) return std::unexpected(kInvalidApiPath);
  if (has_dot_segment(decoded)) return std::unexpected(kUnsupportedApiPath);
  // Compared case-insensitively after decoding, so "/api/V1/x" is refused too.
  if (util::ascii_lower(decoded).starts_with("/api/v1/"))
    return std::unexpected(kUnsupportedApiPath);
  return {};
}

std::expected<void, std::string> validate_board_comment_mutation(
    std::string_view method, std::string_view path, const std::optional<std::string>& mutation_id,
    const std::optional<std::string>& idempotency_key) {
  // Without a mutation id nothing is checked. With one, the path must split on '/' into exactly
  // "", "api", "l", <id>, "items", <number>, "comments".
  if (!mutation_id) return {};
  auto fail = [] { return std::unexpected(std::string(kInvalidCommentMutation)); };
  auto seg = util::split_on(path, '/');
  if (seg.size() != 7 || !seg[0].empty() || seg[1] != "api" || seg[2] != "l" || seg[4] != "items" ||
      seg[6] != "comments")
    return fail();
  if (!is_valid_id(seg[3], 300)) return fail();
  std::string_view item = seg[5];
  // The item number has 1 to 16 digits, no leading zero and at most 2^53-1; 16 digits cannot
  // overflow the uint64 total.
  if (item.empty() || item.size() > 16 || item[0] == '0') return fail();
  std::uint64_t value = 0;
  for (char c : item) {
    if (!is_digit(c)) return fail();
    value = value * 10 + std::uint64_t(c - '0');
  }
  if (value > 9007199254740991ULL) return fail();
  if (method != "POST") return fail();
  if (mutation_id->size() < 8 || !is_valid_id(*mutation_id, 128)) return fail();
  // A mutation id and an idempotency key must not be given together.
  if (idempotency_key) return fail();
  return {};
}

std::expected<void, std::string> validate_saved_version(std::string_view t) {
  auto fail = [] { return std::unexpected(std::string(kInvalidSavedVersion)); };
  // The 20-byte form is YYYY-MM-DDTHH:MM:SSZ; the 24-byte form adds ".sss" before the Z.
  if (t.size() != 20 && t.size() != 24) return fail();
  for (std::size_t i = 0; i < t.size(); ++i) {
    char want = 0;
    if (i == 4 || i == 7)
      want = '-';
    else if (i == 10)
      want = 'T';
    else if (i == 13 || i == 16)
      want = ':';
    else if (i == t.size() - 1)
      want = 'Z';
    else if (t.size() == 24 && i == 19)
      want = '.';
    // The first pass places separators by index and requires digits everywhere else. Z is tested
    // before '.', so in the 24-byte form index 23 must be Z and index 19 '.'.
    if (want ? t[i] != want : !is_digit(t[i])) return fail();
  }
  int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  if (year == 0) return fail();
  int month, day, v;
  if (!in_range(t, 5, 1, 12, month)) return fail();
  // Gregorian rule: years divisible by 100 but not by 400 are not leap, so day 29 of month 02
  // fails in them.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (!in_range(t, 8, 1, days, day)) return fail();
  // Seconds stop at 59, so ":60" fails; the fraction digits are checked only as digits.
  if (!in_range(t, 11, 0, 23, v) || !in_range(t, 14, 0, 59, v) || !in_range(t, 17, 0, 59, v))
    return fail();
  return {};
}

std::expected<void, std::string> validate_idempotency_key(std::string_view key) {
  if (key.size() > 200) return std::unexpected(kInvalidIdempotencyKey);
  // Bytes are checked one at a time, so U+0080..U+009F are caught by their C2 lead byte; other
  // non-ASCII bytes pass. The 200 limit is in bytes.
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x20 || b == 0x7F) return std::unexpected(kInvalidIdempotencyKey);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < key.size()) {
      auto n = static_cast<unsigned char>(key[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return std::unexpected(kInvalidIdempotencyKey);
    }
  }
  return {};
}

std::chrono::seconds request_timeout_for(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/api/ai/stream") return kStreamRequestTimeout;
  return kDefaultRequestTimeout;
}

bool is_list_export_path(std::string_view path) {
  auto q = path.find('?');
  std::string_view before = path.substr(0, q);
  auto seg = util::split_on(before, '/');
  if (seg.size() != 5 || !seg[0].empty() || seg[1] != "api" || seg[2] != "l" ||
      !is_valid_id(seg[3], 300) || seg[4] != "export")
    return false;
  // A bare '?' with nothing after it counts as no query.
  if (q == std::string_view::npos || q + 1 == path.size()) return true;
  bool seen_completed = false, seen_todo = false;
  for (std::string_view piece : util::split_on(path.substr(q + 1), '&')) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (value != "0" && value != "1") return false;
    bool* seen = key == "completed" ? &seen_completed : key == "todo" ? &seen_todo : nullptr;
    if (!seen || *seen) return false;
    *seen = true;
  }
  return true;
}

// Expects a decoded path: an undecoded "%2e%2e" is not seen as a dot segment here.
bool has_dot_segment(std::string_view decoded_path) {
  for (std::string_view seg : util::split_on(decoded_path, '/'))
    if (seg == "." || seg == "..") return true;
  return false;
}

bool has_non_identifier_char(std::string_view text) {
  for (char c : text)
    if (!is_ident(c)) return true;
  return false;
}

bool is_valid_id(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_non_identifier_char(text);
}

// Returns the original text, white space included, not the trimmed form.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || util::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace lh::site_api
