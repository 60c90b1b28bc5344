/*
 * Checks the rules for reading an HTTP answer: which status codes stop with a fixed sentence,
 * which Content-Type headers are remembered, the byte cap on a growing body, how an event-stream
 * body gives up its JSON text, and how read_answer_body joins the remembered type and the body
 * into one parsed JSON value or an error sentence. Each test is table-driven: a case array lists
 * inputs and expected outputs, and the loop streams the status or case name into every failure so
 * the failing row can be found.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/answer_rules.h"

namespace lh::mcp {
namespace {

// Only 200 through 299 yield no sentence. 401, 403 and 429 map to kKeyRejected, kNoAccess and
// kRateLimited. Every other code tested maps to kNotVerified, including 199 and 300 at the edges
// of the range.
TEST(StatusSentence, OnlyTwoHundredsGoOnAndThreeStatusesHaveTheirOwn) {
  struct Case {
    int status;
    const char* sentence;  // nullptr: goes on
  } cases[] = {
      {200, nullptr},      {204, nullptr},      {299, nullptr},      {199, kNotVerified},
      {300, kNotVerified}, {302, kNotVerified}, {400, kNotVerified}, {401, kKeyRejected},
      {403, kNoAccess},    {404, kNotVerified}, {429, kRateLimited}, {500, kNotVerified},
      {503, kNotVerified},
  };
  for (const auto& c : cases) {
    // status_sentence returns an optional whose emptiness means the request may go on; value_or
    // prints a placeholder when a sentence was expected but none came.
    auto s = status_sentence(c.status);
    if (!c.sentence)
      EXPECT_FALSE(s) << c.status;
    else
      EXPECT_EQ(s.value_or("<none>"), c.sentence) << c.status;
  }
}

// The header is remembered lower-cased only when every byte is visible ASCII or a tab. One byte
// above 126, below the space other than tab, or DEL empties the whole remembered value, and a
// missing header does too.
TEST(ContentType, VisibleAsciiAndTabsAreLowerCasedAnythingElseIsForgotten) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::string remembered;
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"plain", "application/json", "application/json"},
      {"upper with parameter", "Text/Event-Stream; Charset=UTF-8",
       "text/event-stream; charset=utf-8"},
      {"tab kept", "text/event-stream;\tq=1", "text/event-stream;\tq=1"},
      {"byte above 126", "text/event-stream; x=\xc3\xa9", ""},
      {"control byte", std::string("text/event-stream\x01"), ""},
      {"delete", "text/event-stream\x7f", ""},
  };
  // A missing header is passed as a null pointer and must give the same empty result as a refused
  // one.
  for (const auto& c : cases)
    EXPECT_EQ(remembered_content_type(c.header ? &*c.header : nullptr), c.remembered) << c.name;
}

// exceeds_answer_cap(held, next) is true once held plus the next chunk passes kMaxAnswerBytes, so
// reaching the cap exactly is allowed. The sum must not wrap: 10 plus SIZE_MAX would overflow to
// 9, yet it is still reported as over.
TEST(AnswerCap, ComparedBeforeEachChunkAndSaturating) {
  EXPECT_FALSE(exceeds_answer_cap(0, kMaxAnswerBytes));
  EXPECT_FALSE(exceeds_answer_cap(kMaxAnswerBytes - 1, 1));
  EXPECT_TRUE(exceeds_answer_cap(kMaxAnswerBytes, 1));
  EXPECT_TRUE(exceeds_answer_cap(1, kMaxAnswerBytes));
  EXPECT_TRUE(exceeds_answer_cap(10, SIZE_MAX));
  EXPECT_TRUE(exceeds_answer_cap(SIZE_MAX, SIZE_MAX));
}

// Only lines starting exactly with lower-case data: count, and their text after the colon is
// trimmed of white space, Unicode included. Lines whose trimmed text is empty or [DONE] are
// skipped, and the last remaining one wins: data: 1 then data: 2 gives 2. Lines of one event are
// not joined, so the second line alone is returned. With no counting line the error is kNoEvent.
TEST(EventStream, TheLastCountingDataLineHoldsTheJson) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;  // empty: no event
  } cases[] = {
      {"object then done", "data: {\"a\":1}\n\ndata: [DONE]\n\n", "{\"a\":1}"},
      {"second object wins", "data: {\"a\":1}\ndata: {\"b\":2}\ndata: [DONE]\n", "{\"b\":2}"},
      {"no blank after colon", "data:{\"a\":1}\n", "{\"a\":1}"},
      {"event and id lines ignored", "event: message\nid: 7\ndata: 3\nretry: 10\n: note\n", "3"},
      {"capital D", "Data: {\"a\":1}\n", ""},
      {"blank before data", " data: {\"a\":1}\n", ""},
      {"word without colon", "data {\"a\":1}\n", ""},
      {"only done", "data: [DONE]\n\n", ""},
      {"only events and blanks", "event: message\n\n\n", ""},
      {"empty data skipped", "data: 1\ndata:   \n", "1"},
      {"CRLF lines", "data: 1\r\ndata: 2\r\n", "2"},
      {"last piece without LF keeps its CR as white space", "data: 1\ndata: {\"z\":0}\r",
       "{\"z\":0}"},
      {"multi-line data uses the second line", "data: {\"a\":\ndata: 1}\n", "1}"},
      {"unicode white space trimmed", "data:\xc2\xa0[1]\xe3\x80\x80\n", "[1]"},
      {"done with spaces is skipped", "data: 5\ndata:  [DONE] \n", "5"},
      {"empty body", "", ""},
      {"exactly data colon", "data:", ""},
  };
  for (const auto& c : cases) {
    auto text = event_stream_json_text(c.body);
    if (c.text.empty()) {
      // ASSERT stops the row before error() or the dereference below reads the side of the
      // expected that is not there.
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error(), kNoEvent) << c.name;
    } else {
      ASSERT_TRUE(text) << c.name << ": " << text.error();
      EXPECT_EQ(*text, c.text) << c.name;
    }
  }
}

// Builds brackets nested to the given depth, e.g. nested(2) is [[]], to probe the reader's depth
// limit.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The body is read as an event stream only when the remembered type is text/event-stream, case
// ignored and parameters allowed. Otherwise the whole body, trimmed of white space, must be
// exactly one JSON value. Invalid UTF-8 gives kNotText, and nesting deeper than 127, comments,
// lone surrogate escapes and numbers out of range give kInvalidJson. Results are compared through
// dump(), which writes keys sorted, so a repeated key shows only its last value.
TEST(AnswerBody, PlainOrEventStreamThenOneBoundedJsonValue) {
  const std::string sse = "text/event-stream; charset=utf-8";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string value;  // compact JSON, or the error sentence when `error`
    bool error = false;
  } cases[] = {
      {"plain object", "application/json", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"surrounded by blanks, breaks and NBSP", "application/json",
       " \r\n\xc2\xa0{\"a\":1}\xc2\xa0\n\t", R"({"a":1})"},
      {"any type", "", "\"text\"", "\"text\""},
      {"two objects", "application/json", R"({"a":1}{"b":2})", kInvalidJson, true},
      {"empty", "application/json", "", kInvalidJson, true},
      {"empty 204 without type", "", "", kInvalidJson, true},
      {"event stream read", sse, "event: message\ndata: {\"id\":1}\n\n", R"({"id":1})"},
      {"event stream in capitals", "TEXT/EVENT-STREAM", "data: 7\n", "7"},
      {"event-stream body under a JSON type", "application/json", "data: 7\n", kInvalidJson, true},
      {"event stream without event", sse, "event: ping\n\n", kNoEvent, true},
      {"invalid UTF-8 in plain", "application/json", "{\"a\":\"\xff\"}", kNotText, true},
      {"invalid UTF-8 in event stream", sse, "data: 1\n: \xc0\xaf\n", kNotText, true},
      {"surrogate in UTF-8", "", "\"\xed\xa0\x80\"", kNotText, true},
      {"repeated key keeps the last", "", R"({"a":1,"a":2})", R"({"a":2})"},
      {"127 levels", "", nested(127), nested(127)},
      {"128 levels", "", nested(128), kInvalidJson, true},
      {"brackets inside strings do not count", "", "[\"" + std::string(200, '[') + "\"]",
       "[\"" + std::string(200, '[') + "\"]"},
      {"comment", "", "/* c */ 1", kInvalidJson, true},
      {"lone surrogate escape", "", R"("\ud800")", kInvalidJson, true},
      {"number overflow", "", "1e999", kInvalidJson, true},
  };
  for (const auto& c : cases) {
    // The type goes through remembered_content_type first, as a real header would, so an empty
    // type reads the body as plain JSON.
    auto value = read_answer_body(remembered_content_type(&c.type), c.body);
    if (c.error) {
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.error(), c.value) << c.name;
    } else {
      ASSERT_TRUE(value) << c.name << ": " << value.error();
      EXPECT_EQ(value->dump(), c.value) << c.name;
    }
  }
}

}  // namespace
}  // namespace lh::mcp
