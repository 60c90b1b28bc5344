/*
 * Reads a call's JSON text by hand at the top level so that one array member can become bytes
 * without a JSON tree. parse_payload_object walks the object's names and separators with a cursor.
 * For each value, a Scanner started on the rest of the text, with the cursor as its base, finds
 * the value's extent with take_value, and parse_json then validates it. The streamed member goes
 * through byte_array instead, and object values are searched for repeated field names by
 * first_repeated_field. Byte elements follow read_byte's rules whether the digit fast paths or the
 * parser read them.
 */
#include "util/json_payload.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace lh::util {

namespace {

// Names the expected type in mismatch reasons, as in "expected u8".
constexpr const char* kExpectedByte = "u8";
constexpr const char* kTooDeep = "nested deeper than 128 levels";
// Keeps the wording of kTooDeep in step with the limit.
static_assert(kMaxPayloadDepth == 128);

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class Scanner {
 public:
  // `base`: where the text starts in the call's text, so that errors give the call's byte.
  explicit Scanner(std::string_view text, std::size_t base = 0) : s_(text), base_(base) {}

  // Positions are absolute: a Scanner made on text.substr(cursor) with base cursor reports bytes
  // of the whole call text.
  std::string error(std::string_view what) const {
    return "syntax error at byte " + std::to_string(base_ + pos_) + ": " + std::string(what);
  }
  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // Finds the end of the value that starts at pos_ without interpreting it; the slice is validated
  // by the JSON parser afterwards, so only the extent must be right for valid input. `outer` is
  // the nesting the value sits in: with its own it may reach kMaxPayloadDepth.
  std::expected<std::string_view, std::string> take_value(int outer) {
    std::size_t start = pos_;
    if (at_end()) return std::unexpected(error("expected a value"));
    char c = s_[pos_];
    if (c == '"') {
      if (!skip_string()) return std::unexpected(error("unterminated string"));
    } else if (c == '{' || c == '[') {
      // Brackets are counted without matching their kinds, since only the extent matters; the
      // parser refuses a mismatched pair afterwards.
      int depth = 0;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        if (d == '"') {
          // Strings are skipped whole, so brackets inside them are not counted.
          if (!skip_string()) return std::unexpected(error("unterminated string"));
          continue;
        }
        // With outer 1, a value may open 127 levels: the 128th '[' gives 128 + 1 >
        // kMaxPayloadDepth.
        if ((d == '{' || d == '[') && ++depth + outer > kMaxPayloadDepth)
          return std::unexpected(error(kTooDeep));
        if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++pos_;
            break;
          }
        }
        ++pos_;
      }
      if (depth != 0) return std::unexpected(error("unexpected end of input"));
    } else {
      // A scalar runs to a separator or blank; text like "tru" or "1x" is left for the parser to
      // refuse.
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        if (d == ',' || d == '}' || d == ']' || is_ws(d)) break;
        ++pos_;
      }
      if (pos_ == start) return std::unexpected(error("expected a value"));
    }
    return s_.substr(start, pos_ - start);
  }

  // Reads `[ ... ]` of byte values starting at pos_ ('[').
  std::expected<std::expected<std::vector<std::uint8_t>, std::string>, std::string> byte_array() {
    // Sized to the estimate up front so that the fast path can write in place; put grows the
    // vector by double plus 16 when the estimate falls short.
    std::vector<std::uint8_t> out(estimate_elements());
    std::size_t n = 0;
    auto put = [&](unsigned value) {
      if (n == out.size()) out.resize(out.size() * 2 + 16);
      out[n++] = static_cast<std::uint8_t>(value);
    };
    std::optional<std::string> mismatch;
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      out.clear();
      out.shrink_to_fit();
      return std::expected<std::vector<std::uint8_t>, std::string>(std::move(out));
    }
    const char* data = s_.data();
    const std::size_t size = s_.size();
    for (;;) {
      // Fast path: runs of "d,", "dd," and "ddd," (no sign, no leading zero, no blank). Keeps
      // four bytes of slack so the digit reads need no bounds checks.
      if (!mismatch) {
        const char* p = data + pos_;
        // Stopping four bytes before the end keeps p[0] to p[3] in bounds; the last elements fall
        // to the checked path below.
        const char* limit = size >= 4 ? data + size - 4 : data;
        std::uint8_t* dst = out.data();
        std::size_t cap = out.size();
        while (p < limit && n < cap) {
          // Subtracting '0' as unsigned wraps non-digits to large values, so one test > 9 rejects
          // them.
          unsigned d0 = static_cast<unsigned char>(p[0]) - '0';
          unsigned d1 = static_cast<unsigned char>(p[1]) - '0';
          unsigned value;
          const char* q;
          if (d0 > 9) break;
          if (d1 > 9) {
            value = d0;
            q = p + 1;
          } else {
            // A number of two or three digits starting with 0 is not valid JSON; the checked path
            // passes it to the parser, which refuses it.
            if (d0 == 0) break;
            unsigned d2 = static_cast<unsigned char>(p[2]) - '0';
            if (d2 > 9) {
              value = d0 * 10 + d1;
              q = p + 2;
            } else {
              // A fourth digit is left to the checked path.
              if (static_cast<unsigned>(static_cast<unsigned char>(p[3]) - '0') <= 9) break;
              value = d0 * 100 + d1 * 10 + d2;
              q = p + 3;
            }
          }
          // A number above 255, or one not followed directly by a comma, ends the run: in
          // [1,22,255] this loop takes 1 and 22, and the checked path reads 255.
          if (*q != ',' || value > 255) break;
          dst[n++] = static_cast<std::uint8_t>(value);
          p = q + 1;
        }
        pos_ = static_cast<std::size_t>(p - data);
      }
      while (pos_ < size && is_ws(data[pos_])) ++pos_;
      if (pos_ >= size) return std::unexpected(error("unexpected end of input"));
      char c = data[pos_];
      bool fast = false;
      if (c >= '0' && c <= '9') {
        // 1 to 3 digits without a leading zero, followed by a separator.
        std::size_t p = pos_;
        unsigned value = 0;
        std::size_t digits = 0;
        // Up to four digits are read so that a four-digit number counts as not plain and goes to
        // the parser.
        while (p < size && digits < 4 && data[p] >= '0' && data[p] <= '9') {
          value = value * 10 + static_cast<unsigned>(data[p] - '0');
          ++p;
          ++digits;
        }
        char next = p < size ? data[p] : '\0';
        // A plain number skips the parser: "256," is plain and gives "invalid value: integer
        // `256`, expected u8".
        bool plain =
            digits <= 3 && !(digits > 1 && c == '0') && (next == ',' || next == ']' || is_ws(next));
        if (plain) {
          if (value <= 255) {
            // After a mismatch no more bytes are stored, but the rest is still scanned, so a later
            // syntax error wins over the mismatch.
            if (!mismatch) put(value);
          } else if (!mismatch) {
            mismatch = invalid_value(Json(value), kExpectedByte);
          }
          pos_ = p;
          fast = true;
        }
      }
      if (!fast) {
        // Anything else, like -0, 1e2, "x" or a nested array, is cut out and parsed; 2 is the
        // depth of the object plus this array.
        auto slice = take_value(2);
        if (!slice) return std::unexpected(slice.error());
        // A parse error fails the whole read, unlike a type or value mismatch.
        auto value = parse_json(*slice);
        if (!value) return std::unexpected(value.error());
        if (!mismatch) {
          if (auto byte = read_byte(*value)) {
            put(*byte);
          } else {
            mismatch = std::move(byte.error());
          }
        }
      }
      while (pos_ < size && is_ws(data[pos_])) ++pos_;
      if (pos_ >= size) return std::unexpected(error("unexpected end of input"));
      if (data[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (data[pos_] == ']') {
        ++pos_;
        break;
      }
      return std::unexpected(error("expected ',' or ']'"));
    }
    // Only the first mismatch is reported, and it comes back inside a successful outer result.
    if (mismatch)
      return std::expected<std::vector<std::uint8_t>, std::string>(std::unexpected(*mismatch));
    out.resize(n);
    // Storage is trimmed only when the estimate overshot by more than an eighth plus 64 elements.
    if (out.capacity() > n + n / 8 + 64) out.shrink_to_fit();
    return std::expected<std::vector<std::uint8_t>, std::string>(std::move(out));
  }

 private:
  bool skip_string() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      // memchr jumps to the next quote, and the backslash count then decides whether it ends the
      // string.
      const void* hit = std::memchr(s_.data() + pos_, '"', s_.size() - pos_);
      if (!hit) return false;
      std::size_t q = static_cast<const char*>(hit) - s_.data();
      // Count the backslashes right before the quote: an odd number escapes it.
      std::size_t b = q;
      while (b > pos_ && s_[b - 1] == '\\') --b;
      pos_ = q + 1;
      // Two backslashes before the quote are one escaped backslash, so the quote closes; one
      // backslash escapes it.
      if ((q - b) % 2 == 0) return true;
    }
    return false;
  }

  // Element count of a well-formed array: its commas plus one. Bounded by the text so that a
  // hostile text cannot ask for more than it could hold.
  std::size_t estimate_elements() const {
    const char* begin = s_.data() + pos_;
    const char* end = s_.data() + s_.size();
    // Commas are counted only up to the first ']', so a nested array or a string can make this
    // low; put grows the vector then.
    const void* close = std::memchr(begin, ']', static_cast<std::size_t>(end - begin));
    const char* stop = close ? static_cast<const char*>(close) : end;
    return static_cast<std::size_t>(std::count(begin, stop, ',')) + 1;
  }

  std::string_view s_;
  std::size_t base_ = 0;
  std::size_t pos_ = 0;
};

