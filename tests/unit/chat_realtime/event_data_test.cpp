/*
 * A parameterised table of server-sent event data texts checks parse_event_data. Each text is
 * either accepted, or refused with the expected SseError. An accepted text must also pass
 * nlohmann's own JSON check, and only whitespace may follow the reported end. Further tests cover
 * how the top-level sequence, kind, conversationId and reason members are handed back, the
 * plain-decimal sequence parser, and the UTF-8 check.
 */
#include "chat_realtime/event_data.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace event_data_test {

using namespace lh::chat_realtime;

// name doubles as the test's name through the lambda that closes INSTANTIATE_TEST_SUITE_P.
struct Case {
  std::string name;
  std::string text;
  std::optional<SseError> error;  // none: accepted
};

// GoogleTest calls this to print a parameter, so failures show the case name rather than its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class EventDataCheck : public ::testing::TestWithParam<Case> {};

// The check agrees with the JSON reader wherever it accepts, and refuses what the rules forbid.
TEST_P(EventDataCheck, AcceptsOnlyStrictBoundedJson) {
  const Case& c = GetParam();
  auto data = parse_event_data(c.text);
  if (c.error) {
    ASSERT_FALSE(data) << "accepted";
    EXPECT_EQ(describe(data.error()), describe(*c.error));
    return;
  }
  ASSERT_TRUE(data) << describe(data.error());
  // end is where parsing stopped; substr would throw if it lay past the text.
  std::string_view rest = std::string_view(c.text).substr(data->end);
  EXPECT_EQ(rest.find_first_not_of(" \t\r\n"), std::string_view::npos) << rest;
  // Cross-checks the acceptance against nlohmann's reader.
  EXPECT_TRUE(nlohmann::json::accept(c.text)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Values, EventDataCheck,
    ::testing::Values(
        Case{"EmptyObject", "{}"}, Case{"EmptyArray", " [ ] "},
        Case{"Literals", "[true,false,null]"},
        Case{"Numbers", "[0,-0,12,-3.25,1e3,1E+3,2.5e-7,123456789012345678901234567890]"},
        Case{"UnderflowRoundsToZero", "[1e-400,-2.5e-999]"},
        Case{"Escapes", R"(["\"\\\/\b\f\n\r\t","\u00e9\u2615","\ud83d\udc4d","\u0000"])"},
        Case{"Utf8Text", "[\"caf\xC3\xA9 \xF0\x9F\x91\x8D\"]"},
        Case{"WhitespaceEverywhere", "\t{ \"a\" :\n[ 1 ,\r2 ] , \"b\":{} }\n"},
        Case{"SameKeyInDifferentObjects", R"({"a":{"a":1},"b":{"a":2}})"},
        Case{"Nothing", "", SseError::BadJson}, Case{"OnlySpace", " \n", SseError::BadJson},
        Case{"LeadingZero", "[01]", SseError::BadJson},
        Case{"BarePoint", "[1.]", SseError::BadJson}, Case{"PointFirst", "[.5]", SseError::BadJson},
        Case{"PlusSign", "[+1]", SseError::BadJson}, Case{"Overflow", "[1e400]", SseError::BadJson},
        Case{"NegativeOverflow", "[-1.5e309]", SseError::BadJson},
        Case{"HugeExponent", "[1e99999999999999999999]", SseError::BadJson},
        Case{"ShortLiteral", "[tru]", SseError::BadJson},
        Case{"CapitalLiteral", "[True]", SseError::BadJson},
        Case{"UnknownEscape", R"(["\x41"])", SseError::BadJson},
        Case{"ShortUnicodeEscape", R"(["\u12"])", SseError::BadJson},
        Case{"LoneHighSurrogate", R"(["\ud83d"])", SseError::BadJson},
        Case{"LoneLowSurrogate", R"(["\udc4d"])", SseError::BadJson},
        Case{"ReversedSurrogates", R"(["\udc4d\ud83d"])", SseError::BadJson},
        Case{"RawControlInString", "[\"a\tb\"]", SseError::BadJson},
        Case{"UnterminatedString", "[\"abc", SseError::BadJson},
        Case{"TrailingComma", "[1,]", SseError::BadJson},
        Case{"MissingColon", R"({"a" 1})", SseError::BadJson},
        Case{"KeyNotAString", "{a:1}", SseError::BadJson},
        Case{"InvalidUtf8", "[\"\xC3\x28\"]", SseError::InvalidUtf8},
        Case{"RepeatedKey", R"({"a":1,"b":2,"a":3})", SseError::DuplicateKey},
        Case{"RepeatedKeyWrittenWithEscapes", R"({"a":1,"\u0061":2})", SseError::DuplicateKey},
        Case{"RepeatedKeyInANestedObject", R"({"x":[{"k":1,"k":1}]})", SseError::DuplicateKey},
        Case{"RepeatedKeyInABigObject",
             R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
             R"("k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k17":7,"k3":0})",
             SseError::DuplicateKey},
        Case{"BigObjectWithoutRepeats",
             R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
             R"("k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k17":7,"k\u00318":0})"}),
    [](const auto& info) { return info.param.name; });

