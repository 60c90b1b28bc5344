#pragma once
// The bounded check of one chat event's JSON data, run before anything reads it as JSON: a count of
// values and a depth limit, strict strings and numbers, no repeated key in any object. It also
// hands back the few top-level members the event table reads, so the data is scanned once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::chat_realtime {

inline constexpr std::size_t kMaxEventValues = 2'048;
inline constexpr std::size_t kMaxEventDepth = 32;
inline constexpr std::uint64_t kMaxSequence = 9'007'199'254'740'991;  // 2^53 - 1

// Why a stream's bytes were refused. The page only ever sees the one general sentence; the reason
// is kept for tests.
enum class SseError : std::uint8_t {
  StreamTooLarge,
  EventTooLarge,
  LineTooLong,
  DataTooLarge,
  InvalidUtf8,
  BadFieldText,
  RepeatedField,
  MissingEventName,
  BadJson,
  TooManyValues,
  TooDeep,
  DuplicateKey,
  TrailingData,
  NotAnObject,
  UnknownEvent,
  WrongConversation,
  WrongReason,
  WrongKind,
  BadSequence,
  UnfinishedEvent,
};

std::string_view describe(SseError error);

// A top-level member of the data object that the event table reads.
struct JsonMember {
  enum class Type : std::uint8_t { Absent, String, Other };
  Type type = Type::Absent;
  std::string_view raw;  // a string's text between its quotes, escapes as written
  bool escaped = false;  // holds a backslash: compare after unescaping
};

struct EventData {
  bool is_object = false;
  std::size_t end = 0;                       // offset just past the value
  std::optional<std::string_view> sequence;  // raw text of the top-level "sequence" value
  JsonMember conversation_id;
  JsonMember kind;
  JsonMember reason;
};

// Reused between events so that the key lists of nested objects cost no allocation each time.
struct EventDataScratch {
  struct Key {
    std::string_view raw;
    bool escaped = false;
  };
  std::vector<Key> keys;
};

// One JSON value at the start of `text` (whitespace before it skipped). Views in the result point
// into `text`.
std::expected<EventData, SseError> parse_event_data(std::string_view text);
// As above, reusing `scratch`; `text` must already be valid UTF-8.
std::expected<EventData, SseError> parse_event_data(std::string_view text,
                                                    EventDataScratch& scratch);

// The UTF-8 text of a JSON string's contents (between the quotes), or none when an escape is not
// one JSON allows (lone surrogates included).
std::optional<std::string> unescape_json_string(std::string_view raw);
// Whether a member is a JSON string whose text equals `want`.
bool member_equals(const JsonMember& member, std::string_view want);

// The decimal value of ASCII digits; none for anything else or above 2^64 - 1.
std::optional<std::uint64_t> parse_event_sequence(std::string_view text);

// Valid UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF); ASCII runs are skipped
// eight bytes at a time.
bool is_utf8(std::string_view bytes);

}  // namespace lh::chat_realtime
