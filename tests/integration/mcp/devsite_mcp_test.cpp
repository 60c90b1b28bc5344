/*
 * Integration tests drive the program's MCP commands against a local development server with demo
 * routes, checking the exact requests sent, the sentence returned for each failure, and which key
 * stays stored. A Site starts a server, installs routes that accept one fresh key for one
 * workspace, and connects a Program to it. Site::received filters the recorded requests by
 * JSON-RPC method, or by the whoami path. Parameterised tests run once with plain JSON answers and
 * once with event-stream answers. Most tests walk a table of cases and print each case's name with
 * its failures.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>

#include "devsite/mcp_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "mcp/answer_rules.h"
#include "mcp/key.h"
#include "mcp/tool_call.h"
#include "mcp/tool_list.h"
#include "mcp_env.h"
#include "util/uuid.h"

namespace lh::devsite {
// Readable names of the parameterised cases.
void PrintTo(McpDemo::Answers answers, std::ostream* out) {
  *out << (answers == McpDemo::Answers::Json ? "json" : "event-stream");
}
}  // namespace lh::devsite

namespace lh::mcp {
namespace {

using devsite::McpDemo;
using testing::kOrigin;
using testing::PageAnswer;
using testing::Program;
using util::Json;

// Workspace id the demo routes are installed with; store_token must be given exactly this id.
const std::string kWorkspace = "tenant_demo";

// A key made for this run; the tests show that it never leaves the store towards the page.
std::string fresh_key() {
  // If uuid_v4 yields no value, the fixed fallback still gives a 20-byte key, longer than the 15
  // bytes that store_token refuses as invalid.
  return "lhk_" + util::uuid_v4().value_or("0123456789abcdef");
}

// Folds an answer into one comparable string; successes are wrapped as <ok json> so they can never
// equal a failure sentence.
std::string sentence(const PageAnswer& a) {
  return a.ok ? "<ok " + a.json + ">" : a.text();
}

// Members are initialised in declaration order: key must exist before install reads it, and server
// before install and connect use it.
struct Site {
  devsite::Server server;
  std::string key = fresh_key();
  std::shared_ptr<McpDemo> demo;
  Program program;

  // install registers the routes before connect starts the server, so no request can arrive before
  // the routes exist.
  explicit Site(McpDemo::Answers answers = McpDemo::Answers::Json)
      : demo(install(server, key)), program(connect(server)) {
    demo->set_answers(answers);
  }
  ~Site() { server.stop(); }

  static std::shared_ptr<McpDemo> install(devsite::Server& server, const std::string& key) {
    return devsite::install_mcp_routes(server, {.key = key, .workspace_id = kWorkspace});
  }
  // EXPECT_TRUE does not abort, so a failed start still returns a target and the test fails on its
  // later expectations.
  static std::string connect(devsite::Server& server) {
    auto started = server.start();
    EXPECT_TRUE(started) << started.error();
    return server.connect_to();
  }

  // The JSON-RPC requests received, by method ("whoami" for the identity lookups).
  std::vector<devsite::RecordedRequest> received(const std::string& step) const {
    std::vector<devsite::RecordedRequest> out;
    // Identity lookups are GET requests with no JSON body, so they are matched by path and skipped
    // before the body is parsed.
    for (const auto& r : server.requests()) {
      if (r.path() == "/api/auth/whoami") {
        if (step == "whoami") out.push_back(r);
        continue;
      }
      // The false argument makes a body that is not JSON parse to a non-object value instead of
      // throwing, and is_object then skips it.
      auto body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("method", "") == step) out.push_back(r);
    }
    return out;
  }
};

// Gives the two instances the suffixes Json and EventStream in their test names.
std::string answers_name(const ::testing::TestParamInfo<McpDemo::Answers>& info) {
  return info.param == McpDemo::Answers::Json ? "Json" : "EventStream";
}

class Answers : public ::testing::TestWithParam<McpDemo::Answers> {};
INSTANTIATE_TEST_SUITE_P(McpDevsite, Answers,
                         ::testing::Values(McpDemo::Answers::Json, McpDemo::Answers::EventStream),
                         answers_name);

// The workspace answer expected for the demo's default tools, as the program writes it: keys
// sorted, each tool with its readOnly flag and inputSchema, and toolsComplete true.
const char kDemoWorkspace[] =
    R"({"workspaceId":"tenant_demo","environment":"development","capabilities":["tools"],"tools":[)"
    R"({"name":"list_tasks","description":"Lists the open tasks of the workspace.","readOnly":true,)"
    R"("inputSchema":{"properties":{},"required":[],"type":"object"}},)"
    R"({"name":"find_contact","description":"Finds contacts by name or e-mail address.",)"
    R"("readOnly":true,"inputSchema":{"properties":{"query":{"type":"string"}},)"
    R"("required":["query"],"type":"object"}},)"
    R"({"name":"create_task","description":"Creates a task in the workspace.","readOnly":false,)"
    R"("inputSchema":{"properties":{"due":{"type":"string"},"title":{"type":"string"}},)"
    R"("required":["title"],"type":"object"}},)"
    R"({"name":"archive_contact","description":"Archives a contact.","readOnly":false,)"
    R"("inputSchema":{"properties":{"contactId":{"type":"string"}},"required":["contactId"],)"
    R"("type":"object"}}],"toolsComplete":true})";

// A store sends whoami, then initialize with id 1, then tools/list with id 2; each request carries
// one Bearer header and the fixed client headers, and none carries a cookie or session header.
TEST_P(Answers, StoreVerifyHasAndClearWithTheExactRequests) {
  Site site(GetParam());
  auto stored = site.program.store_token(" " + site.key + "\n", kWorkspace);
  ASSERT_TRUE(stored.ok) << stored.text();
  EXPECT_EQ(stored.json, kDemoWorkspace);
  // EXPECT_TRUE rather than EXPECT_EQ so that a failure does not print the key.
  EXPECT_TRUE(site.program.stored_key() == site.key);  // trimmed

  auto requests = site.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& who = requests[0];
  EXPECT_EQ(who.method, "GET");
  EXPECT_EQ(who.target, "/api/auth/whoami");
  EXPECT_EQ(who.body, "");
  // The GET has no body and so no content-type header.
  EXPECT_EQ(who.header("content-type"), nullptr);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/mcp");
  EXPECT_EQ(requests[1].body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"lanternhook-desktop","version":"0.2.5"},)"
            R"("protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(requests[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header_count("authorization"), 1u);
    EXPECT_TRUE(*r.header("authorization") == "Bearer " + site.key);  // never printed
    EXPECT_EQ(*r.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(*r.header("x-client-app"), "desktop");
    EXPECT_EQ(*r.header("user-agent"), "lanternhook-desktop/0.2.5");
    for (const char* absent : {"cookie", "mcp-session-id", "mcp-protocol-version"})
      EXPECT_EQ(r.header(absent), nullptr) << absent;
    if (r.method == "POST") {
      EXPECT_EQ(r.header_count("content-type"), 1u);
      EXPECT_EQ(*r.header("content-type"), "application/json");
    }
  }

  // After the store, has_token and verify_stored work from the saved key; clearing twice answers
  // null both times, and verifying afterwards gives kNoKeySaved.
  EXPECT_EQ(site.program.has_token().json, "true");
  auto verified = site.program.verify_stored();
  EXPECT_EQ(verified.json, kDemoWorkspace);
  EXPECT_EQ(site.program.clear_token().json, "null");
  EXPECT_EQ(site.program.has_token().json, "false");
  auto again = site.program.clear_token();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json, "null");
  EXPECT_EQ(sentence(site.program.verify_stored()), kNoKeySaved);
}

// The program follows list cursors: 25 tools one per page stop after 20 requests with 20 tools and
// toolsComplete false; 600 tools on pages of 550 keep 500 and, since a cursor remains, also report
// incomplete.
TEST_P(Answers, ToolListPagesFollowTheCursorToTheirLimits) {
  auto tools = [](int count) {
    std::vector<Json> out;
    for (int i = 0; i < count; ++i) out.push_back({{"name", "tool_" + std::to_string(i)}});
    return out;
  };
  struct Case {
    const char* name;
    int tools;
    std::size_t page_size;
    std::size_t listed;
    bool complete;
    std::vector<std::string> bodies;  // the first list requests
    std::size_t requests;
  } cases[] = {
      {"three pages",
       3,
       1,
       3,
       true,
       {R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
        R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"page-1"}})",
        R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"page-2"}})"},
       3},
      {"twenty pages and no more", 25, 1, 20, false, {}, 20},
      {"six hundred on one page", 600, 0, 500, true, {}, 1},
      {"five hundred and a cursor", 600, 550, 500, false, {}, 1},
  };
  // A fresh Site per case so request ids and recorded requests start from nothing.
  for (const auto& c : cases) {
    Site site(GetParam());
    site.demo->set_tools(tools(c.tools));
    site.demo->set_page_size(c.page_size);
    // put_key stores the key without the handshake; verify_stored then runs initialize and the
    // list pages itself.
    site.program.put_key(site.key);
    auto answer = site.program.verify_stored();
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text();
    auto workspace = Json::parse(answer.json);
    EXPECT_EQ(workspace["tools"].size(), c.listed) << c.name;
    EXPECT_EQ(workspace["toolsComplete"], c.complete) << c.name;
    auto lists = site.received("tools/list");
    ASSERT_EQ(lists.size(), c.requests) << c.name;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(lists[i].body, c.bodies[i]);
    // initialize takes id 1, so the last of n list requests carries id n + 1; three pages end with
    // id 4.
    EXPECT_EQ(Json::parse(lists.back().body)["id"], 1 + c.requests) << c.name;
  }
}

// For each handshake step and each failing status, a new store returns that status's sentence and
// keeps the key stored before; 401, 403 and 429 have their own sentences and every other status
// gives kNotVerified.
TEST_P(Answers, EveryFailedStatusHasItsSentenceAndTheEarlierKeyStays) {
  struct Case {
    int status;
    const char* sentence;
  } statuses[] = {{401, kKeyRejected}, {403, kNoAccess},    {429, kRateLimited},
                  {302, kNotVerified}, {404, kNotVerified}, {500, kNotVerified},
                  {503, kNotVerified}};
  for (const char* step : {"whoami", "initialize", "tools/list"}) {
    for (const auto& c : statuses) {
      Site site(GetParam());
      site.program.put_key("earlier-key-0123456789");
      site.demo->set_fault(step, {.status = c.status});
      auto answer = site.program.store_token(site.key, kWorkspace);
      EXPECT_EQ(sentence(answer), c.sentence) << step << " " << c.status;
      EXPECT_TRUE(site.program.stored_key() == "earlier-key-0123456789") << step << " " << c.status;
      // The failing answer ends the handshake; a redirect is not followed.
      EXPECT_EQ(site.received(step).size(), 1u) << step << " " << c.status;
      // The last request is the failing step's own, showing that nothing was sent after the
      // failure.
      EXPECT_EQ(site.server.requests().back().path(),
                std::string(step) == "whoami" ? "/api/auth/whoami" : "/api/mcp");
    }
  }
}

// Bodies at the size cap are read and the key is stored; bodies over the cap or with invalid UTF-8
// are refused, and since no key was stored before, none is stored after.
TEST_P(Answers, AnswersUpToTheCapAreReadLargerOnesAndInvalidTextAreRefused) {
  struct Case {
    const char* step;
    McpDemo::BodyFault fault;
    const char* sentence;  // nullptr: stored
  } cases[] = {
      {"whoami", McpDemo::BodyFault::AtCap, nullptr},
      {"tools/list", McpDemo::BodyFault::AtCap, nullptr},
      {"whoami", McpDemo::BodyFault::OverCap, kTooLarge},
      {"initialize", McpDemo::BodyFault::OverCap, kTooLarge},
      {"tools/list", McpDemo::BodyFault::OverCap, kTooLarge},
      {"whoami", McpDemo::BodyFault::InvalidUtf8, kNotText},
      {"tools/list", McpDemo::BodyFault::InvalidUtf8, kNotText},
  };
  for (const auto& c : cases) {
    Site site(GetParam());
    site.demo->set_fault(c.step, {.body = c.fault});
    auto answer = site.program.store_token(site.key, kWorkspace);
    if (!c.sentence) {
      EXPECT_TRUE(answer.ok) << c.step << ": " << answer.text();
      EXPECT_TRUE(site.program.stored_key() == site.key);
    } else {
      EXPECT_EQ(sentence(answer), c.sentence) << c.step;
      EXPECT_TRUE(site.program.stored_key() == std::nullopt) << c.step;
    }
  }
}

// Each case scripts how the whoami answer arrives or breaks off; verify_stored and call_tool both
// start with that exchange and so must return the same sentence.
TEST(McpDevsite, AnswersThatNeverArriveOrBreakOffHaveTheirSentences) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // When the client's clock passes its time limit; otherwise it stands, and only the bytes sent
  // decide the outcome, however slowly they come.
  enum class Limit { NeverPassed, PassedOnceTheRequestArrives, PassedOnceTheHeadIsIn };
  struct Case {
    const char* name;
    Limit limit;
    std::function<void(devsite::Exchange&)> answer;
    const char* sentence;
  } cases[] = {
      {"reset before the head", Limit::NeverPassed, [](devsite::Exchange& ex) { ex.reset(); },
       kUnreachable},
      {"no answer in time", Limit::PassedOnceTheRequestArrives,
       [](devsite::Exchange& ex) { ex.hold(); }, kUnreachable},
      {"garbage head", Limit::NeverPassed,
       [](devsite::Exchange& ex) { ex.write("garbage that is no answer\r\n\r\n"); }, kUnreachable},
      {"body cut short", Limit::NeverPassed,
       [&](devsite::Exchange& ex) { ex.write(head + "Content-Length: 500\r\n\r\n{\"ok\":tr"); },
       kUnreadable},
      {"body stalls", Limit::PassedOnceTheHeadIsIn,
       [&](devsite::Exchange& ex) {
         // The head promises 100 body bytes but only one follows before the connection is held;
         // passing the limit after the head turns the stall into kUnreadable.
         ex.write(head + "Content-Length: 100\r\n\r\n{");
         ex.hold();
       },
       kUnreadable},
      {"chunked body past the cap", Limit::NeverPassed,
       [&](devsite::Exchange& ex) {
         ex.write(head + "Transfer-Encoding: chunked\r\n\r\n");
         // Each chunk size is written in hex, 10000 being 65536 bytes, so 33 chunks add up to
         // 2162688 bytes.
         const std::string piece(65536, ' ');
         for (int i = 0; i < 33; ++i)
           if (!ex.write("10000\r\n" + piece + "\r\n")) return;
         ex.write("0\r\n\r\n");
       },
       kTooLarge},
  };
  // The program's clock is advanced by this much, so the limit is passed at once without real
  // waiting.
  constexpr auto kPastTheLimit = std::chrono::hours(1);
  for (const auto& c : cases) {
    devsite::Server server;
    ASSERT_TRUE(server.start());
    // A new server and program per case keep the routes and the clock of one case from reaching
    // the next.
    Program program(server.connect_to());
    server.route("GET", "/api/auth/whoami", [&](devsite::Exchange& ex) {
      // Advancing inside the handler passes the limit only once the request has arrived.
      if (c.limit == Limit::PassedOnceTheRequestArrives) program.limits.advance(kPastTheLimit);
      c.answer(ex);
    });
    if (c.limit == Limit::PassedOnceTheHeadIsIn)
      program.after_head([&] { program.limits.advance(kPastTheLimit); });
    program.put_key(fresh_key());
    EXPECT_EQ(sentence(program.verify_stored()), c.sentence) << c.name;
    EXPECT_EQ(sentence(program.call_tool(kWorkspace, "list_tasks", Json::object(), false)),
              c.sentence)
        << c.name;
    server.stop();
  }
  // Nothing listens at all.
  Site site;
  // The stopped server leaves nothing listening at the address the program was given.
  site.server.stop();
  site.program.put_key(site.key);
  EXPECT_EQ(sentence(site.program.verify_stored()), kUnreachable);
}

TEST(McpDevsite, AHandshakeRefusedByTheServiceStoresNothing) {
  Site site;
  // Protocol version of another revision; an initialize answer with an error.
  site.demo->set_protocol_version("2025-06-18");
  EXPECT_EQ(sentence(site.program.store_token(site.key, kWorkspace)), kProtocolUnsupported);
  // The hook replaces only the initialize answer with a JSON-RPC error; returning nullopt leaves
  // every other method to the demo.
  site.demo->set_answer_hook([](const Json& request) -> std::optional<Json> {
    if (request["method"] != "initialize") return std::nullopt;
    return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32600}, {"message", "no"}}}};
  });
  EXPECT_EQ(sentence(site.program.store_token(site.key, kWorkspace)), kInitializeFailed);
  EXPECT_TRUE(site.program.stored_key() == std::nullopt);
  // Neither refusal goes on to list tools.
  EXPECT_TRUE(site.received("tools/list").empty());
}

// Cases share one Site and one earlier key: a rejected key costs one request, a workspace id that
// differs even in case or by a trailing blank is found after the full three-request handshake, and
// keys of the wrong length or with control characters send nothing.
TEST(McpDevsite, StoreRefusesKeysOfOtherWorkspacesAndKeepsTheEarlierKey) {
  Site site;
  const std::string earlier = "earlier-key-0123456789";
  site.program.put_key(earlier);
  struct Case {
    const char* name;
    std::string token;
    std::string workspace;
    const char* sentence;
    std::size_t requests;  // sent for this case
  } cases[] = {
      {"rejected key", "another-key-0123456789", kWorkspace, kKeyRejected, 1},
      {"workspace in other letter case", site.key, "TENANT_DEMO", kOtherWorkspace, 3},
      {"empty workspace after the whole handshake", site.key, "", kOtherWorkspace, 3},
      {"workspace with a blank", site.key, kWorkspace + " ", kOtherWorkspace, 3},
      {"15 bytes", std::string(15, 'k'), kWorkspace, kInvalidKey, 0},
      {"1025 bytes", std::string(1025, 'k'), kWorkspace, kInvalidKey, 0},
      {"tab inside", "abcdefgh\tijklmnop", kWorkspace, kInvalidKey, 0},
      {"U+0085 inside", "abcdefgh\xc2\x85ijklmnop", kWorkspace, kInvalidKey, 0},
  };
  for (const auto& c : cases) {
    // Clearing per case makes requests().size() count only this case's requests.
    site.server.clear_requests();
    EXPECT_EQ(sentence(site.program.store_token(c.token, c.workspace)), c.sentence) << c.name;
    EXPECT_EQ(site.server.requests().size(), c.requests) << c.name;
    EXPECT_TRUE(site.program.stored_key() == earlier) << c.name;
  }
  // A stored key that the service now rejects stays stored.
  EXPECT_EQ(sentence(site.program.verify_stored()), kKeyRejected);
  EXPECT_TRUE(site.program.stored_key() == earlier);
  // The key rule's bounds that pass.
  Site other;
  other.program.put_key("x");
  // 1024 bytes passes the key rule, so a request is sent and the demo rejects a key it was not
  // started with; the earlier key x stays stored.
  EXPECT_EQ(sentence(other.program.store_token(std::string(1024, 'k'), kWorkspace)), kKeyRejected);
  EXPECT_TRUE(other.program.stored_key() == "x");
}

// Every command given an apiOrigin other than the configured one returns the same refusal and
// sends nothing, whether the origin adds the default port, uses an upper-case host, uses http or
// is empty.
TEST(McpDevsite, AnotherOriginTouchesNoCredentialAndSendsNothing) {
  Site site;
  site.program.put_key(site.key);
  const std::string refused = "This app can connect only to its configured LanternHook website";
  for (const char* origin :
       {"https://localhost:443", "https://LOCALHOST", "http://localhost", ""}) {
    Json base{{"apiOrigin", origin}};
    Json store = base;
    store["workspaceId"] = kWorkspace;
    store["token"] = site.key;
    Json call = base;
    call["workspaceId"] = kWorkspace;
    call["toolName"] = "list_tasks";
    call["arguments"] = Json::object();
    call["confirmed"] = true;
    for (auto& [command, args] :
         std::vector<std::pair<std::string, Json>>{{"mcp_has_token", base},
                                                   {"mcp_clear_token", base},
                                                   {"mcp_store_token", store},
                                                   {"mcp_verify_stored", base},
                                                   {"mcp_call_tool", call}})
      EXPECT_EQ(sentence(site.program.call(command, args)), refused) << command << " " << origin;
  }
  // With credential reads failing, the origin check still comes first, so the refusal sentence is
  // returned instead of the storage error.
  site.program.store().fail(platform::MemoryCredentialStore::Op::Read,
                            platform::StoreError::Unavailable);
  EXPECT_EQ(sentence(site.program.call("mcp_has_token", {{"apiOrigin", "https://x"}})), refused);
  EXPECT_TRUE(site.server.requests().empty());
  // nullopt removes the injected failure; the key stored before is still there.
  site.program.store().fail(platform::MemoryCredentialStore::Op::Read, std::nullopt);
  EXPECT_TRUE(site.program.stored_key() == site.key);
}

TEST(McpDevsite, CredentialStoreFailuresHaveTheirSentences) {
  using Op = platform::MemoryCredentialStore::Op;
  using platform::StoreError;
  Site site;
  auto& store = site.program.store();
  // While reads fail, every command that needs the key reports storage as unavailable; clear_token
  // reports kClearFailed instead.
  store.fail(Op::Read, StoreError::Unavailable);
  EXPECT_EQ(sentence(site.program.has_token()), "OS credential storage is unavailable");
  EXPECT_EQ(sentence(site.program.verify_stored()), "OS credential storage is unavailable");
  EXPECT_EQ(sentence(site.program.clear_token()), kClearFailed);
  EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, "list_tasks", Json::object(), true)),
            "OS credential storage is unavailable");
  store.fail(Op::Read, std::nullopt);
  site.program.put_key(site.key);
  store.fail(Op::Remove, StoreError::Failed);
  EXPECT_EQ(sentence(site.program.clear_token()), kClearFailed);
  store.fail(Op::Write, StoreError::Failed);
  // A failed write keeps the key already stored.
  EXPECT_EQ(sentence(site.program.store_token(site.key, kWorkspace)), kStoreFailed);
  EXPECT_TRUE(site.program.stored_key() == site.key);

  // A stored entry that would end its header line is never sent.
  store.fail(Op::Write, std::nullopt);
  site.server.clear_requests();
  // The stored value holds CR LF and another header line; sending it as the Authorization value
  // would add a header, so both commands fail with kUnreachable before any request.
  site.program.put_key(site.key + "\r\nX-Injected: 1");
  EXPECT_EQ(sentence(site.program.verify_stored()), kUnreachable);
  EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, "list_tasks", Json::object(), false)),
            kUnreachable);
  EXPECT_TRUE(site.server.requests().empty());
}

// Lower-case version 4 UUID: the third group starts with the version digit 4.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");

TEST_P(Answers, ToolCallsCheckTheWorkspaceListAgainAndNeedConfirmationToChange) {
  Site site(GetParam());
  site.program.put_key(site.key);

  // Read-only: runs without confirmation; the call carries a fresh id and the sorted arguments.
  auto listed =
      site.program.call_tool(kWorkspace, "list_tasks", Json::parse(R"({"z":1,"a":2})"), false);
  ASSERT_TRUE(listed.ok) << listed.text();
  EXPECT_EQ(listed.json, R"({"content":[{"text":"2 open tasks.","type":"text"}],"isError":false,)"
                         R"("structuredContent":{"arguments":{"a":2,"z":1},"tool":"list_tasks"}})");
  auto calls = site.received("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  auto body = Json::parse(calls[0].body);
  // tools/call carries a fresh UUID string as its id, unlike the numeric ids of the handshake.
  ASSERT_TRUE(body["id"].is_string());
  const std::string id = body["id"];
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_EQ(calls[0].body, R"({"id":")" + id +
                               R"(","jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
                               R"({"a":2,"z":1},"name":"list_tasks"}})");
  // Each call checked the workspace and listed the tools first, without initialize.
  EXPECT_EQ(site.received("whoami").size(), 1u);
  EXPECT_EQ(site.received("tools/list").size(), 1u);
  EXPECT_TRUE(site.received("initialize").empty());

  // Changing, unconfirmed: refused and nothing is called.
  site.server.clear_requests();
  for (const char* tool : {"create_task", "archive_contact"})
    EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, tool, {{"title", "t"}}, false)),
              kConfirmFirst)
        << tool;
  EXPECT_TRUE(site.received("tools/call").empty());
  // Each refused call still listed the tools to find the tool's flag, giving two lists and no
  // tools/call.
  EXPECT_EQ(site.received("tools/list").size(), 2u);

  // Confirmed: it runs. Two calls send two ids.
  auto created = site.program.call_tool(kWorkspace, "create_task", {{"title", "Call Ada"}}, true);
  ASSERT_TRUE(created.ok) << created.text();
  EXPECT_EQ(Json::parse(created.json)["content"][0]["text"], "Created the task \"Call Ada\".");
  ASSERT_TRUE(site.program.call_tool(kWorkspace, "create_task", {{"title", "x"}}, true).ok);
  calls = site.received("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  // Every call draws a new id, so two calls never share one.
  EXPECT_NE(Json::parse(calls[0].body)["id"], Json::parse(calls[1].body)["id"]);
}

TEST(McpDevsite, ToolCallRefusalsInTheirOrder) {
  Site site;
  // The key is read before the arguments are looked at.
  EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, " ", Json::object(), true)), kNoKeySaved);
  site.program.put_key(site.key);
  struct Case {
    const char* name;
    std::string workspace;
    std::string tool;
    Json arguments;
    const char* sentence;
  } cases[] = {
      {"blank tool", kWorkspace, "  ", Json::object(), kBadCallRequest},
      {"121 bytes", kWorkspace, std::string(121, 't'), Json::object(), kBadCallRequest},
      {"array arguments", kWorkspace, "list_tasks", Json::array(), kBadCallRequest},
      {"string arguments", kWorkspace, "list_tasks", "{}", kBadCallRequest},
      {"null arguments", kWorkspace, "list_tasks", nullptr, kBadCallRequest},
      {"other workspace", "tenant_other", "list_tasks", Json::object(), kKeyOtherWorkspace},
      {"workspace in other case", "Tenant_demo", "list_tasks", Json::object(), kKeyOtherWorkspace},
      {"leading blank matches no tool", kWorkspace, " list_tasks", Json::object(),
       kToolUnavailable},
      {"unknown tool", kWorkspace, "drop_everything", Json::object(), kToolUnavailable},
  };
  for (const auto& c : cases) {
    site.server.clear_requests();
    EXPECT_EQ(sentence(site.program.call_tool(c.workspace, c.tool, c.arguments, true)), c.sentence)
        << c.name;
    // Malformed arguments or tool names are refused before any request is sent.
    if (c.sentence == kBadCallRequest) {
      EXPECT_TRUE(site.server.requests().empty()) << c.name;
    }
    if (c.sentence == kKeyOtherWorkspace) {
      // A workspace mismatch is found at whoami, the only request sent.
      EXPECT_EQ(site.server.requests().size(), 1u) << c.name;  // no tools/list
    }
    EXPECT_TRUE(site.received("tools/call").empty()) << c.name;
  }
  // A tool beyond an incomplete list.
  std::vector<Json> many;
  for (int i = 0; i < 25; ++i) many.push_back({{"name", "tool_" + std::to_string(i)}});
  site.demo->set_tools(many);
  site.demo->set_page_size(1);
  // tool_24 lies beyond the 20 listed pages, so with the list incomplete the answer is
  // kListIncomplete, not kToolUnavailable; tool_3 was listed and runs.
  EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, "tool_24", Json::object(), true)),
            kListIncomplete);
  EXPECT_TRUE(site.program.call_tool(kWorkspace, "tool_3", Json::object(), true).ok);
  // A workspace-check failure of the exchange keeps its own sentence.
  site.demo->set_fault("whoami", {.status = 429});
  EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, "tool_3", Json::object(), true)),
            kRateLimited);
}

TEST_P(Answers, TheCallsAnswerIsMappedAndItsResultPassedOnUnchanged) {
  Site site(GetParam());
  site.program.put_key(site.key);
  Json answer;
  // The hook reads answer by reference, so each case only reassigns it to change what the demo
  // answers to tools/call.
  site.demo->set_answer_hook([&answer](const Json& request) -> std::optional<Json> {
    if (request["method"] != "tools/call") return std::nullopt;
    return answer;
  });
  // 239 ASCII bytes, one three-byte UTF-8 sequence, then tail: cutting at 240 characters keeps the
  // whole sequence and drops tail, so the cut counts characters, not bytes.
  const std::string long_message = std::string(239, 'm') + "\xe2\x82\xac" + "tail";
  struct Case {
    const char* name;
    Json answer;
    std::string expected;  // the answer text or the error sentence
    bool ok;
  } cases[] = {
      {"nested result, keys sorted, numbers kept",
       Json::parse(R"({"jsonrpc":"2.0","id":"other","result":{"z":[{"b":1.5,"a":-7}],)"
                   R"("content":[],"big":12345678901234,"u":"\u00e9\u2028"}})"),
       "{\"big\":12345678901234,\"content\":[],\"u\":\"\xc3\xa9\xe2\x80\xa8\",\"z\":[{\"a\":-7,"
       "\"b\":1.5}]}",
       true},
      {"tool error flag", Json::parse(R"({"result":{"isError":true,"content":[]}})"),
       R"({"content":[],"isError":true})", true},
      {"null result", Json::parse(R"({"result":null})"), "null", true},
      {"error message cut to 240 characters", Json{{"error", {{"message", long_message}}}},
       std::string(239, 'm') + "\xe2\x82\xac", false},
      {"error without message", Json::parse(R"({"error":{"code":-1}})"), kToolError, false},
      {"error null", Json::parse(R"({"error":null})"), kToolError, false},
      {"error and result", Json::parse(R"({"error":{"message":"Denied"},"result":{}})"), "Denied",
       false},
      {"array answer", Json::parse(R"([{"result":{}}])"), kNoResult, false},
      {"neither", Json::parse(R"({"jsonrpc":"2.0","id":1})"), kNoResult, false},
  };
  // One Site serves every case; only the answer to tools/call changes.
  for (const auto& c : cases) {
    answer = c.answer;
    auto got = site.program.call_tool(kWorkspace, "list_tasks", Json::object(), false);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // A success is compared by its JSON, a failure by its sentence.
    EXPECT_EQ(got.ok ? got.json : got.text(), c.expected) << c.name;
  }
}

TEST(McpDevsite, ACutNameNeverRunsAnotherToolWithoutItsConfirmation) {
  Site site;
  site.program.put_key(site.key);
  // The 127-byte read-only name cut to 120 bytes equals the whole name of the changing tool.
  const std::string whole = "report_" + std::string(120, 'x');  // read-only
  const std::string cut = whole.substr(0, 120);                 // changes the workspace
  site.demo->set_tools({{{"name", whole}, {"annotations", {{"readOnlyHint", true}}}},
                        {{"name", cut}, {"annotations", {{"readOnlyHint", false}}}}});

  auto listed = site.program.verify_stored();
  ASSERT_TRUE(listed.ok) << listed.text();
  // The listing shows both tools under the same cut name, each with its own readOnly flag.
  auto tools = Json::parse(listed.json)["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], cut);  // shown cut
  EXPECT_EQ(tools[0]["readOnly"], true);
  EXPECT_EQ(tools[1]["name"], cut);
  EXPECT_EQ(tools[1]["readOnly"], false);

  // The page names the cut name: the tool of that whole name needs its confirmation.
  EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, cut, Json::object(), false)),
            kConfirmFirst);
  EXPECT_TRUE(site.received("tools/call").empty());
  auto confirmed = site.program.call_tool(kWorkspace, cut, Json::object(), true);
  ASSERT_TRUE(confirmed.ok) << confirmed.text();
  auto calls = site.received("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  // The call sends the cut name, which is the changing tool's whole name.
  EXPECT_EQ(Json::parse(calls[0].body)["params"]["name"], cut);

  // Without a tool of that whole name, the cut name calls nothing.
  site.server.clear_requests();
  site.demo->set_tools({{{"name", whole}, {"annotations", {{"readOnlyHint", true}}}}});
  // Only the long read-only tool remains; its whole name is not the cut name, so nothing matches.
  EXPECT_EQ(sentence(site.program.call_tool(kWorkspace, cut, Json::object(), false)),
            kToolUnavailable);
  EXPECT_TRUE(site.received("tools/call").empty());
}

// Runs the demo site with and without an MCP key: with one, storing it succeeds for the account's
// workspace; without, a fresh key is rejected by the service.
TEST(McpDevsite, TheDemoSiteAcceptsOnlyTheKeyItWasStartedWith) {
  for (bool with_key : {true, false}) {
    devsite::Server server;
    devsite::DemoAccount account;
    account.password = "unused-password";
    account.mcp_key = with_key ? fresh_key() : "";
    devsite::DemoSite demo_site(account);
    devsite::install_site_routes(server, demo_site);
    ASSERT_TRUE(server.start());
    Program program(server.connect_to());
    auto stored = program.store_token(with_key ? account.mcp_key : fresh_key(), account.tenant_id);
    if (with_key) {
      ASSERT_TRUE(stored.ok) << stored.text();
      EXPECT_EQ(Json::parse(stored.json)["workspaceId"], account.tenant_id);
    } else {
      EXPECT_EQ(sentence(stored), kKeyRejected);
      // An empty key is refused before anything is sent.
      EXPECT_EQ(sentence(program.store_token("", account.tenant_id)), kInvalidKey);
    }
    server.stop();
  }
}

TEST(McpDevsite, TheKeyNeverReachesThePageOrTheProgramsOutput) {
  std::vector<std::string> answers;
  std::string key;
  std::vector<std::pair<std::string, devsite::RecordedRequest>>
      requests;  // with the key of its run
  std::string output;
  {
    testing::OutputCapture capture;
    for (auto mode : {McpDemo::Answers::Json, McpDemo::Answers::EventStream}) {
      Site site(mode);
      key = site.key;
      // A service that echoes the key in an error message.
      site.demo->set_answer_hook([&key](const Json& request) -> std::optional<Json> {
        if (request["method"] != "tools/call" || request["params"]["name"] != "archive_contact")
          return std::nullopt;
        return Json{{"jsonrpc", "2.0"},
                    {"id", request["id"]},
                    {"error", {{"code", -32001}, {"message", "Key " + key + " may not archive"}}}};
      });
      // Twelve commands per mode, each adding one answer, which the count of 2 * 12 below relies
      // on.
      site.program.store_token(key + "  ", kWorkspace);
      site.program.store_token(key, "other");
      site.program.has_token();
      site.program.verify_stored();
      site.program.call_tool(kWorkspace, "find_contact", {{"query", "Ada"}}, false);
      site.program.call_tool(kWorkspace, "create_task", {{"title", "t"}}, false);
      site.program.call_tool(kWorkspace, "archive_contact", {{"contactId", "c1"}}, true);
      site.program.call_tool("other", "list_tasks", Json::object(), false);
      site.demo->set_fault("tools/list", {.status = 401});
      site.program.verify_stored();
      site.demo->set_fault("tools/list", {.body = McpDemo::BodyFault::OverCap});
      site.program.call_tool(kWorkspace, "list_tasks", Json::object(), false);
      site.program.clear_token();
      // A 15-byte prefix is refused as invalid; the checks below search for that same prefix in
      // answers and output.
      site.program.store_token(key.substr(0, 15), kWorkspace);
      for (const auto& a : site.program.answers()) answers.push_back(a);
      for (const auto& r : site.server.requests()) requests.emplace_back(key, r);
    }
    output = capture.finish();
  }
  ASSERT_EQ(answers.size(), 2u * 12);
  // Failures name the answer's position only: the texts might hold the key.
  std::set<std::string> keys;
  for (const auto& [k, r] : requests) keys.insert(k);
  // The two runs used two different keys.
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) {
    for (std::size_t i = 0; i < answers.size(); ++i)
      EXPECT_EQ(answers[i].find(k.substr(0, 15)), std::string::npos) << "answer " << i;
    EXPECT_EQ(output.find(k.substr(0, 15)), std::string::npos) << "in the output";
  }
  // On the wire the key travels only in the Authorization header.
  for (const auto& [k, r] : requests) {
    std::size_t in_head = 0;
    // Counts every occurrence of the key in the raw head; exactly one, the Authorization value, is
    // allowed.
    for (std::size_t at = r.raw_head.find(k); at != std::string::npos;
         at = r.raw_head.find(k, at + 1))
      ++in_head;
    EXPECT_EQ(in_head, 1u) << r.target;
    EXPECT_TRUE(r.header("authorization") && *r.header("authorization") == "Bearer " + k);
    EXPECT_EQ(r.body.find(k), std::string::npos) << r.target;
  }
}

}  // namespace
}  // namespace lh::mcp
