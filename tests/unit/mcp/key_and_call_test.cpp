/*
 * Checks what is done around a tool call. validate_workspace_key trims and bounds a pasted key,
 * and check_call_request checks the tool name and arguments. find_tool picks a listed tool by the
 * whole name it is called with, and call_request builds the tools/call message. read_call_answer
 * turns the reply into a result or a short error sentence, and is handed the key so that an error
 * message containing it is replaced by kToolError.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/key.h"
#include "mcp/tool_call.h"

namespace lh::mcp {
namespace {

using util::Json;

// The key is trimmed of surrounding white space, ASCII and Unicode alike, and must then hold 16 to
// 1024 bytes, so eight two-byte letters pass. Inside, a blank and U+00A0 are kept, while tab, DEL,
// NUL, U+0085 and U+009F refuse the key with kInvalidKey. Length is taken after trimming: a blank,
// 15 letters and a blank are 17 bytes raw but 15 once trimmed.
TEST(WorkspaceKey, TrimmedBoundedInBytesAndFreeOfControls) {
  struct Case {
    const char* name;
    std::string token;
    std::string key;  // empty: refused
  } cases[] = {
      {"pasted with blank and line break", " abcdefghijklmnop\r\n", "abcdefghijklmnop"},
      {"15 bytes", std::string(15, 'k'), ""},
      {"16 bytes", std::string(16, 'k'), std::string(16, 'k')},
      {"1024 bytes", std::string(1024, 'k'), std::string(1024, 'k')},
      {"1025 bytes", std::string(1025, 'k'), ""},
      {"8 two-byte letters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"blank inside", "abcdefgh ijklmnop", "abcdefgh ijklmnop"},
      {"tab inside", "abcdefgh\tijklmnop", ""},
      {"U+0085 inside", "abcdefgh\xc2\x85ijklmnop", ""},
      {"U+009F inside", "abcdefgh\xc2\x9fijklmnop", ""},
      {"U+00A0 inside is allowed", "abcdefgh\xc2\xa0ijklmnop", "abcdefgh\xc2\xa0ijklmnop"},
      {"DEL inside", "abcdefgh\x7fijklmnop", ""},
      {"NUL inside", std::string("abcdefgh\0ijklmnop", 17), ""},
      {"16 bytes only with the white space", " " + std::string(15, 'k') + " ", ""},
      {"ideographic space trimmed", "\xe3\x80\x80" + std::string(16, 'k'), std::string(16, 'k')},
  };
  for (const auto& c : cases) {
    auto key = validate_workspace_key(c.token);
    if (c.key.empty()) {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error(), kInvalidKey) << c.name;
    } else {
      ASSERT_TRUE(key) << c.name;
      EXPECT_EQ(*key, c.key) << c.name;
    }
  }
}

// The tool name must hold something besides white space and be at most 120 bytes, and that count
// includes its blanks: 119 letters with a blank at each end make 121 and fail. A leading blank
// alone does not fail. Arguments must be a JSON object, possibly empty; an array, string or null
// gives kBadCallRequest.
TEST(CallRequest, NamedToolAndObjectArguments) {
  struct Case {
    const char* name;
    std::string tool;
    Json arguments;
    bool ok;
  } cases[] = {
      {"plain", "list_tasks", Json::object(), true},
      {"blanks only", "   ", Json::object(), false},
      {"unicode blanks only", "\xe3\x80\x80\xc2\xa0", Json::object(), false},
      {"empty", "", Json::object(), false},
      {"120 bytes", std::string(120, 't'), Json::object(), true},
      {"121 bytes", std::string(121, 't'), Json::object(), false},
      {"121 bytes from the blanks around it", " " + std::string(119, 't') + " ", Json::object(),
       false},
      {"leading blank passes", " list_tasks", Json::object(), true},
      {"array", "t", Json::array(), false},
      {"string", "t", "x", false},
      {"null", "t", nullptr, false},
      {"object with members", "t", Json{{"a", 1}}, true},
  };
  for (const auto& c : cases) {
    auto ok = check_call_request(c.tool, c.arguments);
    EXPECT_EQ(ok.has_value(), c.ok) << c.name;
    if (!ok) {
      EXPECT_EQ(ok.error(), kBadCallRequest) << c.name;
    }
  }
}

// A listed tool keeps a display name cut to 120 characters and a call_name holding the whole name.
// find_tool compares against call_name, so both tools here show the same cut name, yet only
// short_changing matches. The looked-up name is not trimmed, so a leading blank finds nothing.
TEST(ToolLookup, ByTheWholeNameNeverByTheCutOne) {
  const std::string whole = "report_" + std::string(120, 'x');
  const std::string cut = whole.substr(0, 120);
  McpTool long_read_only{.name = cut, .read_only = true, .call_name = whole};
  McpTool short_changing{.name = cut, .read_only = false, .call_name = cut};
  std::vector<McpTool> both{long_read_only, short_changing};
  const McpTool* found = find_tool(both, cut);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->call_name, cut);
  EXPECT_FALSE(found->read_only);
  EXPECT_EQ(find_tool({long_read_only}, cut), nullptr);
  EXPECT_EQ(find_tool({short_changing}, " " + cut), nullptr);

  // The message carries the given id, names the tool by call_name and holds the arguments; dump
  // writes keys sorted at every level, nested arguments included.
  EXPECT_EQ(call_request("5f0c6e0e-6f2c-4f8e-9a57-0c7a3d1f2b9e", short_changing,
                         Json::parse(R"({"z":1,"a":{"y":2,"b":3}})"))
                .dump(),
            R"({"id":"5f0c6e0e-6f2c-4f8e-9a57-0c7a3d1f2b9e","jsonrpc":"2.0","method":"tools/call",)"
            R"("params":{"arguments":{"a":{"b":3,"y":2},"z":1},"name":")" +
                cut + R"("}})");
}

// read_call_answer looks at error before result. An error member of any kind, null included, fails
// with its message string cut to 240 characters, or with kToolError when the message is missing,
// not a string, or contains the key. Otherwise a result of any type is returned as is, null and
// isError results included. An answer with neither, or one that is not an object, gives kNoResult.
TEST(CallAnswer, ErrorsResultsAndNeither) {
  const std::string key = "secret-key-0123456789";
  // The last character takes two bytes, so cutting at 240 characters leaves 240 m's and drops it.
  const std::string long_message = std::string(299, 'm') + "\xc3\xa9";  // 300 characters
  struct Case {
    const char* name;
    Json answer;
    std::string value;  // compact JSON, or the error sentence when `error`
    bool error;
  } cases[] = {
      {"message cut to 240 characters", Json{{"error", {{"message", long_message}}}},
       std::string(240, 'm'), true},
      {"short message", Json::parse(R"({"error":{"code":-32602,"message":"Unknown tool"}})"),
       "Unknown tool", true},
      {"error without message", Json::parse(R"({"error":{"code":1}})"), kToolError, true},
      {"message not a string", Json::parse(R"({"error":{"message":5}})"), kToolError, true},
      {"error null", Json::parse(R"({"error":null,"result":{}})"), kToolError, true},
      {"error wins over result", Json::parse(R"({"error":{"message":"no"},"result":1})"), "no",
       true},
      {"a message holding the key is not shown",
       Json{{"error", {{"message", "bad key " + key + " given"}}}}, kToolError, true},
      {"result of any type", Json::parse(R"({"result":[1,"a"]})"), R"([1,"a"])", false},
      {"result null", Json::parse(R"({"result":null})"), "null", false},
      {"tool error flag is a result",
       Json::parse(R"({"result":{"isError":true,"content":[{"type":"text","text":"x"}]}})"),
       R"({"content":[{"text":"x","type":"text"}],"isError":true})", false},
      {"neither", Json::parse(R"({"jsonrpc":"2.0","id":"x"})"), kNoResult, true},
      {"an array", Json::parse(R"([{"result":1}])"), kNoResult, true},
      {"a string", "result", kNoResult, true},
  };
  for (const auto& c : cases) {
    auto r = read_call_answer(c.answer, key);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.value) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->dump(), c.value) << c.name;
    }
  }
}

}  // namespace
}  // namespace lh::mcp
