/*
 * Performs one request to the MCP service and reduces every outcome to a JSON value or a fixed
 * sentence. It sets the headers with the key as a bearer token, sends through the site client and
 * maps a non-2xx status to its sentence. It then reads the body chunk by chunk under the size cap
 * and hands the result to read_answer_body.
 */
#include "mcp/exchange.h"

#include "mcp/answer_rules.h"

namespace lh::mcp {

namespace {

// A key with a control byte would end the header line: it is never sent.
bool fits_header(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::expected<util::Json, std::string> mcp_request(const site_api::SiteClient& client,
                                                   std::string_view origin, std::string_view path,
                                                   std::string_view key,
                                                   std::optional<util::Json> body) {
  // A key that fails the check gets the unreachable sentence, so nothing is sent and the error
  // says nothing about the key.
  if (!fits_header(key)) return std::unexpected(std::string(kUnreachable));
  net::Request request =
      client.request(body ? "POST" : "GET", std::string(origin) + std::string(path));
  request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
  request.headers.push_back({"Accept", "application/json, text/event-stream"});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = util::dump_json(*body);
  }

  auto sent = client.send(request);
  if (!sent) return std::unexpected(std::string(kUnreachable));
  net::Response& response = **sent;
  if (auto sentence = status_sentence(response.status()))
    return std::unexpected(std::string(*sentence));
  const std::string content_type =
      remembered_content_type(net::find_header(response.headers(), "Content-Type"));

  std::string buffer;
  for (;;) {
    auto chunk = response.next_chunk();
    // next_chunk has three outcomes: an error, which gives the unreadable sentence; an empty
    // optional, which marks the end; or a chunk.
    if (!chunk) return std::unexpected(std::string(kUnreadable));
    if (!*chunk) break;
    // The cap is checked before appending, so the buffer never grows past kMaxAnswerBytes.
    if (exceeds_answer_cap(buffer.size(), (*chunk)->size()))
      return std::unexpected(std::string(kTooLarge));
    buffer += **chunk;
  }
  return read_answer_body(content_type, buffer);
}

}  // namespace lh::mcp
