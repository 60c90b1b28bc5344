// The program at its ceiling of page work within the open files a session gives it, through the
// program's own wiring (shell::run on the headless backend). CTest runs this under a soft limit of
// 1024 open files (what a desktop session gives, with a high hard limit) and under a hard limit of
// 1024. The site runs in a process of its own, so that only the program's files count.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/shell/shell_fixture.h"
#include "framework/open_files_budget.h"
#include "framework/runtime.h"
#include "platform/open_files_limit.h"
#include "site_api/session.h"
#include "site_host/return_to_sign_in.h"
#include "util/json.h"

extern char** environ;

namespace lh {
namespace {

using namespace std::chrono_literals;

constexpr char kOrigin[] = "https://localhost";

// The held site (held_site_main.cpp) as a child process: what it says is counted as it comes.
class HeldSiteProcess {
 public:
  explicit HeldSiteProcess(std::int64_t now_ms) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string now = std::to_string(now_ms);
    char* argv[] = {const_cast<char*>(LH_HELD_SITE), const_cast<char*>(now.c_str()), nullptr};
    const bool spawned = posix_spawn(&pid_, LH_HELD_SITE, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    to_child_ = to_child[1];
    if (!spawned) {
      pid_ = -1;
      close(from_child[0]);
      return;
    }
    reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
  }
  ~HeldSiteProcess() {
    if (to_child_ >= 0) close(to_child_);  // the site ends at the end of its input
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  HeldSiteProcess(const HeldSiteProcess&) = delete;
  HeldSiteProcess& operator=(const HeldSiteProcess&) = delete;

  void tell(const std::string& line) {
    const std::string out = line + "\n";
    ASSERT_EQ(write(to_child_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }
  // What the site said it is after its start (empty once it has ended without saying).
  std::string said(const std::string& what) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_ || said_.contains(what); });
    auto it = said_.find(what);
    return it == said_.end() ? std::string() : it->second;
  }
  int count(const std::string& event) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(event);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void read_lines(int fd) {
    FILE* in = fdopen(fd, "r");
    if (!in) return;
    char* line = nullptr;
    std::size_t size = 0;
    for (ssize_t n; (n = getline(&line, &size, in)) > 0;) {
      std::string text(line, static_cast<std::size_t>(n));
      if (text.ends_with('\n')) text.pop_back();
      std::lock_guard lock(mutex_);
      if (auto space = text.find(' '); space != std::string::npos)
        said_[text.substr(0, space)] = text.substr(space + 1);
      else
        ++counts_[text];
      cv_.notify_all();
    }
    free(line);
    fclose(in);
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // guards what follows; leaf lock
  std::condition_variable cv_;
  std::map<std::string, std::string> said_;
  std::map<std::string, int> counts_;
  bool ended_ = false;
};

std::size_t open_files_now() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n > 0 ? n - 1 : 0;  // the folder's own
}

bool answered_ok(const framework::headless::Answer& answer) {
  auto json = util::parse_json(answer.json);
  return answer.ok && json && json->is_object() && json->value("status", 0) == 200;
}

struct Program {
  framework::FakeClock limits;  // the transport's time limits stand: only the site ends a call
  std::unique_ptr<shell::testing::Started> s;
  std::unique_ptr<HeldSiteProcess> site;

  Program() {
    const framework::FakeClock program_clock;
    site = std::make_unique<HeldSiteProcess>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 program_clock.system_now().time_since_epoch())
                                                 .count());
    const std::string connect_to = site->said("site");
    const std::string session = site->said("session");
    EXPECT_FALSE(connect_to.empty()) << "the site did not start";
    shell::RunOptions options;
    options.site_connect_to = {connect_to};
    options.site_transport_clock = [this] { return limits.steady_now(); };
    s = shell::testing::start(std::move(options));
    EXPECT_TRUE(s->store->write(site_api::credential_service_name(kOrigin), "em_session", session));
    // As a sign-in leaves it in main's webview: what the menu's sign-out ends.
    EXPECT_TRUE(s->backend->set_cookie(
        {"em_session", session, "localhost", "/", true, true, std::nullopt}));
  }
  ~Program() {
    site->tell("release");
    s->app().runtime().shutdown();
  }

