#include "chat_realtime/streams.h"

#include <vector>

namespace lh::chat_realtime {

void drop_webview_streams(const framework::Webview& webview) {
  auto app = webview.app();
  if (!app.core()) return;
  auto record = app.state<Streams>();
  if (!record) return;
  auto state = record->state.lock_unpoisoned();
  if (!state) return;
  auto it = (*state)->slots.find(webview.label());
  if (it == (*state)->slots.end()) return;
  if (it->second.stream) it->second.stream->task.abort();
  (*state)->slots.erase(it);
}

void drop_window_streams(const framework::App& app, const std::string& window_label) {
  auto record = app.state<Streams>();
  if (!record) return;
  std::vector<framework::TaskHandle> tasks;
  {
    auto state = record->state.lock_unpoisoned();
    if (!state) return;
    std::erase_if((*state)->slots, [&](auto& entry) {
      if (entry.second.window_label != window_label) return false;
      if (entry.second.stream) tasks.push_back(entry.second.stream->task);
      return true;
    });
  }
  for (auto& task : tasks) task.abort();
}

}  // namespace lh::chat_realtime
