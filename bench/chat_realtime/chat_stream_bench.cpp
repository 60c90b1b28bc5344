// Chat streams: decoding a realistic event stream as it arrives (beside a bare memchr line scan of
// the same bytes), and delivering events to the page through the registry (beside a bare channel
// send). Each benchmark warms up, then alternates the measured path and its baseline pass by pass
// (the measured path first in odd passes, the baseline first in even ones) and reports min /
// median / max of both and the ratio of the medians, in wall time: a stream waits for its decoder
// on a busy machine as much as on an idle one. The load average is printed beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_report.h"
#include "chat_realtime/sse_decoder.h"
#include "chat_realtime/stream_task.h"
#include "framework/headless/headless_backend.h"
#include "platform/secret_store.h"
#include "shell/run.h"
#include "site_api/services.h"
#include "site_api/session.h"

namespace {

using namespace lh;

constexpr char kConversation[] = "4f0c2a7e-9b1d-4c3e-8f6a-2d5b7c9e1a03";
constexpr std::size_t kChunk = 16 * 1024;  // about one TLS record's worth per read

// Events as the site sends them: mostly messages of varied length, some reactions, read cursors
// and edits, a keep-alive comment now and then; up to the stream's 1 MiB. `mixed`: a team writing
// in several scripts with emoji (about one word in four outside ASCII); else mostly English with
// an accent or emoji now and then.
std::string realistic_stream(bool mixed) {
  std::mt19937 rng(7);
  const std::vector<std::string> words =
      mixed ? std::vector<std::string>{"deal",   "Angebot", "prix",   "café", "renewal", "📎",
                                       "quote",  "next",    "week",   "👍",    "call",    "合同",
                                       "review", "invoice", "thanks", "—",    "ok",      "Q3"}
            : std::vector<std::string>{
                  "the",    "deal",   "is",   "ready", "for",      "review", "can",   "we",
                  "call",   "next",   "week", "about", "renewal",  "quote",  "sent",  "to",
                  "client", "thanks", "ok",   "Q3",    "invoice",  "signed", "today", "great",
                  "update", "on",     "the",  "plan",  "pipeline", "café",   "👍",     "team"};
  std::string out;
  for (std::uint64_t seq = 1;; ++seq) {
    std::string event;
    std::string id = std::to_string(1000 + seq);
    int pick = int(rng() % 20);
    std::string head = R"({"conversationId":")" + std::string(kConversation) + R"(","kind":")";
    if (pick < 14) {
      std::string body;
      for (int n = 2 + int(rng() % 40); n > 0; --n) body += words[rng() % words.size()] + " ";
      event = "id: " + id + "\nevent: chat.message\ndata: " + head + R"(message","sequence":)" +
              std::to_string(seq) + R"(,"message":{"id":"msg_)" + id + R"(","authorId":"user_)" +
              std::to_string(rng() % 9) + R"(","body":")" + body +
              R"(","createdAt":"2025-03-26T10:)" + std::to_string(10 + seq % 50) +
              R"(:00.000Z","attachments":[]}})" + "\n\n";
    } else if (pick < 17) {
      event = "id: " + id + "\nevent: chat.reaction\ndata: " + head + R"(reaction","sequence":)" +
              std::to_string(seq) + R"(,"reaction":{"messageId":"msg_)" + std::to_string(seq - 1) +
              R"(","emoji":"👍","userId":"user_2"}})" + "\n\n";
    } else if (pick < 19) {
      event = "id: " + id + "\nevent: chat.read_cursor\ndata: " + head +
              R"(read_cursor","sequence":)" + std::to_string(seq) +
              R"(,"cursor":{"userId":"user_3","messageId":"msg_)" + std::to_string(seq - 2) +
              "\"}}\n\n";
    } else {
      event = ": keep-alive\n\n";
    }
    if (out.size() + event.size() > chat_realtime::kMaxStreamBytes) break;
    out += event;
  }
  return out;
}

struct Stats {
  std::vector<double> values;
  double pick(double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size() - 1) + 0.5))];
  }
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double seconds_of(F&& f) {
  double start = wall_seconds();
  f();
  return wall_seconds() - start;
}

