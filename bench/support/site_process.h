#pragma once
// The development site in a process of its own, so that what it allocates never counts towards the
// program's memory figures. The benchmark runs itself again with a flag of its own; that child
// serves the routes on https://localhost (port 443: run the benchmark inside
// tests/journey/signin/in_net_namespace.sh), prints "ready <session token of the demo user>" and
// serves until its parent ends.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "devsite/server.h"
#include "devsite/site_routes.h"

namespace lh::bench {

// The child's side: never returns while the parent lives.
inline int serve_site(const std::function<void(devsite::Server&, devsite::DemoSite&)>& routes) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  devsite::DemoSite site(devsite::DemoAccount{.password = "bench-password"});
  devsite::Server server{devsite::ServerOptions{.port = 443}};
  devsite::install_site_routes(server, site);
  if (routes) routes(server, site);
  auto started = server.start();
  if (!started) {
    std::fprintf(stderr, "the development site did not start: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("ready %s\n", site.issue_session(site.now_ms()).c_str());
  std::fflush(stdout);
  // The parent reads nothing more: whatever the site prints later must not end it.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  // Recorded requests are dropped as they pile up (uploads would keep their bodies).
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.clear_requests();
  }
}

// The parent's side: starts `self flag` and waits for its "ready" line.
class SiteProcess {
 public:
  SiteProcess(const std::string& self, const std::string& flag) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(self.c_str(), self.c_str(), flag.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[8192] = {};
    if (in && std::fgets(line, sizeof line, in) && std::string_view(line).starts_with("ready ")) {
      session_ = std::string(line + 6);
      while (!session_->empty() && (session_->back() == '\n' || session_->back() == '\r'))
        session_->pop_back();
    }
    if (in) std::fclose(in);
  }
  ~SiteProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SiteProcess(const SiteProcess&) = delete;
  SiteProcess& operator=(const SiteProcess&) = delete;

  bool ready() const { return session_.has_value(); }
  // A session of the demo user, as a sign-in would store it.
  const std::string& session() const { return *session_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> session_;
};

}  // namespace lh::bench
