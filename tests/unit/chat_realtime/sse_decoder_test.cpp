/*
 * Exercises the server-sent-event decoder, which turns raw body chunks into chat events for one
 * expected conversation. A SseDecoder carries partial lines, the current event's fields and byte
 * counts between calls to decode_sse_chunk. finish_sse_stream then checks, at the end of the body,
 * that no event or line is left open. The table-driven cases feed whole bodies through the decode
 * helper and compare either the events or the refusal reason. The remaining tests probe state
 * carried across chunks, every split of the development site's demo stream, and each size, depth
 * and value limit at its edge and one past it.
 */
#include "chat_realtime/sse_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devsite/chat_stream_routes.h"

namespace {

using namespace lh::chat_realtime;
using Events = std::vector<ChatEvent>;

// Conversation id passed to every decode call here and filled into data_object by default; a
// differing id in the data is refused as WrongConversation.
constexpr char kConversation[] = "c1";

// Builds the JSON data of a chat event; sequence is pasted in unquoted and unchecked, so cases can
// supply quoted strings, fractions, exponents or leading zeros as raw JSON text.
std::string data_object(const std::string& kind, const std::string& sequence,
                        const std::string& conversation = kConversation) {
  return R"({"conversationId":")" + conversation + R"(","kind":")" + kind + R"(","sequence":)" +
         sequence + "}";
}

// Writes one event block: an optional id line, the event line, one data line and the empty line
// that dispatches it; event("chat.reconcile", "{}") gives "event: chat.reconcile\ndata: {}\n\n".
std::string event(const std::string& name, const std::string& data, const std::string& id = "") {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  return out + "event: " + name + "\ndata: " + data + "\n\n";
}

// Every chunk in turn, then the end of the body; the first error ends it.
struct Outcome {
  Events events;
  // Holds the first refusal, whether it came from a chunk or from the end of the body.
  std::optional<SseError> error;
  bool finished = false;  // the body ended cleanly
};

// A failing chunk returns at once, so that chunk's events are dropped while earlier chunks' events
// stay. With finish false the end check is skipped, which lets a limit hit inside a still-open
// line show on its own. finished is true only when the end check ran and succeeded.
Outcome decode(const std::vector<std::string>& chunks, bool finish = true) {
  SseDecoder decoder;
  Outcome out;
  for (const auto& chunk : chunks) {
    auto events = decode_sse_chunk(decoder, chunk, kConversation);
    if (!events) {
      out.error = events.error();
      return out;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
  }
  if (!finish) return out;
  auto end = finish_sse_stream(decoder);
  if (!end) out.error = end.error();
  out.finished = end.has_value();
  return out;
}

// Expected event with the given kind and sequence; an empty id leaves event_id unset, matching a
// block that had no id line.
ChatEvent chat(std::string_view kind, std::uint64_t sequence, std::string id = "") {
  ChatEvent e{kind, sequence, std::nullopt};
  if (!id.empty()) e.event_id = id;
  return e;
}

// One table row: chunks fed in order, then either the expected events or the expected refusal.
struct Case {
  std::string name;
  std::vector<std::string> chunks;
  Events events;                  // when no error
  std::optional<SseError> error;  // the reason the stream is refused
};

// Lets gtest print a row by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Decoding : public ::testing::TestWithParam<Case> {};

TEST_P(Decoding, YieldsTheEventsOrRefusesTheStream) {
  const Case& c = GetParam();
  Outcome out = decode(c.chunks);
  if (c.error) {
    ASSERT_TRUE(out.error) << "accepted";
    EXPECT_EQ(describe(*out.error), describe(*c.error));
    // Each refusal row has one chunk, so a chunk refusal leaves no events behind. Events may
    // remain only when the body was cut short and the end check refused it as UnfinishedEvent, as
    // in BodyEndsAfterAComment.
    EXPECT_TRUE(out.events.empty() || out.error == SseError::UnfinishedEvent);
  } else {
    // The streamed message is built only when the check fails, that is when an error is present,
    // so the dereference has a value.
    EXPECT_FALSE(out.error) << describe(*out.error);
    EXPECT_EQ(out.events, c.events);
  }
}

// A reconcile block with no id and data holding only the conversation id; it decodes to kind
// reconcile with neither sequence nor id.
const std::string kReconcile = event("chat.reconcile", R"({"conversationId":"c1"})");
const Events kOneReconcile = {ChatEvent{"reconcile", std::nullopt, std::nullopt}};

// Accepted bodies: the event name without its chat. prefix must equal the data's kind. message
// takes sequences up to 2^53 - 1, read_cursor and membership accept 0, reconcile reads none, and
// realtime.close becomes kind closed with no conversation id. A block without data yields nothing,
// and data lines join with LF. Comments, retry and unknown fields are skipped. CR, LF and CRLF
// each end a line, even with CR and LF in different chunks. A byte order mark is dropped before
// the first line, even when split.
INSTANTIATE_TEST_SUITE_P(
    Events, Decoding,
    ::testing::Values(
        Case{"MessageWithId",
             {event("chat.message", data_object("message", "41"), "41")},
             {chat("message", 41, "41")}},
        Case{"EveryChatKind",
             {event("chat.edit", data_object("edit", "1")) +
              event("chat.delete", data_object("delete", "2")) +
              event("chat.reaction", data_object("reaction", "3")) +
              event("chat.read_cursor", data_object("read_cursor", "0")) +
              event("chat.membership", data_object("membership", "0"), "m")},
             {chat("edit", 1), chat("delete", 2), chat("reaction", 3), chat("read_cursor", 0),
              chat("membership", 0, "m")}},
        Case{"ReconcileReadsNoSequence", {kReconcile}, kOneReconcile},
        Case{"CloseNeedsNoConversation",
             {"id: 9\nevent: realtime.close\ndata: {\"reason\":\"stream_timeout\"}\n\n"},
             {ChatEvent{"closed", std::nullopt, "9"}}},
        Case{"LargestSequence",
             {event("chat.message", data_object("message", "9007199254740991"))},
             {chat("message", 9007199254740991ULL)}},
        Case{"EventWithoutDataYieldsNothing",
             {"event: chat.message\nid: 3\n\n" + kReconcile},
             kOneReconcile},
        Case{"DataSplitOverLines",
             {"event: chat.reconcile\ndata: {\"conversationId\":\ndata: \"c1\"}\n\n"},
             kOneReconcile},
        Case{"CommentsRetryAndUnknownFieldsAreIgnored",
             {": hello\nretry: 5\nfoo: bar\nevent: chat.reconcile\nnocolon\n: x\ndata: "
              "{\"conversationId\":\"c1\"}\n\n"},
             kOneReconcile},
        Case{"EscapedMembersCompareUnescaped",
             {"event: chat.message\ndata: {\"conversationId\":\"\\u0063\\u0031\",\"kind\":"
              "\"mess\\u0061ge\",\"sequ\\u0065nce\":7}\n\n"},
             {chat("message", 7)}},
        Case{"LineEndsCrLfCrAndLf",
             {"event: chat.reconcile\r\ndata: {\"conversationId\":\"c1\"}\r\r" + kReconcile},
             {kOneReconcile[0], kOneReconcile[0]}},
        Case{"CrAtChunkEndAndLfAtNextStartAreOneLineEnd",
             {"event: chat.reconcile\r", "\ndata: {\"conversationId\":\"c1\"}\r", "\n\r", "\n"},
             kOneReconcile},
        Case{"ByteOrderMarkBeforeTheFirstLine", {"\xEF\xBB\xBF" + kReconcile}, kOneReconcile},
        Case{
            "ByteOrderMarkSplitAcrossChunks", {"\xEF", "\xBB", "\xBF" + kReconcile}, kOneReconcile},
        Case{
            "MultiByteCharacterSplitAcrossChunks",
            {"event: chat.reconcile\ndata: {\"conversationId\":\"c1\",\"t\":\"\xC3", "\xA9\"}\n\n"},
            kOneReconcile},
        Case{"FieldTextAtItsBounds",
             {"id: " + std::string(200, 'i') + "\nevent: chat.reconcile\ndata: " +
              R"({"conversationId":"c1"})" + "\n\nid: \xC2\xA0\n\n"},
             {ChatEvent{"reconcile", std::nullopt, std::string(200, 'i')}}},
        Case{"TrailingWhitespaceAfterTheObject",
             {"event: chat.reconcile\ndata: {\"conversationId\":\"c1\"} \t\ndata: \n\n"},
             kOneReconcile}),
    [](const auto& info) { return info.param.name; });

// Refusals: a message sequence must be plain digits from 1 to 2^53 - 1, with 041 failing earlier
// as invalid JSON, and close needs reason stream_timeout. Each data block needs a known,
// case-sensitive event name, the expected conversation id as a string, and one object without
// duplicate keys or trailing values. Within a block an event or id line may not repeat, and field
// text must be 1 to 200 bytes without control bytes. Every line must be UTF-8, and a good event
// before a bad one in the same chunk is lost with it.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Decoding,
    ::testing::Values(
        Case{"MessageSequenceZero",
             {event("chat.message", data_object("message", "0"))},
             {},
             SseError::BadSequence},
        Case{"SequenceAsString",
             {event("chat.message", data_object("message", "\"41\""))},
             {},
             SseError::BadSequence},
        Case{"SequenceLeadingZeroIsNotJson",
             {event("chat.message", data_object("message", "041"))},
             {},
             SseError::BadJson},
        Case{"SequenceFraction",
             {event("chat.message", data_object("message", "4.1"))},
             {},
             SseError::BadSequence},
        Case{"SequenceWithExponent",
             {event("chat.message", data_object("message", "41e0"))},
             {},
             SseError::BadSequence},
        Case{"SequenceNegative",
             {event("chat.message", data_object("message", "-1"))},
             {},
             SseError::BadSequence},
        Case{"SequenceBeyondTwoTo53",
             {event("chat.message", data_object("message", "9007199254740992"))},
             {},
             SseError::BadSequence},
        Case{"SequenceMissing",
             {event("chat.message", R"({"conversationId":"c1","kind":"message"})")},
             {},
             SseError::BadSequence},
        Case{"CloseWithAnotherReason",
             {"event: realtime.close\ndata: {\"reason\":\"server_restart\"}\n\n"},
             {},
             SseError::WrongReason},
        Case{"DataWithoutEventName",
             {"data: {\"conversationId\":\"c1\"}\n\n"},
             {},
             SseError::MissingEventName},
        Case{"EmptyDataValue", {"event: chat.reconcile\ndata:\n\n"}, {}, SseError::BadJson},
        Case{"UnknownEventName",
             {event("chat.typing", R"({"conversationId":"c1"})")},
             {},
             SseError::UnknownEvent},
        Case{"EventNamesAreCaseSensitive",
             {event("Chat.reconcile", R"({"conversationId":"c1"})")},
             {},
             SseError::UnknownEvent},
        Case{"ForeignConversation",
             {event("chat.message", data_object("message", "1", "c2"))},
             {},
             SseError::WrongConversation},
        Case{"ConversationIdNotAString",
             {event("chat.reconcile", R"({"conversationId":1})")},
             {},
             SseError::WrongConversation},
        Case{"KindDiffersFromTheName",
             {event("chat.edit", data_object("delete", "1"))},
             {},
             SseError::WrongKind},
        Case{"DataIsAnArray", {event("chat.reconcile", R"(["c1"])")}, {}, SseError::NotAnObject},
        Case{"SomethingAfterTheObject",
             {event("chat.reconcile", R"({"conversationId":"c1"} {})")},
             {},
             SseError::TrailingData},
        Case{"RepeatedKey",
             {event("chat.reconcile", R"({"conversationId":"c1","conversationId":"c1"})")},
             {},
             SseError::DuplicateKey},
        Case{"RepeatedEventLine",
             {"event: chat.reconcile\nevent: chat.reconcile\n"},
             {},
             SseError::RepeatedField},
        Case{"RepeatedIdLine", {"id: 1\nid: 2\n"}, {}, SseError::RepeatedField},
        Case{"IdWithAControlCharacter", {"id: a\x01z\n"}, {}, SseError::BadFieldText},
        Case{"IdWithDelete", {"id: a\x7Fz\n"}, {}, SseError::BadFieldText},
        Case{"IdWithC1Control", {"id: a\xC2\x85z\n"}, {}, SseError::BadFieldText},
        Case{"EmptyEventName", {"event:\n"}, {}, SseError::BadFieldText},
        Case{"EventNameOf201Bytes",
             {"event: " + std::string(201, 'e') + "\n"},
             {},
             SseError::BadFieldText},
        Case{"InvalidUtf8Line", {"data: \xC3\x28\n"}, {}, SseError::InvalidUtf8},
        Case{"ByteOrderMarkOnALaterLineIsNotDropped",
             {": first\n\xEF\xBB\xBF"
              "event: chat.reconcile\ndata: {\"conversationId\":\"c1\"}\n\n"},
             {},
             SseError::MissingEventName},
        Case{"AGoodEventGoesWithABadOneInTheSameChunk",
             {kReconcile + event("chat.nope", R"({"conversationId":"c1"})")},
             {},
             SseError::UnknownEvent},
        Case{"BodyEndsAfterDataWithoutBlankLine",
             {"event: chat.reconcile\ndata: {}\n"},
             {},
             SseError::UnfinishedEvent},
        Case{"BodyEndsAfterAComment", {kReconcile + ": bye\n"}, {}, SseError::UnfinishedEvent},
        Case{"BodyEndsInsideALine",
             {kReconcile + "event: chat.rec"},
             {},
             SseError::UnfinishedEvent}),
    [](const auto& info) { return info.param.name; });

// A data value is what follows the colon minus at most one space, and each data line appends its
// value and an LF. So "data:  x" keeps " x" and a bare "data" line adds only an LF, giving "x\nx\n
// x\n\n".
TEST(Decoder, DataValuesKeepWhatFollowsOneLeadingSpace) {
  SseDecoder d;
  ASSERT_TRUE(decode_sse_chunk(d, "data:x\ndata: x\ndata:  x\ndata\n", kConversation));
  EXPECT_EQ(d.data, "x\nx\n x\n\n");
  SseDecoder two;
  ASSERT_TRUE(decode_sse_chunk(two, "data: a\ndata: b\n", kConversation));
  EXPECT_EQ(two.data, "a\nb\n");
}

// The unfinished "event: chat.mess" line is held over and completed by the next chunk. Calling
// finish_sse_stream in between refuses but leaves the decoder usable, as the second chunk and the
// final clean finish show.
TEST(Decoder, EventsOfOneChunkComeOutInOrderAndEndingsCarryOver) {
  SseDecoder d;
  auto first = decode_sse_chunk(
      d, event("chat.message", data_object("message", "1"), "1") + "event: chat.mess",
      kConversation);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Events{chat("message", 1, "1")});
  EXPECT_FALSE(finish_sse_stream(d));
  auto second =
      decode_sse_chunk(d, "age\ndata: " + data_object("message", "2") + "\n\n", kConversation);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Events{chat("message", 2)});
  EXPECT_TRUE(finish_sse_stream(d));
}

