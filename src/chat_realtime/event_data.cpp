/*
 * Validates one JSON value from a server-sent event's data without building a tree, and records a
 * few top-level members of an object along the way. parse_event_data hands the text to Scanner, a
 * recursive descent over the bytes. It enforces a depth limit and a value-count limit, rejects
 * duplicate object keys, invalid escapes and numbers that overflow a double, and stops at the end
 * of the value, recording that offset. Object keys go into the caller's scratch vector, which
 * nested objects share and trim back on exit. unescape_json_string, member_equals and
 * parse_event_sequence read recorded members, and is_utf8 checks raw bytes.
 */
#include "chat_realtime/event_data.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/unicode.h"

namespace lh::chat_realtime {

namespace {

// Up to this many keys, an object checks for duplicates by linear scan; from the 18th key on it
// uses a sorted list.
constexpr std::size_t kSmallObjectKeys = 16;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Offset of the first byte of [p, p + n) that ends a plain run of string text ('"', '\\' or a
// byte below 0x20); n when there is none. Sixteen bytes at a time where the CPU has SSE2.
std::size_t plain_string_run(const char* p, std::size_t n) {
  // The stopping test mirrors the one in string(), so the caller only has to look at the byte
  // where the run ends.
  std::size_t i = 0;
#if defined(__SSE2__)
  // low is 0x1F: max_epu8(v, 0x1F) equals 0x1F only when v <= 0x1F. This gives the unsigned "below
  // 0x20" test, because SSE2 has only signed byte compares.
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, low), low));
    // movemask gives one bit per byte, so the lowest set bit is the offset of the first stopping
    // byte; a quote at byte 5 gives mask 0x20 and i + 5.
    if (int mask = _mm_movemask_epi8(hit)) return i + std::size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  // Handles the last fewer-than-16 bytes, or the whole run when SSE2 is absent.
  for (; i < n; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    if (b == '"' || b == '\\' || b < 0x20) return i;
  }
  return n;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else.
bool is_json_number(std::string_view s) {
  // "-0.5e+3" passes; "01", "1.", ".5" and "+1" fail.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i == s.size();
}

// Whether a well-formed JSON number overflows a 64-bit float (an underflow only rounds to zero).
bool overflows_double(std::string_view s) {
  // from_chars reports result_out_of_range for both overflow and underflow, so the decimal
  // magnitude decides. Example: "1e400" has a first-digit magnitude of 0 and an exponent of 400,
  // summing to 400 > 0, so it overflows. "1e-400" sums to -400, an underflow, and is accepted.
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal exponent of the first significant digit tells which.
  std::size_t sign = s[0] == '-' ? 1 : 0;
  std::size_t e = std::min(s.find_first_of("eE"), s.size());
  std::string_view mantissa = s.substr(sign, e - sign);
  std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point < mantissa.size() ? mantissa.substr(point + 1) : "";
  std::int64_t magnitude = 0;
  if (auto nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    magnitude = std::int64_t(whole.size() - nz) - 1;
  } else if (auto fz = fraction.find_first_not_of('0'); fz != std::string_view::npos) {
    magnitude = -std::int64_t(fz) - 1;
  } else {
    return false;  // zero
  }
  std::int64_t exponent = 0;
  if (e < s.size()) {
    std::size_t i = e + 1;
    bool negative = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    // Exponent digits are clamped at one million, so a very long exponent cannot overflow the
    // int64.
    for (; i < s.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

bool same_key(const EventDataScratch::Key& a, const EventDataScratch::Key& b) {
  if (!a.escaped && !b.escaped) return a.raw == b.raw;
  return unescape_json_string(a.raw) == unescape_json_string(b.raw);
}

// Keys reaching here have already passed unescape in string(), so their decoded text is returned.
std::string key_text(const EventDataScratch::Key& k) {
  return k.escaped ? unescape_json_string(k.raw).value_or(std::string()) : std::string(k.raw);
}

class Scanner {
 public:
  // One Scanner scans one text; pos_ and values_ carry across the whole recursion.
  Scanner(std::string_view text, EventDataScratch& scratch) : text_(text), scratch_(scratch) {}

  std::expected<EventData, SseError> run() {
    EventData out;
    skip_space();
    // Only the outermost value gets the EventData, so only top-level object members are recorded.
    if (auto ok = value(0, &out); !ok) return std::unexpected(ok.error());
    // Whatever follows the value is not examined here; end lets the caller judge it.
    out.end = pos_;
    return out;
  }

 private:
  using Result = std::expected<void, SseError>;

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  Result value(std::size_t depth, EventData* top) {
    // Every value counts toward kMaxEventValues across the whole text, including each array
    // element and each object member.
    if (++values_ > kMaxEventValues) return std::unexpected(SseError::TooManyValues);
    if (depth > kMaxEventDepth) return std::unexpected(SseError::TooDeep);
    if (pos_ >= text_.size()) return std::unexpected(SseError::BadJson);
    char c = text_[pos_];
    if (c == '"') {
      bool escaped = false;
      // A string value is validated like a key, but its contents are not kept.
      if (string(escaped).data() == nullptr) return std::unexpected(SseError::BadJson);
      return {};
    }
    if (c == '-' || is_digit(c)) return number();
    if (c == '{') return object(depth, top);
    if (c == '[') return array(depth);
    // Literals match by prefix only: "trueish" consumes "true", and the bytes after it must then
    // pass as a separator or trailing text.
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return {};
      }
    }
    return std::unexpected(SseError::BadJson);
  }

  // The contents of the string at pos_ (its opening quote), or a null view when it is not a valid
  // JSON string. Returned by value: it stays in registers on the way to the key list.
  std::string_view string(bool& escaped) {
    // start skips the opening quote; the returned view excludes both quotes.
    std::size_t start = ++pos_;
    const char* data = text_.data();
    const std::size_t size = text_.size();
    for (;;) {
      // plain_string_run jumps over ordinary text, so the loop stops only at a quote, a backslash
      // or a control byte.
      pos_ += plain_string_run(data + pos_, size - pos_);
      if (pos_ >= size) return {};
      auto b = static_cast<unsigned char>(data[pos_]);
      if (b == '"') break;
      if (b < 0x20) return {};
      // A backslash escapes the next byte, whatever it is.
      escaped = true;
      // The pair is skipped unchecked; the whole string is decoded once at the end, which rejects
      // bad escapes such as \x or a lone surrogate.
      pos_ += 2;
      // A backslash as the very last byte moves pos_ past the end and fails.
      if (pos_ > size) return {};
    }
    std::string_view raw(data + start, pos_ - start);
    ++pos_;
    // Strings with no backslash skip the decode entirely.
    if (escaped && !unescape_json_string(raw)) return {};
    return raw;
  }

  Result number() {
    // Collects every byte that could belong to a number, then checks the run's grammar; "1-2" is
    // taken as one run and fails.
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (!is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') break;
      ++pos_;
    }
    std::string_view run = text_.substr(start, pos_ - start);
    if (!is_json_number(run)) return std::unexpected(SseError::BadJson);
    // Without an exponent only a number of more than 308 digits could overflow.
    bool plain = run.size() < 300 && run.find_first_of("eE") == std::string_view::npos;
    // "1e400" goes through the overflow check, while a 20-digit integer skips it.
    if (!plain && overflows_double(run)) return std::unexpected(SseError::BadJson);
    return {};
  }

  Result array(std::size_t depth) {
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // Elements get no EventData, so members of objects inside arrays are never recorded.
      if (auto ok = value(depth + 1, nullptr); !ok) return ok;
      skip_space();
      if (pos_ >= text_.size()) return std::unexpected(SseError::BadJson);
      char c = text_[pos_++];
      if (c == ']') return {};
      if (c != ',') return std::unexpected(SseError::BadJson);
      skip_space();
    }
  }

  Result object(std::size_t depth, EventData* top) {
    // Only the outermost value's object sets is_object, even when the object is empty.
    if (top) top->is_object = true;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return {};
    }
    auto& keys = scratch_.keys;
    // first marks where this object's keys begin in the shared scratch list. Nested objects append
    // after it and trim back before returning, so the scan sees only this object's keys.
    const std::size_t first = keys.size();
    bool big = false;
    std::vector<std::string> sorted;  // only for objects past kSmallObjectKeys keys
    Result result;
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        result = std::unexpected(SseError::BadJson);
        break;
      }
      EventDataScratch::Key key;
      key.raw = string(key.escaped);
      if (key.raw.data() == nullptr) {
        result = std::unexpected(SseError::BadJson);
        break;
      }
      if (!big) {
        for (std::size_t k = first; k < keys.size() && result; ++k)
          if (same_key(keys[k], key)) result = std::unexpected(SseError::DuplicateKey);
        if (!result) break;
        keys.push_back(key);
        // Pushing the 17th key makes the count exceed 16. All 17 are decoded and sorted, and later
        // keys use binary search and sorted insert only, without being added to scratch.keys.
        if (keys.size() - first > kSmallObjectKeys) {
          big = true;
          for (std::size_t k = first; k < keys.size(); ++k) sorted.push_back(key_text(keys[k]));
          std::sort(sorted.begin(), sorted.end());
        }
      } else {
        std::string text = key_text(key);
        auto at = std::lower_bound(sorted.begin(), sorted.end(), text);
        if (at != sorted.end() && *at == text) {
          result = std::unexpected(SseError::DuplicateKey);
          break;
        }
        sorted.insert(at, std::move(text));
      }
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        result = std::unexpected(SseError::BadJson);
        break;
      }
      ++pos_;
      skip_space();
      const std::size_t value_start = pos_;
      // The member value is scanned with no EventData, so only this level's members are noted.
      if (result = value(depth + 1, nullptr); !result) break;
      // value_start and the position after the value bound the member's raw text.
      if (top) note_member(*top, key, value_start);
      skip_space();
      if (pos_ >= text_.size()) {
        result = std::unexpected(SseError::BadJson);
        break;
      }
      char c = text_[pos_++];
      if (c == '}') break;
      if (c != ',') {
        result = std::unexpected(SseError::BadJson);
        break;
      }
      skip_space();
    }
    // Every exit, success or error, trims the shared list back to what it held on entry.
    keys.resize(first);
    return result;
  }

  void note_member(EventData& top, const EventDataScratch::Key& key, std::size_t value_start) {
    std::string unescaped;
    std::string_view name = key.raw;
    if (key.escaped) {
      unescaped = key_text(key);
      name = unescaped;
    }
    std::string_view value = text_.substr(value_start, pos_ - value_start);
    // sequence keeps its raw text whatever its JSON type; parse_event_sequence accepts only plain
    // decimal digits.
    if (name == "sequence") {
      top.sequence = value;
      return;
    }
    JsonMember* member = name == "conversationId" ? &top.conversation_id
                         : name == "kind"         ? &top.kind
                         : name == "reason"       ? &top.reason
                                                  : nullptr;
    if (!member) return;
    // A string member keeps its contents without the quotes and records whether they hold a
    // backslash, so member_equals decodes only when needed.
    if (value.front() == '"') {
      member->type = JsonMember::Type::String;
      member->raw = value.substr(1, value.size() - 2);
      member->escaped = member->raw.find('\\') != std::string_view::npos;
    } else {
      member->type = JsonMember::Type::Other;
      member->raw = value;
    }
  }

  std::string_view text_;
  EventDataScratch& scratch_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

