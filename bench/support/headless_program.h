#pragma once
// The program as run() builds it, on the headless backend, the system clock and a credential store
// in memory, signed in to the development site that listens on 127.0.0.1:`port` for
// https://localhost; its board transfers reach the site's blob-storage stand-in there.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board_file.h"
#include "framework/clock.h"
#include "framework/headless/headless_backend.h"
#include "platform/credential_store.h"
#include "shell/run.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "uploads/board/settings.h"
#include "util/uuid.h"

namespace lh::bench {

class HeadlessProgram {
 public:
  HeadlessProgram(std::uint16_t port, const std::string& session) {
    shell::RunOptions o;
    o.backend = backend_;
    o.args = {"/usr/bin/lanternhook-desktop"};
    o.credential_store = store_;
    o.clock = std::make_shared<framework::SystemClock>();
    o.getenv = [](const char*) { return std::optional<std::string>(); };
    o.error_sink = [](std::string_view) {};
    outcome_ = shell::run(std::move(o));
    auto& app = *outcome_.app;
    app.service<site_api::Services>()->transport_settings.connect_to = {"localhost:443:127.0.0.1:" +
                                                                        std::to_string(port)};
    app.service<board_upload::BoardUploadSettings>()->transfer_network = stand_in_network(port);
    (void)store_->write(site_api::credential_service_name("https://localhost"), "em_session",
                        session);
  }
  ~HeadlessProgram() {
    if (outcome_.app) outcome_.app->runtime().shutdown();
  }
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  framework::App& app() { return *outcome_.app; }
  framework::headless::HeadlessBackend& backend() { return *backend_; }

  // How long a call may take before it counts as unanswered.
  std::chrono::minutes answer_within{5};

  // Invokes `command` on the main window and waits for its answer.
  framework::headless::Answer call(const std::string& command, const std::string& text) {
    auto id = backend_->invoke("main", command, text);
    backend_->run_until([&] { return backend_->answer(id).has_value(); }, answer_within);
    auto a = backend_->answer(id);
    return a ? *a : framework::headless::Answer{false, "<no answer>"};
  }

  // A fresh reservation of a board file; its upload id.
  std::optional<std::string> reserve_board_file(std::size_t size, const std::string& checksum) {
    std::string id = *util::uuid_v4();
    nlohmann::json args = {{"apiOrigin", "https://localhost"},
                           {"metadata", board_file_metadata(id, size, checksum)}};
    auto answer = call("api_reserve_board_attachment", args.dump());
    if (answer.json.find(R"("phase":"reserved")") == std::string::npos) return std::nullopt;
    return id;
  }

  // Drops a reservation (the records hold 16 at most).
  void forget_board_file(const std::string& id) {
    call("api_forget_board_attachment", R"({"apiOrigin":"https://localhost","uploadId":")" + id +
                                            R"(","userId":"user_demo","tenantId":"tenant_demo"})");
  }

 private:
  std::shared_ptr<framework::headless::HeadlessBackend> backend_ =
      std::make_shared<framework::headless::HeadlessBackend>();
  std::shared_ptr<platform::MemoryCredentialStore> store_ =
      std::make_shared<platform::MemoryCredentialStore>();
  shell::RunOutcome outcome_;
};

}  // namespace lh::bench