// No bytes, empty chunks, or a block that dispatches nothing all end cleanly, since no line or
// event is left open.
TEST(Decoder, EmptyBodyEndsCleanly) {
  EXPECT_TRUE(decode({}).finished);
  EXPECT_TRUE(decode({"", ""}).finished);
  EXPECT_TRUE(decode({"event: chat.message\nid: 1\n\n"}).finished);
}

// The demo stream of the development site, cut at every place into two chunks and also fed
// byte by byte, gives the same events as in one piece.
TEST(Decoder, EverySplitOfARealStreamGivesTheSameEvents) {
  // Decoding the demo body in one piece gives the reference list: every demo chat event plus a
  // final closed event without an id.
  const std::string body = lh::devsite::demo_chat_stream_body("");
  SseDecoder whole;
  auto expected = decode_sse_chunk(whole, body, lh::devsite::kDemoConversationId);
  ASSERT_TRUE(expected) << describe(expected.error());
  ASSERT_EQ(expected->size(), lh::devsite::demo_chat_events().size() + 1);
  EXPECT_EQ(expected->back(), (ChatEvent{"closed", std::nullopt, std::nullopt}));
  EXPECT_TRUE(finish_sse_stream(whole));
  // cut runs from 0 to the full length inclusive, so each half is empty once; both halves must
  // succeed and join to the reference.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SseDecoder d;
    auto a = decode_sse_chunk(d, std::string_view(body).substr(0, cut),
                              lh::devsite::kDemoConversationId);
    auto b =
        decode_sse_chunk(d, std::string_view(body).substr(cut), lh::devsite::kDemoConversationId);
    ASSERT_TRUE(a && b) << "cut at " << cut;
    Events joined = *a;
    joined.insert(joined.end(), b->begin(), b->end());
    ASSERT_EQ(joined, *expected) << "cut at " << cut;
    ASSERT_TRUE(finish_sse_stream(d)) << "cut at " << cut;
  }
  SseDecoder bytewise;
  Events joined;
  // One byte per chunk splits every line end and every multi-byte character the body holds across
  // chunk boundaries.
  for (char c : body) {
    auto e = decode_sse_chunk(bytewise, std::string_view(&c, 1), lh::devsite::kDemoConversationId);
    ASSERT_TRUE(e);
    joined.insert(joined.end(), e->begin(), e->end());
  }
  EXPECT_EQ(joined, *expected);
}

