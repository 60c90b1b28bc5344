// Commands beside commands that wait at the site, from the page's calls through the program's
// wiring (run() on the headless backend, the system clock): 20 `api_request` calls that the site
// holds for a while each, then 8 chat streams it holds as long, then a quick `api_request`.
// Figures: when each held call reached the site (seconds after the first was sent), when the last
// one was answered, how long the quick call took while the others were held, beside the same quick
// call with nothing held (the bare baseline), and the threads of the program's process at idle and
// under that load.
//
// The site runs in a child process, so the threads counted (/proc/self/task) are the program's
// alone. Arrival times are read on the one monotonic clock that both processes share.
//
//   bench_held_commands [--hold-ms=3000]     (35000 is how long the site held them when measured
//                                             by hand)
//
// LH_BENCH_ROUNDS=n measures n rounds (3 by default) after one warm-up round.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_report.h"
#include "../support/headless_program.h"
#include "devsite/chat_stream_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/runtime.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHeld = 20;
constexpr int kStreams = 8;
// The page's request the site may take longest over (310 s), so that a long hold is not cut short.
constexpr char kHeldPath[] = "/api/ai/stream";
constexpr char kQuickPath[] = "/api/quick";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- The child: the development site, holding what it is told to hold ----

// Writes one line to the parent; lines from several connections never mix.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  void say(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::string text = line + "\n";
    (void)!::write(fd_, text.data(), text.size());
  }

 private:
  std::mutex mutex_;  // one line at a time; leaf lock
  int fd_;
};

[[noreturn]] void run_site(int to_parent, int from_parent, std::chrono::milliseconds hold) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  lh::devsite::Server server;
  lh::devsite::DemoSite site(lh::devsite::DemoAccount{.password = "bench"});
  lh::devsite::install_site_routes(server, site);
  lh::devsite::install_chat_stream_routes(server, site);
  Lines lines(to_parent);
  server.route("POST", kHeldPath, [&](lh::devsite::Exchange& e) {
    lines.say("held " + std::to_string(now_ns()));
    if (e.pause(hold)) e.respond_json(200, R"({"data":{"held":true}})");
  });
  server.route("GET", kQuickPath,
               [](lh::devsite::Exchange& e) { e.respond_json(200, R"({"data":{"quick":true}})"); });
  const std::string stream_path =
      std::string("/api/chat/conversations/") + lh::devsite::kDemoConversationId + "/stream";
  lh::devsite::Handler stream = server.handler_for("GET", stream_path);
  server.route("GET", stream_path, [&](lh::devsite::Exchange& e) {
    lines.say("stream " + std::to_string(now_ns()));
    if (e.pause(hold)) stream(e);
  });
  if (!server.start()) std::_Exit(1);
  lines.say(std::to_string(server.port()) + " " + site.issue_session(site.now_ms()));
  char byte;
  while (::read(from_parent, &byte, 1) > 0) {
  }
  server.stop();
  std::_Exit(0);
}

// ---- The parent: the program ----

// What the site said, as it came.
class SiteLines {
 public:
  explicit SiteLines(int fd) : in_(fdopen(fd, "r")) {}
  bool first(std::uint16_t& port, std::string& session) {
    char line[4200] = {};
    char text[4096] = {};
    unsigned p = 0;
    if (!in_ || !std::fgets(line, sizeof line, in_) ||
        std::sscanf(line, "%u %4095s", &p, text) != 2)
      return false;
    port = static_cast<std::uint16_t>(p);
    session = text;
    reader_ = std::thread([this] { read(); });
    return true;
  }
  ~SiteLines() {
    if (reader_.joinable()) reader_.join();
    if (in_) std::fclose(in_);
  }
  // Arrivals since the last clear, in ns on the shared monotonic clock.
  std::vector<std::int64_t> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::size_t streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    held_.clear();
    streams_ = 0;
  }

 private:
  void read() {
    char line[256];
    while (std::fgets(line, sizeof line, in_)) {
      long long at = 0;
      std::lock_guard lock(mutex_);
      if (std::sscanf(line, "held %lld", &at) == 1) held_.push_back(at);
      if (std::sscanf(line, "stream %lld", &at) == 1) ++streams_;
    }
  }
  FILE* in_;
  std::thread reader_;
  std::mutex mutex_;  // guards held_ and streams_; leaf lock
  std::vector<std::int64_t> held_;
  std::size_t streams_ = 0;
};

std::size_t process_threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator{}));
}

// The runtime's own count where it keeps one.
template <class R>
long runtime_threads(const R& runtime) {
  if constexpr (requires { runtime.thread_count(); })
    return static_cast<long>(runtime.thread_count());
  else
    return -1;
}

