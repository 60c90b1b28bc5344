/*
 * Checks how a shell command's JSON arguments are read and how refusals read. Most cases send a
 * payload through the fixture's call and compare the whole answer text. invalid builds the
 * expected text, which names the key, the command and the reader's reason. Other tests build a
 * framework::Call and ArgReader directly to watch the call's text being released after the first
 * read, and to compare byte and number elements across both bytes readers. Rules covered are
 * missing keys, type against value errors, repeated names in records and in free JSON, bytes
 * payloads and large arrays.
 */
#include <gtest/gtest.h>

#include "shell/args.h"
#include "shell/command_bodies.h"
#include "shell_fixture.h"

using namespace lh;
using namespace lh::shell;
using namespace lh::shell::testing;

namespace {
// The shape shared by every argument refusal below; err comes from the fixture and is applied to
// the whole text.
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return err("invalid args `" + key + "` for command `" + command + "`: " + reason);
}
// The origin member most payloads open with, so reading gets past apiOrigin to the argument under
// test.
const std::string O = R"("apiOrigin":"https://localhost")";
}  // namespace

// Key names are matched exactly: "apiorigin" reads as a missing apiOrigin. A wrong JSON type is an
// invalid type that names what was found, while a right type out of range is an invalid value. The
// array form of a record is read by position and must have its full length.
TEST(ArgumentReaders, ErrorTexts) {
  auto s = start();
  // 18446744073709551616 is one past the largest u64, so it is read as floating point
  // 1.8446744073709552e+19 and refused as a type, not a value. -1 stays an integer and is refused
  // as a value.
  struct Case {
    std::string command;
    std::string payload;
    std::string answer;
  } cases[] = {
      {"mcp_clear_token", "{}",
       invalid("apiOrigin", "mcp_clear_token",
               "command mcp_clear_token missing required key apiOrigin")},
      {"api_has_session", R"({"apiorigin":"https://localhost"})",
       invalid("apiOrigin", "api_has_session",
               "command api_has_session missing required key apiOrigin")},
      {"api_has_session", R"({"apiOrigin":null})",
       invalid("apiOrigin", "api_has_session", "invalid type: null, expected a string")},
      {"api_has_session", R"({"apiOrigin":5})",
       invalid("apiOrigin", "api_has_session", "invalid type: integer `5`, expected a string")},
      {"api_sign_in", "{" + O + R"(,"email":"a@b.c","password":true})",
       invalid("password", "api_sign_in", "invalid type: boolean `true`, expected a string")},
      {"api_sign_in", "{" + O + R"(,"email":"a@b.c","password":"p","action":7})",
       invalid("action", "api_sign_in", "invalid type: integer `7`, expected a string")},
      {"api_sign_in", "{" + O + R"(,"password":"p"})",
       invalid("email", "api_sign_in", "command api_sign_in missing required key email")},
      {"api_start_chat_stream",
       "{" + O + R"(,"conversationId":"c","context":{"document":"1","session":"2"},"ticket":1.0})",
       invalid("ticket", "api_start_chat_stream",
               "invalid type: floating point `1.0`, expected u64")},
      {"api_start_chat_stream",
       "{" + O + R"(,"conversationId":"c","context":{"document":"1","session":"2"},"ticket":-1})",
       invalid("ticket", "api_start_chat_stream", "invalid value: integer `-1`, expected u64")},
      {"api_start_chat_stream",
       "{" + O + R"(,"conversationId":"c","context":{"document":"1","session":"2"},"ticket":"5"})",
       invalid("ticket", "api_start_chat_stream", "invalid type: string \"5\", expected u64")},
      {"api_start_chat_stream",
       "{" + O +
           R"(,"conversationId":"c","context":{"document":"1","session":"2"},"ticket":18446744073709551616})",
       invalid("ticket", "api_start_chat_stream",
               "invalid type: floating point `1.8446744073709552e+19`, expected u64")},
      {"api_start_chat_stream",
       "{" + O +
           R"(,"conversationId":"c","context":{"document":"1","session":"2"},"ticket":1,"streamId":"s","channel":"7"})",
       invalid("channel", "api_start_chat_stream", "invalid channel value")},
      {"api_start_chat_stream",
       "{" + O + R"(,"conversationId":"c","context":{"document":"1"},"ticket":1})",
       invalid("context", "api_start_chat_stream", "missing field `session`")},
      {"api_stop_chat_stream", "{" + O + R"(,"context":{"document":"1","session":"2","x":"3"}})",
       invalid("context", "api_stop_chat_stream",
               "unknown field `x`, expected `document` or `session`")},
      {"api_stop_chat_stream", "{" + O + R"(,"context":["1"]})",
       invalid("context", "api_stop_chat_stream",
               "invalid length 1, expected struct Context with 2 elements")},
      {"api_stop_chat_stream", "{" + O + R"(,"context":{"document":1,"session":"2"}})",
       invalid("context", "api_stop_chat_stream", "invalid type: integer `1`, expected a string")},
      {"mcp_call_tool", "{" + O + R"(,"workspaceId":"w","toolName":"t","confirmed":true})",
       invalid("arguments", "mcp_call_tool",
               "command mcp_call_tool missing required key arguments")},
      {"mcp_call_tool",
       "{" + O + R"(,"workspaceId":"w","toolName":"t","arguments":{},"confirmed":1})",
       invalid("confirmed", "mcp_call_tool", "invalid type: integer `1`, expected a boolean")},
      {"api_upload_page_asset",
       "{" + O + R"(,"pageId":"p","fileName":"f","mimeType":"image/png","bytes":[1,256]})",
       invalid("bytes", "api_upload_page_asset", "invalid value: integer `256`, expected u8")},
      {"api_upload_page_asset",
       "{" + O + R"(,"pageId":"p","fileName":"f","mimeType":"image/png","bytes":[1,"2"]})",
       invalid("bytes", "api_upload_page_asset", "invalid type: string \"2\", expected u8")},
      {"api_upload_page_asset",
       "{" + O + R"(,"pageId":"p","fileName":"f","mimeType":"image/png","bytes":null})",
       invalid("bytes", "api_upload_page_asset", "invalid type: null, expected a sequence")},
      {"api_upload_page_asset", "{" + O + R"(,"pageId":"p","fileName":"f","mimeType":"image/png"})",
       invalid("bytes", "api_upload_page_asset",
               "command api_upload_page_asset missing required key bytes")},
      {"api_reserve_board_attachment", "{" + O + R"(,"metadata":{"uploadId":"u"}})",
       invalid("metadata", "api_reserve_board_attachment", "missing field `userId`")},
      {"api_reserve_board_attachment",
       "{" + O + R"(,"metadata":["u","a","b","c","d","1","f","m",3,"x"]})",
       invalid("metadata", "api_reserve_board_attachment",
               "invalid type: string \"1\", expected u64")},
      {"api_reserve_board_attachment",
       "{" + O +
           R"(,"metadata":{"uploadId":"u","userId":"a","tenantId":"b","boardId":"c","publicId":"d","seq":1,"fileName":"f","mimeType":"m","size":3,"checksumSha256":"x","extra":0}})",
       invalid("metadata", "api_reserve_board_attachment", "unknown field `extra`")},
      {"api_upload_brand_asset",
       "{" + O +
           R"(,"fileName":"f","mimeType":"m","bytes":[],"name":"n","altText":"a","isDecorative":"yes"})",
       invalid("isDecorative", "api_upload_brand_asset",
               "invalid type: string \"yes\", expected a boolean")},
      {"api_has_session", "[1]",
       invalid("apiOrigin", "api_has_session", "invalid type: sequence, expected a map")},
      // Text that cannot be read names the argument that held it, not the first one read; where
      // the call's text as a whole is broken, no argument.
      {"api_request", "{" + O + R"(,"method":"POST","path":"/api/x","body":{"t":"\ud800"}})",
       invalid("body", "api_request",
               "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error "
               "while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed "
               "by U+DC00..U+DFFF; last read: '\"\\ud800\"'")},
      {"api_has_session", "{" + O + R"( "x":1})",
       err("invalid args for command `api_has_session`: syntax error at byte 33: expected ',' or "
           "'}'")},
  };
  // The command and payload streamed into each failure tell the rows apart.
  for (const auto& c : cases)
    EXPECT_EQ(s->call("main", c.command, c.payload), c.answer) << c.command << " " << c.payload;
}

