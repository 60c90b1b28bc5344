#pragma once
// A small URL parser after the WHATWG URL standard, limited to what the site host needs: special
// schemes take '\' as '/', drop their default port and lower-case their host; other schemes without
// "//" keep an opaque path (mailto:, tel:, blob:, about:, data:). Input must be valid UTF-8; a host
// that is not ASCII after percent-decoding is refused (no IDNA).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::util {

struct Url {
  std::string scheme;                 // ASCII lower case, without ':'
  std::string username;               // percent-encoded, as serialised
  std::string password;               // percent-encoded; empty means none
  std::optional<std::string> host;    // serialised host; none for URLs without authority
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::string path;                   // serialised path; for an opaque path the whole opaque text
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // The whole serialised URL.
  std::string href() const;
  // scheme "://" host [":" port] for special schemes with a host; "null" otherwise.
  std::string origin_text() const;
};

// Whether the scheme is one of http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);
// 80, 443, 21 for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL, or a reference relative to `base` when one is given.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded pairs of a query: '+' is a space, bad escapes stay as written
// (lenient, as browsers do). Invalid UTF-8 after decoding is kept byte for byte.
struct FormPair {
  std::string key;
  std::string value;
};
std::vector<FormPair> parse_form_query(std::string_view query);
// Form encoding of one key or value: space as '+', everything but ASCII alphanumerics and *-._
// escaped.
std::string form_encode(std::string_view text);

}  // namespace lh::util
