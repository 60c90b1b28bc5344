#include "framework/gtk/bridge_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lh::framework::gtk {
namespace {

TEST(BridgeRequest, ReadsTheCommandAndItsArguments) {
  auto r = parse_bridge_request(R"({"cmd":"api_request","args":{"path":"/x","n":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, "api_request");
  EXPECT_EQ(nlohmann::json::parse(r->args_json), nlohmann::json({{"path", "/x"}, {"n", 1}}));
  auto no_args = parse_bridge_request(R"({"cmd":"plugin:event|listen"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args_json, "{}");
}

TEST(BridgeRequest, RefusesWhatIsNotACommandMessage) {
  const std::string too_long_name = "{\"cmd\":\"" + std::string(kMaxCommandName + 1, 'a') + "\"}";
  std::string deep = "{\"cmd\":\"x\",\"args\":{\"a\":";
  for (int i = 0; i < kMaxMessageDepth + 5; ++i) deep += "[";
  for (int i = 0; i < kMaxMessageDepth + 5; ++i) deep += "]";
  deep += "}}";
  for (const std::string& text :
       {std::string(""), std::string("not json"), std::string("[]"), std::string(R"("cmd")"),
        std::string(R"({"args":{}})"), std::string(R"({"cmd":5})"), std::string(R"({"cmd":""})"),
        std::string(R"({"cmd":"x","args":[1]})"), std::string(R"({"cmd":"x","args":"{}"})"),
        std::string(R"({"cmd":"x","args":null})"), std::string(R"({"cmd":"x"} trailing)"),
        too_long_name, deep}) {
    auto r = parse_bridge_request(text);
    EXPECT_FALSE(r) << text.substr(0, 60);
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // The longest allowed name passes.
  EXPECT_TRUE(parse_bridge_request("{\"cmd\":\"" + std::string(kMaxCommandName, 'a') + "\"}"));
}

TEST(BridgeReply, WrapsTheAnswerForTheShim) {
  EXPECT_EQ(bridge_reply(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(bridge_reply(false, R"("nope")"), R"({"ok":false,"error":"nope"})");
  EXPECT_EQ(bridge_reply(true, ""), R"({"ok":true,"value":null})");
  // What the shim parses is valid JSON in every case.
  auto reply =
      nlohmann::json::parse(bridge_reply(false, "\"a \\\"quoted\\\" text\""), nullptr, false);
  EXPECT_EQ(reply["error"], "a \"quoted\" text");
}

TEST(PageScripts, HandEventsAndChannelMessagesToTheRegisteredCallback) {
  EXPECT_EQ(event_script(7, R"({"event":"site-return","id":3,"payload":null})"),
            "window.__LH_INTERNALS__&&window.__LH_INTERNALS__.runCallback(7,"
            R"({"event":"site-return","id":3,"payload":null});)");
  EXPECT_EQ(channel_script(4, 12, R"({"delta":"hi"})"),
            "window.__LH_INTERNALS__&&window.__LH_INTERNALS__.runCallback(4,"
            R"({"index":12,"message":{"delta":"hi"}});)");
}

}  // namespace
}  // namespace lh::framework::gtk
