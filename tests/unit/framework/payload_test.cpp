/*
 * Exercises the JSON payload reader. parse_payload_object splits a top-level object into members,
 * and pulls one named member out as a byte vector when that member holds an array. A failure
 * carries the member it occurred in and a reason with a byte offset. Element type mismatches in
 * the byte array are kept as a reason inside a successful parse. Malformed JSON, embedded NUL
 * bytes and nesting past kMaxPayloadDepth fail the whole call. The reader also notes repeated
 * field names inside object members, reports non-object top levels and reads bare byte arrays
 * through parse_byte_array.
 */
#include "util/json_payload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace lh::util;

TEST(PayloadObject, StreamsTheByteMemberAndKeepsTheRest) {
  // Whitespace around elements and a "]" inside a string elsewhere must not disturb the byte
  // member's bounds.
  auto parsed =
      parse_payload_object(R"( {"a":"x","bytes":[0, 1,255 ,7],"n":{"k":[1,"]"]}} )", "bytes");
  ASSERT_TRUE(parsed) << parsed.error().reason;
  // streamed is present only when the key member held an array; inside it, the expected holds the
  // bytes or a reason.
  ASSERT_TRUE(parsed->streamed);
  ASSERT_TRUE(*parsed->streamed);
  EXPECT_EQ(**parsed->streamed, (std::vector<std::uint8_t>{0, 1, 255, 7}));
  // A streamed member is taken out of members; the others stay as parsed values.
  EXPECT_FALSE(parsed->members.contains("bytes"));
  EXPECT_EQ(parsed->members["a"], "x");
  EXPECT_EQ(parsed->members["n"]["k"][1], "]");
}

TEST(PayloadObject, ElementMismatchesAreReasonsNotSyntaxErrors) {
  // The array is valid JSON, so the parse succeeds and only streamed carries the error; 1e2 is
  // reported as the float 100.0.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"bytes":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"bytes":[1,-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"bytes":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"bytes":[1e2]})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"bytes":["1"]})", "invalid type: string \"1\", expected u8"},
      {R"({"bytes":[null,2]})", "invalid type: null, expected u8"},
      {R"({"bytes":[[1]]})", "invalid type: sequence, expected u8"},
      {R"({"bytes":[1000,1]})", "invalid value: integer `1000`, expected u8"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_payload_object(c.text, "bytes");
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().reason;
    ASSERT_TRUE(parsed->streamed) << c.text;
    ASSERT_FALSE(*parsed->streamed) << c.text;
    EXPECT_EQ(parsed->streamed->error(), c.reason) << c.text;
  }
}

// A failure names the member whose value held the unreadable text, or none where the frame of
// members itself is broken; its byte is counted from the start of the call's text.
TEST(PayloadObject, InvalidJsonAnywhereFailsNamingTheMemberItIsIn) {
  // An empty member means the break lies in the object's own frame: a trailing comma, text after
  // the object, an unquoted or badly escaped key, or a missing colon or comma. Text inside a
  // value, as "1x" in "a", names that member.
  struct Case {
    const char* text;
    const char* member;
  } cases[] = {
      {R"({"bytes":[1,2,]})", "bytes"},
      {R"({"bytes":[01]})", "bytes"},
      {R"({"bytes":[1 2]})", "bytes"},
      {R"({"bytes":[1,2})", "bytes"},
      {R"({"bytes":[1],})", ""},
      {R"({"bytes":[1]} x)", ""},
      {R"({"bytes":[1,"\ud800"]})", "bytes"},
      {R"({"apiOrigin":"https://localhost","body":{"t":"\ud800"},"n":1})", "body"},
      {R"({"a":"\ud800","bytes":[]})", "a"},
      {R"({"bytes":[1,256,]})", "bytes"},
      {R"({bytes:[1]})", ""},
      {R"({"a" 1})", ""},
      {R"({"a":1 "b":2})", ""},
      {R"({"a":1x})", "a"},
      {R"({"\ud800":1})", ""},
      {"", ""},
      {R"({"bytes":[1,"x]})", "bytes"},
      {R"({"bytes":[1,2]]})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_payload_object(c.text, "bytes");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().member, c.member) << c.text << ": " << parsed.error().reason;
  }
  // Without a key the reader still checks every member's text, so the lone surrogate escape fails
  // inside "a".
  auto lone = parse_payload_object(R"({"a":"\ud800"})");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().member, "a");
  // The text is 29 bytes long, so its end is reported at byte 29, counted from the start of the
  // whole call's text.
  auto late = parse_payload_object(R"({"apiOrigin":"x","bytes":[1,2)", "bytes");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, "syntax error at byte 29: unexpected end of input");
  // A NUL byte is not JSON, also where the parser would take it for the end of the text.
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL inside the view's length.
  EXPECT_FALSE(parse_payload_object("{\"bytes\":[0,2\0,250]}"sv, "bytes"));
  EXPECT_FALSE(parse_payload_object("{\"a\":1}\0trailing"sv));
  EXPECT_FALSE(parse_json("2\0"sv));
}

