#pragma once
// What an MCP answer means: the sentence of a status, the remembered content type, the size cap,
// and the one JSON value taken out of a plain JSON or an event-stream body. Pure functions over
// bytes; the exchange around them lives in exchange.h.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace lh::mcp {

inline constexpr char kUnreachable[] = "Could not reach the CRM MCP service";
inline constexpr char kKeyRejected[] = "The MCP key was rejected";
inline constexpr char kNoAccess[] = "The MCP key does not have access to this workspace";
inline constexpr char kRateLimited[] = "The MCP service is rate limited; try again shortly";
inline constexpr char kNotVerified[] = "The CRM MCP service could not verify this connection";
inline constexpr char kTooLarge[] = "The CRM MCP response exceeded the supported size";
inline constexpr char kUnreadable[] = "The CRM MCP service returned an unreadable response";
inline constexpr char kNotText[] = "The CRM MCP response was not valid text";
inline constexpr char kNoEvent[] = "The CRM MCP service returned no event";
inline constexpr char kInvalidJson[] = "The CRM MCP service returned invalid JSON";

inline constexpr std::size_t kMaxAnswerBytes = 2'097'152;
inline constexpr int kMaxJsonDepth = 127;

// Nothing for 200-299; otherwise the exchange's sentence.
std::optional<std::string_view> status_sentence(int status);

// The Content-Type value lower-cased when it is visible ASCII and tabs only; otherwise empty.
std::string remembered_content_type(const std::string* header_value);

// Whether appending a chunk to what is buffered would pass the cap (sizes add saturating).
bool exceeds_answer_cap(std::size_t buffered, std::size_t chunk);

// The JSON text of an event-stream body: the trimmed rest of the last "data:" line that is neither
// empty nor "[DONE]".
std::expected<std::string_view, std::string> event_stream_json_text(std::string_view body);

// Exactly one JSON value, nested at most 127 levels; object keys come out sorted, a repeated key
// keeps its last value.
std::expected<util::Json, std::string> parse_answer_json(std::string_view text);

// A whole body: valid UTF-8, then the event-stream rule or the trimmed text, then one JSON value.
std::expected<util::Json, std::string> read_answer_body(std::string_view content_type,
                                                        std::string_view body);

}  // namespace lh::mcp
