/*
 * Keeps the table of webview stream slots, a session generation per origin and one shared counter,
 * and implements the page's context and stop commands plus the drops on page load, window close
 * and session change. A page first asks for a context: its slot's document number and the origin's
 * generation, as text. Each later registration, delivery and stop checks that context again
 * against the slot and the generation, so a reloaded page or a changed session makes every older
 * context fail. Functions that take the mutex themselves collect task handles under it and abort
 * them only once it is released.
 */
#include "chat_realtime/streams.h"

#include <limits>

#include "chat_realtime/sse_decoder.h"
#include "chat_realtime/stream_rules.h"
#include "site_api/services.h"
#include "site_api/validators.h"

namespace lh::chat_realtime {

namespace {

// The counter stops at this value instead of wrapping: ensure_stream_slot and register_stream
// refuse once it is reached, and bump_origin_generation turns a generation at this value into 0.
constexpr std::uint64_t kCounterEnd = std::numeric_limits<std::uint64_t>::max();

// std::max keeps the highest ticket from falling: highest 7 and ticket 5 leave 7.
void raise_ticket(StreamSlot& slot, std::uint64_t ticket) {
  slot.highest_ticket = std::max(slot.highest_ticket, ticket);
}

// Takes the slot's stream out, raising the slot's highest ticket to its ticket.
framework::TaskHandle take_stream(StreamSlot& slot) {
  framework::TaskHandle task;
  if (!slot.stream) return task;
  // Raised before the stream is dropped, so its ticket can never be registered again in this slot.
  raise_ticket(slot, slot.stream->ticket);
  task = std::move(slot.stream->task);
  slot.stream.reset();
  return task;
}

// Only called after the mutex is released, aborting in vector order.
void abort_all(const std::vector<framework::TaskHandle>& tasks) {
  for (const auto& task : tasks) task.abort();
}

// Falls back to the configured site origin when no services are registered, so the origin check
// still runs and answers before the missing services are reported.
const std::string& configured_origin(const std::shared_ptr<site_api::Services>& s) {
  return s ? s->origin : site_api::configured_site_origin();
}

}  // namespace

// An existing slot is kept unchanged, document included, and only when it belongs to the same
// window. A new slot is refused at kMaxStreamSlots slots or when the counter is at its end.
std::expected<void, std::string> ensure_stream_slot(StreamsState& state,
                                                    const std::string& webview_label,
                                                    const std::string& window_label) {
  if (auto it = state.slots.find(webview_label); it != state.slots.end()) {
    if (it->second.window_label != window_label) return chat_updates_unavailable();
    return {};
  }
  if (state.slots.size() >= kMaxStreamSlots || state.counter == kCounterEnd)
    return chat_updates_unavailable();
  StreamSlot slot;
  slot.window_label = window_label;
  // Documents share the counter with stream serials, so no two are equal: counter 4 gives this
  // slot document 5, and the next registration gets serial 6.
  slot.document = ++state.counter;
  state.slots.emplace(webview_label, std::move(slot));
  return {};
}

// The page's two text numbers are parsed and compared as numbers with the slot's document and the
// origin's generation. A missing slot, a slot of another window, or an origin with no generation
// yet all fail.
bool context_is_current(const StreamsState& state, const std::string& webview_label,
                        const std::string& window_label, const std::string& origin,
                        const Context& context) {
  auto slot = state.slots.find(webview_label);
  if (slot == state.slots.end() || slot->second.window_label != window_label) return false;
  auto document = parse_positive_decimal(context.document);
  if (!document || *document != slot->second.document) return false;
  auto generation = state.generations.find(origin);
  if (generation == state.generations.end()) return false;
  auto session = parse_positive_decimal(context.session);
  return session && *session == generation->second;
}

std::expected<Registration, std::string> register_stream(
    StreamsState& state, const std::string& webview_label, const std::string& window_label,
    const std::string& origin, const Context& context, std::uint64_t ticket,
    const std::string& stream_id, const std::string& credential) {
  if (!context_is_current(state, webview_label, window_label, origin, context))
    return chat_updates_unavailable();
  StreamSlot& slot = state.slots.at(webview_label);
  // With highest ticket 3 and a current stream of ticket 5, ticket 5 is refused and 6 is accepted;
  // taking out the old stream then raises the highest ticket to 5.
  if (ticket <= slot.highest_ticket || (slot.stream && ticket <= slot.stream->ticket))
    return chat_updates_unavailable();
  if (state.counter == kCounterEnd) return chat_updates_unavailable();
  Registration out;
  out.serial = ++state.counter;
  out.replaced = take_stream(slot);
  // The task handle starts empty; api_start_chat_stream installs it after spawning, and only if
  // this serial is still current.
  slot.stream = ChatStream{origin, context, stream_id, ticket, out.serial, {}, credential};
  return out;
}

// Serials are unique, so the serial alone tells whether this registration still holds the slot.
bool stream_is_current(const StreamsState& state, const std::string& webview_label,
                       std::uint64_t serial) {
  auto slot = state.slots.find(webview_label);
  return slot != state.slots.end() && slot->second.stream && slot->second.stream->serial == serial;
}

void remove_finished_stream(StreamsState& state, const std::string& webview_label,
                            std::uint64_t serial) {
  // A task that ends after a newer stream has replaced it finds another serial here and leaves the
  // newer stream alone.
  if (!stream_is_current(state, webview_label, serial)) return;
  // The handle is released, not aborted: its task is the caller.
  (void)take_stream(state.slots.at(webview_label));
}

// Beyond a current context, every field of the key must equal the slot's stream. The current
// credential must be present and equal to the one stored at registration: a signed-out origin
// refuses every delivery.
bool stream_delivery_allowed(const StreamsState& state, const DeliveryKey& key,
                             const std::optional<std::string>& current_credential) {
  if (!context_is_current(state, key.webview_label, key.window_label, key.origin, key.context))
    return false;
  const StreamSlot& slot = state.slots.at(key.webview_label);
  if (!slot.stream) return false;
  const ChatStream& stream = *slot.stream;
  return stream.origin == key.origin && stream.serial == key.serial &&
         stream.ticket == key.ticket && stream.stream_id == key.stream_id &&
         stream.context == key.context && current_credential &&
         *current_credential == stream.credential;
}

std::vector<framework::TaskHandle> bump_origin_generation(StreamsState& state,
                                                          const std::string& origin) {
  // The generation steps: an unknown origin is inserted as 1 and becomes 2, 5 becomes 6, the end
  // value becomes 0, and 0 stays 0.
  auto [it, inserted] = state.generations.try_emplace(origin, 1);
  std::uint64_t& generation = it->second;
  if (generation == kCounterEnd) {
    generation = 0;
  } else if (generation != 0) {
    ++generation;
  }
  std::vector<framework::TaskHandle> tasks;
  for (auto& [label, slot] : state.slots) {
    // Only the slot's stream is taken out; the slot and its document stay, so the page can ask for
    // a new context.
    if (!slot.stream || slot.stream->origin != origin) continue;
    if (auto task = take_stream(slot)) tasks.push_back(std::move(task));
  }
  return tasks;
}

// The generation is raised even when no stream is running, so older contexts stop matching in
// every case. Without services, the handles are dropped rather than aborted; the streams are
// already out of their slots, so each task's next delivery is refused.
void stop_origin_streams(const framework::App& app, const std::string& origin) {
  auto record = app.state<Streams>();
  if (!record) return;
  std::vector<framework::TaskHandle> tasks;
  {
    auto state = record->state.lock_unpoisoned();
    if (!state) return;
    tasks = bump_origin_generation(**state, origin);
  }
  if (tasks.empty()) return;
  auto services = app.service<site_api::Services>();
  if (!services) return;
  // The caller holds SESSION_LOCK: the aborts wait for it on the pool for blocking work.
  app.runtime().spawn_blocking([services, tasks = std::move(tasks)](std::stop_token) mutable {
    abort_streams_when_unlocked(services->locks, std::move(tasks));
  });
}

// The empty scope takes SESSION_LOCK and releases it at once. The aborts therefore wait until the
// session change that holds the lock has finished.
void abort_streams_when_unlocked(site_api::SessionLocks& locks,
                                 std::vector<framework::TaskHandle> tasks) {
  { auto held = locks.session.lock(); }
  abort_all(tasks);
}

void bind_stream_stops(site_api::Services& services, const framework::App& app) {
  // Held weakly so the services do not keep the app core alive; once the core is gone, the
  // callback does nothing.
  std::weak_ptr<framework::Core> core = app.core();
  services.stop_origin_streams = [core](const std::string& origin) {
    if (auto alive = core.lock()) stop_origin_streams(framework::App(alive), origin);
  };
}

// Erasing the slot and making it again gives it a new document number, so every context the old
// page held fails. Right after the erase there are fewer than kMaxStreamSlots slots, so only a
// counter at its end leaves the webview without a slot.
void drop_webview_streams(const framework::Webview& webview) {
  auto app = webview.app();
  if (!app.core()) return;
  auto record = app.state<Streams>();
  if (!record) return;
  framework::TaskHandle task;
  {
    auto state = record->state.lock_unpoisoned();
    if (!state) return;
    auto& slots = (*state)->slots;
    if (auto it = slots.find(webview.label()); it != slots.end()) {
      task = take_stream(it->second);
      slots.erase(it);
    }
    // A fresh slot with a new document number; a failure only leaves none.
    (void)ensure_stream_slot(**state, webview.label(), webview.window().label());
  }
  task.abort();
}

void drop_window_streams(const framework::App& app, const std::string& window_label) {
  auto record = app.state<Streams>();
  if (!record) return;
  std::vector<framework::TaskHandle> tasks;
  {
    auto state = record->state.lock_unpoisoned();
    if (!state) return;
    auto& slots = (*state)->slots;
    for (auto it = slots.begin(); it != slots.end();) {
      if (it->second.window_label != window_label) {
        ++it;
        continue;
      }
      if (auto task = take_stream(it->second)) tasks.push_back(std::move(task));
      // erase returns the next iterator, so the loop can keep going while it removes slots.
      it = slots.erase(it);
    }
  }
  abort_all(tasks);
}

// Takes SESSION_LOCK, then the record's mutex, in the documented order.
std::expected<Context, std::string> api_chat_stream_context(const framework::App& app,
                                                            const framework::Webview& caller,
                                                            std::string_view api_origin) {
  auto services = app.service<site_api::Services>();
  const std::string& origin = configured_origin(services);
  if (auto ok = site_api::check_origin(origin, api_origin); !ok) return std::unexpected(ok.error());
  auto record = app.state<Streams>();
  if (!services || !record) return chat_updates_unavailable();
  auto session = services->locks.session.lock_unpoisoned();
  if (!session) return chat_updates_unavailable();
  auto state = record->state.lock_unpoisoned();
  if (!state) return chat_updates_unavailable();
  if (auto ok = ensure_stream_slot(**state, caller.label(), caller.window().label()); !ok)
    return std::unexpected(ok.error());
  // The first context for an origin creates generation 1; after that, the existing generation is
  // reused. A slot with document 5 gives the context {"5", "1"}.
  auto [generation, inserted] = (*state)->generations.try_emplace(origin, 1);
  return Context{std::to_string((*state)->slots.at(caller.label()).document),
                 std::to_string(generation->second)};
}

// A stop needs a current context. A running stream must belong to the same origin and context, and
// an equal ticket must carry the same stream id. A stream is taken out only by a ticket at or
// above its own.
std::expected<void, std::string> api_stop_chat_stream(const framework::App& app,
                                                      const framework::Webview& caller,
                                                      std::string_view api_origin,
                                                      const Context& context, std::uint64_t ticket,
                                                      const std::string& stream_id) {
  auto services = app.service<site_api::Services>();
  const std::string& origin = configured_origin(services);
  if (auto ok = site_api::check_origin(origin, api_origin); !ok) return std::unexpected(ok.error());
  if (!is_valid_ticket(ticket) || !is_stream_identifier(stream_id))
    return chat_updates_unavailable();
  auto record = app.state<Streams>();
  if (!services || !record) return chat_updates_unavailable();
  framework::TaskHandle task;
  {
    auto session = services->locks.session.lock_unpoisoned();
    if (!session) return chat_updates_unavailable();
    auto state = record->state.lock_unpoisoned();
    if (!state) return chat_updates_unavailable();
    if (!context_is_current(**state, caller.label(), caller.window().label(), origin, context))
      return chat_updates_unavailable();
    StreamSlot& slot = (*state)->slots.at(caller.label());
    if (slot.stream) {
      const ChatStream& stream = *slot.stream;
      if (stream.origin != origin || stream.context != context) return chat_updates_unavailable();
      if (ticket == stream.ticket && stream.stream_id != stream_id)
        return chat_updates_unavailable();
      if (ticket >= stream.ticket) task = take_stream(slot);
    }
    // Raised even when nothing was stopped. With no stream, or a stream of ticket 5 and a stop of
    // ticket 4, a start with ticket 4 that arrives later is refused.
    raise_ticket(slot, ticket);
  }
  // Aborted only after both locks are released.
  task.abort();
  return {};
}

}  // namespace lh::chat_realtime
