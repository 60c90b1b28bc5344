// A 26,214,400-byte board file sent to the blob-storage stand-in over TLS, side by side with a bare
// libcurl PUT of the same bytes to the same server:
// - the transfer alone (multipart: create, four parts, complete, each through the pinned client);
// - the whole command from the page's call (the argument text read into bytes, the site checks
//   before the claim and before each part and the completion, the claim's SHA-256, the transfer).
// The development site and the stand-in run in a child process so that the peak resident memory
// measured here is the sender's alone. Runs alternate, after a warm-up; the counters give
// min / median / max of both and their ratio, and the peak memory beyond the file.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/support/xorshift_bytes.h"
#include "../../support/bare_put.h"
#include "../../support/board_file.h"
#include "../../support/headless_program.h"
#include "devsite/blob_routes.h"
#include "devsite/board_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "uploads/board/blob_transfer.h"

extern char** environ;

namespace {

constexpr std::size_t kFileBytes = 26'214'400;
std::uint16_t g_port = 0;
std::string g_session;

// The child: the development site with its boards and the blob-storage stand-in, plus a bare PUT
// route that only reads the body. It prints its port and a session of the demo account.
int run_stand_in() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with the benchmark
  lh::devsite::Server server;
  lh::devsite::DemoAccount account;
  account.password = "bench";
  lh::devsite::DemoSite site(account);
  lh::devsite::install_site_routes(server, site);
  lh::devsite::install_board_routes(server, site);
  server.route("PUT", "/bare", [](lh::devsite::Exchange& ex) { ex.respond_json(200, "{}"); });
  if (!server.start()) return 1;
  std::cout << server.port() << " " << site.issue_session(site.now_ms()) << std::endl;
  // Until the benchmark ends it: recorded requests are dropped as they pile up.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.clear_requests();
  }
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

const std::vector<std::uint8_t>& file() {
  static const std::vector<std::uint8_t> bytes =
      lh::test_support::xorshift_bytes(kFileBytes, 2463534242u);
  return bytes;
}

bool ours() {
  const auto& bytes = file();
  auto r = lh::board_upload::send_to_blob_storage(
      "vercel_blob_client_store1_token", "store1",
      {"att/t_1/2b7e1516-28ae-4d2a-a6d2-15880fdd2c4e-f.bin", "application/octet-stream", bytes},
      lh::bench::stand_in_network(g_port), {}, "https://localhost/api/blob");
  return r.has_value();
}

// The bare baseline: one PUT of the same bytes, libcurl with only what TLS to the stand-in needs.
bool bare() {
  return lh::bench::bare_put("https://localhost/bare", file(),
                             "localhost:443:127.0.0.1:" + std::to_string(g_port));
}

struct Sample {
  double seconds = 0;
  double peak_extra_mib = 0;
};

Sample measure(bool (*run)(), bool& ok) {
  reset_peak();
  long before = status_kib("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  ok = run();
  auto t1 = std::chrono::steady_clock::now();
  long peak = status_kib("VmHWM:");
  return {std::chrono::duration<double>(t1 - t0).count(), double(peak - before) / 1024.0};
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::size_t(q * double(v.size() - 1) + 0.5)];
}

// Both roads' min / median / max in milliseconds, and the ratio of the medians.
void report_times(benchmark::State& state, const std::string& ours_name,
                  const std::vector<double>& ours, const std::vector<double>& bare) {
  state.counters[ours_name + "_ms_min"] = at(ours, 0);
  state.counters[ours_name + "_ms_med"] = at(ours, 0.5);
  state.counters[ours_name + "_ms_max"] = at(ours, 1);
  state.counters["bare_ms_min"] = at(bare, 0);
  state.counters["bare_ms_med"] = at(bare, 0.5);
  state.counters["bare_ms_max"] = at(bare, 1);
  state.counters["ratio_med"] = at(ours, 0.5) / at(bare, 0.5);
}

