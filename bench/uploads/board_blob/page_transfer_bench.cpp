// A 26,214,400-byte board file as the user waits for it: from the page's call of
// api_transfer_board_attachment in the program's main window (program::run_program as main() runs
// it, the file as a byte array in the page) to its answer in the page, once the bytes are at the
// development site's blob-storage stand-in on https://localhost. Beside it, a bare WebKitGTK view
// that posts the same arguments' JSON text in one message, whose handler reads the bytes out of
// it and PUTs them to the same server with libcurl before answering. Run it under
// tests/journey/signin/in_net_namespace.sh tests/gui/gtk/with_gui_session.sh (or through
// bench/run_all.sh).
//
// Each upload runs in a fresh process (first touch, as a user's single upload), the site in a
// process of its own. After a warm-up round the two alternate (the program first in odd rounds);
// reported: the time, file bytes per second, the peak resident memory of the program beyond its
// idle size before the call, and the longest main-loop stall, with the load.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../../../tests/support/xorshift_bytes.h"
#include "../../support/bare_put.h"
#include "../../support/bench_report.h"
#include "../../support/board_file.h"
#include "../../support/gui_bench.h"
#include "../../support/site_process.h"
#include "devsite/board_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "platform/secret_store.h"
#include "site_api/session.h"
#include "util/crypto.h"
#include "util/uuid.h"

namespace {

using namespace lh;
using namespace lh::bench;

constexpr std::size_t kFileBytes = 26'214'400;
constexpr int kWarmUpRounds = 1;
const int kRounds = bench::rounds(5);

const std::string& checksum() {
  static const std::string hex = [] {
    auto bytes = test_support::xorshift_bytes<std::string>(kFileBytes, 2463534242u, 24);
    return util::to_hex(util::sha256(bytes));
  }();
  return hex;
}

// The file in the page (the same bytes as xorshift_bytes), and the transfer's arguments.
std::string make_file_script(const std::string& upload_id) {
  return R"(
    const n = )" +
         std::to_string(kFileBytes) +
         R"(;
    const file = new Array(n);
    let x = 2463534242;
    for (let i = 0; i < n; i++) {
      x = (x ^ (x << 13)) >>> 0;
      x = (x ^ (x >>> 17)) >>> 0;
      x = (x ^ (x << 5)) >>> 0;
      file[i] = x >>> 24;
    }
    window.__args = { apiOrigin: 'https://localhost', uploadId: ')" +
         upload_id + R"(', userId: 'user_demo',
      tenantId: 'tenant_demo', checksumSha256: ')" +
         checksum() + R"(', bytes: file };
    return file.length;)";
}

struct Probe {
  double ms = 0, peak_mib = 0, blocked_ms = 0;
};

// Times `call` (an expression the page awaits) from the page's clock; the peak and stall of this
// process beside it. `answer` gets what the call ended with.
std::optional<Probe> measure(WebKitWebView* view, const std::string& call, std::string& answer) {
  page_json(view, "return 1");
  MainThreadWatch watch;
  long idle = idle_kib();
  watch.restart();
  auto timed = timed_page_call(view, call);
  if (!timed) {
    std::fprintf(stderr, "the upload failed: %s\n", timed.error().c_str());
    return std::nullopt;
  }
  answer = timed->answer;
  return Probe{timed->ms, static_cast<double>(status_kib("VmHWM:") - idle) / 1024.0,
               watch.longest_ms};
}

// ---- the program ----

int program_probe() {
  std::optional<Probe> probe;
  auto adjust = [](shell::RunOptions& options) {
    options.board_transfer_network = stand_in_network(443);
  };
  int code = with_program(
      [&](framework::gtk::GtkBackend&, WebKitWebView* view) {
        // An upload is made on the signed-in screens, where the sign-in animation does not play.
        if (!set_animation(view, false)) {
          std::fprintf(stderr, "the sign-in animation did not stop\n");
          return;
        }
        platform::SecretServiceStore store;
        const char* session = getenv("LH_BENCH_SESSION");
        auto stored = session ? store.write(site_api::credential_service_name("https://localhost"),
                                            "em_session", session)
                              : std::unexpected(platform::StoreError::NotFound);
        if (!stored) {
          std::fprintf(stderr, "no session stored (%s, error %d)\n", session ? "given" : "none",
                       static_cast<int>(stored.error()));
          return;
        }
        const std::string id = util::uuid_v4().value_or("2b7e1516-28ae-4d2a-a6d2-15880fdd2c4e");
        std::string reserved =
            page_json(view,
                      "return await window.__LH_INTERNALS__.invoke('api_reserve_board_attachment', "
                      "{ apiOrigin: 'https://localhost', metadata: " +
                          board_file_metadata(id, kFileBytes, checksum()).dump() + " });");
        if (reserved.find(R"("phase":"reserved")") == std::string::npos) {
          std::fprintf(stderr, "not reserved: %s\n", reserved.c_str());
          return;
        }
        if (page_json(view, make_file_script(id)) != std::to_string(kFileBytes)) {
          std::fprintf(stderr, "the page did not make the file\n");
          return;
        }
        std::string answer;
        probe = measure(
            view,
            "await window.__LH_INTERNALS__.invoke('api_transfer_board_attachment', window.__args)",
            answer);
        if (answer.find(R"(\"phase\":\"transferred\")") == std::string::npos &&
            answer.find(R"("phase":"transferred")") == std::string::npos) {
          std::fprintf(stderr, "not transferred: %s\n", answer.c_str());
          probe.reset();
        }
      },
      adjust);
  if (code != 0 || !probe) {
    std::fprintf(stderr, "the program ended with %d\n", code);
    return 3;
  }
  std::printf("%f %f %f\n", probe->ms, probe->peak_mib, probe->blocked_ms);
  return 0;
}

