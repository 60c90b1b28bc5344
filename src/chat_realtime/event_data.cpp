#include "chat_realtime/event_data.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "site_api/validators.h"

namespace lh::chat_realtime {

namespace {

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

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else.
bool is_json_number(std::string_view s) {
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
    for (; i < s.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool same_key(const EventDataScratch::Key& a, const EventDataScratch::Key& b) {
  if (!a.escaped && !b.escaped) return a.raw == b.raw;
  return unescape_json_string(a.raw) == unescape_json_string(b.raw);
}

std::string key_text(const EventDataScratch::Key& k) {
  return k.escaped ? unescape_json_string(k.raw).value_or(std::string()) : std::string(k.raw);
}

class Scanner {
 public:
  Scanner(std::string_view text, EventDataScratch& scratch) : text_(text), scratch_(scratch) {}

  std::expected<EventData, SseError> run() {
    EventData out;
    skip_space();
    if (auto ok = value(0, &out); !ok) return std::unexpected(ok.error());
    out.end = pos_;
    return out;
  }

 private:
  using Result = std::expected<void, SseError>;

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  Result value(std::size_t depth, EventData* top) {
    if (++values_ > kMaxEventValues) return std::unexpected(SseError::TooManyValues);
    if (depth > kMaxEventDepth) return std::unexpected(SseError::TooDeep);
    if (pos_ >= text_.size()) return std::unexpected(SseError::BadJson);
    char c = text_[pos_];
    if (c == '"') {
      std::string_view raw;
      bool escaped = false;
      return string(raw, escaped);
    }
    if (c == '-' || is_digit(c)) return number();
    if (c == '{') return object(depth, top);
    if (c == '[') return array(depth);
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return {};
      }
    }
    return std::unexpected(SseError::BadJson);
  }

  // A string at pos_ (its opening quote); `raw` is its contents.
  Result string(std::string_view& raw, bool& escaped) {
    std::size_t start = ++pos_;
    const char* data = text_.data();
    const std::size_t size = text_.size();
    for (;;) {
      // Eight plain bytes at a time: none of '"', '\\' or a byte below 0x20.
      while (pos_ + 8 <= size) {
        std::uint64_t v = load8(data + pos_);
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        std::uint64_t quote = v ^ (ones * '"');
        std::uint64_t slash = v ^ (ones * '\\');
        std::uint64_t hit =
            ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((v - ones * 0x20) & ~v);
        if (hit & highs) break;
        pos_ += 8;
      }
      if (pos_ >= size) return std::unexpected(SseError::BadJson);
      auto b = static_cast<unsigned char>(data[pos_]);
      if (b == '"') break;
      if (b < 0x20) return std::unexpected(SseError::BadJson);
      if (b == '\\') {
        escaped = true;
        if (++pos_ >= size) return std::unexpected(SseError::BadJson);
      }
      ++pos_;
    }
    raw = text_.substr(start, pos_ - start);
    ++pos_;
    if (escaped && !unescape_json_string(raw)) return std::unexpected(SseError::BadJson);
    return {};
  }

  Result number() {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (!is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') break;
      ++pos_;
    }
    std::string_view run = text_.substr(start, pos_ - start);
    if (!is_json_number(run) || overflows_double(run)) return std::unexpected(SseError::BadJson);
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
    if (top) top->is_object = true;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return {};
    }
    auto& keys = scratch_.keys;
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
      if (result = string(key.raw, key.escaped); !result) break;
      if (!big) {
        for (std::size_t k = first; k < keys.size() && result; ++k)
          if (same_key(keys[k], key)) result = std::unexpected(SseError::DuplicateKey);
        if (!result) break;
        keys.push_back(key);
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
      if (result = value(depth + 1, nullptr); !result) break;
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
    if (name == "sequence") {
      top.sequence = value;
      return;
    }
    JsonMember* member = name == "conversationId" ? &top.conversation_id
                         : name == "kind"         ? &top.kind
                         : name == "reason"       ? &top.reason
                                                  : nullptr;
    if (!member) return;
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
  scratch.keys.clear();
  return Scanner(text, scratch).run();
}

std::expected<EventData, SseError> parse_event_data(std::string_view text) {
  if (!is_utf8(text)) return std::unexpected(SseError::InvalidUtf8);
  EventDataScratch scratch;
  return parse_event_data(text, scratch);
}

std::optional<std::string> unescape_json_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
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
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return std::nullopt;
          int low = hex4(i + 3);
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool member_equals(const JsonMember& member, std::string_view want) {
  if (member.type != JsonMember::Type::String) return false;
  if (!member.escaped) return member.raw == want;
  auto text = unescape_json_string(member.raw);
  return text && *text == want;
}

std::optional<std::uint64_t> parse_event_sequence(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_utf8(std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    while (i + 8 <= size && (load8(data + i) & 0x8080808080808080ULL) == 0) i += 8;
    while (i < size && static_cast<unsigned char>(data[i]) < 0x80) ++i;
    if (i >= size) break;
    auto lead = static_cast<unsigned char>(data[i]);
    std::size_t len = (lead & 0xE0) == 0xC0   ? 2
                      : (lead & 0xF0) == 0xE0 ? 3
                      : (lead & 0xF8) == 0xF0 ? 4
                                              : 0;
    if (len == 0 || i + len > size || !site_api::is_valid_utf8(bytes.substr(i, len))) return false;
    i += len;
  }
  return true;
}

}  // namespace lh::chat_realtime
