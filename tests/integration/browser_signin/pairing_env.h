#pragma once
// The program as it starts (shell::run on the headless backend, its own wiring and dispatcher) on a
// fake clock, talking to an in-process devsite that serves the demo account; the system's URL
// opener replaced by a recording one. Commands go through the bridge as the page sends them.
#include <gtest/gtest.h>

#include <set>

#include "../support/program_on_devsite.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "platform/url_opener.h"
#include "site_api/paired_session.h"
#include "site_api/session.h"
#include "site_host/site_platform.h"
#include "util/json.h"
#include "util/uuid.h"

namespace lh::browser_signin::testing {

inline constexpr char kOrigin[] = "https://localhost";
inline constexpr char kService[] = "lanternhook.desktop.dev:localhost";
inline constexpr char kNotConfirmed[] =
    "Browser sign-in could not be confirmed. Start a new sign-in request.";
inline constexpr char kReplaced[] = "This sign-in request was cancelled or replaced.";

using shell::testing::err;

inline std::string status(const char* s) {
  return std::string(R"({"status":")") + s + "\"}";
}

struct Program : test_support::ProgramOnDevsite {
  std::shared_ptr<platform::RecordingUrlOpener> opener =
      std::make_shared<platform::RecordingUrlOpener>();

  explicit Program(std::string password = "correct horse")
      : ProgramOnDevsite(devsite::DemoAccount{.password = std::move(password)}) {
    site_host::SitePlatform platform;
    platform.url_opener = opener;
    s->app().provide(std::make_shared<site_host::SitePlatform>(platform));
  }

  std::string call(const std::string& command, const util::Json& args) {
    return s->call("main", command, util::dump_json(args));
  }
  std::string start(const std::string& id, const util::Json& provider = nullptr,
                    const std::string& email = "demo@lanternhook.test") {
    return call(
        "api_pairing_start",
        {{"apiOrigin", kOrigin}, {"email", email}, {"provider", provider}, {"attemptId", id}});
  }
  std::string poll(const std::string& id) {
    return call("api_pairing_poll", {{"apiOrigin", kOrigin}, {"attemptId", id}});
  }
  std::string redeem(const std::string& code, const std::string& id) {
    return call("api_pairing_redeem", {{"apiOrigin", kOrigin}, {"code", code}, {"attemptId", id}});
  }
  std::string cancel(const std::string& id) {
    return call("api_pairing_cancel", {{"apiOrigin", kOrigin}, {"attemptId", id}});
  }
  // Starts an attempt that the site registers; the id of that request at the site.
  std::string started(const std::string& id) {
    std::set<std::string> before;
    for (const auto& r : site.pairing().requests()) before.insert(r.request_id);
    auto answer = start(id);
    EXPECT_TRUE(answer.starts_with("{\"attemptId\"")) << answer;
    for (const auto& r : site.pairing().requests())
      if (!before.contains(r.request_id)) return r.request_id;
    return "";
  }
  bool approve(const std::string& request_id) {
    return site.pairing().decide(request_id, true, site.now_ms());
  }

  std::vector<devsite::RecordedRequest> requests(const std::string& method,
                                                 const std::string& path_prefix) const {
    std::vector<devsite::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.method == method && r.path().starts_with(path_prefix)) out.push_back(r);
    return out;
  }
  std::size_t polls_of(const std::string& request_id) const {
    return requests("GET", "/api/auth/handoff/requests/" + request_id).size();
  }
  // Session revocations sent so far (DELETE /api/auth/sessions/<sid>).
  std::vector<devsite::RecordedRequest> revocations() const {
    return requests("DELETE", "/api/auth/sessions/");
  }

  std::optional<std::string> paired() const {
    return s->store->peek(kService, "paired_session_v1");
  }
  std::optional<site_api::Credential> paired_record() const {
    auto raw = paired();
    return raw ? site_api::parse_paired_session(*raw) : std::nullopt;
  }
  std::optional<std::string> em_session() const { return s->store->peek(kService, "em_session"); }
  void put_em_session(const std::string& value) {
    ASSERT_TRUE(s->store->write(kService, "em_session", value));
  }
  void advance(std::chrono::nanoseconds d) { s->clock->advance(d); }
  // Lets background work (revocations) finish.
  void settle() { s->app().runtime().wait_idle(); }
  // Whether `main` was shown and then focused since the last mark.
  std::size_t mark() const { return s->backend->ops().size(); }
  bool main_brought_forward_since(std::size_t mark) {
    s->backend->pump();
    auto ops = s->backend->ops();
    bool shown = false;
    for (std::size_t i = mark; i < ops.size(); ++i) {
      if (ops[i] == "show main") shown = true;
      if (ops[i] == "focus main" && shown) return true;
    }
    return false;
  }
};

inline std::string new_id() {
  return util::uuid_v4().value_or("");
}

}  // namespace lh::browser_signin::testing