// A record argument (context, metadata) names each field once; a free JSON value may repeat
// names as it likes. An accepted record shows in the next failure: a later argument, or the body's
// refusal of the foreign origin.
TEST(ArgumentReaders, ARecordRefusesAFieldGivenTwice) {
  auto s = start();
  // An origin that reading accepts but the command body refuses; getting refused back shows every
  // argument before it was accepted.
  const std::string evil = R"("apiOrigin":"https://localhost.evil")";
  const std::string refused =
      err("This app can connect only to its configured LanternHook website");
  // Left without its closing brace, so a row can append a repeated field before closing it, or
  // close it as it is.
  const std::string metadata =
      R"("metadata":{"uploadId":"u","userId":"a","tenantId":"b","boardId":"c","publicId":"d",)"
      R"("seq":1,"fileName":"f","mimeType":"m","size":3,"checksumSha256":"x")";
  // The chat stream rows leave out ticket, so this answer means that context passed and reading
  // went on to the next argument.
  auto no_ticket = [](const std::string& command) {
    return invalid("ticket", command, "command " + command + " missing required key ticket");
  };
  struct Case {
    std::string command;
    std::string payload;
    std::string answer;
  } cases[] = {
      {"api_start_chat_stream",
       "{" + O +
           R"(,"conversationId":"c","context":{"document":"1","session":"2","document":"3"}})",
       invalid("context", "api_start_chat_stream", "duplicate field `document`")},
      {"api_stop_chat_stream",
       "{" + O + R"(,"context":{"session":"1","session":"1","document":"2"}})",
       invalid("context", "api_stop_chat_stream", "duplicate field `session`")},
      // The first name to repeat, also when another repeats later; decoded names.
      {"api_stop_chat_stream",
       "{" + O + R"(,"context":{"document":"1","session":"2","session":"3","document":"4"}})",
       invalid("context", "api_stop_chat_stream", "duplicate field `session`")},
      {"api_stop_chat_stream",
       "{" + O + R"(,"context":{"document":"1","session":"2","docum\u0065nt":"1"}})",
       invalid("context", "api_stop_chat_stream", "duplicate field `document`")},
      // The later of two context members is the argument.
      {"api_stop_chat_stream",
       "{" + O +
           R"(,"context":{"document":"1","document":"2"},"context":{"document":"1","session":"2"}})",
       no_ticket("api_stop_chat_stream")},
      {"api_start_chat_stream",
       "{" + O +
           R"(,"conversationId":"c","context":["1","2"],"context":{"document":"1","session":"2","session":"2"}})",
       invalid("context", "api_start_chat_stream", "duplicate field `session`")},
      // The array form has no names; repeats in other members are not the record's.
      {"api_stop_chat_stream", "{" + O + R"(,"context":["1","1"]})",
       no_ticket("api_stop_chat_stream")},
      {"api_start_chat_stream",
       "{" + O +
           R"(,"conversationId":"c","lastEventId":null,"x":{"a":1,"a":2},"context":{"document":"1","session":"2"}})",
       no_ticket("api_start_chat_stream")},
      // A field's own value is no record: its repeats reach the field's type check.
      {"api_stop_chat_stream", "{" + O + R"(,"context":{"document":{"a":1,"a":2},"session":"2"}})",
       invalid("context", "api_stop_chat_stream", "invalid type: map, expected a string")},
      {"api_reserve_board_attachment", "{" + evil + "," + metadata + R"(,"seq":2}})",
       invalid("metadata", "api_reserve_board_attachment", "duplicate field `seq`")},
      {"api_reserve_board_attachment", "{" + evil + "," + metadata + "}}", refused},
      {"api_reserve_board_attachment",
       "{" + evil + "," + metadata + R"(,"uploadId":"v","fileName":"g"}})",
       invalid("metadata", "api_reserve_board_attachment", "duplicate field `uploadId`")},
      // Free JSON values keep every name as given: the body is reached.
      {"api_request", "{" + evil + R"(,"method":"POST","path":"/api/x","body":{"a":1,"a":2}})",
       refused},
      {"mcp_call_tool",
       "{" + evil +
           R"(,"workspaceId":"w","toolName":"t","arguments":{"q":"1","q":"2"},"confirmed":true})",
       refused},
  };
  // Each row goes through the same call path as the error text test above.
  for (const auto& c : cases)
    EXPECT_EQ(s->call("main", c.command, c.payload), c.answer) << c.command << " " << c.payload;
}

