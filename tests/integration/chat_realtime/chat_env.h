/*
 * Test environment for the chat stream tests. ChatEnv starts the development site with its site
 * and chat-stream routes, and starts the program with its transport time limits on a stepping
 * clock. It then points the site-API transport at that server and stores a freshly issued session.
 * Tests drive the page's commands through start and stop, read the page's channel back through
 * messages and kinds, and wait with wait_messages or settle. kDemoEvents and joined build the
 * expected kind sequences.
 */
#pragma once
// The program as it runs (its own wiring, on the headless backend) against the development site's
// demo conversation stream, with the page's calls made as the page makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/stepping_clock.h"
#include "chat_realtime/stream_task.h"
#include "devsite/chat_stream_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "shell_fixture.h"
#include "site_api/session.h"

namespace lh::chat_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Added as "apiOrigin" to every command and used to name the credential service that store writes
// into.
inline constexpr char kOrigin[] = "https://localhost";
// The sentence that refused chat commands answer with; tests wrap it with shell::testing::err
// before comparing.
inline const std::string kGeneral =
    "Chat updates are unavailable; refresh the original conversation.";

struct ChatEnv {
  // The program's transport runs its time limits on this clock: it stands until a test lets it run.
  test_support::SteppingClock limits;
  devsite::DemoSite site{devsite::DemoAccount{.password = "pw-chat-test"}};
  devsite::Server server;
  // Shared with the chat-stream routes installed in the constructor, so a flag a test sets changes
  // how the site answers later stream requests.
  std::shared_ptr<devsite::ChatStreamSwitches> switches =
      std::make_shared<devsite::ChatStreamSwitches>();
  std::unique_ptr<shell::testing::Started> s;
  std::string token;
  // new_channel pre-increments, so the first channel is 41 and every later call gives a number not
  // used before in this environment.
  std::uint32_t channels = 40;

  // Routes go in before the server starts, and the clock goes into RunOptions before the program
  // starts. Only when read_timeout is given does it provide StreamClientSettings.
  explicit ChatEnv(std::optional<std::chrono::milliseconds> read_timeout = std::nullopt) {
    devsite::install_site_routes(server, site);
    devsite::install_chat_stream_routes(server, site, switches);
    auto started = server.start();
    // A failed start is reported, but construction goes on.
    EXPECT_TRUE(started) << (started ? "" : started.error());
    shell::RunOptions options;
    options.site_transport_clock = limits.for_transport();
    s = shell::testing::start(std::move(options));
    app().service<site_api::Services>()->transport_settings.connect_to = {server.connect_to()};
    if (read_timeout) {
      chat_realtime::StreamClientSettings settings;
      settings.read_timeout = *read_timeout;
      app().provide(std::make_shared<chat_realtime::StreamClientSettings>(settings));
    }
    // Issued at the site's current time and stored where the program reads its session.
    token = site.issue_session(site.now_ms());
    store("em_session", token);
  }
  ~ChatEnv() {
    s.reset();  // the program first: its streams end with it
    server.stop();
  }

  framework::App& app() { return s->app(); }
  framework::headless::HeadlessBackend& backend() { return *s->backend; }
  void store(const std::string& entry, const std::string& value) {
    ASSERT_TRUE(s->store->write(site_api::credential_service_name(kOrigin), entry, value));
  }

