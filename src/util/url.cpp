/*
 * Parses URL text into a Url of scheme, userinfo, host, port, path, query and fragment,
 * percent-encoding each part with its own byte set, and resolves relative references against a
 * base. parse_url cleans the input and reads the scheme, then hands off to parse_relative,
 * parse_authority_and_rest or the opaque-path branch; authority parsing ends in parse_tail, which
 * builds the path from segments and then cuts out query and fragment. Hosts go through parse_host,
 * which reads bracketed IPv6, normalises numeric IPv4 forms and lowercases domains. Form queries
 * are decoded and encoded separately, with '+' standing for a space.
 */
#include "util/url.h"

#include <array>
#include <cstddef>
#include <vector>

#include "util/ascii.h"
#include "util/unicode.h"

namespace lh::util {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and every byte of multibyte UTF-8 are encoded in each set; '%' is in none, so
  // existing escapes pass through unchanged.
  if (c < 0x20 || c >= 0x7F) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      // Upper-case hex: byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view in, EncodeSet set) {
  std::string out;
  encode_into(out, in, set);
  return out;
}

// Lenient percent-decoding: a '%' without two hex digits stays as written.
std::string percent_decode_lenient(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Needs two hex digits after '%': "%4" and "%zz" stay as written while "%41" becomes "A".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  // Domains also refuse every control and any '%' still present after decoding, that is one not
  // part of a valid escape.
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone reads as 0 through the empty check below, and "0" alone stays decimal; "08" is
  // octal and fails on the 8.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this large is refused
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_on(host, '.');
  // A single trailing dot is ignored, so "example.1." is judged on "1"; a host of only "." ends in
  // no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // "0x" followed by any hex digits, including none, counts as a number.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_on(host, '.');
  // Only one trailing empty part is dropped; "1.2.." keeps an empty part, which parse_ipv4_number
  // refuses.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end yields '\0', which matches no hex digit, ':' or '.', so lookahead needs
  // no separate bounds checks.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A leading "::" starts pieces at index 1, and compress records where the zero run will go.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits form a piece; a fifth digit is then an unexpected character and the
    // address is refused.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // An embedded IPv4 tail: the digits just read as hex are re-read as decimal, and its four
    // bytes fill two pieces, so at most six pieces may come before it.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        addr[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(addr[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ':' that ends the text is refused, so "1::2:" fails.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    addr[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end of the address. Example "1::2": addr starts
    // [1, 2, 0, ...] with piece 2 and compress 1; one swap moves the 2 to index 7, giving
    // 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[static_cast<std::size_t>(piece)],
                addr[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (addr[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && addr[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && addr[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run already wrote its ':', so one more forms "::"; ignore0 then skips
      // the zero pieces of the run.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = addr[static_cast<std::size_t>(i)];
    std::string h;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Leading zeros of a piece are dropped but the last digit is always written, so 0x00ab
      // prints "ab" and 0 prints "0".
      if (h.empty() && d == 0 && shift != 0) continue;
      h += kHex[d];
    }
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    // Only the text between the brackets is parsed; "[]" passes an empty string, which parse_ipv6
    // refuses because no pieces are read.
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    // Non-special hosts keep their case and escapes; only controls and non-ASCII bytes are
    // percent-encoded.
    return encode(input, EncodeSet::C0);
  }
  std::string domain = percent_decode_lenient(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // Any non-ASCII byte left after decoding refuses the host; escapes are decoded before
    // lowercasing, so "%41" ends as "a".
    if (u >= 0x80 || forbidden_domain_char(u)) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) {
  // "%2e" in either case counts as a dot.
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  auto pct = [](std::string_view t) {
    return t.size() == 3 && t[0] == '%' && t[1] == '2' && lower(t[2]) == 'e';
  };
  if (s.size() == 4)
    return (s[0] == '.' && pct(s.substr(1))) || (pct(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return pct(s.substr(0, 3)) && pct(s.substr(3));
  return false;
}

// Runs the path state over `in` (which starts after the first separator), appending to `segs`.
void parse_path_segments(std::vector<std::string>& segs, std::string_view in, bool special) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
    const bool at_sep = end < in.size();
    const auto buffer = in.substr(start, end - start);
    // ".." removes the previous segment, and when it ends the path an empty segment is kept so the
    // result ends in '/'. Example: "a/.." gives [a], then [] and finally [""], so the path is "/".
    if (is_double_dot(buffer)) {
      if (!segs.empty()) segs.pop_back();
      if (!at_sep) segs.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!at_sep) segs.emplace_back();
    } else {
      segs.push_back(encode(buffer, EncodeSet::Path));
    }
    if (!at_sep) return;
    start = end + 1;
  }
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segs;
  if (path.empty()) return segs;
  // The stored path starts with '/', so dropping it first avoids an empty leading segment: "/a/b"
  // gives [a, b].
  for (auto s : split_on(std::string_view(path).substr(1), '/')) segs.emplace_back(s);
  return segs;
}

std::string join_path(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += '/';
    out += s;
  }
  return out;
}

bool is_sep(char c, bool special) {
  return c == '/' || (special && c == '\\');
}

// Parses "[userinfo@]host[:port]" and then the path, query and fragment that follow.
bool parse_authority_and_rest(Url& url, std::string_view rest);

// Path, query and fragment. `segs` holds segments already in place (relative resolution).
bool parse_tail(Url& url, std::string_view rest, std::vector<std::string> segs, bool path_started) {
  const bool special = url.special();
  const auto qf = rest.find_first_of("?#");
  const auto path_text = rest.substr(0, qf);
  if (!path_started) {
    if (path_text.empty()) {
      if (special) segs.emplace_back();
    } else {
      // A leading separator is skipped only when the path is just starting, so its first segment
      // is not empty.
      parse_path_segments(segs, is_sep(path_text[0], special) ? path_text.substr(1) : path_text,
                          special);
    }
  } else {
    parse_path_segments(segs, path_text, special);
  }
  url.path = join_path(segs);
  if (qf != std::string_view::npos) {
    auto tail = rest.substr(qf);
    if (tail[0] == '?') {
      const auto hash = tail.find('#');
      // The query runs to the first '#' after '?'; a '?' inside the fragment stays in the
      // fragment.
      url.query =
          encode(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                 special ? EncodeSet::SpecialQuery : EncodeSet::Query);
      tail = hash == std::string_view::npos ? std::string_view{} : tail.substr(hash);
    }
    if (!tail.empty()) url.fragment = encode(tail.substr(1), EncodeSet::Fragment);
  }
  return true;
}

bool parse_authority_and_rest(Url& url, std::string_view rest) {
  const bool special = url.special();
  std::size_t end = 0;
  while (end < rest.size() && !(rest[end] == '/' || rest[end] == '?' || rest[end] == '#' ||
                                (special && rest[end] == '\\')))
    ++end;
  auto auth = rest.substr(0, end);
  // The last '@' ends the userinfo, so "a@b@host" gives username "a%40b".
  const auto at = auth.rfind('@');
  bool had_userinfo = false;
  if (at != std::string_view::npos) {
    had_userinfo = true;
    const auto userinfo = auth.substr(0, at);
    // Only the first ':' splits username from password; later colons are encoded into the
    // password.
    const auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    auth = auth.substr(at + 1);
  }
  // Port: after the last ':' that is not inside brackets.
  std::string_view host_text = auth;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address and do not start the port.
    if (auth[i] == ':' && !in_brackets) {
      host_text = auth.substr(0, i);
      port_text = auth.substr(i + 1);
      break;
    }
  }
  // An empty host is allowed only for file or non-special URLs, and then only without userinfo or
  // a port.
  if (host_text.empty()) {
    if (special && url.scheme != "file") return false;
    if (had_userinfo || port_text) return false;
    url.host = "";
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return false;
    url.host = std::move(*host);
  }
  // An empty port, as in "host:", is accepted as no port.
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so a long digit string cannot overflow.
      if (port > 65535) return false;
    }
    if (url.scheme == "file") return false;
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return parse_tail(url, rest.substr(end), {}, false);
}

