// The memory each upload command holds while its file is on the way, from the page's call: the
// JSON text of the arguments as the page sends it, through the program's dispatcher, argument
// readers and command body (run() on the headless backend), to the development site (chat, page,
// brand and knowledge uploads) or its blob-storage stand-in (board transfer). Each file has the
// largest size its command accepts.
//
// The site runs in a child process, so the heap measured here is the sender's alone. The child
// holds each upload once its bytes have reached it: a form upload's answer waits, and a board
// transfer waits at the site check before each of its parts and before its completion. While it
// waits, the sender's live heap is sampled (mallinfo2: uordblks + hblkhd, over every arena) and
// compared with a sample taken just before the call; the largest difference over a call is what
// the command holds during the transfer. Counters: held_MiB (worst run), held_over_file, and
// beyond_file_over_file (what is held besides one copy of the file, per byte of the file). What is
// held includes the request in flight itself (connection, TLS, the client's buffers), a cost that
// does not grow with the file and so weighs most beside the small page logo.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/support/xorshift_bytes.h"
#include "../../support/board_file.h"
#include "../../support/headless_program.h"
#include "devsite/board_routes.h"
#include "devsite/form_upload_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "uploads/board/metadata.h"
#include "uploads/brand/brand_asset_form.h"
#include "uploads/chat/chat_upload_form.h"
#include "uploads/knowledge/knowledge_checks.h"
#include "uploads/page/page_asset_form.h"
#include "util/json.h"
#include "util/uuid.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// ---- The child: the development site, holding uploads on the parent's word ----
//
// Lines from the parent: "arm", "disarm", "intent", "go". Lines to it: the port and a session of
// the demo account first, then "armed", "disarmed", "intent <id>" and "hold".

class Holds {
 public:
  void say(const std::string& line) {
    std::lock_guard lock(out_mutex_);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  // While armed: tells the parent and waits for its "go".
  void hold() {
    if (!armed) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++holds_;
    say("hold");
    cv_.wait(lock, [&] { return gos_ >= ticket; });
  }
  void go() {
    std::lock_guard lock(mutex_);
    ++gos_;
    cv_.notify_all();
  }
  std::atomic<bool> armed{false};

 private:
  std::mutex out_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t holds_ = 0;
  std::uint64_t gos_ = 0;
};

int run_site() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with the benchmark
  lh::devsite::Server server;
  lh::devsite::DemoAccount account;
  account.password = "bench";
  lh::devsite::DemoSite site(account);
  lh::devsite::install_site_routes(server, site);
  auto boards = lh::devsite::install_board_routes(server, site);
  auto forms = lh::devsite::install_form_upload_routes(server, site);
  static Holds holds;
  lh::devsite::RouteSwitch lists;
  lists.before_answer = [](const lh::devsite::RecordedRequest&) { holds.hold(); };
  boards->set_lists_switch(std::move(lists));
  if (!server.start()) return 1;

  std::mutex latch_mutex;
  std::shared_ptr<lh::devsite::Latch> latch;
  // A form upload is recorded before its answer waits for the latch: held there, then let go.
  std::thread([&] {
    std::size_t seen = 0;
    for (int turn = 0;; ++turn) {
      std::size_t n = forms->received_count();
      if (n > seen) {
        seen = n;
        holds.hold();
        std::lock_guard lock(latch_mutex);
        if (latch) latch->release();
      }
      if (turn % 100 == 0) server.clear_requests();  // recorded bodies would pile up
      std::this_thread::sleep_for(1ms);
    }
  }).detach();

  holds.say(std::to_string(server.port()) + " " + site.issue_session(site.now_ms()));
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stdin)) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "go") {
      holds.go();
    } else if (line == "arm") {
      auto fresh = std::make_shared<lh::devsite::Latch>();
      {
        std::lock_guard lock(latch_mutex);
        latch = fresh;
      }
      forms->hold_answers(fresh);
      holds.armed = true;
      holds.say("armed");
    } else if (line == "disarm") {
      holds.armed = false;
      forms->hold_answers(nullptr);
      holds.say("disarmed");
    } else if (line == "intent") {
      holds.say("intent " + forms->issue_intent());
    }
  }
  return 0;
}

// ---- The parent: the program, and the samples taken while the child holds ----

std::size_t live_heap() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

