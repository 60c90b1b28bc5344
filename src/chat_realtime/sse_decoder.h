#pragma once
// The server-sent-event decoder of one chat stream: bytes in, as they arrive, chat events out. It
// is strict (anything unexpected ends the stream) and bounds everything a server could make large:
// the whole stream, one event, one line, one event's data and its JSON.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_realtime/event_data.h"

namespace lh::chat_realtime {

inline constexpr std::uint64_t kMaxStreamBytes = 1'048'576;
inline constexpr std::uint64_t kMaxBytesSinceDispatch = 65'536;
inline constexpr std::size_t kMaxLineBytes = 8'192;
inline constexpr std::size_t kMaxDataBytes = 65'536;  // the data buffer stays below this
inline constexpr std::size_t kMaxFieldTextBytes = 200;

// One accepted event. `kind` points at static text.
struct ChatEvent {
  std::string_view kind;  // closed, reconcile, edit, delete, message, reaction, membership,
                          // read_cursor
  std::optional<std::uint64_t> sequence;  // the six chat. kinds
  std::optional<std::string> event_id;
  bool operator==(const ChatEvent&) const = default;
};

// Decoding state of one stream; owned by its task, no locking.
struct SseDecoder {
  std::string line;  // the unfinished line, without its terminator
  std::string data;  // each data value followed by LF
  std::optional<std::string> event_name;
  std::optional<std::string> event_id;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_since_dispatch = 0;
  bool byte_order_mark = true;  // until the first complete line
  bool after_cr = false;        // the last line ended with CR: a leading LF belongs to it
  EventDataScratch scratch;
};

// The events completed by this chunk, in order. On an error the chunk's events go with it and the
// decoder must not be used again.
std::expected<std::vector<ChatEvent>, SseError> decode_sse_chunk(SseDecoder& decoder,
                                                                 std::string_view chunk,
                                                                 std::string_view conversation_id);
// At the end of the body: it must end right after a blank line (or be empty).
std::expected<void, SseError> finish_sse_stream(const SseDecoder& decoder);

// 1 to 200 bytes of valid UTF-8 without a code point below U+0020 or in U+007F..U+009F.
bool is_event_field_text(std::string_view text);

}  // namespace lh::chat_realtime