// The first field name of an object that repeats an earlier one, decoded. `object` is the text of
// one JSON object that the parser has already accepted, nested at most kMaxPayloadDepth - 1 deep.
std::optional<std::string> first_repeated_field(std::string_view object) {
  // The parser has already accepted the object, so the walk assumes its shape and gives up on
  // anything else.
  Scanner sc(object);
  sc.skip_ws();
  sc.advance();  // '{'
  std::unordered_set<std::string> seen;
  for (;;) {
    sc.skip_ws();
    if (sc.peek() != '"') return std::nullopt;  // the '}' of an empty object
    auto key_text = sc.take_value(2);
    if (!key_text) return std::nullopt;
    std::string key;
    if (key_text->find('\\') == std::string_view::npos) {
      // Without a backslash, the raw text between the quotes is the name.
      key.assign(key_text->substr(1, key_text->size() - 2));
    } else {
      // Escapes: the name a record sees is the decoded one ("a" and "\u0061" are the same).
      auto decoded = parse_json(*key_text);
      if (!decoded || !decoded->is_string()) return std::nullopt;
      key = decoded->get<std::string>();
    }
    // The second insert of a name finds it present and returns it: {"a":1,"b":2,"a":3} gives "a".
    if (auto [at, fresh] = seen.insert(std::move(key)); !fresh) return *at;
    sc.skip_ws();
    sc.advance();  // ':'
    sc.skip_ws();
    // Values are skipped whole, so fields of nested objects are not examined.
    if (!sc.take_value(2)) return std::nullopt;
    sc.skip_ws();
    if (sc.peek() != ',') return std::nullopt;  // '}'
    sc.advance();
  }
}

}  // namespace