// "Unknown" is returned for a value outside the listed enumerators.
std::string_view describe(SseError error) {
  switch (error) {
    case SseError::StreamTooLarge:
      return "StreamTooLarge";
    case SseError::EventTooLarge:
      return "EventTooLarge";
    case SseError::LineTooLong:
      return "LineTooLong";
    case SseError::DataTooLarge:
      return "DataTooLarge";
    case SseError::InvalidUtf8:
      return "InvalidUtf8";
    case SseError::BadFieldText:
      return "BadFieldText";
    case SseError::RepeatedField:
      return "RepeatedField";
    case SseError::MissingEventName:
      return "MissingEventName";
    case SseError::BadJson:
      return "BadJson";
    case SseError::TooManyValues:
      return "TooManyValues";
    case SseError::TooDeep:
      return "TooDeep";
    case SseError::DuplicateKey:
      return "DuplicateKey";
    case SseError::TrailingData:
      return "TrailingData";
    case SseError::NotAnObject:
      return "NotAnObject";
    case SseError::UnknownEvent:
      return "UnknownEvent";
    case SseError::WrongConversation:
      return "WrongConversation";
    case SseError::WrongReason:
      return "WrongReason";
    case SseError::WrongKind:
      return "WrongKind";
    case SseError::BadSequence:
      return "BadSequence";
    case SseError::UnfinishedEvent:
      return "UnfinishedEvent";
  }
  return "Unknown";
}