// The arguments are read from one parse of the call's text; the text itself (for a file, several
// times the file's size) is released at that parse instead of living as long as the command, and
// every later argument still reads as sent.
TEST(ArgumentReaders, TheCallsTextIsReleasedOnceItIsParsed) {
  auto s = start();
  framework::Call call{
      "test",
      framework::Payload::json(
          R"({"a":"x","bytes":[1,2,3],"context":{"document":"d","session":"s","session":"t"},)"
          R"("n":7,"v":{"k":1,"k":2}})"),
      "main", "", framework::Responder()};
  // A reference into the call's own payload string, watched to see it emptied once the reader has
  // parsed it.
  const auto& text = std::get<std::string>(call.payload.body);
  // The third argument "bytes" is the same key the byte element test below passes as stream_key.
  ArgReader reader(s->app(), call, "bytes");
  EXPECT_FALSE(text.empty());
  auto a = reader.text("a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, "x");
  // The first read parsed the whole text and emptied it.
  EXPECT_TRUE(text.empty());
  // A capacity no larger than a fresh string's shows that the memory was handed back, not only
  // cleared.
  EXPECT_LE(text.capacity(), std::string().capacity());  // given back, not only cleared
  // Emptying the text leaves the payload as JSON, not bytes.
  EXPECT_FALSE(call.payload.is_bytes());
  auto bytes = reader.bytes("bytes");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  // Later arguments come from the one parse: the record still refuses its repeated session, and
  // the free value v still compares equal to the object with the later k.
  auto context = reader.context("context");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(),
            "invalid args `context` for command `test`: duplicate field `session`");
  EXPECT_EQ(reader.number("n").value_or(0), 7u);
  auto v = reader.value("v");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, util::Json::parse(R"({"k":2})"));
}

