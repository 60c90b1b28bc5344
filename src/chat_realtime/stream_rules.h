#pragma once
// The pure rules around a chat stream: the page's numbers and identifiers, the answer head a
// stream must have, and the message text the page receives.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace lh::chat_realtime {

// The one sentence every refusal of the chat streams reaches the page with.
inline constexpr char kChatUpdatesUnavailable[] =
    "Chat updates are unavailable; refresh the original conversation.";
inline std::unexpected<std::string> chat_updates_unavailable() {
  return std::unexpected(std::string(kChatUpdatesUnavailable));
}
inline constexpr std::uint64_t kMaxTicket = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::size_t kMaxStreamIdentifier = 200;
inline constexpr char kPairedSessionRefused[] =
    "Live Chat updates are unavailable for this browser-paired session. Refresh the conversation "
    "to read new messages.";

// 1 to 20 ASCII digits, no leading zero, at most 2^64 - 1: its value (never 0).
std::optional<std::uint64_t> parse_positive_decimal(std::string_view text);
// 1 to 200 bytes of ASCII letters, digits, '-' and '_' (conversation and stream ids).
bool is_stream_identifier(std::string_view text);
bool is_valid_ticket(std::uint64_t ticket);

// An answer that can carry the stream: status 200, one text/event-stream content type, no
// content coding but identity.
bool is_event_stream_head(int status, const net::Headers& headers);

// One message to the page. Statuses carry neither sequence nor event id.
struct StreamMessage {
  std::string_view stream_id;
  std::uint64_t ticket = 0;
  std::string_view conversation_id;
  std::string_view kind;
  std::optional<std::uint64_t> sequence;
  std::optional<std::string_view> event_id;
};

// Compact JSON, keys streamId, ticket, conversationId, kind, sequence, eventId in that order,
// absent ones left out; none when a text is not valid UTF-8 (the message cannot be sent).
std::optional<std::string> stream_message_json(const StreamMessage& message);

}  // namespace lh::chat_realtime
