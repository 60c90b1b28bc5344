/*
 * Turns a chat stream's bytes, chunk by chunk, into checked chat events. decode_sse_chunk splits
 * each chunk into lines, charges every byte against the stream, event and line limits, and keeps a
 * line that runs past the chunk's end in the decoder until its terminator arrives. take_line reads
 * each complete line: it drops a leading byte order mark, skips comments, collects data, event and
 * id fields, and on a blank line calls dispatch. dispatch parses the collected data as one JSON
 * object, and map_event checks the event name, conversation, kind and sequence. finish_sse_stream
 * is called after the last chunk and refuses a body that stops mid-event.
 */
#include "chat_realtime/sse_decoder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lh::chat_realtime {

namespace {

using Fail = std::unexpected<SseError>;

// The event names accepted under "chat.": each name's data must carry the same text as its "kind".
struct ChatKind {
  std::string_view name;  // after "chat."
  // membership and read_cursor accept sequence 0; the other four need at least 1.
  std::uint64_t lowest;   // the least sequence allowed
};

constexpr ChatKind kChatKinds[] = {{"edit", 1},     {"delete", 1},     {"message", 1},
                                   {"reaction", 1}, {"membership", 0}, {"read_cursor", 0}};

// Multiplying kOnes by a character repeats that byte in all eight lanes; kHighs is the top bit of
// each lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The first CR or LF in [p, end), or end; `high` gathers the top bits of the bytes before it, so
// that an all-ASCII line needs no UTF-8 check. Sixteen bytes at a time where the CPU has SSE2,
// else eight.
const char* find_line_end(const char* p, const char* end, std::uint64_t& high) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto top = unsigned(_mm_movemask_epi8(v));
    auto hit =
        unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
    if (hit) {
      // at is the lane of the first CR or LF; the mask keeps only the top bits of the lanes before
      // it, so for at = 3 it is 0b111.
      unsigned at = unsigned(__builtin_ctz(hit));
      high |= top & ((1u << at) - 1);
      return p + at;
    }
    high |= top;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    std::uint64_t lf = v ^ (kOnes * '\n');
    std::uint64_t cr = v ^ (kOnes * '\r');
    // XOR turns a matching byte into zero, and (x - ones) & ~x & highs is nonzero exactly when
    // some byte is zero. The word is left to the byte loop, which finds the exact terminator and
    // gathers its top bits.
    if ((((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & kHighs) break;
    high |= v & kHighs;
    p += 8;
  }
  for (; p < end; ++p) {
    if (*p == '\n' || *p == '\r') return p;
    high |= static_cast<unsigned char>(*p) & 0x80u;
  }
  return end;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Digits only, no leading zero unless it is "0", below 2^53.
std::expected<std::uint64_t, SseError> read_sequence(const std::optional<std::string_view>& raw) {
  // Leading zeros are refused before parsing, so "007" fails while "0" passes; a value that parses
  // above 2^53 - 1 also fails.
  if (!raw || raw->empty()) return Fail(SseError::BadSequence);
  for (char c : *raw)
    if (c < '0' || c > '9') return Fail(SseError::BadSequence);
  if ((*raw)[0] == '0' && raw->size() > 1) return Fail(SseError::BadSequence);
  auto value = parse_event_sequence(*raw);
  if (!value || *value > kMaxSequence) return Fail(SseError::BadSequence);
  return *value;
}

std::expected<ChatEvent, SseError> map_event(std::string_view name, const EventData& data,
                                             std::string_view conversation_id) {
  // A close event is checked only for its reason and never for its conversation id.
  if (name == "realtime.close") {
    if (!member_equals(data.reason, "stream_timeout")) return Fail(SseError::WrongReason);
    return ChatEvent{"closed", std::nullopt, std::nullopt};
  }
  // This check comes before the name is classified, so an unknown name with a wrong conversation
  // id reports WrongConversation.
  if (!member_equals(data.conversation_id, conversation_id))
    return Fail(SseError::WrongConversation);
  if (name == "chat.reconcile") return ChatEvent{"reconcile", std::nullopt, std::nullopt};
  if (!name.starts_with("chat.")) return Fail(SseError::UnknownEvent);
  std::string_view rest = name.substr(5);
  for (const ChatKind& kind : kChatKinds) {
    if (kind.name != rest) continue;
    if (!member_equals(data.kind, kind.name)) return Fail(SseError::WrongKind);
    auto sequence = read_sequence(data.sequence);
    if (!sequence) return Fail(sequence.error());
    if (*sequence < kind.lowest) return Fail(SseError::BadSequence);
    // kind.name points into the static table, which is what ChatEvent's kind must point at.
    return ChatEvent{kind.name, *sequence, std::nullopt};
  }
  return Fail(SseError::UnknownEvent);
}

// Only per-event state is cleared; the partial line, the byte totals, the CR flag and the scratch
// keys survive across events.
void reset_event(SseDecoder& d) {
  d.data.clear();
  d.event_name.reset();
  d.event_id.reset();
  d.bytes_since_dispatch = 0;
}

// A blank line: the collected event, or nothing when it had no data.
std::expected<std::optional<ChatEvent>, SseError> dispatch(SseDecoder& d,
                                                           std::string_view conversation_id) {
  // A blank line with no data since the last dispatch yields nothing, but any event name or id
  // collected so far is discarded.
  if (d.data.empty()) {
    reset_event(d);
    return std::nullopt;
  }
  if (!d.event_name) return Fail(SseError::MissingEventName);
  // Data lines are joined with LF, and the last LF is dropped here; data is never empty at this
  // point, so size() - 1 cannot wrap.
  std::string_view text(d.data.data(), d.data.size() - 1);
  auto parsed = parse_event_data(text, d.scratch);
  if (!parsed) return Fail(parsed.error());
  for (std::size_t i = parsed->end; i < text.size(); ++i)
    if (!is_blank(text[i])) return Fail(SseError::TrailingData);
  if (!parsed->is_object) return Fail(SseError::NotAnObject);
  auto event = map_event(*d.event_name, *parsed, conversation_id);
  if (!event) return Fail(event.error());
  // The id is moved out before reset_event clears the slot.
  event->event_id = std::move(d.event_id);
  reset_event(d);
  return std::optional<ChatEvent>(std::move(*event));
}

std::expected<void, SseError> take_line(SseDecoder& d, std::string_view line, bool ascii,
                                        std::string_view conversation_id,
                                        std::vector<ChatEvent>& events) {
  // A line known to be all ASCII skips the UTF-8 scan.
  if (!ascii && !is_utf8(line)) return Fail(SseError::InvalidUtf8);
  // Only the first complete line may start with a byte order mark; the flag is cleared even when
  // there is none.
  if (d.byte_order_mark) {
    d.byte_order_mark = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    auto event = dispatch(d, conversation_id);
    if (!event) return Fail(event.error());
    if (*event) events.push_back(std::move(**event));
    return {};
  }
  if (line[0] == ':') return {};
  std::string_view field = line;
  std::string_view value;
  // A line with no colon is a field name with an empty value; only one space after the colon is
  // removed.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // The check counts the data already kept plus this value, before the LF is added.
    if (d.data.size() + value.size() >= kMaxDataBytes) return Fail(SseError::DataTooLarge);
    d.data.append(value);
    d.data += '\n';
  } else if (field == "event" || field == "id") {
    // Each event may carry one event field and one id field; a second refuses the stream. Fields
    // with any other name are ignored.
    auto& slot = field == "event" ? d.event_name : d.event_id;
    if (slot) return Fail(SseError::RepeatedField);
    if (!is_event_field_text(value)) return Fail(SseError::BadFieldText);
    slot.emplace(value);
  }
  return {};
}

}  // namespace

std::expected<std::vector<ChatEvent>, SseError> decode_sse_chunk(SseDecoder& d,
                                                                 std::string_view chunk,
                                                                 std::string_view conversation_id) {
  // Written as a subtraction so the sum cannot overflow; total_bytes never exceeds
  // kMaxStreamBytes.
  if (chunk.size() > kMaxStreamBytes - d.total_bytes) return Fail(SseError::StreamTooLarge);
  d.total_bytes += chunk.size();
  std::vector<ChatEvent> events;
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    // A CR that ended the previous line, even at the end of the previous chunk, makes one LF right
    // after it part of the same terminator.
    if (d.after_cr) {
      d.after_cr = false;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    // The run up to the next line end, checked as the byte-wise rules would: the bytes since the
    // last blank line first, then the line's length.
    std::uint64_t high = 0;
    const char* stop = find_line_end(p, end, high);
    const std::size_t run = std::size_t(stop - p);
    const std::uint64_t event_room = kMaxBytesSinceDispatch - d.bytes_since_dispatch;
    const std::size_t line_room = kMaxLineBytes - d.line.size();
    // When both limits would be crossed, the one the byte-wise count reaches first is reported.
    // With event_room 10, line_room 20 and run 30 the event limit is reported; with event_room 25
    // the line limit is.
    if (event_room < run && event_room <= line_room) return Fail(SseError::EventTooLarge);
    if (line_room < run) return Fail(SseError::LineTooLong);
    d.bytes_since_dispatch += run;
    // With no terminator in the chunk, the bytes wait in d.line; high is not kept, so that line
    // gets a full UTF-8 check once complete.
    if (stop == end) {
      d.line.append(p, run);
      break;
    }
    // The terminator byte counts toward the event too.
    if (++d.bytes_since_dispatch > kMaxBytesSinceDispatch) return Fail(SseError::EventTooLarge);
    std::expected<void, SseError> taken;
    if (d.line.empty()) {
      // The line lies whole in this chunk and is read in place, without a copy.
      taken = take_line(d, std::string_view(p, run), high == 0, conversation_id, events);
    } else {
      d.line.append(p, run);
      // d.line is left empty before take_line runs, so the next line starts fresh.
      std::string line = std::move(d.line);
      d.line.clear();
      taken = take_line(d, line, false, conversation_id, events);
    }
    if (!taken) return Fail(taken.error());
    d.after_cr = *stop == '\r';
    p = stop + 1;
  }
  return events;
}

std::expected<void, SseError> finish_sse_stream(const SseDecoder& d) {
  // For example, a body ending in ": ping" and LF with no blank line after it still has bytes
  // counted since the last dispatch and is refused.
  if (!d.line.empty() || !d.data.empty() || d.event_name || d.event_id ||
      d.bytes_since_dispatch != 0)
    return Fail(SseError::UnfinishedEvent);
  return {};
}

bool is_event_field_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxFieldTextBytes) return false;
  bool ascii = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are refused outright.
    if (b < 0x20 || b == 0x7F) return false;
    ascii = ascii && b < 0x80;
    // U+0080..U+009F are C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return false;
  }
  return ascii || is_utf8(text);
}

}  // namespace lh::chat_realtime
