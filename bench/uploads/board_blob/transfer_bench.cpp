// A 26,214,400-byte board file sent to the blob-storage stand-in over TLS, side by side with a bare
// libcurl PUT of the same bytes to the same server:
// - the transfer alone (multipart: create, four parts, complete, each through the pinned client);
// - the whole command from the page's call (the argument text read into bytes, the site checks
//   before the claim and before each part and the completion, the claim's SHA-256, the transfer).
// The development site and the stand-in run in a child process so that the peak resident memory
// measured here is the sender's alone. Runs alternate, after a warm-up; the counters give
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

#include "../../../tests/support/xorshift_bytes.h"
#include "devsite/blob_routes.h"
#include "devsite/board_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/clock.h"
#include "framework/headless/headless_backend.h"
#include "net/http.h"
#include "net/trust.h"
#include "shell/run.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "uploads/board/blob_transfer.h"
#include "uploads/board/settings.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/uuid.h"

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
  // The development CA, as the program trusts it: from memory, never from a file.
  std::string_view ca = lh::net::development_ca_pem();
  curl_blob ca_blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  const auto& bytes = file();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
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

// The program as run() builds it, on the headless backend and the system clock, signed in to the
// child's site; its transfers reach the stand-in through the test-only resolver and target.
struct Program {
  std::shared_ptr<lh::framework::headless::HeadlessBackend> backend =
      std::make_shared<lh::framework::headless::HeadlessBackend>();
  std::shared_ptr<lh::platform::MemoryCredentialStore> store =
      std::make_shared<lh::platform::MemoryCredentialStore>();
  lh::shell::RunOutcome outcome;
  std::string payload;  // the page's call, its upload id patched in per run
  std::size_t id_at = 0;

  Program() {
    lh::shell::RunOptions o;
    o.backend = backend;
    o.args = {"/usr/bin/lanternhook-desktop"};
    o.credential_store = store;
    o.clock = std::make_shared<lh::framework::SystemClock>();
    o.getenv = [](const char*) { return std::optional<std::string>(); };
    o.error_sink = [](std::string_view) {};
    outcome = lh::shell::run(std::move(o));
    auto& app = *outcome.app;
    app.service<lh::site_api::Services>()->transport_settings.connect_to = {
        "localhost:443:127.0.0.1:" + std::to_string(g_port)};
    app.service<lh::board_upload::BoardUploadSettings>()->transfer_network = network();
    (void)store->write(lh::site_api::credential_service_name("https://localhost"), "em_session",
                       g_session);
    const auto& bytes = file();
    payload = R"({"apiOrigin":"https://localhost","uploadId":")";
    id_at = payload.size();
    payload += std::string(36, '0') + R"(","userId":"user_demo","tenantId":"tenant_demo",)" +
               R"("checksumSha256":")" + checksum() + R"(","bytes":[)";
    payload.reserve(payload.size() + bytes.size() * 4 + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) payload += ',';
      payload += std::to_string(bytes[i]);
    }
    payload += "]}";
  }
  ~Program() {
    if (outcome.app) outcome.app->runtime().shutdown();
  }
  static std::string checksum() {
    const auto& b = file();
    return lh::util::to_hex(
        lh::util::sha256(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }
  std::string call(const std::string& command, const std::string& text) {
    auto id = backend->invoke("main", command, text);
    backend->run_until([&] { return backend->answer(id).has_value(); }, std::chrono::minutes(2));
    auto a = backend->answer(id);
    return a ? a->json : std::string("<no answer>");
  }
  // A fresh reservation of the file; its upload id.
  std::optional<std::string> reserve() {
    std::string id = *lh::util::uuid_v4();
    lh::util::Json metadata = {{"uploadId", id},
                               {"userId", "user_demo"},
                               {"tenantId", "tenant_demo"},
                               {"boardId", "board_roadmap"},
                               {"publicId", "roadmap"},
                               {"seq", 2},
                               {"fileName", "plan.pdf"},
                               {"mimeType", "application/pdf"},
                               {"size", kFileBytes},
                               {"checksumSha256", checksum()}};
    lh::util::Json args = {{"apiOrigin", "https://localhost"}, {"metadata", metadata}};
    std::string answer = call("api_reserve_board_attachment", args.dump());
    if (answer.find(R"("phase":"reserved")") == std::string::npos) return std::nullopt;
    return id;
  }
};

Program* g_program = nullptr;
std::string g_upload_id;

// From the page's call to its answer.
bool command() {
  Program& p = *g_program;
  p.payload.replace(p.id_at, 36, g_upload_id);
  std::string answer = p.call("api_transfer_board_attachment", p.payload);
  return answer.find(R"("phase":"transferred")") != std::string::npos;
}

void BM_BoardFile25MiB_CommandVsBarePut(benchmark::State& state) {
  Program program;
  g_program = &program;
  auto forget = [&] {
    program.call("api_forget_board_attachment",
                 R"({"apiOrigin":"https://localhost","uploadId":")" + g_upload_id +
                     R"(","userId":"user_demo","tenantId":"tenant_demo"})");
  };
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
    forget();  // the records hold 16 at most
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