std::optional<Url> parse_relative(std::string_view in, const Url& base) {
  Url url;
  url.scheme = base.scheme;
  const bool special = url.special();
  // A base with an opaque path accepts only a fragment, and every other part is copied from the
  // base.
  if (base.opaque_path) {
    if (in.empty() || in[0] != '#') return std::nullopt;
    url = base;
    url.fragment = encode(in.substr(1), EncodeSet::Fragment);
    return url;
  }
  if (!in.empty() && is_sep(in[0], special)) {
    // Two leading separators give a scheme-relative URL with its own authority; special schemes
    // skip any number of separators, non-special ones exactly two.
    if (in.size() >= 2 && is_sep(in[1], special)) {
      std::size_t i = 0;
      if (special) {
        while (i < in.size() && is_sep(in[i], true)) ++i;
      } else {
        i = 2;
      }
      if (!parse_authority_and_rest(url, in.substr(i))) return std::nullopt;
      return url;
    }
    // An absolute path keeps the base authority but none of its path, query or fragment.
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.port = base.port;
    if (!parse_tail(url, in, {}, false)) return std::nullopt;
    return url;
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  // An empty reference, a query or a fragment keeps the base path; the base fragment is never
  // kept, and a new query replaces the base query.
  if (in.empty() || in[0] == '?' || in[0] == '#') {
    url.path = base.path;
    url.query = base.query;
    if (!in.empty()) {
      Url tail;
      tail.scheme = url.scheme;
      parse_tail(tail, in, {}, true);
      // A reference starting with '#' changes only the fragment, so the base query stays.
      if (in[0] == '?') url.query = tail.query;
      url.fragment = tail.fragment;
    }
    return url;
  }
  // A relative path replaces the base's last segment: base "/a/b" with "c" gives "/a/c".
  auto segs = split_path(base.path);
  if (!segs.empty()) segs.pop_back();
  if (!parse_tail(url, in, std::move(segs), true)) return std::nullopt;
  return url;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const {
  return is_special_scheme(scheme);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // Userinfo is written only when username or password is non-empty, and an empty password omits
    // the ':'.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin_text() const {
  // Non-special, file and host-less URLs all give the text "null".
  if (!special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view in = input;

  std::size_t i = 0;
  if (!in.empty() && is_alpha(in[0])) {
    i = 1;
    while (i < in.size() &&
           (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
      ++i;
  }
  // Without a scheme ended by ':' the input is a relative reference and needs a base; "abc" or
  // "1a:" are resolved as relative paths.
  if (i == 0 || i >= in.size() || in[i] != ':') {
    if (!base) return std::nullopt;
    return parse_relative(in, *base);
  }
  Url url;
  for (char c : in.substr(0, i)) url.scheme += lower(c);
  auto rest = in.substr(i + 1);
  if (url.special()) {
    const bool slashes = rest.size() >= 2 && is_sep(rest[0], true) && is_sep(rest[1], true);
    // A special scheme equal to the base's and not followed by two separators, such as "http:foo"
    // against an http base, is resolved relative to the base.
    if (base && base->scheme == url.scheme && !slashes && url.scheme != "file")
      return parse_relative(rest, *base);
    if (url.scheme == "file") {
      // file: always has a host, often empty; only two separators start it.
      if (!slashes) {
        url.host = "";
        if (!parse_tail(url, rest, {}, false)) return std::nullopt;
        return url;
      }
      if (!parse_authority_and_rest(url, rest.substr(2))) return std::nullopt;
      // "localhost" becomes an empty host for file URLs.
      if (url.host == "localhost") url.host = "";
      return url;
    }
    std::size_t k = 0;
    while (k < rest.size() && is_sep(rest[k], true)) ++k;
    if (!parse_authority_and_rest(url, rest.substr(k))) return std::nullopt;
    return url;
  }
  // For non-special schemes "//" starts an authority, a single '/' a path, and anything else an
  // opaque path.
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    if (!parse_authority_and_rest(url, rest.substr(2))) return std::nullopt;
    return url;
  }
  if (!rest.empty() && rest[0] == '/') {
    if (!parse_tail(url, rest, {}, false)) return std::nullopt;
    return url;
  }
  // Opaque path, up to '?' or '#'.
  url.opaque_path = true;
  const auto qf = rest.find_first_of("?#");
  url.path = encode(rest.substr(0, qf), EncodeSet::C0);
  if (qf != std::string_view::npos) {
    Url tail;
    tail.scheme = url.scheme;
    // parse_tail is used here only for its query and fragment; the path it builds is discarded.
    parse_tail(tail, rest.substr(qf), {}, true);
    url.query = tail.query;
    url.fragment = tail.fragment;
  }
  return url;
}

std::vector<FormPair> parse_form_query(std::string_view query) {
  std::vector<FormPair> pairs;
  auto decode = [](std::string_view s) {
    std::string t(s);
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal '+'.
    for (char& c : t)
      if (c == '+') c = ' ';
    return percent_decode_lenient(t);
  };
  for (auto piece : split_on(query, '&')) {
    // Empty pieces from "&&" or a trailing '&' are dropped, and a piece without '=' gets an empty
    // value.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.push_back({decode(piece), ""});
    } else {
      pairs.push_back({decode(piece.substr(0, eq)), decode(piece.substr(eq + 1))});
    }
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only letters, digits and "*-._" are kept; a space becomes '+', and every other byte,
    // including each byte of multibyte UTF-8, becomes %XX in upper-case hex.
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace lh::util
