/*
 * Pure checks and formatting for a chat stream: decimal numbers, identifiers and tickets from the
 * page, the answer head that must open an event stream, and the JSON message handed to the page.
 * None of it keeps state.
 */
#include "chat_realtime/stream_rules.h"

#include <charconv>

#include "chat_realtime/event_data.h"
#include "site_api/answer.h"
#include "site_api/validators.h"
#include "util/ascii.h"
#include "util/json.h"

namespace lh::chat_realtime {

std::optional<std::uint64_t> parse_positive_decimal(std::string_view text) {
  // A leading '0' is refused, so 0 is never returned; 20 digits can still exceed 2^64 - 1, and
  // from_chars then fails.
  if (text.empty() || text.size() > 20 || text[0] == '0') return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_stream_identifier(std::string_view text) {
  return site_api::is_valid_id(text, kMaxStreamIdentifier);
}

bool is_valid_ticket(std::uint64_t ticket) {
  return ticket >= 1 && ticket <= kMaxTicket;
}

bool is_event_stream_head(int status, const net::Headers& headers) {
  if (status != 200) return false;
  const std::string* content_type = nullptr;
  const std::string* content_encoding = nullptr;
  // Header names match in any case; a second content-type or content-encoding header refuses the
  // answer.
  for (const auto& h : headers) {
    if (util::ascii_iequals(h.name, "content-type")) {
      if (content_type) return false;
      content_type = &h.value;
    } else if (util::ascii_iequals(h.name, "content-encoding")) {
      if (content_encoding) return false;
      content_encoding = &h.value;
    }
  }
  if (!content_type || !site_api::is_readable_header_value(*content_type)) return false;
  std::string_view media = *content_type;
  // Parameters after ';' are dropped and blanks trimmed; the media type must match exactly, so
  // "text/event-stream; charset=utf-8" passes while "Text/Event-Stream" does not.
  media = util::trim_blanks(media.substr(0, media.find(';')));
  if (media != "text/event-stream") return false;
  return !content_encoding || *content_encoding == "identity";
}

std::optional<std::string> stream_message_json(const StreamMessage& m) {
  // Every text is checked for UTF-8 before it is escaped into JSON.
  if (!is_utf8(m.stream_id) || !is_utf8(m.conversation_id) || !is_utf8(m.kind) ||
      (m.event_id && !is_utf8(*m.event_id)))
    return std::nullopt;
  std::string out = "{\"streamId\":" + util::json_string(m.stream_id) +
                    ",\"ticket\":" + std::to_string(m.ticket) +
                    ",\"conversationId\":" + util::json_string(m.conversation_id) +
                    ",\"kind\":" + util::json_string(m.kind);
  // Ticket and sequence go out as bare JSON numbers.
  if (m.sequence) out += ",\"sequence\":" + std::to_string(*m.sequence);
  if (m.event_id) out += ",\"eventId\":" + util::json_string(*m.event_id);
  out += '}';
  return out;
}

}  // namespace lh::chat_realtime
