#pragma once
// The program as run() builds it (headless backend, its own site-API services and records) talking
// to an in-process devsite that serves the demo account and its boards. Commands go through the
// dispatcher exactly as the page sends them.
#include <gtest/gtest.h>

#include <string>

#include "../../../unit/shell/shell_fixture.h"
#include "devsite/board_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "uploads/board/uploads.h"
#include "util/json.h"
#include "util/uuid.h"

namespace lh::board_upload::testing {

inline devsite::DemoAccount demo_account() {
  devsite::DemoAccount a;
  a.password = "correct horse";
  return a;
}

struct ProgramEnv {
  devsite::Server server;
  devsite::DemoSite site{demo_account()};
  std::shared_ptr<devsite::DemoBoards> boards;
  std::unique_ptr<shell::testing::Started> program;

  explicit ProgramEnv(std::vector<devsite::DemoBoard> demo = devsite::demo_boards()) {
    devsite::install_site_routes(server, site);
    boards = devsite::install_board_routes(server, site, std::move(demo));
    program = shell::testing::start();
    auto clock = program->clock;
    site.set_time_source([clock] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 clock->system_now().time_since_epoch())
          .count();
    });
    auto started = server.start();
    EXPECT_TRUE(started) << started.error();
    services().transport_settings.connect_to = {server.connect_to()};
  }
  ~ProgramEnv() {
    if (program && program->outcome.app) program->app().runtime().shutdown();
    server.stop();
  }

  // The program's own site-API services (hooks as the program wires them).
  site_api::Services& services() { return *program->app().service<site_api::Services>(); }
  Uploads& uploads() { return *program->app().state<Uploads>(); }
  std::string service_name() { return site_api::credential_service_name("https://localhost"); }

  // A session the site knows, stored as the program's em_session.
  std::string sign_in() {
    std::string token = site.issue_session(site.now_ms());
    EXPECT_TRUE(program->store->write(service_name(), "em_session", token));
    return token;
  }
  // A change of the stored session as the account commands make it: under SESSION_LOCK, through
  // the program's services.
  void change_session(std::optional<std::string> value) {
    auto guard = services().locks.session.lock();
    auto changed = site_api::store_site_session(services(), services().origin, value);
    EXPECT_TRUE(changed) << changed.error();
  }

  std::string call(const std::string& command, const std::string& payload) {
    return program->call("main", command, payload);
  }
  std::string reserve(const nlohmann::json& metadata) {
    nlohmann::json payload = {{"apiOrigin", "https://localhost"}, {"metadata", metadata}};
    return call("api_reserve_board_attachment", payload.dump());
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path());
    return out;
  }
  std::optional<UploadPhase> phase(const std::string& id) {
    auto guard = uploads().state.lock();
    auto it = guard->records.find(id);
    if (it == guard->records.end()) return std::nullopt;
    return it->second.phase;
  }
};

// Metadata of a file for item 2 of the demo roadmap board.
inline nlohmann::json roadmap_metadata(std::string upload_id = *util::uuid_v4()) {
  return {{"uploadId", upload_id},
          {"userId", "user_demo"},
          {"tenantId", "tenant_demo"},
          {"boardId", "board_roadmap"},
          {"publicId", "roadmap"},
          {"seq", 2},
          {"fileName", "Q3 plan (final).pdf"},
          {"mimeType", "application/pdf"},
          {"size", 1234},
          {"checksumSha256", std::string(64, 'a')}};
}

// The page's answer {"status", "body", "retryAfter"} of a board refusal.
inline std::string refusal(int status, const std::string& code) {
  return R"({"status":)" + std::to_string(status) + R"(,"body":{"error":{"code":")" + code +
         R"(","message":"The original Board upload could not be confirmed. Review it before another upload."},"ok":false},"retryAfter":null})";
}

}  // namespace lh::board_upload::testing
