// Large uploads as the page sends them: main's page (real WebKitGTK) calls the upload commands with
// the file as a byte array, through the bridge, to devsite on https://localhost, which reads the
// bodies back and keeps their SHA-256. While an upload is in flight the program's main thread keeps
// running: a main-thread timer keeps firing and another command is answered while devsite holds the
// upload's answer. Each test runs in a process of its own inside a private network namespace (so
// devsite can hold port 443), on a private X server with a private session bus and keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "../../support/xorshift_bytes.h"
#include "context/app_config.h"
#include "context/asset_provider.h"
#include "devsite/form_upload_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/gtk/gtk_backend.h"
#include "gui_harness.h"
#include "platform/secret_store.h"
#include "shell/run.h"
#include "site_api/session.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/uuid.h"

namespace lh {
namespace {

using framework::gtk::GtkBackend;
using gui_test::page_json;
using gui_test::screenshot;
using gui_test::spin_until;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The page's file: n bytes of a xorshift sequence. The same function in the page script below.
std::string pattern(std::size_t n) {
  return test_support::xorshift_bytes<std::string>(n, 2463534242u, 24);
}

constexpr char kPagePattern[] = R"(
  function pattern(n) {
    const out = new Array(n);
    let x = 2463534242;
    for (let i = 0; i < n; i++) {
      x = (x ^ (x << 13)) >>> 0;
      x = (x ^ (x >>> 17)) >>> 0;
      x = (x ^ (x << 5)) >>> 0;
      out[i] = x >>> 24;
    }
    return out;
  }
  async function sha256hex(bytes) {
    const digest = await crypto.subtle.digest('SHA-256', new Uint8Array(bytes));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  }
)";

struct UploadJourney {
  devsite::DemoSite site{devsite::DemoAccount{.password = "pw-" + util::uuid_v4().value()}};
  devsite::Server server{devsite::ServerOptions{.port = 443}};
  std::shared_ptr<devsite::FormUploads> uploads;
  std::shared_ptr<platform::SecretServiceStore> store =
      std::make_shared<platform::SecretServiceStore>();
  std::shared_ptr<context::EmbeddedAssetProvider> assets =
      std::make_shared<context::EmbeddedAssetProvider>(
          context::FrontendAssets(context::embedded_frontend_table()), context::production_csp());
  std::shared_ptr<GtkBackend> backend;
  std::atomic<int> ticks{0};
  // For the log only, never asserted: the longest wait between two ticks of the timer.
  std::int64_t last_tick_us = 0;
  std::int64_t longest_gap_us = 0;

  UploadJourney() {
    devsite::install_site_routes(server, site);
    uploads = devsite::install_form_upload_routes(server, site);
    auto started = server.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    GtkBackend::Options options;
    options.assets = assets;
    options.cookie_store = store;
    options.trusted_certificates.push_back({"localhost", read_file(LH_DEV_SERVER_CERT)});
    backend = std::make_shared<GtkBackend>(std::move(options));
  }
  ~UploadJourney() { server.stop(); }

  // Runs the program; `body` runs inside its event loop, and the program ends after it however it
  // ended.
  int run(std::function<void()> body) {
    backend->post_main([this, body = std::move(body)] {
      body();
      const std::string gap = std::to_string(longest_gap_us / 1000);
      ::testing::Test::RecordProperty("longest_main_thread_gap_ms", gap);
      std::printf("longest wait between main-thread timer ticks: %s ms\n", gap.c_str());
      if (::testing::Test::HasFailure() && main_view()) (void)screenshot(main_view(), "failure");
      backend->request_exit(0);
    });
    shell::RunOptions options;
    options.args = {LH_PROGRAM_PATH};
    options.backend = backend;
    options.assets = assets;
    options.credential_store = store;
    return shell::run(std::move(options)).exit_code.value_or(-1);
  }

  WebKitWebView* main_view() const { return backend->webview("main"); }
  std::string js(const std::string& body) const {
    return main_view() ? page_json(main_view(), body) : "no main webview";
  }