void BM_DecodeRealisticStream(benchmark::State& state) {
  const std::string body = realistic_stream(state.range(0) == 1);
  std::size_t events_per_pass = 0;
  auto decode = [&] {
    chat_realtime::SseDecoder decoder;
    std::size_t events = 0;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      auto out = chat_realtime::decode_sse_chunk(decoder, std::string_view(body).substr(at, kChunk),
                                                 kConversation);
      if (!out) state.SkipWithError("the stream did not decode");
      events += out ? out->size() : 0;
    }
    if (!chat_realtime::finish_sse_stream(decoder)) state.SkipWithError("the stream did not end");
    events_per_pass = events;
    benchmark::DoNotOptimize(events);
  };
  // The bare baseline: find every line end of the same chunks.
  auto scan = [&] {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      const char* p = body.data() + at;
      const char* end = body.data() + std::min(body.size(), at + kChunk);
      while (const void* lf = std::memchr(p, '\n', std::size_t(end - p))) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  };
  for (int i = 0; i < 5; ++i) decode(), scan();
  lh::bench::LoadWatch load;
  Stats decoded, scanned;
  int pass = 0;
  for (auto _ : state) {
    double d = 0, s = 0;
    if (lh::bench::program_first(++pass)) {
      d = seconds_of(decode);
      s = seconds_of(scan);
    } else {
      s = seconds_of(scan);
      d = seconds_of(decode);
    }
    decoded.values.push_back(double(body.size()) / d / 1e6);
    scanned.values.push_back(double(body.size()) / s / 1e6);
    state.SetIterationTime(d);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
  state.counters["events_per_pass"] = double(events_per_pass);
  state.counters["decode_MBps_min"] = decoded.pick(0);
  state.counters["decode_MBps_med"] = decoded.pick(0.5);
  state.counters["decode_MBps_max"] = decoded.pick(1);
  state.counters["memchr_MBps_min"] = scanned.pick(0);
  state.counters["memchr_MBps_med"] = scanned.pick(0.5);
  state.counters["memchr_MBps_max"] = scanned.pick(1);
  state.counters["memchr_over_decode"] = scanned.pick(0.5) / decoded.pick(0.5);
  state.counters["decode_Mevents_per_s_med"] =
      double(events_per_pass) * decoded.pick(0.5) * 1e6 / double(body.size()) / 1e6;
  lh::bench::Report report(std::string("chat stream decoding, ") +
                           (state.range(0) == 1 ? "mixed scripts" : "mostly English") +
                           ", MB/s of stream in wall time");
  report.row("decoder MB/s", lh::bench::Figures{decoded.values}, "", "%.0f");
  report.row("bare memchr line scan MB/s", lh::bench::Figures{scanned.values}, "", "%.0f");
  report.print(load);
}
// 0: mostly English; 1: mixed scripts and emoji.
BENCHMARK(BM_DecodeRealisticStream)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

// The program on the headless backend with one registered stream of `main` and a stored session.
struct Program {
  std::shared_ptr<framework::headless::HeadlessBackend> backend =
      std::make_shared<framework::headless::HeadlessBackend>();
  std::shared_ptr<platform::CredentialStore> store;
  shell::RunOutcome outcome;
  std::optional<chat_realtime::StreamTask> task;
  bool stored = false;

  // The product's Secret Service (run under tests/integration/platform/with_secret_service.sh),
  // or the in-memory store: the registry's own cost.
  explicit Program(bool secret_service) {
    if (secret_service)
      store = std::make_shared<platform::SecretServiceStore>();
    else
      store = std::make_shared<platform::MemoryCredentialStore>();
    shell::RunOptions options;
    options.backend = backend;
    options.credential_store = store;
    options.args = {"lanternhook-desktop"};
    options.getenv = [](const char*) { return std::optional<std::string>(); };
    outcome = shell::run(std::move(options));
    framework::App& app = *outcome.app;
    auto services = app.service<site_api::Services>();
    stored = store
                 ->write(site_api::credential_service_name(services->origin), "em_session",
                         "eyJzaWQiOiJiZW5jaCJ9.c2lnbmF0dXJl")
                 .has_value();
    auto streams = app.state<chat_realtime::Streams>();
    chat_realtime::DeliveryKey key{"main", "main", services->origin, {}, 0, 1, "bench-stream"};
    {
      auto state = streams->state.lock();
      (void)chat_realtime::ensure_stream_slot(*state, "main", "main");
      state->generations[services->origin] = 1;
      key.context = {std::to_string(state->slots.at("main").document), "1"};
      auto registered =
          chat_realtime::register_stream(*state, "main", "main", services->origin, key.context, 1,
                                         "bench-stream", "eyJzaWQiOiJiZW5jaCJ9.c2lnbmF0dXJl");
      key.serial = registered->serial;
    }
    auto channel = app.channel("main", "__CHANNEL__:1");
    task.emplace(chat_realtime::StreamTask{services,
                                           streams,
                                           key,
                                           *channel,
                                           kConversation,
                                           "eyJzaWQiOiJiZW5jaCJ9.c2lnbmF0dXJl",
                                           std::nullopt,
                                           {}});
  }
};

