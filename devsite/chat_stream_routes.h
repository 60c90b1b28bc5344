#pragma once
// The live event stream of the demo conversation: /api/chat/conversations/conv_demo/stream sends
// the conversation's events from after Last-Event-ID, in chunks split at awkward places (inside a
// CR LF pair, inside a multi-byte character, inside a field name), and ends with the close event.
// Switches let tests make it stall, send a malformed event or refuse with 401.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "devsite/server.h"
#include "devsite/site_routes.h"

namespace lh::devsite {

inline constexpr char kDemoConversationId[] = "conv_demo";

struct ChatStreamSwitches {
  std::atomic<bool> stall{false};         // after the first event nothing more is sent
  std::atomic<bool> malformed{false};     // the third event is malformed
  std::atomic<bool> unauthorized{false};  // every stream answers 401
};

struct DemoChatEvent {
  std::string id;
  std::string name;
  std::string data;  // JSON text; may hold a line break, sent as two data lines
};

// The demo conversation's events in order (ids "1" to "8").
const std::vector<DemoChatEvent>& demo_chat_events();

// The stream body for a request whose Last-Event-ID is `last_event_id` (empty: none): the events
// after it, or a reconcile event and all of them when the id is unknown, then the close event.
std::string demo_chat_stream_body(const std::string& last_event_id, bool malformed = false);

// Later routes win: a test installs its own switches by calling this again.
void install_chat_stream_routes(
    Server& server, DemoSite& site,
    std::shared_ptr<ChatStreamSwitches> switches = std::make_shared<ChatStreamSwitches>());

}  // namespace lh::devsite
