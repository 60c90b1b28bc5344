#pragma once
// An App on the headless backend with the site-API Services (over the fakes of fakes.h), the
// PendingChallenges record and a fake session-cookie jar.
#include <gtest/gtest.h>

#include <mutex>

#include "fakes.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "site_api/pending_challenges.h"

namespace lh::site_api::testing {

class FakeCookieJar final : public SessionCookieJar {
 public:
  std::optional<std::string> read_session_cookie(const framework::App&) override {
    std::lock_guard lock(mutex);
    return cookie;
  }
  void delete_session_cookie(const framework::App&, const std::string& value) override {
    std::lock_guard lock(mutex);
    if (cookie == value) cookie.reset();
    ++deletes;
  }
  std::optional<std::string> value() {
    std::lock_guard lock(mutex);
    return cookie;
  }
  std::mutex mutex;
  std::optional<std::string> cookie;
  int deletes = 0;
};

struct AppEnv : Env {
  std::shared_ptr<PendingChallenges> record = std::make_shared<PendingChallenges>();
  std::shared_ptr<FakeCookieJar> jar = std::make_shared<FakeCookieJar>();
  std::shared_ptr<framework::headless::HeadlessBackend> backend =
      std::make_shared<framework::headless::HeadlessBackend>();
  std::optional<framework::App> app;

  AppEnv() {
    framework::AppBuilder builder;
    builder.manage(record);
    // Env outlives the app: a non-owning handle.
    builder.provide(std::shared_ptr<Services>(std::shared_ptr<void>(), &services));
    builder.provide(std::static_pointer_cast<SessionCookieJar>(jar));
    framework::AppContext ctx;
    ctx.config.identifier = "com.example.test";
    framework::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ctx.config.windows.push_back(main);
    framework::BuildOptions options;
    options.fatal_sink = [](std::string_view) {};
    auto built = builder.build(std::move(ctx), backend, options);
    EXPECT_TRUE(built.has_value() && built->has_value());
    if (built && *built) app = **built;
    if (app) app->run();
    if (app) bind_session_sign_out(services, *app);
  }
  ~AppEnv() {
    if (app) app->runtime().shutdown();
  }
  // Lets every background sign-out finish.
  void settle() { app->runtime().wait_idle(); }
  // The sessions signed out at the site so far (DELETE /api/auth/login), in order of sending.
  std::vector<std::string> signed_out() {
    std::lock_guard lock(transport->mutex);
    std::vector<std::string> out;
    for (const auto& r : transport->sent) {
      if (r.method != "DELETE") continue;
      for (const auto& [name, value] : r.headers)
        if (name == "Cookie") out.push_back(value.substr(std::string("em_session=").size()));
    }
    return out;
  }
  PendingChallengesState snapshot() {
    auto state = record->state.lock();
    return *state;
  }
};

}  // namespace lh::site_api::testing