class Site {
 public:
  bool start() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char self[] = "/proc/self/exe";
    char flag[] = "--site";
    char* argv[] = {self, flag, nullptr};
    int spawned = posix_spawn(&pid_, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) return false;
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
    if (!to_ || !from_) return false;
    char first[4200] = {};
    char session[4096] = {};
    unsigned port = 0;
    if (!std::fgets(first, sizeof first, from_) ||
        std::sscanf(first, "%u %4095s", &port, session) != 2 || port == 0)
      return false;
    port_ = static_cast<std::uint16_t>(port);
    session_ = session;
    reader_ = std::thread([this] { read(); });
    return true;
  }
  ~Site() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();  // ends with the child's output
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
  }

  std::uint16_t port() const { return port_; }
  const std::string& session() const { return session_; }

  // Sends a line and waits for the answer line that starts with `expect`.
  std::optional<std::string> ask(const std::string& line, const std::string& expect) {
    send(line);
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return !lines_.empty(); })) return std::nullopt;
    std::string got = std::move(lines_.front());
    lines_.pop_front();
    if (!got.starts_with(expect)) return std::nullopt;
    return got;
  }
  std::vector<std::size_t> take_samples() {
    std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
  }

 private:
  void send(const std::string& line) {
    std::lock_guard lock(send_mutex_);
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  void read() {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, from_)) {
      if (std::string_view(buffer) == "hold\n") {
        const std::size_t live = live_heap();  // first: the sender is waiting for the answer now
        {
          std::lock_guard lock(mutex_);
          samples_.push_back(live);
        }
        send("go");
        continue;
      }
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
  }

  pid_t pid_ = 0;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  std::uint16_t port_ = 0;
  std::string session_;
  std::thread reader_;
  std::mutex send_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::vector<std::size_t> samples_;
};

Site* g_site = nullptr;

lh::bench::HeadlessProgram* g_program = nullptr;

std::string q(const std::string& text) {
  return lh::util::json_string(text);
}

// The argument text as the page sends it: `head`, the file as a byte array, then `tail`.
std::string around_bytes(std::string head, const std::vector<std::uint8_t>& file,
                         std::string_view tail) {
  lh::bench::append_byte_array(head, file);
  head += tail;
  return head;
}

constexpr std::size_t kIdChars = 36;  // a UUID, or "kui_" and 32 hex digits
const std::string& kPlaceholder = lh::bench::kUploadIdPlaceholder;

// One upload command: its argument text, with a placeholder for the id each run needs fresh (if
// any), what comes after a run, and how its answer reads when the file arrived.
struct Upload {
  std::string command;
  std::size_t file_bytes = 0;
  std::string text;
  std::function<std::optional<std::string>()> fresh_id;
  std::function<void(const std::string& id)> after;
  std::string answer_has;
};

std::optional<std::string> new_uuid() {
  return lh::util::uuid_v4();
}

Upload board_transfer() {
  auto file = lh::test_support::xorshift_bytes(lh::board_upload::kMaxFileBytes, 2463534242u);
  const std::string checksum = lh::bench::sha256_hex(file);
  return {
      .command = "api_transfer_board_attachment",
      .file_bytes = file.size(),
      .text = lh::bench::board_transfer_arguments(file, checksum),
      // A fresh reservation of the file.
      .fresh_id = [checksum,
                   size = file.size()] { return g_program->reserve_board_file(size, checksum); },
      .after = [](const std::string& id) { g_program->forget_board_file(id); },
      .answer_has = R"("phase":"transferred")"};
}

Upload chat_attachment() {
  auto file = lh::test_support::xorshift_bytes(lh::chat_upload::kMaxChatFileBytes, 88172645u);
  return {.command = "api_upload_chat_attachment",
          .file_bytes = file.size(),
          .text = around_bytes(
              R"({"apiOrigin":"https://localhost","conversationId":"conv_demo","uploadId":")" +
                  kPlaceholder +
                  R"(","userId":"user_demo","tenantId":"tenant_demo","fileName":"notes.pdf",)"
                  R"("mimeType":"application/pdf","bytes":)",
              file, R"(,"checksumSha256":)" + q(lh::bench::sha256_hex(file)) + "}"),
          .fresh_id = new_uuid,  // a spent upload id is never sent again
          .answer_has = R"("status":201)"};
}

Upload page_asset() {
  auto file = lh::test_support::xorshift_bytes(lh::page_upload::kMaxLogoBytes, 521288629u);
  return {.command = "api_upload_page_asset",
          .file_bytes = file.size(),
          .text = around_bytes(R"({"apiOrigin":"https://localhost","pageId":"home",)"
                               R"("fileName":"logo.png","mimeType":"image/png","bytes":)",
                               file, "}"),
          .answer_has = R"("status":201)"};
}

