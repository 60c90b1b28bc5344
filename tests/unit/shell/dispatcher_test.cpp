#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "chat_realtime/stream_rules.h"
#include "framework/ipc.h"
#include "net/http.h"
#include "shell/command_bodies.h"
#include "shell/commands.h"
#include "shell_fixture.h"
#include "site_api/services.h"

using namespace lh;
using namespace lh::shell;
using namespace lh::shell::testing;

namespace {

const std::set<std::string> kImmediate = {
    "api_mfa_use_code",        "api_mfa_device_state",  "api_cancel_mfa",
    "api_has_session",         "api_open_account_link", "api_forget_board_attachment",
    "api_chat_stream_context", "api_start_chat_stream", "api_stop_chat_stream",
    "mcp_has_token",           "mcp_clear_token"};

const std::vector<std::string> kAll = {"api_sign_in",
                                       "api_sign_in_mfa",
                                       "api_mfa_use_code",
                                       "api_mfa_device_state",
                                       "api_cancel_mfa",
                                       "api_has_session",
                                       "api_request",
                                       "api_switch_tenant",
                                       "api_logout",
                                       "api_reply_draft_scope",
                                       "api_open_account_link",
                                       "api_site_state",
                                       "api_open_site",
                                       "api_open_site_entry",
                                       "api_open_email_link",
                                       "api_pairing_start",
                                       "api_pairing_poll",
                                       "api_pairing_cancel",
                                       "api_pairing_redeem",
                                       "api_upload_attachment",
                                       "api_upload_page_asset",
                                       "api_upload_brand_asset",
                                       "api_upload_chat_attachment",
                                       "api_reserve_board_attachment",
                                       "api_transfer_board_attachment",
                                       "api_confirm_board_attachment",
                                       "api_forget_board_attachment",
                                       "api_chat_stream_context",
                                       "api_start_chat_stream",
                                       "api_stop_chat_stream",
                                       "mcp_has_token",
                                       "mcp_clear_token",
                                       "mcp_store_token",
                                       "mcp_verify_stored",
                                       "mcp_call_tool"};

std::string missing_origin(const std::string& command) {
  return err("invalid args `apiOrigin` for command `" + command + "`: command " + command +
             " missing required key apiOrigin");
}

}  // namespace

TEST(CommandTable, HoldsTheThirtyFiveNamesWithTheirModes) {
  ASSERT_EQ(command_table().size(), 35u);
  std::set<std::string> names;
  for (const auto& spec : command_table()) {
    names.insert(std::string(spec.name));
    EXPECT_EQ(spec.mode == RunMode::Immediate, kImmediate.contains(std::string(spec.name)))
        << spec.name;
    bool carries_bytes = spec.name.find("upload") != std::string_view::npos ||
                         spec.name == "api_transfer_board_attachment";
    bool streams = spec.stream_key == "bytes";
    if (streams) {
      EXPECT_EQ(spec.mode, RunMode::Task) << spec.name;
      EXPECT_TRUE(carries_bytes) << spec.name;
    }
  }
  EXPECT_EQ(names, std::set<std::string>(kAll.begin(), kAll.end()));
}

TEST(Dispatcher, ImmediateCommandsAnswerBeforeDispatchReturnsTasksLater) {
  auto s = start();
  for (const auto& name : kAll) {
    auto id = s->backend->invoke("main", name, "{}");
    if (kImmediate.contains(name)) {
      EXPECT_EQ(s->backend->answer_count(id), 1u) << name;
    } else {
      // The task's answer travels through the main queue, which has not run yet.
      EXPECT_EQ(s->backend->answer_count(id), 0u) << name;
    }
    auto answer = s->await(id);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.json, missing_origin(name)) << name;
    s->app().runtime().wait_idle();
    s->backend->pump();
    EXPECT_EQ(s->backend->answer_count(id), 1u) << name;
  }
}

