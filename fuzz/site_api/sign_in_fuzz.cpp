// Fuzzes the sign-in's outside input: the page's e-mail, password and action
// (prepare_account_action) and the site's answer (interpret_sign_in_answer with
// parse_mfa_challenge), and the challenge-id test of the multi-factor commands. Input: byte 0
// selects the kind, then e-mail, password and answer body separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "site_api/answer.h"
#include "site_api/mfa_challenges.h"
#include "site_api/sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::site_api;
  if (size < 1) return 0;
  static const char* const kActions[] = {
      nullptr, "continue", "send_link", "register", "resend_registration", "Register"};
  const char* action = kActions[data[0] % 6];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto next = [&rest] {
    auto nul = rest.find('\0');
    std::string part(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
  };
  const std::string email = next();
  const std::string password = next();
  auto prepared = prepare_account_action(
      email, password, action ? std::optional<std::string>(action) : std::nullopt);
  if (prepared && prepared->body["email"].get<std::string>().empty()) std::abort();

  auto body = parse_site_answer(false, false, 200, "application/json", rest);
  const auto kind = static_cast<AccountActionKind>(data[0] % 5);
  auto challenge = interpret_sign_in_answer(kind, email, body);
  if (challenge && *challenge) {
    const auto& c = **challenge;
    if (c.challenge.empty() || c.challenge.size() > 8192) std::abort();
    if (c.device_request_id && (c.match_number < 10 || c.match_number > 99)) std::abort();
    // The page never sees the site's challenge text or the device request id.
    if (body["data"].contains("challenge")) std::abort();
  }
  (void)is_uuid_text(email);
  return 0;
}
