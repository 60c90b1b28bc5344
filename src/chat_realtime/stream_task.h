#pragma once
// One live chat stream: the start command registers it and spawns its task; the task sends one GET
// for the conversation's event stream on a client of its own, decodes the body as it arrives and
// forwards statuses and events to the page's channel. Every message is delivered under
// SESSION_LOCK and the Streams mutex, only while the stream is still current and the origin's
// credential is still the one it began with.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "chat_realtime/stream_rules.h"
#include "chat_realtime/streams.h"
#include "framework/app.h"

namespace lh::site_api {
struct Services;
}

namespace lh::chat_realtime {

// Bounds of the stream's own HTTP client. The program uses these; tests provide shorter ones as an
// app service.
struct StreamClientSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds read_timeout{60'000};  // between reads
  std::chrono::seconds total_timeout{250};         // the whole exchange, body included
};

// What the task holds for its whole life.
struct StreamTask {
  std::shared_ptr<site_api::Services> services;
  std::shared_ptr<Streams> streams;
  DeliveryKey key;
  framework::Channel channel;
  std::string conversation_id;
  std::string credential;
  std::optional<std::string> last_event_id;
  StreamClientSettings client;
};

// Immediate command (main thread). The calling webview comes from the framework.
std::expected<void, std::string> api_start_chat_stream(
    const framework::App& app, const framework::Webview& caller, std::string_view api_origin,
    const std::string& conversation_id, const std::optional<std::string>& last_event_id,
    const Context& context, std::uint64_t ticket, const std::string& stream_id,
    framework::Channel channel);

// The task body. Aborted (its stop token), it sends nothing more.
void run_chat_stream(const StreamTask& task, std::stop_token stop);

// One message to the page, if the stream may still talk to it. Takes SESSION_LOCK, reads the
// origin's credential, then takes the Streams mutex; the channel send only posts to the main loop.
bool deliver_stream_message(const StreamTask& task, const std::stop_token& stop,
                            std::string_view kind, std::optional<std::uint64_t> sequence,
                            const std::optional<std::string>& event_id);

// The message as JSON text over the channel; false when it cannot be encoded or sent.
bool send_stream_message(const framework::Channel& channel, const StreamMessage& message);

}  // namespace lh::chat_realtime
