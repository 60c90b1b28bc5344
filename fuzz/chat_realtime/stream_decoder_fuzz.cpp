// Fuzzes the chat event-stream decoder: the body in one chunk and cut into chunks whose sizes come
// from the input must decode alike, and every event it yields must be one the page can be sent.
// Input: byte 0 picks the chunk sizes (1 to 16 bytes, cycling through the next bytes), the rest
// is the body, decoded for the conversation "c1".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "../site_host/fuzz_check.h"
#include "chat_realtime/sse_decoder.h"
#include "chat_realtime/stream_rules.h"

namespace {

using namespace lh::chat_realtime;

struct Run {
  bool ok = true;
  std::vector<ChatEvent> events;
  bool finished = false;
};

Run decode(std::string_view body, const std::vector<std::size_t>& sizes) {
  SseDecoder d;
  Run out;
  std::size_t at = 0, k = 0;
  while (at < body.size()) {
    std::size_t n =
        sizes.empty() ? body.size() : std::min(sizes[k++ % sizes.size()], body.size() - at);
    auto events = decode_sse_chunk(d, body.substr(at, n), "c1");
    if (!events) {
      out.ok = false;
      return out;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
    at += n;
  }
  out.finished = finish_sse_stream(d).has_value();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 8 && i + 1 < size; ++i)
    sizes.push_back(1 + (data[(data[0] + i) % size] & 15));

  Run whole = decode(body, {});
  Run split = decode(body, sizes);
  FUZZ_CHECK(whole.ok == split.ok);
  if (whole.ok) {
    FUZZ_CHECK(whole.events == split.events);
    FUZZ_CHECK(whole.finished == split.finished);
  }
  for (const ChatEvent& e : whole.events) {
    static constexpr std::string_view kKinds[] = {"closed",     "reconcile",  "edit",
                                                  "delete",     "message",    "reaction",
                                                  "membership", "read_cursor"};
    bool known = false;
    for (auto k : kKinds) known = known || k == e.kind;
    FUZZ_CHECK(known);
    FUZZ_CHECK(!e.sequence || *e.sequence <= kMaxSequence);
    FUZZ_CHECK(e.sequence.has_value() == (e.kind != "closed" && e.kind != "reconcile"));
    FUZZ_CHECK(!e.event_id || is_event_field_text(*e.event_id));
    StreamMessage m{"s", 1, "c1", e.kind, e.sequence, std::nullopt};
    if (e.event_id) m.event_id = *e.event_id;
    FUZZ_CHECK(stream_message_json(m).has_value());
  }
  return 0;
}
