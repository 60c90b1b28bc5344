/*
 * Checks the text protocol between the page shim and the native side. A frame is a fixed-length
 * key, a colon, a decimal call id and a colon, then "=" and the whole call text, or "+", a total
 * length, a colon and one piece. The call text is a JSON object with "cmd" first and an optional
 * "args" object; read_call_head finds the command and where the arguments start, and
 * finish_call_args checks that raw argument text. bridge_reply and the script builders produce
 * what goes back into the page.
 */
#include "framework/gtk/bridge_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lh::framework::gtk {
namespace {

// Only the key's length matters to the parser, so any repeated character serves.
const std::string kKey(kInvokeKeyLength, 'a');

// The arguments a whole call text hands on, or the refusal.
std::expected<std::pair<std::string, std::string>, std::string> read_call(std::string_view text) {
  // The head yields the decoded command, the offset where the arguments begin and whether an
  // "args" member was present.
  auto head = read_call_head(text);
  if (!head) return std::unexpected(head.error());
  // The arguments are copied as raw text rather than re-serialised, so spacing and member order
  // reach the handler unchanged.
  std::string args(text.substr(head->args_at));
  // The copy is checked and completed in place; without "args" it becomes "{}".
  auto finished = finish_call_args(args, head->has_args);
  if (!finished) return std::unexpected(finished.error());
  return std::make_pair(head->command, args);
}

TEST(BridgeFrame, CarriesTheKeyTheCallAndAPieceOfItsText) {
  // The frame's views point into the text.
  const std::string whole_text = kKey + ":7:={\"cmd\":\"x\"}";
  // The call id is the largest 32-bit value, "+" marks a piece that is not the last, and 104857600
  // is the whole text's declared length.
  const std::string piece_text = kKey + ":4294967295:+104857600:{\"cmd\":";
  // "=" with nothing after it still parses, as a final, empty text.
  const std::string empty_text = kKey + ":1:=";
  auto whole = parse_bridge_frame(whole_text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->key, kKey);
  EXPECT_EQ(whole->call, 7u);
  EXPECT_TRUE(whole->last);
  EXPECT_EQ(whole->text, "{\"cmd\":\"x\"}");
  auto piece = parse_bridge_frame(piece_text);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->call, 4294967295u);
  EXPECT_FALSE(piece->last);
  EXPECT_EQ(piece->total, 104857600u);
  EXPECT_EQ(piece->text, "{\"cmd\":");
  auto empty = parse_bridge_frame(empty_text);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
}

TEST(BridgeFrame, RefusesWhatIsNotAFrame) {
  // Refused are missing parts, a zero id, a leading zero, a sign, an id one past 32 bits, an
  // unknown marker, "+" without digits or with letters, and keys one character short or long.
  for (const std::string& text :
       {std::string(""), std::string(R"({"cmd":"x","args":{}})"), kKey, kKey + ":", kKey + ":1",
        kKey + ":1:", kKey + ":0:={}", kKey + ":01:={}", kKey + ":-1:={}", kKey + ":4294967296:={}",
        kKey + ":1:?{}", kKey + ":1:+:{}", kKey + ":1:+x:{}",
        std::string(kInvokeKeyLength - 1, 'a') + ":1:={}", kKey + "a:1:={}"}) {
    EXPECT_FALSE(parse_bridge_frame(text)) << text;
  }
}

TEST(BridgeFrame, KeysCompareWhole) {
  EXPECT_TRUE(same_invoke_key(kKey, kKey));
  EXPECT_FALSE(same_invoke_key(kKey, std::string(kInvokeKeyLength, 'b')));
  EXPECT_FALSE(same_invoke_key(kKey.substr(1), kKey));
  // Two empty keys do not match, so an unset key never passes the comparison.
  EXPECT_FALSE(same_invoke_key("", ""));
}