// A bytes payload sent where JSON keys are expected is refused under the first key read.
TEST(ArgumentReaders, BytesPayloadAndInvalidJsonAreAnsweredWithErrors) {
  auto s = start();
  auto bytes_call = s->await(s->backend->invoke_bytes("main", "api_has_session", {1, 2, 3}));
  EXPECT_FALSE(bytes_call.ok);
  EXPECT_EQ(bytes_call.json,
            invalid("apiOrigin", "api_has_session",
                    "command api_has_session expected a value for key apiOrigin but the IPC call "
                    "used a bytes payload"));
  // A lone surrogate in apiOrigin cannot be read; each command must refuse it under the
  // invalid-args prefix for that key.
  for (std::string command : {"api_logout", "api_has_session", "api_upload_attachment"}) {
    auto answer = s->await(s->backend->invoke("main", command, R"({"apiOrigin":"\ud800"})"));
    EXPECT_FALSE(answer.ok) << command;
    // json_string gives the prefix as a quoted JSON string, so it can be compared with the encoded
    // answer.
    auto prefix = util::json_string("invalid args `apiOrigin` for command `" + command + "`: ");
    prefix.pop_back();  // the closing quote
    EXPECT_TRUE(answer.json.starts_with(prefix)) << answer.json;
    // More than the prefix and a closing quote must follow, so the reason itself is not empty.
    EXPECT_GT(answer.json.size(), prefix.size() + 1) << answer.json;
  }
}

