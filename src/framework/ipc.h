#pragma once
// The command bridge's records: a page call, its payload and the responder that answers it once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lh::framework {

// The named arguments as the page sent them: the raw JSON text of an object (parsed only where the
// command runs), or a raw byte payload without names.
struct Payload {
  std::variant<std::string, std::vector<std::uint8_t>> body;

  static Payload json(std::string text) { return Payload{std::move(text)}; }
  static Payload bytes(std::vector<std::uint8_t> data) { return Payload{std::move(data)}; }
  bool is_bytes() const { return body.index() == 1; }
  const std::string& json_text() const { return std::get<0>(body); }
  const std::vector<std::uint8_t>& byte_data() const { return std::get<1>(body); }
};

// Counters of responder misuse, for tests: a second answer, or a responder dropped unanswered.
struct ResponderStats {
  static std::uint64_t double_answers();
  static std::uint64_t dropped_unanswered();
};

// One-shot answer path of a call. Move-only. The first answer is delivered; a second is refused
// (and counted). A responder destroyed without an answer rejects the call, so no page call hangs.
class Responder {
 public:
  // `deliver(ok, json)`: hands the answer (JSON text) to the page; may be called from any thread.
  using Deliver = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  explicit Responder(Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Fulfils the call with a JSON value (text). Returns false when the call was already answered.
  bool resolve(std::string json) const;
  // Rejects the call with a JSON value (text).
  bool reject(std::string json) const;
  // Rejects the call with a plain message, sent as a JSON string.
  bool reject_message(std::string_view message) const;
  bool answered() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  bool answer(bool ok, std::string json) const;
  std::shared_ptr<State> state_;
};

class App;

// What a page call carries to the command handler. Identity (label, URL) comes from the backend,
// never from the payload.
struct Call {
  std::string command;
  Payload payload;
  std::string webview_label;
  std::string webview_url;
  Responder responder;
};

// Text form of a channel that a page opened towards the native side: prefix + channel number.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace lh::framework
