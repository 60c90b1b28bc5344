// Fuzzes the reading of a verification answer: the answer body and the em_session value the site
// set. Input: the session value, a line break, then the body (no line break: body only). A commit
// must hold exactly that session and end the server challenge; a refusal must change nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "site_api/answer.h"
#include "site_api/mfa_verification.h"
#include "site_api/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::site_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> session;
  std::string_view body = text;
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    session = std::string(text.substr(0, nl));
    body = text.substr(nl + 1);
  }
  const std::string origin = "https://localhost";
  const std::string id = "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b";
  const SteadyTime now{std::chrono::seconds{1000}};
  const std::int64_t unix_now = 1'800'000'000;

  PendingChallengesState record;
  begin_account_action(record, origin, "token");
  PendingChallenge c;
  c.origin = origin;
  c.action_token = "token";
  c.server_challenge = "server";
  c.deadline = now + kChallengeLifetime;
  record.challenges[id] = c;

  auto answer = parse_site_answer(false, false, 200, "application/json", body);
  auto recorded = record_verification_status(record, origin, "token", 200, answer, session,
                                             std::string("used.session"), now, unix_now);
  const PendingChallenge& after = record.challenges.at(id);
  if (recorded) {
    if (!session || after.verified_session != session || after.server_challenge) std::abort();
    if (!session_token_expiry(*session, unix_now) || same_session("used.session", *session))
      std::abort();
  } else if (after.verified_session || !after.server_challenge) {
    std::abort();
  }
  return 0;
}