  // args is taken by value, so adding apiOrigin leaves the caller's json alone; the answer is the
  // command's raw text, such as "null".
  std::string call(const std::string& command, json args) {
    args["apiOrigin"] = kOrigin;
    return s->call("main", command, args.dump());
  }
  json context() {
    std::string answer = call("api_chat_stream_context", json::object());
    // Parsing without exceptions means a bad answer yields a discarded value, which fails the
    // object check with the raw answer printed.
    json parsed = json::parse(answer, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << answer;
    return parsed;
  }
  std::uint32_t new_channel() { return ++channels; }
  std::string start(const json& context, std::uint64_t ticket, const std::string& stream_id,
                    std::uint32_t channel, std::optional<std::string> last_event_id = {},
                    const std::string& conversation = devsite::kDemoConversationId) {
    // The channel becomes kChannelPrefix followed by the number; lastEventId is sent only when
    // given.
    json args = {{"conversationId", conversation},
                 {"context", context},
                 {"ticket", ticket},
                 {"streamId", stream_id},
                 {"channel", std::string(framework::kChannelPrefix) + std::to_string(channel)}};
    if (last_event_id) args["lastEventId"] = *last_event_id;
    return call("api_start_chat_stream", args);
  }
  std::string stop(const json& context, std::uint64_t ticket, const std::string& stream_id) {
    return call("api_stop_chat_stream",
                {{"context", context}, {"ticket", ticket}, {"streamId", stream_id}});
  }

  // The channel's messages in the order the page reads them.
  std::vector<json> messages(std::uint32_t channel) {
    // Keeps only "main" messages on this channel and sorts them by index. The indices must then
    // run 0, 1, 2 without gaps, so {0, 2} fails at position 1.
    std::vector<std::pair<std::uint64_t, json>> indexed;
    for (const auto& m : backend().channel_messages())
      if (m.label == "main" && m.channel == channel)
        indexed.emplace_back(m.index, json::parse(m.json));
    std::sort(indexed.begin(), indexed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json> out;
    for (std::size_t i = 0; i < indexed.size(); ++i) {
      EXPECT_EQ(indexed[i].first, i) << "a message index is missing or repeated";
      out.push_back(indexed[i].second);
    }
    return out;
  }
  // "kind[:sequence][#eventId]" of each message, checking the stream's own fields on the way.
  std::vector<std::string> kinds(std::uint32_t channel, const std::string& stream_id = "",
                                 std::uint64_t ticket = 0) {
    std::vector<std::string> out;
    for (const json& m : messages(channel)) {
      // The stream's own fields are checked only when a stream_id is given.
      if (!stream_id.empty()) {
        EXPECT_EQ(m.value("streamId", ""), stream_id);
        EXPECT_EQ(m.value("ticket", 0ull), ticket);
        EXPECT_EQ(m.value("conversationId", ""), devsite::kDemoConversationId);
      }
      std::string k = m.value("kind", "?");
      // A message with kind "message", sequence 1 and eventId "1" gives "message:1#1"; one with
      // neither field is just its kind, and one missing kind gives "?".
      if (m.contains("sequence")) k += ":" + std::to_string(m["sequence"].get<std::uint64_t>());
      if (m.contains("eventId")) k += "#" + m["eventId"].get<std::string>();
      out.push_back(k);
    }
    return out;
  }
  bool wait_messages(std::uint32_t channel, std::size_t count) {
    // Re-reads every message at each check and gives up after 60 seconds.
    return backend().run_until([&] { return messages(channel).size() >= count; }, 60s);
  }
  // Until every task has ended and what they sent has reached the page.
  bool settle() {
    std::atomic<bool> idle{false};
    // wait_idle blocks, so it runs on its own thread while this thread keeps driving the backend
    // until idle is set or 120 seconds pass.
    std::thread waiter([&] {
      app().runtime().wait_idle();
      idle = true;
    });
    bool done = backend().run_until([&] { return idle.load(); }, 120s);
    waiter.join();
    // A last pump carries what the ended tasks sent through to the page.
    backend().pump();
    return done;
  }
  std::vector<devsite::RecordedRequest> stream_requests() {
    std::vector<devsite::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path().starts_with("/api/chat/")) out.push_back(r);
    return out;
  }
  bool holds_stream() {
    // Holds the registry lock while looking; a "main" slot without a stream counts as not holding
    // one.
    auto state = app().state<chat_realtime::Streams>()->state.lock();
    auto it = state->slots.find("main");
    return it != state->slots.end() && it->second.stream.has_value();
  }
};

// The whole demo conversation as the page sees it after "connecting" and "live".
inline const std::vector<std::string> kDemoEvents = {
    "message:1#1",     "message:2#2",    "reaction:3#3", "edit:4#4",
    "read_cursor:4#5", "membership:0#6", "delete:5#7",   "message:6#8"};

// For example, joined({"connecting","live"}, kDemoEvents, {"closed","closed"}) gives twelve
// entries in that order.
inline std::vector<std::string> joined(std::vector<std::string> head,
                                       const std::vector<std::string>& middle,
                                       std::vector<std::string> tail) {
  head.insert(head.end(), middle.begin(), middle.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace lh::chat_test