// The object counts as the first level, so a member may hold kMaxPayloadDepth-1 arrays. Inside
// "bytes" that array is one more level, leaving kMaxPayloadDepth-2. A bare array counts every
// bracket.
TEST(PayloadObject, NestingIsBoundedWhereverItIs) {
  auto nested = [](int levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      // The object is the first level.
      {"{\"a\":" + nested(kMaxPayloadDepth - 1, "1") + "}", true},
      {"{\"a\":" + nested(kMaxPayloadDepth, "1") + "}", false},
      {"{\"bytes\":[1," + nested(kMaxPayloadDepth - 2, "2") + "]}", true},
      {"{\"bytes\":[1," + nested(kMaxPayloadDepth - 1, "2") + "]}", false},
      {nested(kMaxPayloadDepth, "1"), true},
      {nested(kMaxPayloadDepth + 1, "1"), false},
      {"{\"a\":" + nested(100000, "") + "}", false},
  };
  for (const auto& c : cases) {
    // Each case runs both without a key and with "bytes", so the bound holds whether or not the
    // member is streamed.
    for (std::string_view key : {std::string_view(), std::string_view("bytes")}) {
      auto parsed = parse_payload_object(c.text, key);
      EXPECT_EQ(parsed.has_value(), c.ok) << c.text.substr(0, 40) << " key " << key;
      // The reason is checked only where a failure was expected and happened.
      if (!c.ok && !parsed) {
        EXPECT_NE(parsed.error().reason.find("nested deeper"), std::string::npos);
      }
    }
  }
}

TEST(PayloadObject, LaterDuplicateMemberWinsAndNonArraysStayValues) {
  // The later "bytes" wins: null is no array, so nothing is streamed and it stays a member.
  auto parsed = parse_payload_object(R"({"bytes":[1],"bytes":null})", "bytes");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->streamed);
  EXPECT_TRUE(parsed->members["bytes"].is_null());
  // Here the later array wins, so it is streamed and removed from members.
  auto again = parse_payload_object(R"({"bytes":"x","bytes":[3]})", "bytes");
  ASSERT_TRUE(again);
  EXPECT_EQ(**again->streamed, std::vector<std::uint8_t>{3});
  EXPECT_FALSE(again->members.contains("bytes"));
}

// A record keeps only one value per field name, so the reader notes, for each member holding an
// object, the first name given twice there; the later of two equal members counts.
TEST(PayloadObject, NotesTheFirstRepeatedFieldOfEachObjectMember) {
  using Fields = std::map<std::string, std::string, std::less<>>;
  // Maps each member to the field name whose repeat is met first: in {"x","y","y","x"} the y
  // repeat comes first, so y is noted.
  struct Case {
    const char* text;
    Fields repeated;
  } cases[] = {
      {R"({"metadata":{"uploadId":"a","seq":1,"uploadId":"b"}})", {{"metadata", "uploadId"}}},
      {R"({"metadata":{"uploadId":"a","seq":1}})", {}},
      {R"({"c":{"x":1,"y":2,"y":3,"x":4}})", {{"c", "y"}}},
      {R"({"other":{"a":1,"a":2},"metadata":{"a":1}})", {{"other", "a"}}},
      {R"({"a":{"k":1,"k":1},"b":{"k":[],"k":{}}})", {{"a", "k"}, {"b", "k"}}},
      // Nested objects are the fields' own values.
      {R"({"metadata":{"a":{"x":1,"x":2},"b":[{"y":1,"y":1}]}})", {}},
      // The later of two equal members replaces the earlier one, repeats included.
      {R"({"metadata":{"a":1,"a":2},"metadata":{"a":1}})", {}},
      {R"({"metadata":{"a":1},"metadata":{"b":1,"b":2}})", {{"metadata", "b"}}},
      {R"({"metadata":{"a":1,"a":2},"metadata":["a","a"]})", {}},
      {R"({"metadata":["a","a"]})", {}},
      // Names compare decoded and byte for byte.
      {R"({"context":{"document":"1","docum\u0065nt":"2"}})", {{"context", "document"}}},
      {R"({"c":{"a\"b":1,"x":"\"a\\\"b\":}","a\"b":2}})", {{"c", "a\"b"}}},
      {R"({"c":{"a":1,"A":2,"a ":3}})", {}},
      {" { \"c\" : { \"a\" : 1 ,\n \"a\" : 2 } } ", {{"c", "a"}}},
      {R"({"c":{}})", {}},
      // Repeated members of the call itself are not fields.
      {R"({"a":1,"a":2})", {}},
      {R"({"bytes":{"n":1,"n":2}})", {{"bytes", "n"}}},
  };
  // Both key modes must note the same repeats, including for "bytes" when it holds an object.
  for (const auto& c : cases) {
    for (std::string_view key : {std::string_view(), std::string_view("bytes")}) {
      auto parsed = parse_payload_object(c.text, key);
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().reason;
      EXPECT_EQ(parsed->repeated_fields, c.repeated) << c.text;
    }
  }
  // A top-level array has no members, so nothing is noted.
  EXPECT_TRUE(parse_payload_object(R"([{"a":1,"a":2}])")->repeated_fields.empty());
}

TEST(PayloadObject, NonObjectTopLevelIsReported) {
  // A non-object top level is still a successful parse, with its value in non_object.
  auto parsed = parse_payload_object("[1,2]", "bytes");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->non_object);
  EXPECT_TRUE(parsed->non_object->is_array());
}

TEST(ByteArray, EmptyAndWhitespace) {
  // Any JSON whitespace (space, newline, tab, carriage return) is accepted around and between
  // elements.
  auto empty = parse_byte_array(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->value().empty());
  auto spaced = parse_byte_array("[\n1,\t2\r\n]");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->value(), (std::vector<std::uint8_t>{1, 2}));
}