std::string args(const std::string& method, const std::string& path) {
  nlohmann::json a = {{"apiOrigin", "https://localhost"}, {"method", method}, {"path", path}};
  if (method == "POST") a["body"] = {{"prompt", "hold"}};
  return a.dump();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Loaded {
  std::vector<double> arrivals_s;  // sorted, after the first call was sent
  double last_answer_s = 0;
  double quick_ms = 0;
  std::size_t at_site_when_quick = 0;  // held calls and streams
  std::size_t threads_idle = 0, threads_loaded = 0;
  long runtime_idle = -1, runtime_loaded = -1;
  bool ok = true;
};

class Bench {
 public:
  Bench(lh::bench::HeadlessProgram& program, SiteLines& site) : p_(program), site_(site) {
    for (int i = 1; i <= kStreams; ++i) {
      lh::framework::WindowConfig page;
      page.label = "chat-" + std::to_string(i);
      page.url = "index.html";
      page.visible = false;
      (void)p_.app().create_window(page);
    }
  }

  double bare_quick_ms() {
    auto start = Clock::now();
    auto answer = p_.call("api_request", args("GET", kQuickPath));
    double ms = ms_since(start);
    if (answer.json.find("\"status\":200") == std::string::npos)
      std::fprintf(stderr, "quick call failed: %s\n", answer.json.c_str());
    return ms;
  }

  Loaded loaded_round(std::uint64_t ticket) {
    Loaded out;
    auto& backend = p_.backend();
    auto& runtime = p_.app().runtime();
    settle();
    out.threads_idle = process_threads();
    out.runtime_idle = runtime_threads(runtime);
    site_.clear();

    const auto first_sent = now_ns();
    const auto start = Clock::now();
    std::vector<std::uint32_t> held;
    for (int i = 0; i < kHeld; ++i)
      held.push_back(backend.invoke("main", "api_request", args("POST", kHeldPath)));
    for (int i = 1; i <= kStreams; ++i) start_stream("chat-" + std::to_string(i), ticket);
    // Until everything is at the site, or 2 s: a runtime that queues them never gets there.
    backend.run_until(
        [&] {
          return site_.held().size() == kHeld &&
                 site_.streams() == static_cast<std::size_t>(kStreams);
        },
        2s);
    out.at_site_when_quick = site_.held().size() + site_.streams();
    out.threads_loaded = process_threads();
    out.runtime_loaded = runtime_threads(runtime);
    // Every answer is stamped when the main queue delivers it, the quick one's and the held ones'.
    auto quick_start = Clock::now();
    const auto quick = backend.invoke("main", "api_request", args("GET", kQuickPath));
    std::vector<std::uint32_t> all = held;
    all.push_back(quick);
    std::vector<std::optional<Clock::time_point>> answered(all.size());
    out.ok = backend.run_until(
        [&] {
          bool every = true;
          for (std::size_t i = 0; i < all.size(); ++i) {
            if (!answered[i] && backend.answer(all[i])) answered[i] = Clock::now();
            every = every && answered[i].has_value();
          }
          return every;
        },
        10min);
    if (!out.ok) return out;
    out.quick_ms =
        std::chrono::duration<double, std::milli>(*answered.back() - quick_start).count();
    out.ok = backend.answer(quick)->json.find("\"status\":200") != std::string::npos;
    Clock::time_point last = start;
    for (std::size_t i = 0; i < held.size(); ++i) last = std::max(last, *answered[i]);
    out.last_answer_s = std::chrono::duration<double>(last - start).count();
    for (auto at : site_.held()) out.arrivals_s.push_back(double(at - first_sent) / 1e9);
    std::ranges::sort(out.arrivals_s);
    out.ok &= out.arrivals_s.size() == kHeld;
    return out;
  }

 private:
  void start_stream(const std::string& label, std::uint64_t ticket) {
    auto& backend = p_.backend();
    auto id =
        backend.invoke(label, "api_chat_stream_context", R"({"apiOrigin":"https://localhost"})");
    backend.run_until([&] { return backend.answer(id).has_value(); }, 1min);
    auto context = lh::util::parse_json(backend.answer(id) ? backend.answer(id)->json : "");
    if (!context || !context->is_object()) return;
    nlohmann::json a = {{"apiOrigin", "https://localhost"},
                        {"conversationId", lh::devsite::kDemoConversationId},
                        {"context", *context},
                        {"ticket", ticket},
                        {"streamId", "s-" + label},
                        {"channel", std::string(lh::framework::kChannelPrefix) + "7"}};
    (void)backend.invoke(label, "api_start_chat_stream", a.dump());
  }
  // Until no task is left and the process runs as many threads as it does at rest.
  void settle() {
    auto& runtime = p_.app().runtime();
    std::atomic<bool> idle{false};
    std::thread waiter([&] {
      runtime.wait_idle();
      idle = true;
    });
    p_.backend().run_until([&] { return idle.load(); }, 10min);
    waiter.join();
    std::size_t last = 0;
    // The threads that leave do so right after their task: wait until the count holds still.
    p_.backend().run_until(
        [&] {
          std::size_t now = process_threads();
          bool still = now == last;
          last = now;
          if (!still) std::this_thread::sleep_for(20ms);
          return still;
        },
        1min);
  }

  lh::bench::HeadlessProgram& p_;
  SiteLines& site_;
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds hold{3000};
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--hold-ms=", 10) == 0)
      hold = std::chrono::milliseconds(std::atol(argv[i] + 10));
  int to_parent[2], from_parent[2];
  if (pipe(to_parent) != 0 || pipe(from_parent) != 0) return 1;
  // Before any thread exists, so that the child is a whole process of its own.
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_parent[0]);
    close(from_parent[1]);
    run_site(to_parent[1], from_parent[0], hold);
  }
  close(to_parent[1]);
  close(from_parent[0]);
  lh::bench::LoadWatch load;
  int status = 0;
  {
    SiteLines site(to_parent[0]);
    // Ends the site once the program has gone (declared after the lines it writes, so before
    // their reader is joined).
    struct EndSite {
      int fd;
      pid_t pid;
      ~EndSite() {
        close(fd);
        waitpid(pid, nullptr, 0);
      }
    } end_site{from_parent[1], child};
    std::uint16_t port = 0;
    std::string session;
    if (!site.first(port, session)) return 1;
    lh::bench::HeadlessProgram program(port, session);
    program.answer_within = 10min;
    Bench bench(program, site);

    lh::bench::Figures bare, quick, last_answer, at_site, idle, loaded, rt_idle, rt_loaded;
    std::vector<lh::bench::Figures> arrival(kHeld);
    Loaded shown;
    const int rounds = lh::bench::rounds(3);
    for (int round = 0; round <= rounds; ++round) {
      const bool measured = round > 0;
      double bare_ms = 0;
      Loaded l;
      // The program's loaded path first in odd rounds, the bare call first in even ones.
      if (lh::bench::program_first(round)) {
        l = bench.loaded_round(static_cast<std::uint64_t>(round) + 1);
        bare_ms = bench.bare_quick_ms();
      } else {
        bare_ms = bench.bare_quick_ms();
        l = bench.loaded_round(static_cast<std::uint64_t>(round) + 1);
      }
      if (!l.ok) {
        std::fprintf(stderr, "round %d: a call failed or never reached the site\n", round);
        status = 1;
      }
      std::printf(
          "round %d%s: quick %.1f ms loaded, %.1f ms bare; %zu of %d at the site when "
          "sent; held calls reached it at",
          round, measured ? "" : " (warm-up)", l.quick_ms, bare_ms, l.at_site_when_quick,
          kHeld + kStreams);
      for (double a : l.arrivals_s) std::printf(" %.2f", a);
      std::printf(" s; last answered at %.2f s; threads %zu idle, %zu loaded\n", l.last_answer_s,
                  l.threads_idle, l.threads_loaded);
      std::fflush(stdout);
      if (!measured) continue;
      bare.add(bare_ms);
      quick.add(l.quick_ms);
      last_answer.add(l.last_answer_s);
      at_site.add(static_cast<double>(l.at_site_when_quick));
      idle.add(static_cast<double>(l.threads_idle));
      loaded.add(static_cast<double>(l.threads_loaded));
      rt_idle.add(static_cast<double>(l.runtime_idle));
      rt_loaded.add(static_cast<double>(l.runtime_loaded));
      for (std::size_t i = 0; i < l.arrivals_s.size() && i < arrival.size(); ++i)
        arrival[i].add(l.arrivals_s[i]);
    }

    lh::bench::Report report("held_commands");
    report.note("the site holds each of " + std::to_string(kHeld) + " api_request calls and " +
                std::to_string(kStreams) + " chat streams " + std::to_string(hold.count()) +
                " ms; " + std::to_string(rounds) + " rounds after a warm-up");
    for (int k : {1, 4, 5, 8, 9, 12, 13, 16, 17, 20})
      report.row("held call " + std::to_string(k) + " of 20 at the site (s after sending)",
                 arrival[static_cast<std::size_t>(k - 1)], k == 20 ? "< 1" : "");
    report.row("last held call answered (s after sending)", last_answer);
    report.row("quick api_request while 20 calls and 8 streams are held (ms)", quick, "< 1000",
               "%.1f");
    report.row("quick api_request, nothing held (ms, bare baseline)", bare, "", "%.1f");
    report.row("calls and streams at the site when the quick call was sent", at_site, "28", "%.0f");
    report.row("process threads at idle", idle, "", "%.0f");
    report.row("process threads under that load", loaded, "", "%.0f");
    report.row("runtime threads at idle (-1: not counted)", rt_idle, "", "%.0f");
    report.row("runtime threads under that load (-1: not counted)", rt_loaded, "", "%.0f");
    report.print(load);
  }
  return status;
}