std::expected<std::uint64_t, std::string> read_unsigned(const Json& value,
                                                        std::string_view expected) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser keeps a minus sign's integers signed: a signed zero was written -0.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  // Any other signed integer is negative: -1 is an invalid value, while 1.5 or "1" is an invalid
  // type.
  if (value.is_number_integer()) return std::unexpected(invalid_value(value, expected));
  return std::unexpected(invalid_type(value, expected));
}

std::expected<std::uint8_t, std::string> read_byte(const Json& value) {
  auto n = read_unsigned(value, kExpectedByte);
  if (!n) return std::unexpected(std::move(n.error()));
  // 300 gives "invalid value: integer `300`, expected u8".
  if (*n > 255) return std::unexpected(invalid_value(value, kExpectedByte));
  return static_cast<std::uint8_t>(*n);
}

std::expected<PayloadObject, PayloadError> parse_payload_object(std::string_view text,
                                                                std::string_view stream_key) {
  Scanner sc(text);
  sc.skip_ws();
  PayloadObject out;
  if (sc.peek() != '{') {
    // take_value(0) checks the extent and the depth before the parser recurses; the parser then
    // reads the whole text, so it refuses any trailing text.
    if (auto extent = sc.take_value(0); !extent)
      return std::unexpected(PayloadError{{}, extent.error()});
    auto value = parse_json(text);
    if (!value) return std::unexpected(PayloadError{{}, value.error()});
    out.non_object = std::move(*value);
    return out;
  }
  std::size_t cursor = sc.pos() + 1;  // after '{'
  // A fault in the frame of members names none; one inside a value names its member.
  auto fail = [&](std::string_view what) {
    // cursor is captured by reference, so the reported byte is where the walk stopped.
    return std::unexpected(PayloadError{
        {}, "syntax error at byte " + std::to_string(cursor) + ": " + std::string(what)});
  };
  auto fail_in = [](const std::string& member, std::string reason) {
    return std::unexpected(PayloadError{member, std::move(reason)});
  };
  auto ws = [&] {
    while (cursor < text.size() && is_ws(text[cursor])) ++cursor;
  };
  ws();
  if (cursor < text.size() && text[cursor] == '}') {
    ++cursor;
    ws();
    if (cursor != text.size()) return fail("trailing characters");
    return out;
  }
  for (;;) {
    ws();
    if (cursor >= text.size() || text[cursor] != '"') return fail("expected a member name");
    Scanner ks(text.substr(cursor), cursor);
    auto key_text = ks.take_value(1);
    if (!key_text) return std::unexpected(PayloadError{{}, key_text.error()});
    // Parsing the name's text decodes its escapes, so members are keyed by their decoded names.
    auto key = parse_json(*key_text);
    if (!key || !key->is_string())
      return std::unexpected(PayloadError{{}, key ? "invalid member name" : key.error()});
    cursor += key_text->size();
    ws();
    if (cursor >= text.size() || text[cursor] != ':') return fail("expected ':'");
    ++cursor;
    ws();
    const std::string& name = key->get_ref<const std::string&>();
    // A later member of this name replaces the earlier value, so the earlier one's repeated field
    // no longer applies.
    out.repeated_fields.erase(name);
    if (!stream_key.empty() && name == stream_key && cursor < text.size() && text[cursor] == '[') {
      Scanner as(text.substr(cursor), cursor);
      auto bytes = as.byte_array();
      // Only a syntax error inside the array fails here; an element mismatch stays in streamed for
      // the caller.
      if (!bytes) return fail_in(name, std::move(bytes.error()));
      out.streamed = std::move(*bytes);
      // Drops an earlier non-array value of the same name, since the later one wins.
      out.members.erase(name);
      // as.pos() counts from the substring's start, so adding it moves the cursor past ']'.
      cursor += as.pos();
    } else {
      Scanner vs(text.substr(cursor), cursor);
      auto slice = vs.take_value(1);
      if (!slice) return fail_in(name, std::move(slice.error()));
      auto value = parse_json(*slice);
      if (!value) return fail_in(name, std::move(value.error()));
      // A non-array value of the stream key replaces an earlier array of it.
      if (!stream_key.empty() && name == stream_key) out.streamed.reset();
      if (value->is_object()) {
        if (auto repeated = first_repeated_field(*slice))
          out.repeated_fields.emplace(name, std::move(*repeated));
      }
      out.members[name] = std::move(*value);
      cursor += slice->size();
    }
    ws();
    if (cursor >= text.size()) return fail("unexpected end of input");
    if (text[cursor] == ',') {
      ++cursor;
      continue;
    }
    if (text[cursor] == '}') {
      ++cursor;
      break;
    }
    return fail("expected ',' or '}'");
  }
  ws();
  // Anything but blanks after the closing '}' is refused.
  if (cursor != text.size()) return fail("trailing characters");
  return out;
}

std::expected<std::expected<std::vector<std::uint8_t>, std::string>, std::string> parse_byte_array(
    std::string_view text) {
  Scanner sc(text);
  sc.skip_ws();
  if (sc.peek() != '[') return std::unexpected(sc.error("expected '['"));
  auto result = sc.byte_array();
  // A syntax error returns at once; an element mismatch is an outer success and still needs the
  // trailing check.
  if (!result) return result;
  sc.skip_ws();
  if (!sc.at_end()) return std::unexpected(sc.error("trailing characters"));
  return result;
}

}  // namespace lh::util
