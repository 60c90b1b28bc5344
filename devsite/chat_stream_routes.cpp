/*
 * Builds the demo conversation's event stream and serves it as a hand-written chunked HTTP/1.1
 * answer. stream_parts picks which events follow the Last-Event-ID, and wire_event gives each
 * event its wire text. The route joins the parts, cuts the body with awkward_pieces and sends each
 * piece as a chunk of its own. The switches are read on every request, so a test may flip them
 * between connections.
 */
#include "devsite/chat_stream_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace lh::devsite {

namespace {

constexpr char kUnauthenticated[] =
    R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})";

std::string data_of(const std::string& kind, int sequence, const std::string& rest) {
  return std::string(R"({"conversationId":")") + kDemoConversationId + R"(","kind":")" + kind +
         R"(","sequence":)" + std::to_string(sequence) + "," + rest + "}";
}

// One event in wire form; the line ends vary by event so every form crosses the wire.
std::string wire_event(const DemoChatEvent& e, std::size_t index) {
  // Position 0 ends lines with LF, 1 with CR LF and 2 with a lone CR, so event "5" (index 4) uses
  // CR LF. The same ending closes each field and the blank line after the event.
  static constexpr const char* kEnds[] = {"\n", "\r\n", "\r"};
  const std::string end = kEnds[index % 3];
  std::string out;
  if (!e.id.empty()) out += "id: " + e.id + end;
  out += "event: " + e.name + end;
  std::size_t from = 0;
  // Each LF in the data starts another data line. On the last pass lf is npos, so substr takes the
  // rest, and data without an LF gives one line.
  for (;;) {
    std::size_t lf = e.data.find('\n', from);
    out += "data: " + e.data.substr(from, lf - from) + end;
    if (lf == std::string::npos) break;
    from = lf + 1;
  }
  return out + end;
}

// Cut points: between a CR and its LF, inside each multi-byte character, inside each "data"
// field name, and at least every 61 bytes.
std::vector<std::string> awkward_pieces(const std::string& body) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) {
    auto b = static_cast<unsigned char>(body[i]);
    // A cut falls before an LF that follows a CR, before every UTF-8 continuation byte, and after
    // any "da", which also matches inside the JSON text.
    bool cut = (body[i - 1] == '\r' && body[i] == '\n') || (b & 0xC0) == 0x80 ||
               (i >= 2 && body.compare(i - 2, 2, "da") == 0);
    if (cut) cuts.push_back(i);
  }
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Gaps longer than 61 bytes are split first: a cut at 150 with from at 0 gives pieces of 61,
    // 61 and 28 bytes.
    while (cut - from > 61) {
      pieces.push_back(body.substr(from, 61));
      from += 61;
    }
    if (cut > from) pieces.push_back(body.substr(from, cut - from));
    from = std::max(from, cut);
  }
  for (; from < body.size(); from += 61) pieces.push_back(body.substr(from, 61));
  return pieces;
}

bool write_chunk(Exchange& ex, std::string_view piece) {
  char size[20];
  // Chunk framing is the hex length, CR LF, the bytes, then CR LF; a 61-byte piece starts
  // "3d\r\n". A failed write returns false and stops the route.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return ex.write(std::string(size) + std::string(piece) + "\r\n");
}

}  // namespace

