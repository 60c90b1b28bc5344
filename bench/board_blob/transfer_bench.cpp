// A 26,214,400-byte board file sent to the blob-storage stand-in over TLS (multipart: create, four
// parts, complete, each through the pinned client), side by side with a bare libcurl PUT of the
// same bytes to the same server. The stand-in runs in a child process so that the peak resident
// memory measured here is the sender's alone. Runs alternate, after a warm-up; the counters give
// min / median / max of both and their ratio, and the peak memory beyond the file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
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

#include "board_upload/blob_transfer.h"
#include "devsite/blob_routes.h"
#include "devsite/server.h"
#include "net/http.h"

extern char** environ;

namespace {

constexpr std::size_t kFileBytes = 26'214'400;
std::uint16_t g_port = 0;

// The child: the stand-in, plus a bare PUT route that only reads the body.
int run_stand_in() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with the benchmark
  lh::devsite::Server server(
      lh::devsite::ServerOptions{lh::devsite::blob_cert_file(), lh::devsite::blob_key_file()});
  lh::devsite::install_blob_routes(server);
  server.route("PUT", "/bare", [](lh::devsite::Exchange& ex) { ex.respond_json(200, "{}"); });
  if (!server.start()) return 1;
  std::cout << server.port() << std::endl;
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
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kFileBytes);
    std::uint32_t x = 2463534242u;
    for (auto& b : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    return out;
  }();
  return bytes;
}

lh::net::TransferNetwork network() {
  lh::net::TransferNetwork n;
  n.resolve = [](const std::string&, std::uint16_t) {
    return std::optional(std::vector{lh::net::IpAddress::v4(192, 1, 2, 3)});
  };
  n.connect_target = [](const lh::net::IpAddress&) {
    return std::optional(lh::net::SocketTarget{lh::net::IpAddress::v4(127, 0, 0, 1), g_port});
  };
  return n;
}

bool ours() {
  const auto& bytes = file();
  auto r = lh::board_upload::send_to_blob_storage(
      "vercel_blob_client_store1_token", "store1",
      {"att/t_1/2b7e1516-28ae-4d2a-a6d2-15880fdd2c4e-f.bin", "application/octet-stream", bytes},
      network(), {}, "https://localhost/api/blob");
  return r.has_value();
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// The bare baseline: one PUT of the same bytes, libcurl with only what TLS to the stand-in needs.
bool bare() {
  CURL* c = curl_easy_init();
  std::string url = "https://localhost/bare";
  std::string connect_to = "localhost:443:127.0.0.1:" + std::to_string(g_port);
  curl_slist* to = curl_slist_append(nullptr, connect_to.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::string ca = lh::net::default_ca_bundle();
  const auto& bytes = file();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(bytes.data()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bytes.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_slist_free_all(to);
  curl_easy_cleanup(c);
  return rc == CURLE_OK && status == 200;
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
  state.counters["ours_ms_min"] = at(t_ours, 0);
  state.counters["ours_ms_med"] = at(t_ours, 0.5);
  state.counters["ours_ms_max"] = at(t_ours, 1);
  state.counters["bare_ms_min"] = at(t_bare, 0);
  state.counters["bare_ms_med"] = at(t_bare, 0.5);
  state.counters["bare_ms_max"] = at(t_bare, 1);
  state.counters["ratio_med"] = at(t_ours, 0.5) / at(t_bare, 0.5);
  state.counters["ours_MBps_med"] = double(kFileBytes) / 1e6 / (at(t_ours, 0.5) / 1000);
  state.counters["ours_peak_extra_MiB_max"] = at(m_ours, 1);
  state.counters["bare_peak_extra_MiB_max"] = at(m_bare, 1);
  state.counters["ours_peak_over_file"] = at(m_ours, 1) / mib;
}
BENCHMARK(BM_BoardFile25MiB_PinnedVsBarePut)
    ->UseManualTime()
    ->Iterations(12)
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
  if (!from_child || std::fscanf(from_child, "%u", &port) != 1 || port == 0) {
    std::cerr << "the stand-in did not start\n";
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 1;
  }
  g_port = static_cast<std::uint16_t>(port);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
