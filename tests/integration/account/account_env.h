#pragma once
// An App on the headless backend whose site-API Services talk to an in-process devsite serving the
// demo account (https://localhost stays the origin; CURLOPT_CONNECT_TO sends it to the port).
#include <gtest/gtest.h>

#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "net/http.h"
#include "platform/credential_store.h"
#include "site_api/pending_challenges.h"
#include "site_api/session.h"

namespace lh::site_api::testing {

inline devsite::DemoAccount demo_account(std::string mfa_code = "") {
  devsite::DemoAccount a;
  a.password = "correct horse";
  a.mfa_code = std::move(mfa_code);
  return a;
}

struct Env {
  devsite::Server server;
  devsite::DemoSite site;
  platform::MemoryCredentialStore store;
  SessionLocks locks;
  framework::FakeClock clock;
  // The transport's time limits run on this clock, which stands: a request the site holds waits for
  // the test, however slow the machine.
  framework::FakeClock limits;
  Services services{.store = store, .locks = locks, .clock = clock};
  std::shared_ptr<PendingChallenges> record = std::make_shared<PendingChallenges>();
  std::optional<framework::App> app;

  explicit Env(devsite::DemoAccount account = demo_account()) : site(std::move(account)) {
    devsite::install_site_routes(server, site);
    auto started = server.start();
    EXPECT_TRUE(started) << started.error();
    services.transport_settings.ca_bundle = net::default_ca_bundle();
    services.transport_settings.connect_to = {server.connect_to()};
    services.transport_settings.clock = [this] { return limits.steady_now(); };
    framework::AppBuilder builder;
    builder.manage(record);
    builder.provide(std::shared_ptr<Services>(std::shared_ptr<void>(), &services));
    framework::AppContext ctx;
    ctx.config.identifier = "com.example.test";
    framework::BuildOptions options;
    options.fatal_sink = [](std::string_view) {};
    auto built = builder.build(std::move(ctx),
                               std::make_shared<framework::headless::HeadlessBackend>(), options);
    EXPECT_TRUE(built && *built);
    if (built && *built) app = **built;
    if (app) bind_session_sign_out(services, *app);
  }
  ~Env() {
    if (app) app->runtime().shutdown();
    server.stop();
  }
  std::optional<std::string> stored() {
    return store.peek(credential_service_name(services.origin), "em_session");
  }
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "DELETE" && r.path() == "/api/auth/login")
        out.push_back(devsite::request_session(r).value_or(""));
    return out;
  }
};

}  // namespace lh::site_api::testing
