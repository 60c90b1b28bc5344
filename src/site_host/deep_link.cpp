/*
 * Turns a deep-link command line into a site path under strict checks. parse_deep_link accepts
 * exactly two arguments, the second being the link. It checks the scheme, the length and the
 * forbidden raw characters, then requires the host part "open" and a single query pair path=value.
 * The key and the value are percent-decoded (plus as space) by percent_decode_strict, which
 * rejects bad escapes and invalid UTF-8. The decoded path must then pass valid_site_path.
 */
#include "site_host/deep_link.h"

#include <cstdint>

namespace lh::site_host {

namespace {

// Byte limits: the first applies to the raw link, the second to the decoded path.
constexpr std::size_t kMaxLink = 8192;
constexpr std::size_t kMaxPath = 2048;

// Matches control bytes, DEL and space.
bool is_ctrl_or_space(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == ' ';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Takes the sequence length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
    // and 11110xxx is 4. Continuation bytes and 0xf8–0xff as lead bytes give 0 and fail.
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xe0) == 0xc0 ? 2
                      : (c & 0xf0) == 0xe0 ? 3
                      : (c & 0xf8) == 0xf0 ? 4
                                           : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the lead byte's payload bits. For len 2 the mask is 0x7f>>2 = 0x1f, which is five
    // bits.
    std::uint32_t cp = len == 1 ? c : (c & (0x7f >> len));
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to 0
    // with len 2, which is below 0x80, so it fails.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> percent_decode_strict(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the '%'. A trailing "%4" fails, because i+2 is not below the
      // size.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A decoded byte may be anything, including '/' or NUL. Only the UTF-8 check at the end
      // limits the result.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // The check runs on the decoded whole, so escapes that together form one multibyte character are
  // judged together.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// The shape every outside site path must have; the site host's full path validation adds the
// reserved-segment and query rules.
bool valid_site_path(std::string_view path) {
  // Requires exactly one leading slash, so "//x" and "/\x" fail, and at most kMaxPath bytes.
  if (path.empty() || path.size() > kMaxPath || path[0] != '/') return false;
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  for (char c : path)
    if (is_ctrl_or_space(static_cast<unsigned char>(c)) || c == '#' || c == '\\') return false;
  // Dot segments are checked only before the first '?'. The loop runs until start passes the size,
  // so empty segments are visited too: "/a/" gives "", "a" and "".
  std::string_view part = path.substr(0, path.find('?'));
  std::size_t start = 0;
  while (start <= part.size()) {
    auto end = part.find('/', start);
    if (end == std::string_view::npos) end = part.size();
    auto seg = part.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  // The caller has already decoded the path once. This second strict decode only checks what
  // remains, and its result is discarded. For example, "%2541" decodes to "%41", which passes
  // here, while "%25zz" decodes to "%zz", which fails.
  return percent_decode_strict(part, false).has_value();
}

}  // namespace

std::optional<std::string> parse_deep_link(std::string_view scheme,
                                           const std::vector<std::string>& args) {
  // Only these two schemes are accepted. The link's own scheme is compared with this one
  // case-insensitively below.
  if (scheme != "lanternhook-dev" && scheme != "lanternhook") return std::nullopt;
  // args[0], the program path, must be non-empty, and the link must be the only other argument.
  if (args.size() != 2 || args[0].empty()) return std::nullopt;
  std::string_view link = args[1];
  if (link.size() > kMaxLink) return std::nullopt;
  for (char c : link) {
    auto u = static_cast<unsigned char>(c);
    // These checks run on the raw link, before any decoding.
    if (is_ctrl_or_space(u) || c == '\t' || c == '#' || c == '|') return std::nullopt;
  }
  auto sep = link.find("://");
  if (sep == std::string_view::npos || sep != scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i)
    if (lower(link[i]) != lower(scheme[i])) return std::nullopt;
  auto rest = link.substr(sep + 3);
  auto q = rest.find('?');
  // The host part must be exactly "open", and a query must follow. "open/?path=" fails this check.
  if (q == std::string_view::npos || rest.substr(0, q) != "open") return std::nullopt;
  auto query = rest.substr(q + 1);
  // Allows exactly one pair, so any '&' rejects the link. The value may still contain '=', since
  // only the first one splits.
  if (query.find('&') != std::string_view::npos) return std::nullopt;
  auto eq = query.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = percent_decode_strict(query.substr(0, eq), true);
  if (!key || *key != "path") return std::nullopt;
  // '+' decodes to space here, and valid_site_path then refuses the space. A literal plus in the
  // path must arrive as %2B.
  auto path = percent_decode_strict(query.substr(eq + 1), true);
  if (!path || !valid_site_path(*path)) return std::nullopt;
  return path;
}

}  // namespace lh::site_host
