#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "devsite/server.h"
#include "mcp/answer_rules.h"
#include "mcp/key.h"
#include "mcp/tool_call.h"
#include "mcp_env.h"
#include "net/http.h"
#include "util/uuid.h"

// The child's environment is copied from this, minus any earlier key entry.
extern char** environ;

namespace lh::mcp {
namespace {

using testing::PageAnswer;
using testing::Program;
using util::Json;

// SdkPeer checks that the SDK package is installed under this directory and runs server.mjs from
// it.
const std::string kServerDir = LH_MCP_SDK_SERVER_DIR;
const std::string kWorkspace = "tenant_sdk";
// 7 + 113 + 5 = 125 characters, too long for a call.
const std::string kLongName = "report_" + std::string(113, 'x') + "_full";
// Keeping 120 characters drops exactly the "_full" suffix. The test expects two listed tools with
// this cut name, one read-only and one not.
const std::string kCutName = kLongName.substr(0, 120);

// Passed to the peer as "--answers json" or "--answers sse".
enum class Mode { Json, EventStream };

// gtest uses this overload to print a Mode in its messages.
void PrintTo(Mode mode, std::ostream* out) {
  *out << (mode == Mode::Json ? "json" : "event-stream");
}

// A success becomes "<ok ...>", so it can never equal an expected error sentence. A failure yields
// the sentence unquoted, through PageAnswer::text.
std::string sentence(const PageAnswer& a) {
  return a.ok ? "<ok " + a.json + ">" : a.text();
}

// The SDK server as a child process on an ephemeral loopback port, with the development
// certificate. Ends with the test.
class SdkPeer {
 public:
  // Each failure adds a gtest failure and returns with port_ still 0, so ready() is false and the
  // test stops at its ASSERT.
  SdkPeer(Mode mode, const std::string& key) {
    const std::filesystem::path dir(kServerDir);
    if (!std::filesystem::exists(dir / "node_modules/@modelcontextprotocol/sdk/package.json")) {
      ADD_FAILURE() << "The MCP SDK peer's packages are missing: run scripts/setup (npm ci in "
                    << kServerDir << ")";
      return;
    }
    // dup2 onto 1 and 2 gives the child copies without close-on-exec, while both original pipe
    // ends close at exec.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // Node resolves server.mjs and node_modules relative to this directory.
    posix_spawn_file_actions_addchdir_np(&actions, kServerDir.c_str());
    std::vector<std::string> args = {"node",        "server.mjs",
                                     "--cert",      devsite::default_cert_file(),
                                     "--key",       devsite::default_key_file(),
                                     "--workspace", kWorkspace,
                                     "--answers",   mode == Mode::Json ? "json" : "sse"};
    std::vector<char*> argv;
    // data() gives the non-const pointers posix_spawnp wants. They stay valid because args
    // outlives the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The key reaches the peer through its environment, never its command line.
    std::vector<std::string> env_text = {"LH_MCP_PEER_KEY=" + key};
    // Any inherited LH_MCP_PEER_KEY is skipped, so the child sees only this test's key, which
    // comes first.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("LH_MCP_PEER_KEY=")) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp searches PATH for node and returns an error number instead of setting errno,
    // hence strerror(spawned).
    int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed, so read returns 0 once every writer in the child has
    // closed, which the loop takes as the peer having ended.
    out_ = out[0];
    // out_ is kept even on failure so that the destructor closes it. pid_ = -1 keeps the
    // destructor from signalling.
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "node could not be started: " << std::strerror(spawned);
      return;
    }
    // Wait for the line that says it listens (a state, not a time; the bound only ends a hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // The 200 ms poll lets the deadline be checked while no output comes. output_ accumulates
    // because the line may arrive in pieces.
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[512];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;  // the peer ended
      output_.append(buffer, static_cast<std::size_t>(n));
      // A port is parsed only once the newline has arrived. For "listening 40123\n", at + 10 skips
      // the ten characters of "listening " and the substring is "40123".
      if (auto at = output_.find("listening "); at != std::string::npos) {
        auto end = output_.find('\n', at);
        if (end != std::string::npos) port_ = std::stoi(output_.substr(at + 10, end - at - 10));
      }
    }
    // Node's own output goes into the failure message.
    if (port_ == 0) ADD_FAILURE() << "The MCP SDK peer did not start:\n" << output_;
  }
  ~SdkPeer() {
    // waitpid reaps the child after SIGTERM, so the next parameter's peer never overlaps this one.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return port_ != 0; }
  std::string connect_to() const { return "localhost:443:127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string output_;
};

// The peer's own answer to one JSON-RPC request, read apart from the program.
Json direct_result(const std::string& connect_to, const std::string& key, const Json& request) {
  // Its own transport with the same route, so the answer does not depend on the program's client.
  net::TransportSettings settings;
  settings.ca_bundle = net::default_ca_bundle();
  settings.connect_to = {connect_to};
  net::CurlTransport transport(settings);
  net::Request r;
  r.method = "POST";
  r.url = "https://localhost/api/mcp";
  // The peer may answer in either format, so both are accepted. The body is then decoded with the
  // program's answer rules, and both modes yield the same Json.
  r.headers = {{"Authorization", "Bearer " + key},
               {"Accept", "application/json, text/event-stream"},
               {"Content-Type", "application/json"}};
  r.body = request.dump();
  auto response = transport.send(r);
  if (!response) return Json("<not sent>");
  std::string body;
  // An empty optional ends the body. A chunk that is present but failed stops reading with what
  // arrived so far.
  while (auto chunk = (*response)->next_chunk()) {
    if (!*chunk) break;
    body += **chunk;
  }
  auto type = remembered_content_type(net::find_header((*response)->headers(), "Content-Type"));
  auto value = read_answer_body(type, body);
  // Failures become a Json string, so the caller's contains("result") assertion fails and prints
  // it.
  return value ? *value : Json("<" + value.error() + ">");
}

class SdkPeerTest : public ::testing::TestWithParam<Mode> {};
// The suffixes Json and EventStream name each instance.
INSTANTIATE_TEST_SUITE_P(McpSdk, SdkPeerTest, ::testing::Values(Mode::Json, Mode::EventStream),
                         [](const auto& info) {
                           return info.param == Mode::Json ? "Json" : "EventStream";
                         });

TEST_P(SdkPeerTest, StoreListAndCallAgainstTheOfficialSdk) {
  // If uuid_v4 fails, a fixed key is used. The key is unique per run otherwise, so the final leak
  // check can search for it.
  const std::string key = "sdk_" + util::uuid_v4().value_or("fallback-key-0000");
  SdkPeer peer(GetParam(), key);
  ASSERT_TRUE(peer.ready());
  Program program(peer.connect_to());

  // Store: the whole handshake against the SDK, tools as the SDK lists them.
  EXPECT_EQ(sentence(program.store_token(key, "tenant_other")), kOtherWorkspace);
  // A wrong key is rejected and nothing is stored.
  EXPECT_EQ(sentence(program.store_token("wrong-" + key, kWorkspace)), kKeyRejected);
  EXPECT_FALSE(program.stored_key().has_value());
  // Surrounding whitespace is trimmed: the stored key equals key without the tab, space or
  // newline.
  auto stored = program.store_token("\t" + key + " \n", kWorkspace);
  ASSERT_TRUE(stored.ok) << stored.text();
  EXPECT_TRUE(program.stored_key() == key);
  auto workspace = Json::parse(stored.json);
  EXPECT_EQ(workspace["workspaceId"], kWorkspace);
  EXPECT_EQ(workspace["environment"], "sdk-peer");
  EXPECT_EQ(workspace["capabilities"], Json::array({"tools"}));
  EXPECT_EQ(workspace["toolsComplete"], true);
  // Tools come in the SDK's listing order. Both long names appear cut, each keeping its own
  // readOnly flag.
  std::vector<std::pair<std::string, bool>> tools;
  for (const auto& t : workspace["tools"]) tools.emplace_back(t["name"], t["readOnly"]);
  EXPECT_EQ(tools, (std::vector<std::pair<std::string, bool>>{{"lookup_contact", true},
                                                              {"create_note", false},
                                                              {"failing_export", true},
                                                              {kCutName, true},
                                                              {kCutName, false}}));
  const Json& schema = workspace["tools"][0]["inputSchema"];
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["properties"]["email"]["type"], "string");
  EXPECT_EQ(schema["required"], Json::array({"email"}));
  // verify_stored repeats the handshake with the stored key and must give the same workspace JSON.
  EXPECT_EQ(program.has_token().json, "true");
  EXPECT_EQ(program.verify_stored().json, stored.json);

  // A read-only tool: its result arrives exactly as the SDK gives it.
  const Json arguments = {{"email", "ada@example.com"}, {"limit", 3}};
  // A read-only tool needs no confirmation.
  auto found = program.call_tool(kWorkspace, "lookup_contact", arguments, false);
  ASSERT_TRUE(found.ok) << found.text();
  const Json direct =
      direct_result(peer.connect_to(), key,
                    {{"jsonrpc", "2.0"},
                     {"id", 99},
                     {"method", "tools/call"},
                     {"params", {{"name", "lookup_contact"}, {"arguments", arguments}}}});
  ASSERT_TRUE(direct.contains("result")) << direct.dump();
  // Equality with the direct result shows that the program forwards the result unchanged.
  EXPECT_EQ(Json::parse(found.json), direct["result"]);
  EXPECT_EQ(Json::parse(found.json)["structuredContent"]["matches"][0]["score"], 0.5);
  // Position 1, right after the opening brace, means "content" is the first key and its first
  // entry starts with "text".
  EXPECT_EQ(found.json.find("\"content\":[{\"text\":\"Found 1 contact for ada@example.com.\""), 1u)
      << found.json;

  // A tool that changes the workspace runs only when confirmed.
  const Json note = {{"contactId", "c_1"}, {"text", "hello"}};
  // Without confirmation, create_note is refused before anything runs.
  EXPECT_EQ(sentence(program.call_tool(kWorkspace, "create_note", note, false)), kConfirmFirst);
  auto noted = program.call_tool(kWorkspace, "create_note", note, true);
  ASSERT_TRUE(noted.ok) << noted.text();
  EXPECT_EQ(Json::parse(noted.json)["content"][0]["text"], "Noted on c_1: hello");

  // A failure inside the tool is a result with its error flag.
  auto failed = program.call_tool(kWorkspace, "failing_export", Json::object(), false);
  // A tool error is still a successful page answer, marked by isError.
  ASSERT_TRUE(failed.ok) << failed.text();
  EXPECT_EQ(Json::parse(failed.json)["isError"], true);

  // The cut name is the whole name of the changing tool: it needs its confirmation.
  EXPECT_EQ(sentence(program.call_tool(kWorkspace, kCutName, Json::object(), false)),
            kConfirmFirst);
  auto changed = program.call_tool(kWorkspace, kCutName, Json::object(), true);
  ASSERT_TRUE(changed.ok) << changed.text();
  EXPECT_EQ(Json::parse(changed.json)["content"][0]["text"], "changed the workspace");
  // The long name itself is too long for a call.
  EXPECT_EQ(sentence(program.call_tool(kWorkspace, kLongName, Json::object(), false)),
            kBadCallRequest);

  EXPECT_EQ(program.clear_token().json, "null");
  EXPECT_EQ(program.has_token().json, "false");
  // This covers every call, including the rejected store whose token contained the key.
  for (std::size_t i = 0; i < program.answers().size(); ++i)
    EXPECT_EQ(program.answers()[i].find(key), std::string::npos) << "answer " << i;
}

}  // namespace
}  // namespace lh::mcp