  framework::Runtime& runtime() { return s->app().runtime(); }
  std::vector<std::uint32_t> held_requests(int n) {
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(s->backend->invoke("main", "api_request",
                                       util::dump_json(util::Json{{"apiOrigin", kOrigin},
                                                                  {"method", "POST"},
                                                                  {"path", "/api/ai/stream"},
                                                                  {"body", {{"i", i}}}})));
    return ids;
  }
  // Waits until `count` held calls have reached the site, or one of `calls` was answered (as a
  // call is that fails to get a file).
  bool site_holds(int count, const std::vector<std::uint32_t>& calls) {
    auto answered = [&] {
      return std::ranges::any_of(calls,
                                 [&](auto id) { return s->backend->answer(id).has_value(); });
    };
    s->backend->run_until([&] { return site->count("held") == count || answered(); });
    std::map<std::string, int> early;  // what calls were answered while the site held them
    for (auto id : calls)
      if (auto answer = s->backend->answer(id)) ++early[answer->json];
    for (const auto& [json, n] : early) ADD_FAILURE() << n << " answered while held: " << json;
    return site->count("held") == count;
  }
  void reload_main() {
    s->backend->inject_page_load("main", "lh-app://localhost/index.html",
                                 framework::PageLoadEvent::Started);
    s->backend->inject_page_load("main", "lh-app://localhost/index.html",
                                 framework::PageLoadEvent::Finished);
  }
};

// Two documents of main, one after the other, each with as many calls held at the site as the
// bound lets run and the rest of a thousand waiting: nothing fails for want of a file, the
// program's own sign-out goes through meanwhile, and every call of the page shown is answered
// once the site answers.
TEST(OpenFiles, AtTheCeilingNoCallFailsAndTheProgramsOwnWorkGoesThrough) {
  constexpr int kCalls = 1000;
  Program p;
  const auto limit = platform::open_files_limit();
  ASSERT_TRUE(limit.has_value());
  const int bound = static_cast<int>(p.runtime().page_task_bound());
  // The soft limit was raised to what the ceiling needs, up to the hard limit; a lower hard limit
  // brings the bound down instead.
  if (limit->hard >= framework::files_needed(framework::kMaxPageTasks)) {
    EXPECT_EQ(bound, static_cast<int>(framework::kMaxPageTasks));
  } else {
    EXPECT_LT(bound, static_cast<int>(framework::kMaxPageTasks));
  }
  EXPECT_GE(limit->soft, framework::files_needed(static_cast<std::size_t>(bound)));
  std::printf("open files: soft limit %llu, hard limit %llu; page bound %d\n",
              static_cast<unsigned long long>(limit->soft),
              static_cast<unsigned long long>(limit->hard), bound);

  const auto first = p.held_requests(kCalls);
  ASSERT_TRUE(p.site_holds(bound, first)) << p.site->count("held") << " reached the site";
  p.reload_main();
  const auto second = p.held_requests(kCalls);
  ASSERT_TRUE(p.site_holds(2 * bound, second)) << p.site->count("held") << " reached the site";
  std::printf("open files at the ceiling: %zu\n", open_files_now());

  // The program's own work at the ceiling: the menu's sign-out reaches the site and main returns
  // to the sign-in screen.
  p.s->backend->invoke(
      "main", "plugin:event|listen",
      R"({"event":")" + std::string(site_host::kSiteReturnEvent) + R"(","handler":7})");
  p.s->backend->inject_menu("desktop-sign-out");
  EXPECT_TRUE(p.s->backend->run_until([&] { return p.site->count("signed-out") == 1; }));
  EXPECT_TRUE(p.s->backend->run_until([&] {
    for (const auto& event : p.s->backend->events())
      if (event.label == "main" && event.handler == 7) return true;
    return false;
  })) << "main did not return to the sign-in screen";
  EXPECT_EQ(p.site->count("held"), 2 * bound) << "a waiting call went past the bound";

  // The site answers: every call of the page shown is answered, each once; the first page's
  // held calls end without reaching a page and its waiting ones never reached the site.
  p.site->tell("release");
  std::map<std::string, int> failures;
  int ok = 0;
  for (auto id : second) {
    auto answer = p.s->await(id);
    if (answered_ok(answer))
      ++ok;
    else
      ++failures[answer.json];
  }
  for (const auto& [json, count] : failures) ADD_FAILURE() << count << " answered " << json;
  EXPECT_EQ(ok, kCalls);
  for (auto id : second) EXPECT_EQ(p.s->backend->answer_count(id), 1u);
  EXPECT_TRUE(p.s->backend->run_until([&] {
    return p.s->backend->dropped_answer_count() == static_cast<std::size_t>(kCalls);
  })) << p.s->backend->dropped_answer_count();
  int first_answered = 0;
  for (auto id : first) {
    EXPECT_FALSE(p.s->backend->answer(id)) << "an answer reached the page that went";
    if (auto dropped = p.s->backend->dropped_answer(id); dropped && answered_ok(*dropped))
      ++first_answered;
  }
  EXPECT_EQ(first_answered, bound);
  EXPECT_EQ(p.site->count("held"), bound + kCalls);
  EXPECT_TRUE(p.s->backend->run_until(
      [&] { return p.runtime().thread_count() == p.runtime().idle_thread_count(); }));
}

}  // namespace
}  // namespace lh