const std::vector<DemoChatEvent>& demo_chat_events() {
  // Built once, on the first call. Event "4" holds raw UTF-8, whose multi-byte characters give
  // awkward_pieces its cuts; event "2" spells similar characters as JSON escapes.
  static const std::vector<DemoChatEvent> events = {
      {"1", "chat.message",
       data_of(
           "message", 1,
           R"("message":{"id":"msg_1","authorId":"user_demo","body":"Welcome to the demo conversation."})")},
      {"2", "chat.message",
       data_of(
           "message", 2,
           R"("message":{"id":"msg_2","authorId":"user_guest","body":"Caf\u00e9 at ten? \u2615 Sure \u2014 see you there"})")},
      {"3", "chat.reaction",
       data_of("reaction", 3,
               R"("reaction":{"messageId":"msg_2","emoji":"👍","userId":"user_demo"})")},
      {"4", "chat.edit",
       data_of(
           "edit", 4,
           R"("message":{"id":"msg_2","body":"Café at half past ten? ☕ Sure — see you there"})")},
      {"5", "chat.read_cursor", data_of("read_cursor", 4, R"("cursor":{"userId":"user_guest"})")},
      {"6", "chat.membership",
       data_of("membership", 0, R"("membership":{"userId":"user_new","role":"member"})")},
      {"7", "chat.delete", data_of("delete", 5, R"("message":{"id":"msg_1"})")},
      {"8", "chat.message",
       std::string(R"({"conversationId":"conv_demo","kind":"message",)") + "\n" +
           R"("sequence":6,"message":{"id":"msg_3","authorId":"user_demo","body":"Two lines of data, one event."}})"},
  };
  return events;
}

namespace {

// The body in its parts: the preamble, each event, the close event.
std::vector<std::string> stream_parts(const std::string& last_event_id, bool malformed) {
  const auto& events = demo_chat_events();
  std::vector<std::string> parts = {"\xEF\xBB\xBF: demo conversation stream\nretry: 3000\n\n"};
  std::size_t first = 0;
  if (!last_event_id.empty()) {
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const DemoChatEvent& e) { return e.id == last_event_id; });
    // A known id resumes after it: "3" sits at index 2, so first is 3 and events "4" to "8"
    // follow. After "8" only the close event is left.
    if (it != events.end()) {
      first = std::size_t(it - events.begin()) + 1;
    } else {
      // Not an id of this conversation: the page is told to read the conversation again.
      parts.push_back(
          wire_event({"", "chat.reconcile",
                      std::string(R"({"conversationId":")") + kDemoConversationId + R"("})"},
                     0));
    }
  }
  // The malformed data replaces event "3" only when the stream reaches it, that is with no id, an
  // unknown id, "1" or "2". The index i, not the place in this stream, picks each line ending.
  for (std::size_t i = first; i < events.size(); ++i) {
    DemoChatEvent e = events[i];
    // A sequence with a leading zero: the client must refuse the stream from here.
    if (malformed && i == 2)
      e.data = R"({"conversationId":"conv_demo","kind":"reaction","sequence":03})";
    parts.push_back(wire_event(e, i));
  }
  parts.push_back(wire_event({"", "realtime.close", R"({"reason":"stream_timeout"})"}, 0));
  return parts;
}

}  // namespace

std::string demo_chat_stream_body(const std::string& last_event_id, bool malformed) {
  std::string body;
  for (const auto& part : stream_parts(last_event_id, malformed)) body += part;
  return body;
}

void install_chat_stream_routes(Server& server, DemoSite& site,
                                std::shared_ptr<ChatStreamSwitches> switches) {
  std::string path = std::string("/api/chat/conversations/") + kDemoConversationId + "/stream";
  server.route("GET", path, [&site, switches](Exchange& ex) {
    // The switch is checked before the session, so it refuses even a signed-in request.
    if (switches->unauthorized || !signed_in(ex.request(), site)) {
      ex.respond_json(401, kUnauthenticated);
      return;
    }
    const std::string* last = ex.request().header("last-event-id");
    auto parts = stream_parts(last ? *last : "", switches->malformed);
    if (!ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                  "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: close\r\n\r\n"))
      return;
    if (switches->stall) {
      // The first event, then silence until the client gives up.
      if (!write_chunk(ex, parts[0] + parts[1])) return;
      ex.hold();
      return;
    }
    std::string body;
    for (const auto& part : parts) body += part;
    for (const std::string& piece : awkward_pieces(body)) {
      if (!write_chunk(ex, piece)) return;
      // A moment between pieces, so that they reach the client as chunks of their own.
      if (!ex.pause(std::chrono::milliseconds(1))) return;
    }
    ex.write("0\r\n\r\n");
  });
}

}  // namespace lh::devsite
