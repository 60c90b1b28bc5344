/*
 * Decides whether a site window's download may start, limits how many start in a sliding time
 * window, and turns a proposed destination into a file name. The file name keeps the last path
 * component, replaces unsafe code points with '_', is cut at a code-point boundary and trimmed of
 * dots and white space. It falls back to "download" when nothing is left or the result is a
 * reserved device name. take_download_slot prunes and appends to a deque of accepted times that
 * the caller owns.
 */
#include "site_host/rules/download_rules.h"

#include <array>

#include "site_host/rules/page_policy.h"
#include "site_host/rules/site_paths.h"
#include "site_host/rules/text_rules.h"
#include "util/url.h"

namespace lh::site_host {
namespace {

// Control characters, path and wildcard punctuation, and the bidirectional embedding, override and
// isolate controls in the two ranges below all become '_'.
bool replaced_in_name(std::uint32_t cp) {
  if (is_control(cp)) return true;
  switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  }
}

bool trimmed_from_name(std::uint32_t cp) {
  return cp == '.' || is_white_space(cp);
}

// Start of the code point that ends at `end` (the text is valid UTF-8).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Precondition: end > 0. It steps back over continuation bytes (10xxxxxx) to the lead byte and
  // stops at 0, so it never reads before the string.
  std::size_t back = end - 1;
  while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
  return back;
}

}  // namespace

bool take_download_slot(DownloadTimes& times, std::chrono::steady_clock::time_point now) {
  while (!times.empty()) {
    // Age is counted in whole seconds and is zero when now is not after the entry, so an entry
    // 599.9 s old counts as 599 and still holds a slot.
    const auto age = now > times.front()
                         ? std::chrono::duration_cast<std::chrono::seconds>(now - times.front())
                         : std::chrono::seconds{0};
    if (age < kDownloadWindow) break;
    times.pop_front();
  }
  // A refused attempt is not recorded, so refusals do not delay the moment a slot frees.
  if (times.size() >= kMaxDownloadsInWindow) return false;
  times.push_back(now);
  return true;
}

bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first '.' counts: "con .txt" becomes "con ", then "con" after
  // trimming, then "CON", which matches.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty()) {
    const auto start = previous_start(stem, stem.size());
    std::size_t pos = start;
    const auto cp = next_code_point(stem, pos);
    if (!cp || !is_white_space(*cp)) break;
    stem.resize(start);
  }
  // Only ASCII letters are raised; multi-byte code points keep their bytes, which the superscript
  // comparison below depends on.
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 7> kFixed = {"CON",    "PRN",     "AUX",   "NUL",
                                                             "CONIN$", "CONOUT$", "CLOCK$"};
  for (auto fixed : kFixed)
    if (stem == fixed) return true;
  // The size check guarantees a non-empty tail: "COM1" has tail "1" and matches, while "COM10" has
  // a two-byte tail that is not a superscript and is not reserved.
  if (stem.size() >= 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    const auto tail = std::string_view(stem).substr(3);
    if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
    // Superscript one, two and three.
    if (tail == "\xc2\xb9" || tail == "\xc2\xb2" || tail == "\xc2\xb3") return true;
  }
  return false;
}

std::string download_file_name(std::string_view proposed) {
  std::string_view last = proposed;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  // Trailing slashes are dropped first, so "dir/report.pdf/" gives "report.pdf". A name that is
  // ".." or is not valid UTF-8 becomes empty and ends as "download".
  last = last.substr(last.find_last_of('/') == std::string_view::npos ? 0
                                                                      : last.find_last_of('/') + 1);
  if (last == ".." || !is_valid_utf8(last)) last = {};
  const auto sep = last.find_last_of("/\\");
  if (sep != std::string_view::npos) last = last.substr(sep + 1);

  std::string name;
  std::size_t pos = 0;
  while (pos < last.size()) {
    const std::size_t start = pos;
    const auto cp = next_code_point(last, pos);
    const auto piece =
        replaced_in_name(*cp) ? std::string_view("_") : last.substr(start, pos - start);
    // A code point that would pass 128 bytes ends the name there, so no partial character is kept.
    if (name.size() + piece.size() > kMaxDownloadNameBytes) break;
    name += piece;
  }
  // Trim white space and dots at both ends.
  std::size_t begin = 0;
  while (begin < name.size()) {
    std::size_t next = begin;
    const auto cp = next_code_point(name, next);
    if (!trimmed_from_name(*cp)) break;
    begin = next;
  }
  std::size_t end = name.size();
  while (end > begin) {
    const auto start = previous_start(name, end);
    std::size_t next = start;
    const auto cp = next_code_point(name, next);
    if (!trimmed_from_name(*cp)) break;
    end = start;
  }
  name = name.substr(begin, end - begin);
  // A name made only of dots or spaces trims to empty, and "CON.txt" is reserved; both give
  // "download".
  if (name.empty() || is_reserved_device_name(name)) return "download";
  return name;
}

bool is_site_window_label(std::string_view origin, std::string_view label,
                          std::string_view window_label, std::optional<std::string_view> page_url,
                          std::string_view download_url) {
  if (label != window_label || !is_site_window_label(label)) return false;
  if (!page_url || !is_site_origin_url(origin, *page_url)) return false;
  const auto url = util::parse_url(download_url);
  if (!url) return false;
  // Accepted download URLs: an origin URL without a fragment; a data: URL with at least one byte
  // after "data:"; or a blob with no query or fragment whose inner URL is on the origin and has a
  // path other than empty or "/". Everything else is refused.
  if (is_site_origin_url(origin, *url)) return !url->fragment;
  if (url->scheme == "data") return url->href().size() >= 6;
  if (url->scheme == "blob") {
    if (url->query || url->fragment) return false;
    const auto inner = util::parse_url(url->path);
    return inner && is_site_origin_url(origin, *inner) && !inner->path.empty() &&
           inner->path != "/" && !inner->query && !inner->fragment;
  }
  return false;
}

}  // namespace lh::site_host
