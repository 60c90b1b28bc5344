#pragma once
// The program as it starts (shell::run on the headless backend, its own wiring and dispatcher) on a
// fake clock, talking to an in-process devsite that serves the demo account and dates its requests
// and sessions by the program's clock. The program's transport runs its time limits on a clock of
// their own (`limits`) that stands unless a test moves it: an exchange the site holds ends when the
// test says, never because the machine was slow.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "../../unit/shell/shell_fixture.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/clock.h"

namespace lh::test_support {

struct ProgramOnDevsite {
  framework::FakeClock limits;
  devsite::DemoSite site;
  devsite::Server server;
  std::unique_ptr<shell::testing::Started> s;

  explicit ProgramOnDevsite(devsite::DemoAccount account, shell::RunOptions options = {})
      : site(std::move(account)) {
    devsite::install_site_routes(server, site);
    auto started = server.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    options.site_connect_to = {server.connect_to()};
    options.site_transport_clock = [this] { return limits.steady_now(); };
    s = shell::testing::start(std::move(options));
    site.set_time_source([clock = s->clock] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 clock->system_now().time_since_epoch())
          .count();
    });
  }
  ~ProgramOnDevsite() {
    s->app().runtime().shutdown();
    server.stop();
  }
  ProgramOnDevsite(const ProgramOnDevsite&) = delete;
  ProgramOnDevsite& operator=(const ProgramOnDevsite&) = delete;
};

}  // namespace lh::test_support