void BM_BoardFile25MiB_PinnedVsBarePut(benchmark::State& state) {
  file();
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {  // warm-up: both roads once
    bool a = false, b = false;
    measure(&bare, a);
    measure(&ours, b);
    ok = a && b;
  }
  if (!ok) {
    state.SkipWithError("the warm-up transfers failed");
    return;
  }
  std::vector<double> t_ours, t_bare, m_ours, m_bare;
  int n = 0;
  for (auto _ : state) {
    bool a = false, b = false;
    Sample s_ours, s_bare;
    if (n++ % 2) {  // alternate which road goes first
      s_ours = measure(&ours, a);
      s_bare = measure(&bare, b);
    } else {
      s_bare = measure(&bare, b);
      s_ours = measure(&ours, a);
    }
    if (!a || !b) {
      state.SkipWithError("a transfer failed");
      return;
    }
    state.SetIterationTime(s_ours.seconds);
    t_ours.push_back(s_ours.seconds * 1000);
    t_bare.push_back(s_bare.seconds * 1000);
    m_ours.push_back(s_ours.peak_extra_mib);
    m_bare.push_back(s_bare.peak_extra_mib);
  }
  const double mib = double(kFileBytes) / (1024.0 * 1024.0);
  report_times(state, "ours", t_ours, t_bare);
  state.counters["ours_MBps_med"] = double(kFileBytes) / 1e6 / (at(t_ours, 0.5) / 1000);
  state.counters["ours_peak_extra_MiB_max"] = at(m_ours, 1);
  state.counters["bare_peak_extra_MiB_max"] = at(m_bare, 1);
  state.counters["ours_peak_over_file"] = at(m_ours, 1) / mib;
}
BENCHMARK(BM_BoardFile25MiB_PinnedVsBarePut)
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

// The program as run() builds it, signed in to the child's site, and the page's call of the
// transfer with its upload id patched in per run.
struct Program : lh::bench::HeadlessProgram {
  std::string payload = lh::bench::board_transfer_arguments(file(), checksum());
  std::size_t id_at = payload.find(lh::bench::kUploadIdPlaceholder);

  Program() : HeadlessProgram(g_port, g_session) { answer_within = std::chrono::minutes(2); }
  static std::string checksum() { return lh::bench::sha256_hex(file()); }
  // A fresh reservation of the file; its upload id.
  std::optional<std::string> reserve() { return reserve_board_file(kFileBytes, checksum()); }
};

Program* g_program = nullptr;
std::string g_upload_id;

// From the page's call to its answer.
bool command() {
  Program& p = *g_program;
  p.payload.replace(p.id_at, 36, g_upload_id);
  std::string answer = p.call("api_transfer_board_attachment", p.payload).json;
  return answer.find(R"("phase":"transferred")") != std::string::npos;
}

void BM_BoardFile25MiB_CommandVsBarePut(benchmark::State& state) {
  Program program;
  g_program = &program;
  auto one = [&](bool ours_first, Sample& s_ours, Sample& s_bare) {
    auto id = program.reserve();
    if (!id) return false;
    g_upload_id = *id;
    bool a = false, b = false;
    if (ours_first) {
      s_ours = measure(&command, a);
      s_bare = measure(&bare, b);
    } else {
      s_bare = measure(&bare, b);
      s_ours = measure(&command, a);
    }
    program.forget_board_file(g_upload_id);  // the records hold 16 at most
    return a && b;
  };
  Sample warm_a, warm_b;
  if (!one(true, warm_a, warm_b) || !one(false, warm_a, warm_b)) {
    state.SkipWithError("the warm-up transfers failed");
    return;
  }
  std::vector<double> t_ours, t_bare, m_ours;
  int n = 0;
  for (auto _ : state) {
    Sample s_ours, s_bare;
    if (!one(n++ % 2 == 1, s_ours, s_bare)) {
      state.SkipWithError("a transfer failed");
      return;
    }
    state.SetIterationTime(s_ours.seconds);
    t_ours.push_back(s_ours.seconds * 1000);
    t_bare.push_back(s_bare.seconds * 1000);
    m_ours.push_back(s_ours.peak_extra_mib);
  }
  const double mib = double(kFileBytes) / (1024.0 * 1024.0);
  report_times(state, "cmd", t_ours, t_bare);
  state.counters["arg_text_MiB"] = double(program.payload.size()) / (1024.0 * 1024.0);
  // The bytes read from the argument are the file itself.
  state.counters["cmd_peak_extra_MiB_max"] = at(m_ours, 1);
  state.counters["cmd_peak_beyond_file_MiB_max"] = at(m_ours, 1) - mib;
  g_program = nullptr;
}
BENCHMARK(BM_BoardFile25MiB_CommandVsBarePut)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--stand-in") return run_stand_in();

  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char self[] = "/proc/self/exe";
  char flag[] = "--stand-in";
  char* child_argv[] = {self, flag, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self, &actions, nullptr, child_argv, environ) != 0) return 1;
  close(out[1]);
  FILE* from_child = fdopen(out[0], "r");
  unsigned port = 0;
  char session[4096] = {};
  if (!from_child || std::fscanf(from_child, "%u %4095s", &port, session) != 2 || port == 0) {
    std::cerr << "the stand-in did not start\n";
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 1;
  }
  g_port = static_cast<std::uint16_t>(port);
  g_session = session;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
