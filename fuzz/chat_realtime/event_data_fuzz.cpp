// Fuzzes the bounded JSON check of event data against the JSON reader: whatever the check accepts
// the reader reads alike (the members the event table uses included), and whatever the reader
// accepts the check refuses only for a bound or a repeated key. The decoder's UTF-8 check agrees
// with the shared one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../site_host/fuzz_check.h"
#include "chat_realtime/event_data.h"
#include "util/unicode.h"

using namespace lh::chat_realtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The decoder's own UTF-8 check says what the shared one says.
  FUZZ_CHECK(is_utf8(text) == lh::util::is_valid_utf8(text));
  auto checked = parse_event_data(text);
  bool whole =
      checked && text.substr(checked->end).find_first_not_of(" \t\r\n") == std::string_view::npos;
  auto read = nlohmann::json::parse(text, nullptr, false);
  if (whole) {
    FUZZ_CHECK(!read.is_discarded());
    FUZZ_CHECK(read.is_object() == checked->is_object);
    if (read.is_object()) {
      for (auto [name, member] :
           {std::pair{"conversationId", &checked->conversation_id},
            std::pair{"kind", &checked->kind}, std::pair{"reason", &checked->reason}}) {
        auto it = read.find(name);
        FUZZ_CHECK((it == read.end()) == (member->type == JsonMember::Type::Absent));
        if (it == read.end()) continue;
        FUZZ_CHECK(it->is_string() == (member->type == JsonMember::Type::String));
        if (it->is_string()) FUZZ_CHECK(member_equals(*member, it->get<std::string>()));
      }
      FUZZ_CHECK(read.contains("sequence") == checked->sequence.has_value());
      if (checked->sequence) {
        auto raw = nlohmann::json::parse(*checked->sequence, nullptr, false);
        FUZZ_CHECK(!raw.is_discarded() && raw == read["sequence"]);
      }
    }
  } else if (!read.is_discarded() && !text.starts_with("\xEF\xBB\xBF") &&
             text.find('\0') == std::string_view::npos) {
    // (The reader skips a byte-order mark and ends its input at a NUL byte; the check does not.)
    FUZZ_CHECK(!checked);
    SseError e = checked.error();
    FUZZ_CHECK(e == SseError::TooManyValues || e == SseError::TooDeep ||
               e == SseError::DuplicateKey);
  }
  return 0;
}