// 200000 elements are built as i % 256 so every value fits a byte; element 256, for example, is 0.
TEST(ArgumentReaders, LargeBytesArgumentReachesTheBody) {
  auto s = start();
  // The body checks the size before the type: a refused type shows the bytes arrived.
  std::string payload =
      "{" + O + R"(,"pageId":"p","fileName":"f","mimeType":"image/bmp","bytes":[)";
  // A comma follows every element but the last, so the array stays valid JSON.
  for (int i = 0; i < 200000; ++i) payload += std::to_string(i % 256) + (i + 1 < 200000 ? "," : "");
  payload += "]}";
  EXPECT_EQ(s->call("main", "api_upload_page_asset", payload),
            err("Choose a PNG, JPEG, GIF, WebP or SVG image"));
}

// A byte element reads the same in the plain and the streamed bytes reader, and a number the same
// as a byte where both are in range: -0 is the integer 0 everywhere, a negative or too large
// integer is an invalid value and anything else an invalid type.
TEST(ArgumentReaders, ByteAndNumberElementsFollowOneRuleInEveryReader) {
  // "256" reads as the number 256 yet is an invalid value for a byte. "1e2" is floating point,
  // shown as 100.0, and so an invalid type for both. "-0" counts as the integer 0, while "-0.0" is
  // floating point.
  auto s = start();
  struct Case {
    std::string element;
    std::string as_byte;    // the byte read, or the reason
    std::string as_number;  // the number read, or the reason
  } cases[] = {
      {"-0", "0", "0"},
      {"0", "0", "0"},
      {"255", "255", "255"},
      {"256", "invalid value: integer `256`, expected u8", "256"},
      {"-1", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u64"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u8",
       "invalid type: floating point `-0.0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u8",
       "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u8",
       "invalid type: floating point `100.0`, expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u8",
       "invalid type: string \"1\", expected u64"},
      {"null", "invalid type: null, expected u8", "invalid type: null, expected u64"},
  };
  // A 7 is put before the element, so a good read must give exactly two bytes starting with 7;
  // anything else reads as "wrong bytes". The stream_key is "" for one reader and "bytes" for the
  // other.
  auto read_bytes = [&](const std::string& element, std::string_view stream_key) {
    framework::Call call{"test", framework::Payload::json(R"({"bytes":[7,)" + element + "]}"),
                         "main", "", framework::Responder()};
    ArgReader reader(s->app(), call, stream_key);
    auto bytes = reader.bytes("bytes");
    if (!bytes) return bytes.error();
    return bytes->size() == 2 && (*bytes)[0] == 7 ? std::to_string((*bytes)[1])
                                                  : std::string("wrong bytes");
  };
  // The same element, sent as the only member, is read as the ticket number.
  auto read_number = [&](const std::string& element) {
    framework::Call call{"test", framework::Payload::json(R"({"ticket":)" + element + "}"), "main",
                         "", framework::Responder()};
    ArgReader reader(s->app(), call);
    auto number = reader.number("ticket");
    return number ? std::to_string(*number) : number.error();
  };
  const std::string prefix_bytes = "invalid args `bytes` for command `test`: ";
  const std::string prefix_ticket = "invalid args `ticket` for command `test`: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    // A row counts as accepted unless its text starts with "invalid"; only refusals get the key's
    // prefix added in front.
    const bool byte_ok = !c.as_byte.starts_with("invalid");
    const bool number_ok = !c.as_number.starts_with("invalid");
    EXPECT_EQ(read_bytes(c.element, ""), byte_ok ? c.as_byte : prefix_bytes + c.as_byte);
    // The plain and the streamed bytes readers must give the same text for every element.
    EXPECT_EQ(read_bytes(c.element, "bytes"), byte_ok ? c.as_byte : prefix_bytes + c.as_byte);
    EXPECT_EQ(read_number(c.element), number_ok ? c.as_number : prefix_ticket + c.as_number);
  }
}