Upload brand_asset() {
  auto file = lh::test_support::xorshift_bytes(lh::brand_upload::kMaxBrandBytes, 362436069u);
  return {.command = "api_upload_brand_asset",
          .file_bytes = file.size(),
          .text = around_bytes(
              R"({"apiOrigin":"https://localhost","fileName":"mark.png","mimeType":"image/png",)"
              R"("bytes":)",
              file,
              R"(,"name":"Mark","altText":"The mark","isDecorative":false,"idempotencyKey":")" +
                  kPlaceholder + R"("})"),
          .fresh_id = new_uuid,  // one retry key per asset
          .answer_has = R"("status":201)"};
}

Upload knowledge_file() {
  auto file =
      lh::test_support::xorshift_bytes(lh::knowledge_upload::kMaxKnowledgeBytes, 123456789u);
  return {
      .command = "api_upload_attachment",
      .file_bytes = file.size(),
      .text = around_bytes(R"({"apiOrigin":"https://localhost","intentId":")" + kPlaceholder +
                               R"(","mimeType":"application/pdf","bytes":)",
                           file, R"(,"checksumSha256":)" + q(lh::bench::sha256_hex(file)) + "}"),
      // An intent takes one file.
      .fresh_id = []() -> std::optional<std::string> {
        auto line = g_site->ask("intent", "intent ");
        if (!line || line->size() != 7 + kIdChars) return std::nullopt;
        return line->substr(7);
      },
      .answer_has = R"("status":200)"};
}

// One call of the command with a fresh id: the most it held beyond the heap before the call, or
// nothing when the call failed or was never held.
std::optional<std::size_t> held_by_one_call(Upload& u, std::string& failure) {
  std::optional<std::string> id;
  if (u.fresh_id) {
    id = u.fresh_id();
    if (!id || id->size() != kIdChars) {
      failure = u.command + ": no fresh id";
      return std::nullopt;
    }
    u.text.replace(u.text.find(kPlaceholder), kIdChars, *id);
  }
  if (!g_site->ask("arm", "armed")) {
    failure = "the site did not arm";
    return std::nullopt;
  }
  g_site->take_samples();
  const std::size_t before = live_heap();
  auto answer = g_program->call(u.command, u.text);
  const bool disarmed = g_site->ask("disarm", "disarmed").has_value();
  auto samples = g_site->take_samples();
  if (id) {
    u.text.replace(u.text.find(*id), kIdChars, kPlaceholder);
    if (u.after) u.after(*id);
  }
  if (!disarmed || !answer.ok || answer.json.find(u.answer_has) == std::string::npos) {
    failure = u.command + ": " + answer.json.substr(0, 300);
    return std::nullopt;
  }
  if (samples.empty()) {
    failure = u.command + ": the site never held the upload";
    return std::nullopt;
  }
  const std::size_t most = *std::max_element(samples.begin(), samples.end());
  return most > before ? most - before : 0;
}

void BM_HeldWhileTheFileIsOnTheWay(benchmark::State& state, Upload (*make)()) {
  Upload u = make();
  std::string failure;
  if (!held_by_one_call(u, failure)) {  // warm-up: connections, TLS, first-use tables
    state.SkipWithError(failure.c_str());
    return;
  }
  std::size_t worst = 0;
  for (auto _ : state) {
    auto held = held_by_one_call(u, failure);
    if (!held) {
      state.SkipWithError(failure.c_str());
      return;
    }
    worst = std::max(worst, *held);
  }
  const double mib = 1024.0 * 1024.0;
  const double file = static_cast<double>(u.file_bytes);
  state.counters["file_MiB"] = file / mib;
  state.counters["arg_text_MiB"] = static_cast<double>(u.text.size()) / mib;
  state.counters["held_MiB"] = static_cast<double>(worst) / mib;
  state.counters["held_over_file"] = static_cast<double>(worst) / file;
  state.counters["beyond_file_over_file"] = (static_cast<double>(worst) - file) / file;
}
BENCHMARK_CAPTURE(BM_HeldWhileTheFileIsOnTheWay, board_transfer, &board_transfer)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldWhileTheFileIsOnTheWay, chat_attachment, &chat_attachment)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldWhileTheFileIsOnTheWay, page_asset, &page_asset)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldWhileTheFileIsOnTheWay, brand_asset, &brand_asset)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldWhileTheFileIsOnTheWay, knowledge_file, &knowledge_file)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--site") return run_site();
  Site site;
  g_site = &site;
  if (!site.start()) {
    std::cerr << "the site did not start\n";
    return 1;
  }
  {
    lh::bench::HeadlessProgram program(site.port(), site.session());
    g_program = &program;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_program = nullptr;
  }
  return 0;
}
