// api_pairing_poll: a local decision under the locks, at most one site poll per spacing with no
// lock held, and a closing step that leaves the attempt in a state the next call can answer from.
#include "browser_signin/handoff_answer.h"
#include "browser_signin/pairing_commands.h"
#include "browser_signin/pairing_rules.h"
#include "site_api/paired_session.h"
#include "site_api/request.h"
#include "site_api/validators.h"

namespace lh::browser_signin {
namespace {

// What part A decided: an answer (or error) at once, or a site poll with these ids.
struct LocalDecision {
  // Set when the call is answered without the site; otherwise empty, and the ids below name the
  // request to poll.
  std::optional<Answer> answer;
  // Copies of the attempt's ids taken under the lock, so the site request can use them after the
  // lock is released.
  std::string request_id;
  std::string poll_token;
};

LocalDecision decide_locally(site_api::Services& s, Pairings& p, const std::string& origin,
                             const std::string& attempt_id) {
  auto answer = [](std::string_view status) { return LocalDecision{pairing_status(status)}; };
  auto error = [](std::string text) {
    return LocalDecision{Answer(std::unexpected(std::move(text)))};
  };
  // Takes SESSION_LOCK, then the attempts mutex, the order Pairings requires; both guards drop on
  // return, before any site request.
  auto session = s.locks.session.lock_unpoisoned();
  if (!session) return error(kNotConfirmed);
  auto credential = current_credential(s, origin);
  if (!credential) return error(credential.error());
  auto attempts = p.attempts.lock_unpoisoned();
  if (!attempts) return error(kNotConfirmed);
  auto it = (*attempts)->find(origin);
  // A missing or replaced attempt is answered with the status "cancelled", not an error.
  if (it == (*attempts)->end() || it->second.attempt_id != attempt_id) return answer("cancelled");
  PendingPairing& a = it->second;
  // A completed attempt stays "approved" only while the stored paired session carries the sid this
  // attempt recorded; with none stored, or with another sid, it reads "cancelled".
  if (a.state == PairingState::Completed) {
    auto stored = site_api::read_paired_session(s, origin);
    if (!stored) return error(stored.error());
    return answer(pairing_matches_session(*stored, a, attempt_id) ? "approved" : "cancelled");
  }
  if (a.session_snapshot != *credential) return answer("cancelled");
  const SteadyTime now = s.clock.steady_now();
  // The state records the expiry and the ids are dropped; later calls keep landing here first,
  // because the deadline stays behind.
  if (now >= a.deadline) {
    a.state = PairingState::Expired;
    a.request_id.clear();
    a.poll_token.clear();
    return answer("expired");
  }
  switch (a.state) {
    case PairingState::Pending:
      // Example: a poll at t=10 s sets next_poll_at to 12 s, so a call at 11 s answers "pending"
      // and one at 12 s polls.
      if (now < a.next_poll_at) return answer("pending");
      // While the state is Polling, concurrent calls fall to the default branch, so at most one
      // site request runs per attempt.
      a.state = PairingState::Polling;
      a.next_poll_at = now + kPollSpacing;
      return LocalDecision{std::nullopt, a.request_id, a.poll_token};
    case PairingState::Denied:
      return answer("denied");
    case PairingState::Expired:
      return answer("expired");
    case PairingState::Failed:
      return answer("failed");
    default:  // created, polling, approved: the request, a poll or a redeem is under way
      return answer("pending");
  }
}

// Part B: one request to the site; the result is the page's status or an error sentence.
std::expected<std::string, std::string> poll_site(const framework::App& app, site_api::Services& s,
                                                  Pairings& p, const std::string& origin,
                                                  const std::string& attempt_id,
                                                  const LocalDecision& due) {
  // No lock is held while the request is out. Afterwards the attempt is re-checked, first for
  // liveness and then for its id and the Polling state, because it may have changed meanwhile.
  nlohmann::json data;
  {
    auto client = site_api::build_site_client(s);
    if (!client) return std::unexpected(client.error());
    net::Request request =
        client->request("GET", origin + "/api/auth/handoff/requests/" + due.request_id);
    request.headers.push_back({"X-Poll-Token", due.poll_token});
    auto answer = client->send(request);
    if (!answer) return std::unexpected(kNotConfirmed);
    // A 429 is not an error. If the id still matches, next_poll_at moves to now plus the
    // Retry-After delay, so "30" gives 30 s instead of the 2 s spacing. The state stays Polling
    // for the closing step to reset.
    if ((*answer)->status() == 429) {
      const auto delay = retry_after_delay(net::find_header((*answer)->headers(), "Retry-After"));
      if (auto attempts = p.attempts.lock_unpoisoned()) {
        auto it = (*attempts)->find(origin);
        if (it != (*attempts)->end() && it->second.attempt_id == attempt_id)
          it->second.next_poll_at = s.clock.steady_now() + delay;
      }
      return "pending";
    }
    auto read = read_handoff_answer(**answer);
    if (!read) return std::unexpected(read.error());
    data = std::move(*read);
  }
  if (auto ok = ensure_pairing_current(s, p, origin, attempt_id); !ok)
    return std::unexpected(ok.error());
  auto state = poll_answer_state(data);
  if (!state) return std::unexpected(state.error());
  {
    auto attempts = p.attempts.lock_unpoisoned();
    if (!attempts) return std::unexpected(kNotConfirmed);
    auto it = (*attempts)->find(origin);
    // The attempts mutex was released after the liveness check, so the attempt must again be this
    // id in Polling; anything else counts as replaced.
    PendingPairing* a =
        polling_pairing(it == (*attempts)->end() ? nullptr : &it->second, attempt_id);
    if (!a) return std::unexpected(kAttemptReplaced);
    a->state = *state;
    // Only a request that is still pending keeps its ids for the next poll.
    if (*state != PairingState::Pending) {
      a->request_id.clear();
      a->poll_token.clear();
    }
  }
  switch (*state) {
    case PairingState::Pending:
      return "pending";
    case PairingState::Denied:
      return "denied";
    case PairingState::Expired:
      return "expired";
    // Any other state, Approved among them, goes on to redeem the code in the answer.
    default:
      break;
  }
  auto code = poll_handoff_code(data);
  if (!code) return std::unexpected(code.error());
  if (auto done = complete_pairing(app, s, p, origin, attempt_id, *code); !done)
    return std::unexpected(done.error());
  return "approved";
}

}  // namespace

PendingPairing* polling_pairing(PendingPairing* attempt, std::string_view attempt_id) {
  if (!attempt || attempt->attempt_id != attempt_id || attempt->state != PairingState::Polling)
    return nullptr;
  return attempt;
}

// Approved, Completed and Failed count as finished; the stored credential must exist and its sid
// must equal the one this attempt recorded.
bool pairing_matches_session(const std::optional<site_api::Credential>& stored,
                             const PendingPairing& attempt, std::string_view attempt_id) {
  const bool finished = attempt.state == PairingState::Approved ||
                        attempt.state == PairingState::Completed ||
                        attempt.state == PairingState::Failed;
  return stored && attempt.attempt_id == attempt_id && finished && attempt.paired_sid &&
         *attempt.paired_sid == stored->sid;
}

Answer api_pairing_poll(const framework::App& app, site_api::Services& s, Pairings& p,
                        std::string_view api_origin, const std::string& attempt_id) {
  if (auto ok = site_api::check_origin(s.origin, api_origin); !ok)
    return std::unexpected(ok.error());
  const std::string origin = s.origin;
  LocalDecision decision = decide_locally(s, p, origin, attempt_id);
  if (decision.answer) return std::move(*decision.answer);

  auto result = poll_site(app, s, p, origin, attempt_id, decision);

  // Part C: a poll that ended before changing the state goes back to pending; a failed completion
  // leaves the attempt failed.
  if (auto attempts = p.attempts.lock_unpoisoned()) {
    auto it = (*attempts)->find(origin);
    if (it != (*attempts)->end() && it->second.attempt_id == attempt_id) {
      PendingPairing& a = it->second;
      // Still Polling means poll_site returned before writing a state (send failure, 429, bad
      // answer or failed re-check); Pending lets the next call poll once next_poll_at passes.
      if (a.state == PairingState::Polling) {
        a.state = PairingState::Pending;
      } else if (a.state == PairingState::Approved && !result) {
        a.state = PairingState::Failed;
        a.request_id.clear();
        a.poll_token.clear();
      }
    }
  }
  if (!result) return std::unexpected(result.error());
  return pairing_status(*result);
}

}  // namespace lh::browser_signin
