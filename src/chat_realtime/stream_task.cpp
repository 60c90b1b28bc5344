#include "chat_realtime/stream_task.h"

#include "chat_realtime/sse_decoder.h"
#include "site_api/request.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "site_api/validators.h"

namespace lh::chat_realtime {

namespace {

// Reads the stream until it ends; true for a normal end (a close event, or a body that ended
// after a complete event).
bool read_stream(const StreamTask& t, const std::stop_token& stop) {
  auto deliver = [&](std::string_view kind, std::optional<std::uint64_t> sequence = std::nullopt,
                     const std::optional<std::string>& event_id = std::nullopt) {
    return deliver_stream_message(t, stop, kind, sequence, event_id);
  };
  SseDecoder decoder;
  // A client of the stream's own: the TLS settings of the site client, none of its headers.
  auto client = site_api::build_site_client(*t.services);
  if (!client) return false;
  net::Request request;
  request.method = "GET";
  request.url = t.key.origin + "/api/chat/conversations/" + t.conversation_id + "/stream";
  request.timeout = t.client.total_timeout;
  request.connect_timeout = t.client.connect_timeout;
  request.read_timeout = t.client.read_timeout;
  request.stop = stop;
  request.headers.push_back({"Accept", "text/event-stream"});
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (!site_api::attach_session_credential(request, t.credential)) return false;
  if (t.last_event_id) request.headers.push_back({"Last-Event-ID", *t.last_event_id});

  if (!deliver("connecting")) return false;
  auto answer = client->send(request);
  if (!answer) return false;
  if (!is_event_stream_head((*answer)->status(), (*answer)->headers())) return false;
  if (!deliver("live")) return false;
  for (;;) {
    auto chunk = (*answer)->next_chunk();
    if (!chunk) return false;
    if (!*chunk) return finish_sse_stream(decoder).has_value();
    auto events = decode_sse_chunk(decoder, **chunk, t.conversation_id);
    if (!events) return false;
    for (const ChatEvent& event : *events) {
      if (!deliver(event.kind, event.sequence, event.event_id)) return false;
      if (event.kind == "closed") return true;
    }
  }
}

}  // namespace

std::expected<void, std::string> api_start_chat_stream(
    const framework::App& app, const framework::Webview& caller, std::string_view api_origin,
    const std::string& conversation_id, const std::optional<std::string>& last_event_id,
    const Context& context, std::uint64_t ticket, const std::string& stream_id,
    framework::Channel channel) {
  auto services = app.service<site_api::Services>();
  const std::string& origin = services ? services->origin : site_api::configured_site_origin();
  if (auto ok = site_api::check_origin(origin, api_origin); !ok) return std::unexpected(ok.error());
  if (!is_stream_identifier(conversation_id) || !is_stream_identifier(stream_id) ||
      !is_valid_ticket(ticket) || (last_event_id && !is_event_field_text(*last_event_id)))
    return chat_updates_unavailable();
  auto record = app.state<Streams>();
  if (!services || !record) return chat_updates_unavailable();

  DeliveryKey key{caller.label(), caller.window().label(), origin, context, 0, ticket, stream_id};
  std::string credential;
  Registration registration;
  {
    auto session = services->locks.session.lock_unpoisoned();
    if (!session) return chat_updates_unavailable();
    auto current = site_api::current_session_credential(*services, origin);
    if (!current) return std::unexpected(current.error());
    if (!*current || (*current)->empty()) return chat_updates_unavailable();
    if (site_api::is_paired_credential(**current))
      return std::unexpected(std::string(kPairedSessionRefused));
    credential = std::move(**current);
    auto state = record->state.lock_unpoisoned();
    if (!state) return chat_updates_unavailable();
    auto registered = register_stream(**state, key.webview_label, key.window_label, origin, context,
                                      ticket, stream_id, credential);
    if (!registered) return chat_updates_unavailable();
    registration = std::move(*registered);
  }
  registration.replaced.abort();

  key.serial = registration.serial;
  auto settings = app.service<StreamClientSettings>();
  StreamTask task{services,
                  record,
                  key,
                  std::move(channel),
                  conversation_id,
                  std::move(credential),
                  last_event_id,
                  settings ? *settings : StreamClientSettings{}};
  // A stream is the page's work: past the runtime's bound it waits its turn like a command.
  auto handle = app.runtime().spawn_for_page(
      app.page_work(key.webview_label),
      [task = std::move(task)](std::stop_token stop) { run_chat_stream(task, stop); });

  bool installed = false;
  {
    auto state = record->state.lock_unpoisoned();
    // Poisoned: the handle is released and the task ends at its first delivery.
    if (!state) return chat_updates_unavailable();
    if (stream_is_current(**state, key.webview_label, key.serial)) {
      (*state)->slots.at(key.webview_label).stream->task = handle;
      installed = true;
    }
  }
  // A newer start, a stop or a session change came in between.
  if (!installed) handle.abort();
  return {};
}

void run_chat_stream(const StreamTask& task, std::stop_token stop) {
  const bool normal = read_stream(task, stop);
  if (stop.stop_requested()) return;
  (void)deliver_stream_message(task, stop, normal ? "closed" : "degraded", std::nullopt,
                               std::nullopt);
  if (auto state = task.streams->state.lock_unpoisoned())
    remove_finished_stream(**state, task.key.webview_label, task.key.serial);
}

bool deliver_stream_message(const StreamTask& t, const std::stop_token& stop, std::string_view kind,
                            std::optional<std::uint64_t> sequence,
                            const std::optional<std::string>& event_id) {
  StreamMessage message{t.key.stream_id, t.key.ticket, t.conversation_id, kind,
                        sequence,        std::nullopt};
  if (event_id) message.event_id = *event_id;
  // The text depends on nothing the locks guard: made before them, to keep them short.
  auto text = stream_message_json(message);
  if (!text) return false;
  // The credential too is read before SESSION_LOCK: a Secret Service read takes milliseconds,
  // which main-thread commands would otherwise wait for, event after event. A read that races a
  // change of the stored session cannot let a message through: every change of either entry
  // stops the origin's streams (a new generation, the stream out of its slot) under SESSION_LOCK,
  // which the check below sees once the change has released it.
  auto credential = site_api::current_session_credential(*t.services, t.key.origin);
  if (!credential) return false;
  auto session = t.services->locks.session.lock_unpoisoned();
  if (!session) return false;
  auto state = t.streams->state.lock_unpoisoned();
  if (!state) return false;
  if (stop.stop_requested() || !stream_delivery_allowed(**state, t.key, *credential)) return false;
  // Sent while both locks are held: a session change cannot come between the check and the send.
  // The send only posts to the main loop.
  return t.channel.send(std::move(*text)).has_value();
}

bool send_stream_message(const framework::Channel& channel, const StreamMessage& message) {
  auto text = stream_message_json(message);
  return text && channel.send(std::move(*text)).has_value();
}

}  // namespace lh::chat_realtime