TEST(Dispatcher, BodiesRunOnceTheArgumentsAreRead) {
  auto s = start();
  const std::string origin = R"("apiOrigin":"https://localhost")";
  struct Case {
    const char* command;
    std::string payload;
    std::string answer;
  } cases[] = {
      {"mcp_has_token", "{" + origin + "}", "false"},
      {"api_logout", R"({"apiOrigin":"https://localhost:8443"})", err(bodies::kOriginRefused)},
      {"api_logout", R"({"apiOrigin":"HTTPS://LOCALHOST"})", err(bodies::kOriginRefused)},
      {"api_has_session", "{" + origin + ",\"unknown\":1}", "false"},
      // Nothing stored and no session cookie: there is no session to hand over.
      {"api_open_site", "{" + origin + "}", err("site_session_missing")},
      {"api_open_site", "{" + origin + R"(,"destination":null})", err("site_session_missing")},
      {"api_request", "{" + origin + R"(,"method":"POST","path":"/api/auth/login","body":null})",
       err("Use the native account sign-in commands")},
      // No key is stored: that is found before the arguments are looked at.
      {"mcp_call_tool",
       "{" + origin + R"(,"workspaceId":"w","toolName":"t","arguments":null,"confirmed":false})",
       err("No MCP key is saved for this environment")},
      // No context was handed out: neither names a current page load.
      {"api_stop_chat_stream", "{" + origin + R"(,"context":["1","2"],"ticket":3,"streamId":"s"})",
       err(chat_realtime::kChatUpdatesUnavailable)},
      {"api_start_chat_stream",
       "{" + origin +
           R"(,"conversationId":"c","context":{"document":"1","session":"0"},"ticket":1,"streamId":"s","channel":"__CHANNEL__:4"})",
       err(chat_realtime::kChatUpdatesUnavailable)},
      {"api_reserve_board_attachment",
       "{" + origin + R"(,"metadata":["u","a","b","c","d",1,"f.png","image/png",3,"ab"]})",
       err("Choose valid original Board attachment metadata")},
      {"api_upload_page_asset",
       "{" + origin +
           R"(,"pageId":"-p","fileName":"a.png","mimeType":"image/png","bytes":[1,2,3]})",
       err("Choose a valid page before uploading its logo")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s->call("main", c.command, c.payload), c.answer) << c.command << " " << c.payload;
}

// The site-API bodies run over the program's one credential store and answer in their own words.
TEST(Dispatcher, SiteApiBodiesReachTheStoreAndTheirChecks) {
  auto s = start();
  const std::string refused = R"({"apiOrigin":"https://localhost.evil"})";
  EXPECT_EQ(s->call("main", "api_has_session", refused), err(bodies::kOriginRefused));
  EXPECT_EQ(s->call("main", "api_request",
                    R"({"apiOrigin":"https://localhost.evil","method":"GET","path":"/api/x"})"),
            err(bodies::kOriginRefused));
  EXPECT_EQ(s->call("main", "api_has_session", R"({"apiOrigin":"https://localhost"})"), "false");
  ASSERT_TRUE(s->store->write("lanternhook.desktop.dev:localhost", "em_session", "a.b"));
  EXPECT_EQ(s->call("main", "api_has_session", R"({"apiOrigin":"https://localhost"})"), "true");
  EXPECT_EQ(s->call("main", "api_request",
                    R"({"apiOrigin":"https://localhost","method":"PO ST","path":"/api/x"})"),
            err("Invalid HTTP method"));
  // The multi-factor commands check the caller and the challenge text before any record.
  const std::string mfa = R"({"apiOrigin":"https://localhost","challenge":"not-a-uuid"})";
  for (std::string name :
       {"api_sign_in_mfa", "api_mfa_use_code", "api_mfa_device_state", "api_cancel_mfa"})
    EXPECT_EQ(s->call("main", name, mfa), err(bodies::kVerificationUnavailable)) << name;
  EXPECT_EQ(
      s->call(
          "main", "api_cancel_mfa",
          R"({"apiOrigin":"https://localhost","challenge":"0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b"})"),
      "false");
  EXPECT_EQ(
      s->call(
          "main", "api_sign_in",
          R"({"apiOrigin":"https://localhost","email":"a@b","password":"x","action":"Register"})"),
      err("Choose a supported account action"));
}

TEST(Dispatcher, UnknownNamesAndCaseVariantsAreNotFound) {
  auto s = start();
  for (std::string name : {"API_LOGOUT", "Api_logout", "api_logout ", " api_logout", "api_logout2",
                           "", "api_has_Session"}) {
    EXPECT_EQ(s->call("main", name, "{}"), err("Command " + name + " not found")) << name;
  }
}

TEST(Dispatcher, GateRefusesSitePagesAndUngrantedFrameworkCommands) {
  auto s = start();
  framework::WindowConfig site;
  site.label = "site";
  site.url = "https://localhost/overview";
  ASSERT_TRUE(s->app().create_window(site));
  for (std::string name : {"api_request", "api_has_session", "plugin:event|listen", "nope"})
    EXPECT_EQ(s->call("site", name, R"({"apiOrigin":"https://localhost"})"),
              err("Command " + name + " not allowed by ACL"));
  for (std::string name :
       {"plugin:window|set_size", "plugin:window|inner_size",
        "plugin:credential-store|get_password", "plugin:event|emit", "plugin:app|version"})
    EXPECT_EQ(s->call("main", name, "{}"), err("Command " + name + " not allowed by ACL"));
  auto listen = s->await(
      s->backend->invoke("main", "plugin:event|listen", R"({"event":"site-return","handler":9})"));
  EXPECT_TRUE(listen.ok);
  auto unlisten = s->await(s->backend->invoke(
      "main", "plugin:event|unlisten", R"({"event":"site-return","eventId":)" + listen.json + "}"));
  EXPECT_TRUE(unlisten.ok);
  // main showing a remote page is not the program's own page.
  s->backend->set_url("main", "https://localhost/overview");
  EXPECT_EQ(s->call("main", "api_logout", "{}"), err("Command api_logout not allowed by ACL"));
}

TEST(Dispatcher, EveryCallIsAnsweredExactlyOnce) {
  auto s = start();
  auto doubles = framework::ResponderStats::double_answers();
  auto drops = framework::ResponderStats::dropped_unanswered();
  std::vector<std::uint32_t> ids;
  for (int round = 0; round < 4; ++round)
    for (const auto& name : kAll)
      ids.push_back(s->backend->invoke("main", name, R"({"apiOrigin":"https://localhost"})"));
  // Some commands read the cookie store, which needs the main thread to keep turning.
  s->backend->run_until(
      [&] {
        for (auto id : ids)
          if (s->backend->answer_count(id) == 0) return false;
        return true;
      },
      std::chrono::seconds(60));
  s->app().runtime().wait_idle();
  s->backend->pump();
  for (auto id : ids) EXPECT_EQ(s->backend->answer_count(id), 1u);
  EXPECT_EQ(framework::ResponderStats::double_answers(), doubles);
  EXPECT_EQ(framework::ResponderStats::dropped_unanswered(), drops);
}

namespace {
class HeaderRecorder final : public net::Transport {
 public:
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(net::Request r) override {
    std::lock_guard lock(mutex);
    for (const auto& [name, value] : r.headers)
      if (name == "Authorization" || name == "Cookie") seen.push_back(name + ": " + value);
    return std::unexpected(net::TransportError::Send);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};
}  // namespace

// A stored browser-paired session wins over a stored em_session for page requests too.
TEST(Dispatcher, PageRequestsCarryTheStoredPairedSession) {
  auto s = start();
  auto transport = std::make_shared<HeaderRecorder>();
  s->app().service<site_api::Services>()->transport = transport;
  ASSERT_TRUE(s->store->write("lanternhook.desktop.dev:localhost", "em_session", "a.b"));
  ASSERT_TRUE(s->store->write(
      "lanternhook.desktop.dev:localhost", "paired_session_v1",
      R"({"token":"paired-token-0123456789","sid":"s1","user_id":"u1","tenant_id":"t1"})"));
  (void)s->call("main", "api_request",
                R"({"apiOrigin":"https://localhost","method":"GET","path":"/api/x"})");
  std::lock_guard lock(transport->mutex);
  EXPECT_EQ(transport->seen,
            std::vector<std::string>{"Authorization: Bearer paired-token-0123456789"});
}