// ---- the limits, each at its edge and one beyond ----

// A block of comment lines and a blank line of exactly `bytes` bytes (a blank line ends it).
std::string comment_block(std::size_t bytes) {
  std::string out;
  // Stops once one byte is left, which the closing LF fills; for bytes of 1 the block is only that
  // blank line.
  while (bytes - out.size() > 1) {
    // A line of `line` bytes and its LF; never leave room for only a lone LF before the last.
    std::size_t left = bytes - out.size();
    // A line takes line bytes plus its LF, so taking at most left - 2 leaves at least one byte for
    // the closing LF. For bytes 10 this gives one line of 8 bytes and its LF, 9 in all, then the
    // blank line.
    std::size_t line = std::min<std::size_t>(left - 2, 4000);
    // Example: for left 4003 a line of 4000 would leave 2 bytes, room only for a zero-byte line.
    // Shortening it to 3999 leaves 3, filled by a 2-byte ":" line and then the closing LF.
    if (left - 1 - line == 2) --line;
    out += ":" + std::string(line - 1, 'c') + "\n";
  }
  return out + "\n";
}

// Blocks of at most 60000 bytes, each closed by a blank line, fill exactly kMaxStreamBytes and end
// cleanly. One byte more is refused, whether it comes in a later chunk or in the same one.
TEST(DecoderLimits, WholeStream) {
  std::string mib;
  while (mib.size() < kMaxStreamBytes)
    mib += comment_block(std::min<std::size_t>(60'000, kMaxStreamBytes - mib.size()));
  ASSERT_EQ(mib.size(), kMaxStreamBytes);
  EXPECT_TRUE(decode({mib}).finished);
  EXPECT_EQ(decode({mib, "\n"}).error, SseError::StreamTooLarge);
  EXPECT_EQ(decode({mib + "\n"}).error, SseError::StreamTooLarge);
}

// The count includes the blank line that ends the block: exactly kMaxBytesSinceDispatch bytes
// pass, and one byte more gives EventTooLarge.
TEST(DecoderLimits, BytesOfOneEventTerminatorIncluded) {
  // Split over chunks, so the count carries across them.
  std::string edge = comment_block(kMaxBytesSinceDispatch);
  EXPECT_TRUE(decode({edge.substr(0, 30'000), edge.substr(30'000)}).finished);
  EXPECT_EQ(decode({comment_block(kMaxBytesSinceDispatch + 1)}).error, SseError::EventTooLarge);
  // A blank line starts the count again.
  EXPECT_TRUE(decode({edge + edge}).finished);
}

// A comment line of exactly kMaxLineBytes bytes before its line end passes, whole or split with
// CRLF endings, so the line end is not counted. One byte more is refused, and with finish false
// that refusal comes from the chunk itself, before any line end arrives.
TEST(DecoderLimits, OneLine) {
  std::string line(kMaxLineBytes, 'x');
  line[0] = ':';
  EXPECT_TRUE(decode({line + "\n\n"}).finished);
  EXPECT_TRUE(decode({line.substr(0, 5000), line.substr(5000) + "\r\n\r\n"}).finished);
  EXPECT_EQ(decode({line + "x\n\n"}).error, SseError::LineTooLong);
  EXPECT_EQ(decode({line.substr(0, 5000), line.substr(5000) + "x"}, false).error,
            SseError::LineTooLong);
}

TEST(DecoderLimits, EventDataBuffer) {
  // Each data line costs its field name on the wire, so the event bound comes first; the data
  // buffer's own bound holds for a buffer already near it.
  SseDecoder d;
  d.data.assign(kMaxDataBytes - 10, 'x');
  // "data: 123456789" appends 9 bytes and an LF, 10 in all, bringing the buffer exactly to
  // kMaxDataBytes; one more digit makes 11, one byte over.
  EXPECT_TRUE(decode_sse_chunk(d, "data: 123456789\n", kConversation));
  SseDecoder beyond;
  beyond.data.assign(kMaxDataBytes - 10, 'x');
  auto refused = decode_sse_chunk(beyond, "data: 1234567890\n", kConversation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SseError::DataTooLarge);
}

// nested(2) gives {"conversationId":"c1","n":[[]]}, two levels below the object.
std::string nested(std::size_t depth) {
  // The object is at depth 0; each array one deeper.
  return R"({"conversationId":"c1","n":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::string with_values(std::size_t values) {
  // The object, its conversationId and an array holding the rest.
  std::string out = R"({"conversationId":"c1","a":[)";
  // Adds values - 3 zeros, the first without a comma; with_values(5) gives [0,0], which with the
  // object, its id and the array makes five values. For 3 or fewer the array stays empty.
  for (std::size_t i = 0; i + 3 < values; ++i) out += i ? ",0" : "0";
  return out + "]}";
}

// Exactly kMaxEventDepth levels and exactly kMaxEventValues values still decode as a reconcile
// event; one more of either is refused.
TEST(DecoderLimits, JsonDepthAndValueCount) {
  EXPECT_EQ(decode({event("chat.reconcile", nested(kMaxEventDepth))}).events, kOneReconcile);
  EXPECT_EQ(decode({event("chat.reconcile", nested(kMaxEventDepth + 1))}).error, SseError::TooDeep);
  EXPECT_EQ(decode({event("chat.reconcile", with_values(kMaxEventValues))}).events, kOneReconcile);
  EXPECT_EQ(decode({event("chat.reconcile", with_values(kMaxEventValues + 1))}).error,
            SseError::TooManyValues);
}

// Field text is 1 to 200 bytes of valid UTF-8 with no line breaks, DEL or C1 controls; other
// multi-byte characters and spaces are allowed.
TEST(FieldText, Bounds) {
  EXPECT_TRUE(is_event_field_text("41"));
  EXPECT_TRUE(is_event_field_text(std::string(200, 'a')));
  EXPECT_TRUE(is_event_field_text("caf\xC3\xA9 \xE2\x98\x95"));
  EXPECT_TRUE(is_event_field_text("\xC2\xA0"));  // U+00A0 is past the C1 controls
  EXPECT_FALSE(is_event_field_text(""));
  EXPECT_FALSE(is_event_field_text(std::string(201, 'a')));
  EXPECT_FALSE(is_event_field_text("a\nb"));
  EXPECT_FALSE(is_event_field_text("a\rb"));
  EXPECT_FALSE(is_event_field_text("\x7F"));
  EXPECT_FALSE(is_event_field_text("\xC2\x9F"));
  EXPECT_FALSE(is_event_field_text("\xC3"));  // not UTF-8
}

}  // namespace
