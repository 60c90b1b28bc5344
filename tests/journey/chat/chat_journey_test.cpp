// The page in the program's own window (real WebKitGTK) follows the demo conversation live: it
// asks for its stream context and starts a stream through the bridge, and the stream's messages
// come over its channel in order from the development site on https://localhost. Runs in a
// private network namespace, on a private X server with a private session bus and keyring.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "context/app_config.h"
#include "context/asset_provider.h"
#include "devsite/chat_stream_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"
#include "platform/secret_store.h"
#include "shell/run.h"
#include "site_api/session.h"
#include "util/uuid.h"

namespace lh {
namespace {

using framework::gtk::GtkBackend;
using gui_test::page_json;
using gui_test::screenshot;
using gui_test::spin_until;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ChatJourney, ChatStreamReachesTheMainPageInOrder) {
  devsite::DemoSite site(devsite::DemoAccount{.password = "pw-" + util::uuid_v4().value_or("x")});
  devsite::Server server{devsite::ServerOptions{.port = 443}};
  devsite::install_site_routes(server, site);
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  auto store = std::make_shared<platform::SecretServiceStore>();
  auto assets = std::make_shared<context::EmbeddedAssetProvider>(
      context::FrontendAssets(context::embedded_frontend_table()), context::production_csp());
  GtkBackend::Options options;
  options.assets = assets;
  options.cookie_store = store;
  options.trusted_certificates.push_back({"localhost", read_file(LH_DEV_SERVER_CERT)});
  auto backend = std::make_shared<GtkBackend>(std::move(options));
  auto js = [&](const std::string& body) {
    WebKitWebView* view = backend->webview("main");
    return view ? page_json(view, body) : std::string("no main webview");
  };

  auto journey = [&] {
    ASSERT_TRUE(spin_until([&] { return backend->webview("main") != nullptr; }));
    // The sign-in screen, after the page's own connection check.
    ASSERT_TRUE(spin_until(
        [&] { return js("return !document.getElementById('login').hidden") == "true"; }));
    // A password session is stored, as a sign-in in this window leaves it.
    ASSERT_TRUE(store->write(site_api::credential_service_name("https://localhost"), "em_session",
                             site.issue_session(site.now_ms())));
    ASSERT_EQ(js(R"(
      const internals = window.__LH_INTERNALS__;
      window.__chat = [];
      const channel = internals.transformCallback((data) => window.__chat.push(data));
      const apiOrigin = 'https://localhost';
      const context = await internals.invoke('api_chat_stream_context', { apiOrigin });
      return await internals.invoke('api_start_chat_stream', {
        apiOrigin, conversationId: 'conv_demo', context, ticket: 1, streamId: 'page-stream-1',
        channel: '__CHANNEL__:' + channel });)"),
              "null");
    // Connecting, live, the eight events, the site's close event and the stream's end.
    ASSERT_TRUE(spin_until([&] { return js("return window.__chat.length") == "12"; }))
        << js("return window.__chat");
    std::string text = js(R"(
      const ordered = [...window.__chat].sort((a, b) => a.index - b.index);
      const list = document.createElement('ol');
      list.id = 'chat-stream-log';
      list.style.cssText = 'position:fixed;top:8px;right:8px;z-index:99;background:#fff;' +
        'color:#111;font:13px monospace;padding:8px 8px 8px 32px;border:1px solid #888';
      for (const { message: m } of ordered) {
        const item = document.createElement('li');
        item.textContent = m.kind + (m.sequence !== undefined ? ' #' + m.sequence : '') +
          (m.eventId ? ' (id ' + m.eventId + ')' : '');
        list.append(item);
      }
      document.body.append(list);
      return ordered;)");
    auto messages = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(messages.is_array()) << text;
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["index"], i);
      const auto& m = messages[i]["message"];
      EXPECT_EQ(m["streamId"], "page-stream-1");
      EXPECT_EQ(m["ticket"], 1);
      EXPECT_EQ(m["conversationId"], "conv_demo");
      std::string k = m["kind"];
      if (m.contains("sequence")) k += ":" + std::to_string(m["sequence"].get<int>());
      if (m.contains("eventId")) k += "#" + m["eventId"].get<std::string>();
      seen.push_back(k);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "live", "message:1#1", "message:2#2",
                                              "reaction:3#3", "edit:4#4", "read_cursor:4#5",
                                              "membership:0#6", "delete:5#7", "message:6#8",
                                              "closed", "closed"}));
    // Once the page's entrance animations are over, as the user sees it then.
    js(R"(
      const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => null)));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return 1;)");
    EXPECT_TRUE(screenshot(backend->webview("main"), "chat-stream-events"));
  };
  // A failed step still ends the program.
  backend->post_main([&] {
    journey();
    backend->request_exit(0);
  });
  shell::RunOptions run;
  run.args = {"lanternhook-desktop"};
  run.backend = backend;
  run.assets = assets;
  run.credential_store = store;
  auto outcome = shell::run(std::move(run));
  EXPECT_EQ(outcome.exit_code.value_or(-1), 0);
  server.stop();
}

}  // namespace
}  // namespace lh