std::expected<EventData, SseError> parse_event_data(std::string_view text,
                                                    EventDataScratch& scratch) {
  // Clears scratch so keys from an earlier call do not count as duplicates. This overload does not
  // check UTF-8 itself.
  scratch.keys.clear();
  return Scanner(text, scratch).run();
}

std::expected<EventData, SseError> parse_event_data(std::string_view text) {
  // Checks UTF-8 first, then scans with a scratch list of its own.
  if (!is_utf8(text)) return std::unexpected(SseError::InvalidUtf8);
  EventDataScratch scratch;
  return parse_event_data(text, scratch);
}

std::optional<std::string> unescape_json_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // hex4 returns the value of four hex digits starting at at, or -1 when fewer than four remain or
  // one of them is not hex.
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > raw.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      int h = hex_value(raw[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Raw control bytes and bare quotes are refused, since neither may appear inside a JSON
    // string.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= raw.size()) return std::nullopt;
    switch (raw[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int unit = hex4(i + 1);
        if (unit < 0) return std::nullopt;
        i += 4;
        char32_t cp = char32_t(unit);
        // A lone low surrogate is refused; a high one must be followed at once by an escaped low
        // one.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // i sits on the high half's last hex digit, so the low half's backslash is at i+1 and
          // its digits run from i+3 to i+6.
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return std::nullopt;
          int low = hex4(i + 3);
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        }
        util::append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool member_equals(const JsonMember& member, std::string_view want) {
  // A non-string member never matches, even a number whose text equals want.
  if (member.type != JsonMember::Type::String) return false;
  if (!member.escaped) return member.raw == want;
  auto text = unescape_json_string(member.raw);
  return text && *text == want;
}

std::optional<std::uint64_t> parse_event_sequence(std::string_view text) {
  // from_chars into uint64 takes only decimal digits. A sign, trailing bytes or a value above 2^64
  // - 1 give none.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_utf8(std::string_view bytes) {
  // The decoder checks every line of a stream here, so this is its own tight loop (the fuzz
  // target holds it to the shared validator). Chat text mixes scripts and emoji, so a character is
  // decoded without branching on its length.
  static constexpr std::uint8_t kLength[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                               0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 3, 3, 4, 0};
  static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
#if defined(__SSE2__)
    // With 16 bytes left, one movemask of the high bits either skips a block of ASCII or jumps to
    // the block's first non-ASCII byte.
    if (end - p >= 16) {
      unsigned top =
          unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      if (top == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(top);
    }
#endif
    while (p < end && *p < 0x80) ++p;
    if (p >= end) break;
    const std::uint32_t c = *p;
    // The table is indexed by the lead byte's top five bits; any length below 2 fails the ok test.
    const std::uint32_t length = kLength[c >> 3];
    // With fewer than 4 bytes left, the continuation bytes are checked directly, and reads past
    // the end fall back to 0.
    if (end - p < 4) {
      // Near the end: the plain way, reading only what is there.
      if (length < 2 || std::size_t(end - p) < length) return false;
      for (std::uint32_t k = 1; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80) return false;
    }
    const std::uint32_t b1 = end - p > 1 ? p[1] : 0, b2 = end - p > 2 ? p[2] : 0,
                        b3 = end - p > 3 ? p[3] : 0;
    const std::uint32_t two = ((c & 0x1F) << 6) | (b1 & 0x3F);
    const std::uint32_t three = ((c & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    const std::uint32_t four =
        ((c & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
    // All three decodings are computed and one is picked by length, so no branch depends on the
    // character's length.
    const std::uint32_t cp = length == 2 ? two : length == 3 ? three : four;
    const bool continued = ((b1 & 0xC0) == 0x80) & (length < 3 || (b2 & 0xC0) == 0x80) &
                           (length < 4 || (b3 & 0xC0) == 0x80);
    // The per-length minimum rejects overlong forms, such as a two-byte form of a code point below
    // 0x80. Because the arithmetic is unsigned, cp - 0xD800 > 0x7FF rejects the surrogates D800 to
    // DFFF.
    const bool ok = (length >= 2) & continued & (cp >= kLeast[length]) & (cp <= 0x10FFFF) &
                    (cp - 0xD800 > 0x7FF);
    if (!ok) return false;
    p += length;
  }
  return true;
}

}  // namespace lh::chat_realtime
