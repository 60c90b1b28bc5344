#pragma once
// Streams: chat stream slots by webview label (at most 32), a session generation per origin and one
// counter that numbers both the documents of new slots and the serials of new streams.
//
// Lock order: SESSION_LOCK, then this record's mutex, never the other way. No stream task is
// aborted while the mutex is held: handles are collected under it and aborted after it is
// released (and, for a session change, after SESSION_LOCK is released as well).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/runtime.h"
#include "framework/sync.h"

namespace lh::site_api {
struct Services;
struct SessionLocks;
}  // namespace lh::site_api

namespace lh::chat_realtime {

inline constexpr std::size_t kMaxStreamSlots = 32;

// The page's view of its stream slot: two decimal numbers as text, stored as the page sent them.
struct Context {
  std::string document;
  std::string session;
  bool operator==(const Context&) const = default;
};

struct ChatStream {
  std::string origin;
  Context context;
  std::string stream_id;
  std::uint64_t ticket = 0;
  std::uint64_t serial = 0;
  // Empty from registration until the start command installs it. Dropping it leaves the task
  // running; abort() stops it.
  framework::TaskHandle task;
  std::string credential;  // the origin's stored credential when the stream started
};

struct StreamSlot {
  std::string window_label;
  std::uint64_t document = 0;
  std::uint64_t highest_ticket = 0;
  std::optional<ChatStream> stream;
};

struct StreamsState {
  std::map<std::string, StreamSlot> slots;           // by webview label
  std::map<std::string, std::uint64_t> generations;  // by origin
  std::uint64_t counter = 0;
};

struct Streams {
  framework::Poisonable<StreamsState> state;
};

// ---- operations on the record; the caller holds its mutex ----

// The webview's slot exists (made now when missing) and belongs to this window.
std::expected<void, std::string> ensure_stream_slot(StreamsState& state,
                                                    const std::string& webview_label,
                                                    const std::string& window_label);
bool context_is_current(const StreamsState& state, const std::string& webview_label,
                        const std::string& window_label, const std::string& origin,
                        const Context& context);

struct Registration {
  std::uint64_t serial = 0;
  framework::TaskHandle replaced;  // the replaced stream's task: abort it once unlocked
};
// Called under SESSION_LOCK as well.
std::expected<Registration, std::string> register_stream(
    StreamsState& state, const std::string& webview_label, const std::string& window_label,
    const std::string& origin, const Context& context, std::uint64_t ticket,
    const std::string& stream_id, const std::string& credential);
bool stream_is_current(const StreamsState& state, const std::string& webview_label,
                       std::uint64_t serial);
// Takes out the stream of this serial, if it is still there; its task is not aborted.
void remove_finished_stream(StreamsState& state, const std::string& webview_label,
                            std::uint64_t serial);

// What a delivery must still match: the stream as it was registered and the credential it began
// with.
struct DeliveryKey {
  std::string webview_label;
  std::string window_label;
  std::string origin;
  Context context;
  std::uint64_t serial = 0;
  std::uint64_t ticket = 0;
  std::string stream_id;
};
// Called under SESSION_LOCK as well, with the origin's current credential.
bool stream_delivery_allowed(const StreamsState& state, const DeliveryKey& key,
                             const std::optional<std::string>& current_credential);

// Raises the origin's generation (wrapping to the terminal 0) and takes out its streams; answers
// their task handles.
std::vector<framework::TaskHandle> bump_origin_generation(StreamsState& state,
                                                          const std::string& origin);

// ---- operations that take the mutex themselves ----

// A change of the origin's stored session, under SESSION_LOCK held by the caller: no context
// issued before it matches any more and the origin's streams stop; their tasks are aborted on the
// blocking pool once SESSION_LOCK is free.
void stop_origin_streams(const framework::App& app, const std::string& origin);
// Waits for SESSION_LOCK (poisoned or not), releases it and aborts the tasks in order.
void abort_streams_when_unlocked(site_api::SessionLocks& locks,
                                 std::vector<framework::TaskHandle> tasks);
// Points the services' stop_origin_streams at this app's record (the app held weakly).
void bind_stream_stops(site_api::Services& services, const framework::App& app);

// A page load started in the webview: its slot is replaced by a fresh one and its stream stops.
void drop_webview_streams(const framework::Webview& webview);
// The window is gone: the slots of its webviews go and their streams stop.
void drop_window_streams(const framework::App& app, const std::string& window_label);

// ---- the page's immediate commands (main thread) ----

std::expected<Context, std::string> api_chat_stream_context(const framework::App& app,
                                                            const framework::Webview& caller,
                                                            std::string_view api_origin);
std::expected<void, std::string> api_stop_chat_stream(const framework::App& app,
                                                      const framework::Webview& caller,
                                                      std::string_view api_origin,
                                                      const Context& context, std::uint64_t ticket,
                                                      const std::string& stream_id);

}  // namespace lh::chat_realtime