void BM_DeliverThroughTheRegistry(benchmark::State& state) {
  Program program(state.range(0) == 1);
  if (!program.stored) {
    state.SkipWithError("the credential store is not available");
    return;
  }
  const chat_realtime::StreamTask& task = *program.task;
  std::stop_source stop;
  std::uint64_t sequence = 0;
  std::string event_id;
  auto deliver = [&] {
    event_id = std::to_string(1000 + ++sequence);
    if (!chat_realtime::deliver_stream_message(task, stop.get_token(), "message", sequence,
                                               event_id))
      state.SkipWithError("not delivered");
  };
  // The bare baseline: the channel send alone, with the same text.
  std::string text = *chat_realtime::stream_message_json(
      {"bench-stream", 1, kConversation, "message", 41, std::string_view("1041")});
  auto send = [&] { (void)task.channel.send(text); };
  // Wall time here: a lock is held for as long as its holder waits, on the store as much as on a
  // core.
  const int kBatch = state.range(0) == 1 ? 8 : 256;
  auto batch = [&](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kBatch;
  };
  for (int i = 0; i < 20; ++i) batch(deliver), batch(send), program.backend->pump();
  // Another taker of SESSION_LOCK, as a main-thread command is, every millisecond while the
  // deliveries run: how long it waits for the lock.
  Stats waited;
  std::mutex waited_mutex;
  std::atomic<bool> taking{true};
  auto services = program.outcome.app->service<site_api::Services>();
  std::thread taker([&] {
    while (taking) {
      auto start = std::chrono::steady_clock::now();
      { auto held = services->locks.session.lock(); }
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                      .count();
      {
        std::lock_guard lock(waited_mutex);
        waited.values.push_back(ns);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  lh::bench::LoadWatch load;
  Stats delivered, sent;
  int pass = 0;
  for (auto _ : state) {
    double d = 0, s = 0;
    if (lh::bench::program_first(++pass)) {
      d = batch(deliver);
      s = batch(send);
    } else {
      s = batch(send);
      d = batch(deliver);
    }
    delivered.values.push_back(d * 1e9);
    sent.values.push_back(s * 1e9);
    state.SetIterationTime(d * kBatch);
    state.PauseTiming();
    program.backend->pump();  // the page's side: the main loop takes the messages
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kBatch);
  state.counters["deliver_ns_min"] = delivered.pick(0);
  state.counters["deliver_ns_med"] = delivered.pick(0.5);
  state.counters["deliver_ns_max"] = delivered.pick(1);
  state.counters["send_ns_min"] = sent.pick(0);
  state.counters["send_ns_med"] = sent.pick(0.5);
  state.counters["send_ns_max"] = sent.pick(1);
  state.counters["deliver_over_send"] = delivered.pick(0.5) / sent.pick(0.5);
  state.counters["events_per_s_med"] = 1e9 / delivered.pick(0.5);
  taking = false;
  taker.join();
  std::lock_guard lock(waited_mutex);
  state.counters["session_lock_wait_ns_med"] = waited.pick(0.5);
  state.counters["session_lock_wait_ns_p99"] = waited.pick(0.99);
  state.counters["session_lock_wait_ns_max"] = waited.pick(1);
  const bool secret_service = state.range(0) == 1;
  lh::bench::Report report(std::string("chat stream delivery through the registry, ") +
                           (secret_service ? "the Secret Service" : "an in-memory store") +
                           ", us per event in wall time");
  report.note(
      "a thread takes SESSION_LOCK every millisecond meanwhile, as a main-thread command "
      "does: how long it waited behind the deliveries");
  auto us = [](const std::vector<double>& ns) {
    lh::bench::Figures f;
    for (double v : ns) f.add(v / 1000);
    return f;
  };
  report.row("delivery", us(delivered.values), "", "%.1f");
  report.row("bare channel send", us(sent.values), "", "%.1f");
  report.row3("session lock wait of another taker: p50 / p99 / max", waited.pick(0.5) / 1000,
              waited.pick(0.99) / 1000, waited.pick(1) / 1000,
              secret_service ? "<= 1000 (max)" : "", "%.1f");
  report.print(load);
}
// 0: in-memory credential store; 1: the Secret Service, as the product reads it.
BENCHMARK(BM_DeliverThroughTheRegistry)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

}  // namespace