  // The sign-in screen is up; a session of the demo user is stored as a sign-in would store it,
  // and a main-thread timer starts counting.
  void prepare() {
    ASSERT_TRUE(spin_until([&] { return main_view() != nullptr; }));
    ASSERT_TRUE(spin_until(
        [&] { return js("return !document.getElementById('login').hidden") == "true"; }));
    ASSERT_TRUE(store->write(site_api::credential_service_name("https://localhost"), "em_session",
                             site.issue_session(site.now_ms())));
    last_tick_us = g_get_monotonic_time();
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<UploadJourney*>(data);
          ++self->ticks;
          const std::int64_t now = g_get_monotonic_time();
          self->longest_gap_us = std::max(self->longest_gap_us, now - self->last_tick_us);
          self->last_tick_us = now;
          return G_SOURCE_CONTINUE;
        },
        this);
    ASSERT_EQ(js(std::string(kPagePattern) + "window.__pattern = pattern; "
                                             "window.__sha256hex = sha256hex; return 1;"),
              "1");
  }

  // Starts the call in the page without waiting for it; its answer lands in window.__answer.
  void start_call(const std::string& command, const std::string& args_script) {
    ASSERT_EQ(js("window.__answer = null; const args = await (async () => {" + args_script +
                 "})(); window.__LH_INTERNALS__.invoke(" + util::json_string(command) +
                 ", args).then((v) => { window.__answer = JSON.stringify(v); }, (e) => { "
                 "window.__answer = 'error: ' + JSON.stringify(e); }); return 1;"),
              "1");
  }

  // Holds the upload's answer at devsite until the main thread has shown it is alive: its timer
  // fired three more times and another command was answered meanwhile. Then lets the answer go and
  // waits for it in the page.
  void answer_while_responsive(std::size_t uploads_before) {
    ASSERT_TRUE(spin_until([&] { return uploads->received_count() > uploads_before; }))
        << "the upload did not arrive; page says " << js("return window.__answer");
    const int at_arrival = ticks.load();
    EXPECT_TRUE(spin_until([&] { return ticks.load() >= at_arrival + 3; }));
    EXPECT_EQ(js("return await window.__LH_INTERNALS__.invoke('api_has_session', "
                 "{ apiOrigin: 'https://localhost' })"),
              "true");
    EXPECT_EQ(js("return window.__answer"), "null") << "answered before devsite let it go";
  }

  // The call's answer once the page has it (null JSON when it never came or is not JSON).
  util::Json await_answer() {
    EXPECT_TRUE(spin_until([&] { return js("return window.__answer") != "null"; }));
    return util::Json::parse(util::Json::parse(js("return window.__answer")).get<std::string>(),
                             nullptr, false);
  }

  // Puts `what` and the answer's status at the top of the page, and keeps a screenshot of it.
  void show_answer(const std::string& what, const std::string& name) {
    // The page's entrance transitions end first, so the picture shows the page as the user sees it.
    js("await Promise.all(document.getAnimations()"
       ".filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)"
       ".map((a) => a.finished.catch(() => {}))); return 1;");
    js("const p = document.createElement('p'); p.id = 'upload-result'; p.textContent = " +
       util::json_string(what) + " + JSON.parse(window.__answer).status; " +
       "document.body.prepend(p); return 1;");
    EXPECT_TRUE(screenshot(main_view(), name));
  }
};

TEST(UploadJourney, A25MiBChatAttachmentArrivesWholeWhileTheWindowStaysResponsive) {
  UploadJourney j;
  const std::string expected = util::to_hex(util::sha256(pattern(26214400)));
  auto hold = std::make_shared<devsite::Latch>();
  j.uploads->hold_answers(hold);
  int code = j.run([&] {
    j.prepare();
    j.start_call("api_upload_chat_attachment", R"(
      const bytes = window.__pattern(26214400);
      const checksum = await window.__sha256hex(bytes);
      window.__pageSha = checksum;
      return { apiOrigin: 'https://localhost', conversationId: 'conv_demo',
               uploadId: crypto.randomUUID(), userId: 'user_demo', tenantId: 'tenant_demo',
               fileName: 'Quarterly report (final).pdf', mimeType: 'application/pdf',
               bytes, checksumSha256: checksum };)");
    EXPECT_EQ(j.js("return window.__pageSha"), util::json_string(expected));
    j.answer_while_responsive(0);
    hold->release();
    auto answer = j.await_answer();
    EXPECT_EQ(answer["status"], 201) << answer.dump();
    EXPECT_EQ(answer["body"]["data"]["attachment"]["sha256"], expected);
    EXPECT_EQ(answer["body"]["data"]["attachment"]["size"], 26214400);
    j.show_answer("Chat attachment sent: 25 MiB, status ", "chat_attachment_25mib");
  });
  EXPECT_EQ(code, 0);
  auto received = j.uploads->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].kind, "chat");
  EXPECT_EQ(received[0].size, 26214400u);
  EXPECT_EQ(received[0].sha256, expected);
  EXPECT_EQ(received[0].file_name, "Quarterly report (final).pdf");
}

TEST(UploadJourney, A10MiBKnowledgeFileArrivesWholeWhileTheWindowStaysResponsive) {
  UploadJourney j;
  const std::string expected = util::to_hex(util::sha256(pattern(10485760)));
  const std::string intent = j.uploads->issue_intent();
  auto hold = std::make_shared<devsite::Latch>();
  j.uploads->hold_answers(hold);
  int code = j.run([&] {
    j.prepare();
    j.start_call("api_upload_attachment", R"(
      const bytes = window.__pattern(10485760);
      const checksum = await window.__sha256hex(bytes);
      return { apiOrigin: 'https://localhost', intentId: )" +
                                              util::json_string(intent) + R"(,
               mimeType: 'application/pdf', bytes, checksumSha256: checksum };)");
    j.answer_while_responsive(0);
    hold->release();
    auto answer = j.await_answer();
    EXPECT_EQ(answer["status"], 200) << answer.dump();
    EXPECT_EQ(answer["body"]["data"]["sha256"], expected);
    j.show_answer("Knowledge file sent: 10 MiB, status ", "knowledge_file_10mib");
  });
  EXPECT_EQ(code, 0);
  auto received = j.uploads->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].kind, "knowledge");
  EXPECT_EQ(received[0].size, 10485760u);
  EXPECT_EQ(received[0].sha256, expected);
}

}  // namespace
}  // namespace lh