TEST(CallText, HandsTheArgumentsOnAsTheyWereSent) {
  auto r = read_call(R"({"cmd":"api_request","args":{"path":"/x", "n":1}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first, "api_request");
  EXPECT_EQ(r->second, R"({"path":"/x", "n":1})");
  // Whitespace around tokens is allowed, and command names may contain ':' and '|'.
  auto no_args = read_call(R"( { "cmd" : "plugin:event|listen" } )");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->second, "{}");
  auto escaped = read_call(R"({"cmd":"a\u0062\"c","args" : { } })");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->first, "ab\"c");
  EXPECT_EQ(escaped->second, "{ }");
  // The longest allowed name passes, also when every character is escaped.
  EXPECT_TRUE(read_call("{\"cmd\":\"" + std::string(kMaxCommandName, 'a') + "\"}"));
  std::string escapes;
  for (std::size_t i = 0; i < kMaxCommandName; ++i) escapes += "\\u0061";
  EXPECT_TRUE(read_call("{\"cmd\":\"" + escapes + "\"}"));
}

TEST(CallText, RefusesWhatIsNotACall) {
  // Refused are non-objects, "args" before "cmd", a non-string or empty name, NUL or a lone
  // surrogate, non-object arguments, trailing text, an unclosed object, unknown members, an
  // over-long name and an unterminated string.
  for (const std::string& text :
       {std::string(""), std::string("not json"), std::string("[]"), std::string(R"("cmd")"),
        std::string(R"({"args":{},"cmd":"x"})"), std::string(R"({"cmd":5})"),
        std::string(R"({"cmd":""})"), std::string(R"({"cmd":"a\u0000b"})"),
        std::string(R"({"cmd":"\ud800"})"), std::string(R"({"cmd":"x","args":[1]})"),
        std::string(R"({"cmd":"x","args":"{}"})"), std::string(R"({"cmd":"x","args":null})"),
        std::string(R"({"cmd":"x"} trailing)"), std::string(R"({"cmd":"x","args":{})"),
        std::string(R"({"cmd":"x","more":{}})"), std::string(R"({"cmd":"x","args":})"),
        "{\"cmd\":\"" + std::string(kMaxCommandName + 1, 'a') + "\"}",
        std::string(R"({"cmd":"x)")}) {
    auto r = read_call(text);
    EXPECT_FALSE(r) << text.substr(0, 60);
    if (!r) {
      // A refusal must also carry a reason for the caller to report.
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(BridgeReply, MarksTheAnswerForTheShim) {
  // One leading letter tells the shim success ("o") from error ("e"), and an empty body is sent as
  // null.
  EXPECT_EQ(bridge_reply(true, R"({"a":1})"), R"(o{"a":1})");
  EXPECT_EQ(bridge_reply(false, R"("nope")"), R"(e"nope")");
  EXPECT_EQ(bridge_reply(true, ""), "onull");
}

TEST(PageScripts, TheShimGetsItsKeyAndCallbacksTheirMessages) {
  // Only the first placeholder is replaced; the second, inside the comment, stays.
  EXPECT_EQ(page_shim_script("const k = '@LH_INVOKE_KEY@'; // @LH_INVOKE_KEY@", kKey),
            "const k = '" + kKey + "'; // @LH_INVOKE_KEY@");
  // The && guard makes the script do nothing if the shim's object is not on the page.
  EXPECT_EQ(event_script(7, R"({"event":"site-return","id":3,"payload":null})"),
            "window.__LH_INTERNALS__&&window.__LH_INTERNALS__.runCallback(7,"
            R"({"event":"site-return","id":3,"payload":null});)");
  // Channel messages are wrapped with their index beside the message.
  EXPECT_EQ(channel_script(4, 12, R"({"delta":"hi"})"),
            "window.__LH_INTERNALS__&&window.__LH_INTERNALS__.runCallback(4,"
            R"({"index":12,"message":{"delta":"hi"}});)");
}

}  // namespace
}  // namespace lh::framework::gtk
