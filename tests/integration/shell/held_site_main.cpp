// The development site in a process of its own, holding the page requests to /api/ai/stream until
// told: a test that limits its own open files counts only the program's, not the site's.
//   held_site NOW_MS
// Prints "site CONNECT_TO" and "session TOKEN" (a session issued at NOW_MS, the program's clock),
// then a line per event: "held" (a held request arrived), "answered" (one was answered),
// "signed-out" (the session was ended). Reads lines: "release" answers the held requests and every
// later one at once; "hold" holds again from then on. Ends at the end of its input.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "devsite/server.h"
#include "devsite/site_routes.h"

namespace {

std::mutex out_mutex;  // one line at a time on stdout; leaf lock
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lh::devsite;
  if (argc != 2) return 2;
  const std::int64_t now_ms = std::stoll(argv[1]);
  DemoSite site(DemoAccount{.password = "pw-held-site"});
  site.set_time_source([now_ms] { return now_ms; });
  Server server;
  install_site_routes(server, site);
  // The latch held requests wait on; "hold" puts a new one in place. Guarded by its mutex (leaf).
  std::mutex latch_mutex;
  auto latch = std::make_shared<Latch>();
  auto current = [&] {
    std::lock_guard lock(latch_mutex);
    return latch;
  };
  server.route("POST", "/api/ai/stream", [&](Exchange& e) {
    auto waiting = current();
    say("held");
    if (e.wait(*waiting) && e.respond_json(200, R"({"data":{"held":true}})")) say("answered");
  });
  Handler sign_out = server.handler_for("DELETE", "/api/auth/login");
  server.route("DELETE", "/api/auth/login", [&](Exchange& e) {
    sign_out(e);
    say("signed-out");
  });
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "held_site: %s\n", started.error().c_str());
    return 1;
  }
  say("site " + server.connect_to());
  say("session " + site.issue_session(now_ms));
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "release") {
      current()->release();
    } else if (line == "hold") {
      std::lock_guard lock(latch_mutex);
      latch = std::make_shared<Latch>();
    }
  }
  current()->release();
  server.stop();
  return 0;
}
