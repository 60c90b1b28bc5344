/*
 * Turns the raw parts of an MCP answer into either one JSON value or a fixed sentence for the
 * page. read_answer_body chains the steps: a UTF-8 check, then either the last useful data line of
 * an event stream or the whole trimmed body, then a depth-bounded parse. status_sentence,
 * remembered_content_type and exceeds_answer_cap serve the exchange while it reads a response.
 * Nothing here keeps state.
 */
#include "mcp/answer_rules.h"

#include <limits>

#include "site_api/answer.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace lh::mcp {

std::optional<std::string_view> status_sentence(int status) {
  // Any 2xx passes, 204 included; every other status, such as 302 or 500, that is not 401, 403 or
  // 429 gets the generic sentence.
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401:
      return kKeyRejected;
    case 403:
      return kNoAccess;
    case 429:
      return kRateLimited;
    default:
      return kNotVerified;
  }
}

std::string remembered_content_type(const std::string* header_value) {
  if (!header_value || !site_api::is_readable_header_value(*header_value)) return {};
  return util::ascii_lower(*header_value);
}

bool exceeds_answer_cap(std::size_t buffered, std::size_t chunk) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Saturating sum: with buffered at max minus 1 and a chunk of 5, a plain sum would wrap to 3 and
  // pass the check, so it is clamped to max, which is always over the cap.
  const std::size_t total = chunk > max - buffered ? max : buffered + chunk;
  return total > kMaxAnswerBytes;
}

std::expected<std::string_view, std::string> event_stream_json_text(std::string_view body) {
  std::optional<std::string_view> candidate;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::string_view line;
    const std::size_t lf = body.find('\n', pos);
    if (lf == std::string_view::npos) {
      line = body.substr(pos);  // the last piece keeps a CR at its end
      pos = body.size();
    } else {
      line = body.substr(pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = lf + 1;
    }
    // Later data lines overwrite earlier ones, so for a line data: {"a":1} followed by data:
    // [DONE], the text is {"a":1}.
    if (!line.starts_with("data:")) continue;
    const std::string_view rest = util::trim_white_space(line.substr(5));
    if (rest.empty() || rest == "[DONE]") continue;
    candidate = rest;
  }
  if (!candidate) return std::unexpected(std::string(kNoEvent));
  return *candidate;
}

std::expected<util::Json, std::string> parse_answer_json(std::string_view text) {
  // Nesting is checked on the raw text before the parser runs, so a body nested past the limit is
  // refused without being parsed.
  if (!util::json_nesting_within(text, kMaxJsonDepth))
    return std::unexpected(std::string(kInvalidJson));
  try {
    // With exceptions off, text that is not one value comes back discarded; the catch covers
    // anything else the parse throws.
    util::Json value = util::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
  } catch (const std::exception&) {
    // Refused like any other text that is not one JSON value.
  }
  return std::unexpected(std::string(kInvalidJson));
}

std::expected<util::Json, std::string> read_answer_body(std::string_view content_type,
                                                        std::string_view body) {
  if (!util::is_valid_utf8(body)) return std::unexpected(std::string(kNotText));
  std::string_view text;
  // The content type was lower-cased when it was remembered, so this substring search matches any
  // case the server used, and a parameter such as a charset does not stop the match.
  if (content_type.find("text/event-stream") != std::string_view::npos) {
    auto chosen = event_stream_json_text(body);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    text = *chosen;
  } else {
    text = util::trim_white_space(body);
  }
  return parse_answer_json(text);
}

}  // namespace lh::mcp
