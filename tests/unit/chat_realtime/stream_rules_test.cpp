/*
 * Checks the rules a realtime chat stream applies around decoding: strict decimal parsing, which
 * identifiers and tickets a stream accepts, whether a response head really carries an event
 * stream, and how a stream message is written as JSON. The head cases run as one parameterized
 * test, named by each row.
 */
#include "chat_realtime/stream_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace lh::chat_realtime;
using lh::net::Headers;

// Only plain ASCII digits without sign, blanks or leading zero parse. Zero is refused,
// 18446744073709551615 (2^64 - 1) is the largest accepted, and one past it or any longer number is
// refused.
TEST(PositiveDecimal, OnlyPlainDigitsWithoutLeadingZero) {
  EXPECT_EQ(parse_positive_decimal("7"), 7u);
  EXPECT_EQ(parse_positive_decimal("18446744073709551615"), 18446744073709551615ULL);
  for (const char* bad : {"", "0", "007", "+7", " 7", "7 ", "-1", "7a", "1e3", "٣",
                          "18446744073709551616", "100000000000000000000"})
    EXPECT_FALSE(parse_positive_decimal(bad)) << bad;
}

// Identifiers are 1 to 200 bytes and refuse spaces, slashes, dots, non-ASCII and line breaks. A
// ticket runs from 1 to 2^53 - 1.
TEST(StreamArguments, IdentifiersAndTickets) {
  EXPECT_TRUE(is_stream_identifier("conv_demo-1"));
  EXPECT_TRUE(is_stream_identifier(std::string(200, 'a')));
  EXPECT_FALSE(is_stream_identifier(std::string(201, 'a')));
  EXPECT_FALSE(is_stream_identifier(""));
  for (const char* bad : {"a b", "a/b", "a.b", "é", "a\n"}) EXPECT_FALSE(is_stream_identifier(bad));
  EXPECT_FALSE(is_valid_ticket(0));
  EXPECT_TRUE(is_valid_ticket(1));
  EXPECT_TRUE(is_valid_ticket(9007199254740991ULL));
  EXPECT_FALSE(is_valid_ticket(9007199254740992ULL));
}

// One response head: status, headers as sent, and whether the stream must be accepted.
struct HeadCase {
  std::string name;
  int status;
  Headers headers;
  bool accepted;
};

void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(StreamHead, DecidesWhetherTheAnswerCarriesTheStream) {
  const auto& c = GetParam();
  EXPECT_EQ(is_event_stream_head(c.status, c.headers), c.accepted);
}

// A head is accepted only with status 200 and exactly one Content-Type, matched by name in any
// case, whose type is lowercase text/event-stream. Surrounding blanks and parameters pass; control
// or non-ASCII bytes do not. Content-Encoding may be absent or a single identity.
INSTANTIATE_TEST_SUITE_P(
    Heads, StreamHead,
    ::testing::Values(
        HeadCase{"Plain", 200, {{"Content-Type", "text/event-stream"}}, true},
        HeadCase{"WithCharset", 200, {{"content-type", "text/event-stream; charset=utf-8"}}, true},
        HeadCase{"BlanksAroundTheType", 200, {{"Content-Type", "\ttext/event-stream ;x=1"}}, true},
        HeadCase{"IdentityCoding",
                 200,
                 {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "identity"}},
                 true},
        HeadCase{"Status204", 204, {{"Content-Type", "text/event-stream"}}, false},
        HeadCase{"Status401", 401, {{"Content-Type", "text/event-stream"}}, false},
        HeadCase{"TypeInCapitals", 200, {{"Content-Type", "TEXT/EVENT-STREAM"}}, false},
        HeadCase{"NoType", 200, {}, false},
        HeadCase{"TwoTypes",
                 200,
                 {{"Content-Type", "text/event-stream"}, {"CONTENT-TYPE", "text/event-stream"}},
                 false},
        HeadCase{"OtherType", 200, {{"Content-Type", "application/json"}}, false},
        HeadCase{"TypeWithControlByte", 200, {{"Content-Type", "text/event-stream;\x01"}}, false},
        HeadCase{"TypeWithNonAscii", 200, {{"Content-Type", "text/event-stream;\xC3\xA9"}}, false},
        HeadCase{"Gzip",
                 200,
                 {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}},
                 false},
        HeadCase{"TwoCodings",
                 200,
                 {{"Content-Type", "text/event-stream"},
                  {"Content-Encoding", "identity"},
                  {"content-encoding", "identity"}},
                 false}),
    [](const auto& info) { return info.param.name; });

// Keys come in a fixed order, sequence and eventId are written only when set, and the eventId's
// quote and backslash are escaped.
TEST(StreamMessageText, KeysInOrderAndAbsentOnesLeftOut) {
  StreamMessage status{"s-1", 7, "c1", "connecting", std::nullopt, std::nullopt};
  EXPECT_EQ(stream_message_json(status),
            R"({"streamId":"s-1","ticket":7,"conversationId":"c1","kind":"connecting"})");
  StreamMessage event{"s-1", 9007199254740991ULL, "c1", "message", 41, "a\"b\\c"};
  EXPECT_EQ(stream_message_json(event),
            R"({"streamId":"s-1","ticket":9007199254740991,"conversationId":"c1","kind":"message",)"
            R"("sequence":41,"eventId":"a\"b\\c"})");
  StreamMessage closed{"s", 1, "c", "closed", std::nullopt, "x"};
  EXPECT_EQ(stream_message_json(closed),
            R"({"streamId":"s","ticket":1,"conversationId":"c","kind":"closed","eventId":"x"})");
  // Text that is not UTF-8 cannot be written as JSON: the message is not sent at all.
  StreamMessage broken{"s", 1, "c", "message", 1, "\xC3\x28"};
  EXPECT_FALSE(stream_message_json(broken));
}

}  // namespace
