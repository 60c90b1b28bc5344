#pragma once
// Command argument readers: one per argument kind. Each gives the argument's value or the page's
// error text "invalid args `{key}` for command `{command}`: {reason}", naming the argument whose
// text could not be read where that is one, and none where it is the call's text as a whole.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_realtime/streams.h"
#include "framework/app.h"
#include "uploads/board/uploads.h"
#include "util/json.h"
#include "util/json_payload.h"

namespace lh::shell {

template <class T>
using Arg = std::expected<T, std::string>;

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "invalid args for command `{command}`: {reason}": the call's text itself is not an object of
// readable members.
std::string invalid_call(std::string_view command, std::string_view reason);

class ArgReader {
 public:
  // `stream_key`: the member read as a byte stream without a JSON DOM (the `bytes` of uploads).
  // The payload is parsed at the first page argument, on the thread that reads, and the call's
  // JSON text is released then.
  ArgReader(framework::App app, framework::Call& call, std::string_view stream_key = {});

  const std::string& command() const { return call_.command; }
  const framework::App& app() const { return app_; }
  framework::Webview webview() const;
  template <class T>
  Arg<std::shared_ptr<T>> state(std::string_view key) const {
    return app_.try_state<T>(key, call_.command);
  }

  Arg<std::string> text(std::string_view key);
  Arg<std::optional<std::string>> optional_text(std::string_view key);
  Arg<util::Json> value(std::string_view key);
  Arg<std::optional<util::Json>> optional_value(std::string_view key);
  Arg<bool> boolean(std::string_view key);
  Arg<std::uint64_t> number(std::string_view key);
  Arg<std::vector<std::uint8_t>> bytes(std::string_view key);
  Arg<chat_realtime::Context> context(std::string_view key);
  Arg<board_upload::Metadata> metadata(std::string_view key);
  Arg<framework::Channel> channel(std::string_view key);

 private:
  // The member, nullptr when absent, or the failure reason.
  std::expected<const util::Json*, std::string> member(std::string_view key);
  std::string fail(std::string_view key, std::string_view reason) const;
  // For a record read from an object member: refuses a field name given twice in it.
  std::expected<void, std::string> fields_given_once(std::string_view key) const;

  framework::App app_;
  framework::Call& call_;
  std::string stream_key_;
  bool parsed_ = false;
  std::expected<util::PayloadObject, util::PayloadError> payload_;
};

}  // namespace lh::shell