// Only top-level members are picked, and escaped key names are decoded before matching. sequence
// keeps its raw text. member_equals compares decoded text only for string members, so the number 7
// in reason (Type::Other) never equals "7".
TEST(EventData, HandsBackTheTopLevelMembersTheTableReads) {
  auto data = parse_event_data(
      R"({"x":{"sequence":1,"kind":"inner"},"sequence" : 41 ,"kind":"mess\u0061ge",)"
      R"("conversationId":"c1","reason":7})");
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->is_object);
  EXPECT_EQ(data->sequence, "41");
  EXPECT_TRUE(member_equals(data->kind, "message"));
  EXPECT_TRUE(member_equals(data->conversation_id, "c1"));
  EXPECT_FALSE(member_equals(data->conversation_id, "c"));
  EXPECT_EQ(data->reason.type, JsonMember::Type::Other);
  EXPECT_FALSE(member_equals(data->reason, "7"));

  auto text_sequence = parse_event_data(R"({"sequ\u0065nce":"41"})");
  ASSERT_TRUE(text_sequence);
  // A string sequence keeps its quotes in the raw text.
  EXPECT_EQ(text_sequence->sequence, "\"41\"");
  auto nested_only = parse_event_data(R"({"a":{"sequence":5}})");
  ASSERT_TRUE(nested_only);
  EXPECT_FALSE(nested_only->sequence);
  auto array = parse_event_data(R"([{"sequence":5}])");
  ASSERT_TRUE(array);
  // A top-level array is accepted but yields no members.
  EXPECT_FALSE(array->is_object);
  EXPECT_FALSE(array->sequence);
}

// Only ASCII digits that fit 64 bits are read; a sign, a space or an empty text gives nothing.
TEST(EventData, SequenceParseIsPlainDecimal) {
  EXPECT_EQ(parse_event_sequence("0"), 0u);
  EXPECT_EQ(parse_event_sequence("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_FALSE(parse_event_sequence("18446744073709551616"));
  EXPECT_FALSE(parse_event_sequence(""));
  EXPECT_FALSE(parse_event_sequence("+1"));
  EXPECT_FALSE(parse_event_sequence("1 "));
}

// Overlong forms, surrogates, code points past the Unicode maximum, truncated sequences and lone
// continuation bytes are refused. Most cases put eight ASCII bytes first, so the multi-byte
// sequence comes after them.
TEST(EventData, Utf8CheckMatchesTheRules) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain ascii text longer than eight bytes"));
  EXPECT_TRUE(
      is_utf8("abcdefgh\xC3\xA9"
              "abcdefgh\xF0\x9F\x91\x8D"));
  EXPECT_FALSE(is_utf8("abcdefgh\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_utf8("abcdefgh\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_utf8("abcdefgh\xF4\x90\x80\x80"));
  EXPECT_FALSE(is_utf8("abcdefgh\xE2\x98"));
  EXPECT_FALSE(is_utf8("\x80"));
}

}  // namespace event_data_test