// ---- the bare view: one message, its bytes read out, one PUT ----

gboolean on_bare_upload(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer) {
  GBytes* text = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(text, &size));
  std::string_view call(data, size);
  // The least the reading needs: the digits between the brackets of "bytes" into bytes.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kFileBytes);
  auto at = call.find("\"bytes\":[");
  if (at != std::string_view::npos) {
    unsigned v = 0;
    for (const char* p = call.data() + at + 9; *p != ']'; ++p) {
      if (*p == ',') {
        bytes.push_back(static_cast<std::uint8_t>(v));
        v = 0;
      } else {
        v = v * 10 + static_cast<unsigned>(*p - '0');
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  g_bytes_unref(text);
  bool sent = bytes.size() == kFileBytes && bare_put("https://localhost/bench-bare-put", bytes);
  return reply_with(reply,
                    jsc_value_new_string(jsc_value_get_context(value), sent ? "sent" : "failed"));
}

int bare_probe() {
  gtk_init(nullptr, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  BareView bare({{"upload", on_bare_upload}});
  if (page_json(bare.view, make_file_script("bare")) != std::to_string(kFileBytes)) return 3;
  std::string answer;
  auto probe = measure(bare.view,
                       "await window.webkit.messageHandlers.upload.postMessage(JSON.stringify({ "
                       "cmd: 'api_transfer_board_attachment', args: window.__args }))",
                       answer);
  if (!probe || answer != "\"sent\"") return 4;
  std::printf("%f %f %f\n", probe->ms, probe->peak_mib, probe->blocked_ms);
  return 0;
}

// ---- the benchmark ----

void site_routes(devsite::Server& server, devsite::DemoSite& site) {
  devsite::install_board_routes(server, site);
  server.route("PUT", "/bench-bare-put",
               [](devsite::Exchange& e) { e.respond_json(200, R"({"ok":true})"); });
}

void BM_BoardFileFromThePage(benchmark::State& state) {
  for (auto _ : state) {
    LoadWatch load;
    SiteProcess site(self_path(), "--site");
    if (!site.ready()) {
      state.SkipWithError("the development site did not start");
      return;
    }
    // Each program stores it once its sign-in screen shows, as a sign-in leaves it.
    setenv("LH_BENCH_SESSION", site.session().c_str(), 1);
    Figures ms, rate, peak, peak_ratio, blocked, bare_ms, bare_rate, bare_peak, ratio;
    const double file_mb = static_cast<double>(kFileBytes) / 1e6;
    const double file_mib = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
    for (int round = 1 - kWarmUpRounds; round <= kRounds; ++round) {
      std::optional<std::vector<double>> program, bare;
      if (program_first(round)) {
        program = run_probe("--probe=program", 3);
        bare = run_probe("--probe=bare", 3);
      } else {
        bare = run_probe("--probe=bare", 3);
        program = run_probe("--probe=program", 3);
      }
      if (!program || !bare) {
        state.SkipWithError(!program ? "the program's upload failed" : "the bare upload failed");
        return;
      }
      if (round < 1) continue;
      ms.add((*program)[0]);
      rate.add(file_mb / ((*program)[0] / 1000));
      peak.add((*program)[1]);
      peak_ratio.add((*program)[1] / file_mib);
      blocked.add((*program)[2]);
      bare_ms.add((*bare)[0]);
      bare_rate.add(file_mb / ((*bare)[0] / 1000));
      bare_peak.add((*bare)[1]);
      ratio.add((*program)[0] / (*bare)[0]);
    }
    Report report(
        "26,214,400-byte board file, page call to answer in the page (bytes at the "
        "blob stand-in)");
    report.note(
        "program: api_transfer_board_attachment through window.__LH_INTERNALS__.invoke "
        "(reserved beforehand); bare: the same arguments' JSON text in one message, the "
        "bytes read out natively and PUT with libcurl; each upload in a fresh process");
    report.row("program ms", ms, "", "%.0f");
    report.row("bare ms", bare_ms, "", "%.0f");
    report.row("ratio program / bare (per round)", ratio);
    report.row("program MB/s of file", rate, "", "%.1f");
    report.row("bare MB/s of file", bare_rate, "", "%.1f");
    report.row("program peak beyond idle MiB", peak, "", "%.0f");
    report.row("program peak beyond idle / file", peak_ratio);
    report.row("bare peak beyond idle MiB", bare_peak, "", "%.0f");
    report.row("program longest main-loop stall ms", blocked, "", "%.1f");
    report.print(load);
    state.counters["program_ms_median"] = ms.median();
    state.counters["ratio_median"] = ratio.median();
  }
}
BENCHMARK(BM_BoardFileFromThePage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--site") return serve_site(site_routes);
  if (argc > 1 && std::string_view(argv[1]) == "--probe=program") return program_probe();
  if (argc > 1 && std::string_view(argv[1]) == "--probe=bare") return bare_probe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
