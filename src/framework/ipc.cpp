/*
 * Implements the one-shot responder from a shared `State` that holds the delivery callback and an
 * atomic answered flag. `answer()` claims the flag with `exchange`, so exactly one answer is
 * delivered, whichever thread gets there first; every later attempt is refused and counted. When
 * the `State` is destroyed with the flag still unclaimed, it rejects the call itself and counts a
 * drop. Exceptions thrown by the delivery callback are swallowed on both paths.
 */
#include "framework/ipc.h"

#include <mutex>

#include "util/json.h"

namespace lh::framework {

namespace {
std::atomic<std::uint64_t> g_double_answers{0};
std::atomic<std::uint64_t> g_dropped{0};
}  // namespace

std::uint64_t ResponderStats::double_answers() {
  return g_double_answers.load();
}
std::uint64_t ResponderStats::dropped_unanswered() {
  return g_dropped.load();
}

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> answered{false};
  // Claims the flag the same way `answer()` does, so a call already answered is not rejected a
  // second time.
  ~State() {
    if (!answered.exchange(true) && deliver) {
      g_dropped.fetch_add(1);
      try {
        deliver(false, util::json_string("The command ended without an answer."));
      } catch (...) {
      }
    }
  }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

// Replacing `state_` releases the old `State`; if its call was still unanswered, that release
// rejects the call and counts it as dropped.
Responder& Responder::operator=(Responder&& other) noexcept {
  state_ = std::move(other.state_);
  return *this;
}

Responder::~Responder() = default;

bool Responder::answer(bool ok, std::string json) const {
  if (!state_) return false;
  // `exchange` sets the flag and returns its previous value in one step, so of two racing answers
  // only the one that saw false delivers.
  if (state_->answered.exchange(true)) {
    g_double_answers.fetch_add(1);
    return false;
  }
  if (state_->deliver) {
    try {
      state_->deliver(ok, std::move(json));
    } catch (...) {
    }
  }
  return true;
}

bool Responder::resolve(std::string json) const {
  return answer(true, std::move(json));
}
bool Responder::reject(std::string json) const {
  return answer(false, std::move(json));
}
bool Responder::reject_message(std::string_view message) const {
  return answer(false, util::json_string(message));
}
bool Responder::answered() const {
  return state_ && state_->answered.load();
}

}  // namespace lh::framework
