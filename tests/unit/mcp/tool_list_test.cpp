/*
 * Checks how a tool server's setup answers are read into an McpWorkspace. It covers the fixed
 * initialize and tools/list requests, read_identity for workspace id, environment and
 * capabilities, and check_initialize_answer for the protocol version. It also covers
 * add_tools_page for each page of tools and its next cursor, and to_page_json for the final shape.
 * add_tools_page appends into a vector the caller keeps across pages, so the 500-tool limit
 * applies to the whole list. Requests are compared as compact text with sorted keys, while
 * to_page_json keeps its fields in declared order.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/tool_list.h"

namespace lh::mcp {
namespace {

using util::Json;

// Concatenates n copies of s; the tests use it to build runs of multi-byte characters whose byte
// length is n times the character's size.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A missing cursor leaves params empty, but an empty-string cursor is still sent, so the two stay
// distinct.
TEST(Requests, WrittenCompactWithSortedKeys) {
  EXPECT_EQ(initialize_request().dump(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"lanternhook-desktop","version":"0.2.5"},)"
            R"("protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(list_request(2, std::nullopt).dump(),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(list_request(3, "").dump(),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":""}})");
}

// The identity comes from data when that member is present and from the top level otherwise; even
// a null data hides the top level. organizationId must be a string, possibly empty, and is kept
// untrimmed. environment falls back to unknown unless it is a string. capabilities keeps only the
// string elements of an array and stays empty otherwise.
TEST(Identity, WorkspaceEnvironmentAndCapabilities) {
  struct Case {
    const char* name;
    const char* answer;
    const char* workspace;  // nullptr: no workspace
    // Defaults let most rows give only the answer and the workspace.
    const char* environment = "unknown";
    std::vector<std::string> capabilities = {};
  } cases[] = {
      {"top level without data", R"({"organizationId":"org_1"})", "org_1"},
      {"inside data", R"({"ok":true,"data":{"organizationId":"org_2","environment":"prod"}})",
       "org_2", "prod"},
      {"data null hides the top level", R"({"data":null,"organizationId":"org_1"})", nullptr},
      {"number", R"({"organizationId":5})", nullptr},
      {"missing", R"({"data":{}})", nullptr},
      {"not an object", R"([1])", nullptr},
      {"empty string passes", R"({"organizationId":""})", ""},
      {"untrimmed", R"({"organizationId":" org "})", " org "},
      {"environment not a string", R"({"organizationId":"o","environment":3})", "o"},
      {"capabilities skip non-strings",
       R"({"organizationId":"o","capabilities":["tools",1,null,"prompts"]})",
       "o",
       "unknown",
       {"tools", "prompts"}},
      {"capabilities not an array", R"({"organizationId":"o","capabilities":"tools"})", "o"},
  };
  for (const auto& c : cases) {
    auto w = read_identity(Json::parse(c.answer));
    if (!c.workspace) {
      ASSERT_FALSE(w) << c.name;
      EXPECT_EQ(w.error(), kNoWorkspace) << c.name;
      continue;
    }
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(w->workspace_id, c.workspace) << c.name;
    EXPECT_EQ(w->environment, c.environment) << c.name;
    EXPECT_EQ(w->capabilities, c.capabilities) << c.name;
  }
}

// Of 25 capabilities only the first 20 are kept, and each is cut to 80 characters. The first holds
// 100 two-byte characters and comes back as 80 of them, 160 bytes, with no character split.
TEST(Identity, CapabilitiesAreBoundedInCountAndCharacters) {
  Json caps = Json::array();
  for (int i = 0; i < 25; ++i) caps.push_back("cap" + std::to_string(i));
  caps[0] = repeat("\xc3\xa9", 100);  // 100 two-byte characters
  auto w = read_identity(Json{{"organizationId", "o"}, {"capabilities", caps}});
  ASSERT_TRUE(w);
  ASSERT_EQ(w->capabilities.size(), 20u);
  EXPECT_EQ(w->capabilities[0], repeat("\xc3\xa9", 80));
  EXPECT_EQ(w->capabilities[19], "cap19");
}

// The answer is accepted only when result is an object whose protocolVersion equals the supported
// string exactly; another version or a leading blank gives kProtocolUnsupported. An error member
// alone, or an answer that is not an object, gives kInitializeFailed. An acceptable result wins
// even when an error is also present.
TEST(Initialize, NeedsAResultWithTheProtocolVersion) {
  struct Case {
    const char* answer;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"result":{"protocolVersion":"2025-03-26"}})", nullptr},
      {R"({"result":{"protocolVersion":"2025-06-18"}})", kProtocolUnsupported},
      {R"({"result":{"protocolVersion":" 2025-03-26"}})", kProtocolUnsupported},
      {R"({"result":"2025-03-26"})", kProtocolUnsupported},
      {R"({"result":null})", kProtocolUnsupported},
      {R"({"error":{"code":-32600,"message":"no"}})", kInitializeFailed},
      {R"({"error":{"code":1},"result":{"protocolVersion":"2025-03-26"}})", nullptr},
      {R"([{"result":{"protocolVersion":"2025-03-26"}}])", kInitializeFailed},
  };
  for (const auto& c : cases) {
    auto ok = check_initialize_answer(Json::parse(c.answer));
    if (!c.error)
      EXPECT_TRUE(ok) << c.answer;
    else
      EXPECT_EQ(ok ? std::string("<ok>") : ok.error(), c.error) << c.answer;
  }
}

// Wraps a tools array, and a nextCursor when given, into a whole JSON-RPC answer with id 2.
Json page(Json tools, std::optional<Json> next = std::nullopt) {
  Json result{{"tools", std::move(tools)}};
  if (next) result["nextCursor"] = *next;
  return Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", result}};
}

// A minimal tool holding only a name, tool_ followed by n.
Json named(int n) {
  return Json{{"name", "tool_" + std::to_string(n)}};
}

// A tool needs a string name; elements without one, or not objects, are skipped, leaving six of
// nine. readOnlyHint counts only as the boolean true. description falls back to empty when it is
// not a string. inputSchema is kept as given, null included, and becomes an empty object only when
// absent.
TEST(ToolPage, ReadsEachToolsFields) {
  std::vector<McpTool> tools;
  auto next = add_tools_page(Json::parse(R"({"result":{"tools":[
        {"name":"a","description":"Reads.","annotations":{"readOnlyHint":true},
         "inputSchema":{"type":"object","properties":{"z":{},"a":{}}}},
        {"name":"b","annotations":{"readOnlyHint":"true"},"inputSchema":null},
        {"name":"c","annotations":{"readOnlyHint":1},"description":7},
        {"name":"d","annotations":{"readOnlyHint":false}},
        {"name":"e","annotations":[true]},
        {"description":"no name"},
        {"name":5},
        "text",
        {"name":"f","annotations":{"readOnlyHint":null}}
      ]}})"),
                             tools);
  ASSERT_TRUE(next);
  // No nextCursor member gives an empty optional inside a successful result, which marks the last
  // page.
  EXPECT_FALSE(*next);
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0].name, "a");
  EXPECT_EQ(tools[0].description, "Reads.");
  EXPECT_TRUE(tools[0].read_only);
  EXPECT_EQ(tools[0].input_schema.dump(), R"({"properties":{"a":{},"z":{}},"type":"object"})");
  EXPECT_FALSE(tools[1].read_only);  // a string holding the word true
  EXPECT_TRUE(tools[1].input_schema.is_null());
  EXPECT_FALSE(tools[2].read_only);
  EXPECT_EQ(tools[2].description, "");
  EXPECT_EQ(tools[2].input_schema, Json::object());  // absent: an empty object
  for (std::size_t i = 3; i < 6; ++i) EXPECT_FALSE(tools[i].read_only) << tools[i].name;
  EXPECT_EQ(tools[5].name, "f");
}

// name is cut to 120 characters and description to 500, counted in whole UTF-8 characters. So 130
// three-byte characters become 120, which is 360 bytes, and 501 four-byte ones become 500.
// call_name keeps all 130 for find_tool.
TEST(ToolPage, NamesAndDescriptionsAreCutToWholeCharactersButTheCallNameStaysWhole) {
  const std::string long_name = repeat("\xe2\x82\xac", 130);  // 130 three-byte characters
  std::vector<McpTool> tools;
  ASSERT_TRUE(add_tools_page(
      page(Json::array({{{"name", long_name}, {"description", repeat("\xf0\x9f\x98\x80", 501)}}})),
      tools));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, repeat("\xe2\x82\xac", 120));
  EXPECT_EQ(tools[0].call_name, long_name);
  EXPECT_EQ(tools[0].description, repeat("\xf0\x9f\x98\x80", 500));
}

// A nextCursor string, even an empty one, is returned for the next request, while null or a
// non-string ends the listing. The page is refused with kNoToolList unless result is an object
// holding a tools array, so an error answer or a non-object answer is refused.
TEST(ToolPage, CursorAndRefusedPages) {
  struct Case {
    const char* answer;
    std::optional<std::string> cursor;
    bool refused = false;
  } cases[] = {
      {R"({"result":{"tools":[],"nextCursor":"c2"}})", "c2"},
      {R"({"result":{"tools":[],"nextCursor":""}})", ""},
      {R"({"result":{"tools":[],"nextCursor":null}})", std::nullopt},
      {R"({"result":{"tools":[],"nextCursor":2}})", std::nullopt},
      {R"({"result":{"tools":{}}})", std::nullopt, true},
      {R"({"result":{}})", std::nullopt, true},
      {R"({"result":[]})", std::nullopt, true},
      {R"({"error":{"message":"x"}})", std::nullopt, true},
      {R"([])", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::vector<McpTool> tools;
    auto next = add_tools_page(Json::parse(c.answer), tools);
    if (c.refused) {
      ASSERT_FALSE(next) << c.answer;
      EXPECT_EQ(next.error(), kNoToolList);
    } else {
      ASSERT_TRUE(next) << c.answer;
      EXPECT_EQ(*next, c.cursor) << c.answer;
    }
  }
}

// Each page may only fill the vector up to 500. Every element it examines uses one remaining
// place, including elements skipped for lacking a name, so 600 named tools stop at tool_499.
TEST(ToolPage, FiveHundredPlacesAndEveryExaminedElementUsesOne) {
  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back(named(i));
  std::vector<McpTool> tools;
  ASSERT_TRUE(add_tools_page(page(many), tools));
  ASSERT_EQ(tools.size(), 500u);
  EXPECT_EQ(tools.back().name, "tool_499");

  // 499 held: a nameless first element takes the last place of this page.
  tools.resize(499);
  // With 499 held, the nameless element uses the one free place, so named(900) is never examined
  // and the size stays 499, even though this page offers a next cursor.
  ASSERT_TRUE(add_tools_page(page(Json::array({Json{{"x", 1}}, named(900)}), "next"), tools));
  EXPECT_EQ(tools.size(), 499u);
  // The next page has one place again.
  ASSERT_TRUE(add_tools_page(page(Json::array({named(901), named(902)})), tools));
  ASSERT_EQ(tools.size(), 500u);
  EXPECT_EQ(tools.back().name, "tool_901");
  // Full: nothing more is looked at.
  ASSERT_TRUE(add_tools_page(page(Json::array({named(903)})), tools));
  EXPECT_EQ(tools.size(), 500u);
}

// to_page_json writes the workspace fields, then each tool's name, description, readOnly and
// inputSchema, then toolsComplete, in that order. call_name is not written, and only the stored
// schema shows sorted keys.
TEST(PageJson, FieldsInTheirDeclaredOrder) {
  McpWorkspace w;
  w.workspace_id = "org";
  w.environment = "unknown";
  w.capabilities = {"tools"};
  McpTool t;
  t.name = "cut";
  t.call_name = "cut plus more";
  t.description = "d";
  t.read_only = true;
  t.input_schema = Json::parse(R"({"type":"object","properties":{}})");
  w.tools.tools.push_back(t);
  w.tools.complete = true;
  EXPECT_EQ(util::dump_json(to_page_json(w)),
            R"({"workspaceId":"org","environment":"unknown","capabilities":["tools"],)"
            R"("tools":[{"name":"cut","description":"d","readOnly":true,)"
            R"("inputSchema":{"properties":{},"type":"object"}}],"toolsComplete":true})");
}

}  // namespace
}  // namespace lh::mcp
