// Fuzzes the answer parser: head reading (content type, Retry-After, Set-Cookie session) and body
// parsing, plus the session-token claims of whatever session the head carried.
// Input: byte 0 flags (bit 0 raw text, bit 1 CSV), bytes 1-2 status, then header lines
// ("name:value\n") up to an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "site_api/answer.h"
#include "site_api/scrub.h"
#include "site_api/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool raw = data[0] & 1, csv = data[0] & 2;
  const int status = 100 + (data[1] << 8 | data[2]) % 500;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  lh::net::Headers headers;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  auto head = lh::site_api::read_answer_head(headers);
  auto body = lh::site_api::parse_site_answer(raw, csv, status, head.content_type, rest);
  if (head.new_session) {
    (void)lh::site_api::session_token_expiry(*head.new_session, 1'800'000'000);
    (void)lh::site_api::same_session(*head.new_session, rest);
  }
  lh::site_api::ApiResult result{status, body, head.retry_after};
  (void)lh::site_api::to_page_json(result).dump();
  lh::site_api::scrub_sensitive_fields(body);
  return 0;
}
