#pragma once
// Streams: chat stream slots by webview label, a session generation per origin and one counter.
// Lock order: SESSION_LOCK, then this record's mutex. Stream tasks are aborted with the mutex
// released.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/runtime.h"
#include "framework/sync.h"

namespace lh::chat_realtime {

// The page's view of its stream slot: two decimal numbers as text.
struct Context {
  std::string document;
  std::string session;
};

struct ChatStream {
  std::string origin;
  Context context;
  std::string stream_id;
  std::uint64_t ticket = 0;
  std::uint64_t serial = 0;
  framework::TaskHandle task;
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

// Removes the slot of this webview and aborts its stream task. Does nothing when the mutex is
// poisoned or the record is not registered.
void drop_webview_streams(const framework::Webview& webview);
// Removes every slot of the window's webviews, then aborts their tasks with the mutex released.
void drop_window_streams(const framework::App& app, const std::string& window_label);

}  // namespace lh::chat_realtime
