// Fuzzes what a browser sign-in reads from outside: the site's hand-off answers (envelope, request,
// poll and redeem data), the Retry-After value, the stored paired-session record, and the page's
// e-mail hint and code.
// Input: bytes 0-1 status, then the text read by every reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser_signin/handoff_answer.h"
#include "browser_signin/pairing_rules.h"
#include "site_api/paired_session.h"
#include "util/rfc3339.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh;
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  if (auto answer = browser_signin::read_handoff_body(status, text)) {
    check(answer->is_object());
    if (auto request = browser_signin::check_handoff_request(*answer, 1'800'000'000'000, "hpt_")) {
      check(request->match_number >= 10 && request->match_number <= 99);
      check(request->expires_at_ms > 1'800'000'000'000 &&
            request->expires_at_ms <= 1'800'000'125'000);
      check(request->poll_token.starts_with("hpt_"));
    }
    (void)browser_signin::poll_answer_state(*answer);
    if (auto code = browser_signin::poll_handoff_code(*answer))
      check(browser_signin::is_valid_pairing_code(*code));
    if (auto credential = browser_signin::redeemed_credential(*answer))
      check(site_api::is_well_formed(*credential));
  }

  // A stored record that reads back is well-formed and writes the same record again.
  if (auto record = site_api::parse_paired_session(text)) {
    check(site_api::is_well_formed(*record));
    auto again = site_api::parse_paired_session(site_api::paired_session_json(*record));
    check(again && site_api::paired_session_json(*again) == site_api::paired_session_json(*record));
  }

  const std::string value(text);
  auto delay = browser_signin::retry_after_delay(&value);
  check(delay >= std::chrono::seconds(2) && delay <= std::chrono::seconds(120));
  if (auto ms = util::rfc3339_to_unix_ms(text)) {
    if (auto written = util::unix_ms_to_rfc3339(*ms))
      check(util::rfc3339_to_unix_ms(*written) == ms);
  }
  if (auto hint = browser_signin::pairing_email_hint(text))
    check(!hint->empty() && hint->size() <= 320 && hint->find('@') != std::string::npos);
  (void)browser_signin::is_valid_pairing_code(text);
  return 0;
}
