// Commands that wait long at the site, in the program's own wiring (shell::run on the headless
// backend, an in-process devsite): held page requests and open chat streams never keep another
// command waiting for a thread, the runtime's threads come back to their idle level once they have
// ended, and past the runtime's bound for a page's work a command waits its turn and is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/program_on_devsite.h"
#include "chat_realtime/stream_rules.h"
#include "chat_realtime/stream_task.h"
#include "chat_realtime/streams.h"
#include "devsite/chat_stream_routes.h"
#include "framework/runtime.h"
#include "shell/dispatcher.h"
#include "site_api/session.h"
#include "util/json.h"

namespace lh {
namespace {

using namespace std::chrono_literals;

constexpr char kOrigin[] = "https://localhost";
// The page's request that the site may take longest over (310 s): held past any wait here.
constexpr char kHeldPath[] = "/api/ai/stream";
constexpr char kQuickPath[] = "/api/quick";
const std::string kStreamPath =
    std::string("/api/chat/conversations/") + devsite::kDemoConversationId + "/stream";

// The program signed in to a site that holds every page request to kHeldPath and every chat
// stream until the test lets them go; requests to kQuickPath are answered at once.
struct HeldSite : test_support::ProgramOnDevsite {
  devsite::Latch release;
  std::atomic<int> held_arrived{0};
  std::atomic<int> streams_arrived{0};
  std::atomic<int> quick_arrived{0};

  explicit HeldSite(shell::RunOptions options = {})
      : ProgramOnDevsite(devsite::DemoAccount{.password = "pw-held"}, std::move(options)) {
    devsite::install_chat_stream_routes(server, site);
    server.route("POST", kHeldPath, [this](devsite::Exchange& e) {
      ++held_arrived;
      if (e.wait(release)) e.respond_json(200, R"({"data":{"held":true}})");
    });
    server.route("GET", kQuickPath, [this](devsite::Exchange& e) {
      ++quick_arrived;
      e.respond_json(200, R"({"data":{"quick":true}})");
    });
    devsite::Handler stream = server.handler_for("GET", kStreamPath);
    server.route("GET", kStreamPath, [this, stream](devsite::Exchange& e) {
      ++streams_arrived;
      if (e.wait(release)) stream(e);
    });
    EXPECT_TRUE(s->store->write(site_api::credential_service_name(kOrigin), "em_session",
                                site.issue_session(site.now_ms())));
    // A held stream waits for its first byte for as long as the test needs.
    chat_realtime::StreamClientSettings settings;
    settings.read_timeout = 1h;
    settings.total_timeout = 1h;
    s->app().provide(std::make_shared<chat_realtime::StreamClientSettings>(settings));
  }
  ~HeldSite() { release.release(); }

  framework::Runtime& runtime() { return s->app().runtime(); }
  std::uint32_t invoke(const std::string& label, const std::string& command, util::Json args) {
    args["apiOrigin"] = kOrigin;
    return s->backend->invoke(label, command, util::dump_json(args));
  }
  util::Json call(const std::string& label, const std::string& command, util::Json args) {
    auto text = s->await(invoke(label, command, std::move(args))).json;
    return util::parse_json(text).value_or(util::Json(text));
  }
  // Sends `n` page requests that the site holds.
  std::vector<std::uint32_t> held_requests(int n) {
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(
          invoke("main", "api_request",
                 {{"method", "POST"}, {"path", kHeldPath}, {"body", {{"prompt", "hold"}}}}));
    return ids;
  }
  // Waits (main queue turning) until `count` held requests have reached the site.
  bool held_reached(int count) {
    return s->backend->run_until([&] { return held_arrived.load() == count; });
  }
  util::Json quick_request() {
    return call("main", "api_request", {{"method", "GET"}, {"path", kQuickPath}});
  }
  // Starts a chat stream of the demo conversation from the page in `label`; the start's answer.
  util::Json start_stream(const std::string& label, std::uint32_t channel) {
    auto context = call(label, "api_chat_stream_context", util::Json::object());
    EXPECT_TRUE(context.is_object()) << context;
    return call(label, "api_start_chat_stream",
                {{"conversationId", devsite::kDemoConversationId},
                 {"context", context},
                 {"ticket", 1},
                 {"streamId", "s-" + label},
                 {"channel", std::string(framework::kChannelPrefix) + std::to_string(channel)}});
  }
  bool holds_stream(const std::string& label) {
    auto state = s->app().state<chat_realtime::Streams>()->state.lock();
    auto it = state->slots.find(label);
    return it != state->slots.end() && it->second.stream.has_value();
  }
  // Waits (main queue turning) until the runtime runs only its idle threads again.
  bool back_to_idle_threads() {
    return s->backend->run_until(
        [&] { return runtime().thread_count() == runtime().idle_thread_count(); });
  }
};

bool answered_with_status(const framework::headless::Answer& answer, int status) {
  auto json = util::parse_json(answer.json);
  return answer.ok && json && json->is_object() && json->value("status", 0) == status;
}

// How many of the calls are answered with a 200 from the site, waiting for each.
int answered_ok(HeldSite& p, const std::vector<std::uint32_t>& ids) {
  int ok = 0;
  std::map<std::string, int> others;  // what the rest were answered, for the failure's message
  for (auto id : ids) {
    auto answer = p.s->await(id);
    if (answered_with_status(answer, 200))
      ++ok;
    else
      ++others[answer.json];
  }
  for (const auto& [json, count] : others) ADD_FAILURE() << count << " answered " << json;
  return ok;
}

TEST(HeldCommands, TwentyHeldRequestsAndEightStreamsKeepNoOtherCommandWaiting) {
  HeldSite p;
  ASSERT_TRUE(p.back_to_idle_threads());

  // Twenty page requests held at the site: all of them reach it.
  constexpr int kHeld = 20;
  const auto held = p.held_requests(kHeld);
  ASSERT_TRUE(p.held_reached(kHeld))
      << p.held_arrived.load() << " of " << kHeld << " held requests reached the site";

  // And eight chat streams, each from a page of the program's own front end, held open by the site.
  constexpr int kStreams = 8;
  for (int i = 1; i <= kStreams; ++i) {
    const std::string label = "chat-" + std::to_string(i);
    framework::WindowConfig page;
    page.label = label;
    page.url = "index.html";
    page.visible = false;
    ASSERT_TRUE(p.s->app().create_window(page)) << label;
    EXPECT_EQ(p.start_stream(label, 100 + static_cast<std::uint32_t>(i)), util::Json(nullptr))
        << label;
  }
  ASSERT_TRUE(p.s->backend->run_until([&] { return p.streams_arrived.load() == kStreams; }))
      << p.streams_arrived.load() << " of " << kStreams << " streams reached the site";

  p.s->backend->pump();
  for (auto id : held) EXPECT_FALSE(p.s->backend->answer(id)) << "a held request was answered";
  EXPECT_GE(p.runtime().thread_count(), static_cast<std::size_t>(kHeld + kStreams));

  // A quick request meanwhile reaches the site and is answered.
  auto quick = p.quick_request();
  EXPECT_TRUE(quick.is_object() && quick.value("status", 0) == 200) << quick;
  EXPECT_EQ(p.quick_arrived.load(), 1);
  p.s->backend->pump();
  for (auto id : held) EXPECT_FALSE(p.s->backend->answer(id)) << "a held request was answered";
  for (int i = 1; i <= kStreams; ++i) EXPECT_TRUE(p.holds_stream("chat-" + std::to_string(i)));

  // Let go: every held request is answered, the streams end, and the extra threads leave.
  p.release.release();
  for (auto id : held) EXPECT_TRUE(answered_with_status(p.s->await(id), 200));
  EXPECT_TRUE(p.s->backend->run_until([&] {
    for (int i = 1; i <= kStreams; ++i)
      if (p.holds_stream("chat-" + std::to_string(i))) return false;
    return true;
  }));
  EXPECT_TRUE(p.back_to_idle_threads()) << p.runtime().thread_count() << " threads, "
                                        << p.runtime().idle_thread_count() << " at idle";
}

// A page that sends a thousand quick requests at once hears back from every one of them.
TEST(HeldCommands, AThousandQuickCallsAtOnceAreAllAnswered) {
  HeldSite p;
  constexpr int kCalls = 1000;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kCalls; ++i)
    ids.push_back(p.invoke("main", "api_request", {{"method", "GET"}, {"path", kQuickPath}}));
  EXPECT_EQ(answered_ok(p, ids), kCalls);
  EXPECT_EQ(p.quick_arrived.load(), kCalls);
  EXPECT_TRUE(p.back_to_idle_threads());
}

// More held requests than the bound for a page's work: as many as the bound reach the site at
// once, the rest wait their turn (the program's own work still runs meanwhile) and reach it as the
// first ones end; every one is answered.
TEST(HeldCommands, PastTheBoundAPagesCallsWaitTheirTurnAndAreAllAnswered) {
  HeldSite p;
  constexpr int kCalls = 300;
  constexpr int kBound = static_cast<int>(framework::kMaxPageTasks);
  const auto held = p.held_requests(kCalls);
  ASSERT_TRUE(p.held_reached(kBound))
      << p.held_arrived.load() << " of " << kBound << " held requests reached the site";
  // The program's own work is not held behind them.
  std::atomic<bool> own_ran{false};
  p.runtime().spawn_blocking([&](std::stop_token) { own_ran = true; }).join();
  EXPECT_TRUE(own_ran.load());
  p.s->backend->pump();
  EXPECT_EQ(p.held_arrived.load(), kBound) << "a call past the bound reached the site";
  for (auto id : held) EXPECT_FALSE(p.s->backend->answer(id)) << "a held call was answered";

  p.release.release();
  EXPECT_EQ(answered_ok(p, held), kCalls);
  EXPECT_EQ(p.held_arrived.load(), kCalls);
  EXPECT_TRUE(p.back_to_idle_threads());
}

// With the bound lowered to what is held, a quick call and a chat stream's start wait their turn
// instead of being refused: both go through once a held call ends.
TEST(HeldCommands, PastTheBoundAQuickCallAndAStreamsStartWaitAndThenGoThrough) {
  constexpr std::size_t kBound = 3;
  shell::RunOptions options;
  options.workers = 2;
  options.page_task_bound = kBound;
  HeldSite p(std::move(options));
  auto context = p.call("main", "api_chat_stream_context", util::Json::object());
  ASSERT_TRUE(context.is_object()) << context;

  const auto held = p.held_requests(static_cast<int>(kBound));
  ASSERT_TRUE(p.held_reached(static_cast<int>(kBound)));
  const auto quick = p.invoke("main", "api_request", {{"method", "GET"}, {"path", kQuickPath}});
  const auto start = p.invoke("main", "api_start_chat_stream",
                              {{"conversationId", devsite::kDemoConversationId},
                               {"context", context},
                               {"ticket", 1},
                               {"streamId", "s-main"},
                               {"channel", std::string(framework::kChannelPrefix) + "100"}});
  // The start is taken at once (its stream keeps its slot); the stream's request waits.
  auto started = p.s->await(start);
  EXPECT_TRUE(started.ok) << started.json;
  EXPECT_EQ(util::parse_json(started.json).value_or(util::Json()), util::Json(nullptr))
      << started.json;
  EXPECT_TRUE(p.holds_stream("main"));
  p.s->backend->pump();
  EXPECT_FALSE(p.s->backend->answer(quick));
  EXPECT_EQ(p.quick_arrived.load(), 0);
  EXPECT_EQ(p.streams_arrived.load(), 0);

  p.release.release();
  EXPECT_TRUE(answered_with_status(p.s->await(quick), 200));
  EXPECT_TRUE(p.s->backend->run_until([&] { return p.streams_arrived.load() == 1; }));
  for (auto id : held) EXPECT_TRUE(answered_with_status(p.s->await(id), 200));
}

// The page in main goes away (a reload, or a navigation to another of the program's own pages)
// while the site holds as many of its calls as the bound lets run and the rest wait their turn:
// the waiting ones never reach the site, the new page's call is answered at once beside the held
// ones, and those, once the site answers, end without an answer reaching any page.
TEST(HeldCommands, APageThatGoesAwayTakesItsWaitingCallsAndTheNextPageDoesNotWaitForIt) {
  constexpr int kBound = static_cast<int>(framework::kMaxPageTasks);
  struct Case {
    const char* name;
    const char* next_url;
    int calls;
  } cases[] = {
      {"reload, 300 calls", "lh-app://localhost/index.html", 300},
      {"reload, 1000 calls", "lh-app://localhost/index.html", 1000},
      {"navigation, 300 calls", "lh-app://localhost/index.html?screen=next", 300},
      {"navigation, 1000 calls", "lh-app://localhost/index.html?screen=next", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSite p;
    const auto held = p.held_requests(c.calls);
    ASSERT_TRUE(p.held_reached(kBound));

    p.s->backend->inject_page_load("main", c.next_url, framework::PageLoadEvent::Started);
    p.s->backend->inject_page_load("main", c.next_url, framework::PageLoadEvent::Finished);
    auto quick = p.quick_request();
    EXPECT_TRUE(quick.is_object() && quick.value("status", 0) == 200) << quick;
    EXPECT_EQ(p.quick_arrived.load(), 1);

    p.release.release();
    // Every call of the gone page has ended: the held ones with the site's answer, the waiting
    // ones unstarted; none of it reached a page.
    EXPECT_TRUE(p.s->backend->run_until([&] {
      return p.s->backend->dropped_answer_count() == static_cast<std::size_t>(c.calls);
    })) << p.s->backend->dropped_answer_count();
    EXPECT_TRUE(p.back_to_idle_threads());
    EXPECT_EQ(p.held_arrived.load(), kBound) << "a waiting call of the gone page reached the site";
    int site_answers = 0;
    for (auto id : held) {
      EXPECT_FALSE(p.s->backend->answer(id)) << "an answer reached a page";
      site_answers += answered_with_status(*p.s->backend->dropped_answer(id), 200) ? 1 : 0;
    }
    EXPECT_EQ(site_answers, kBound);
  }
}

// A page that reloads over and over while the site holds a thousand of its calls each time: the
// pages together run no more than the ceiling, so the process stops adding threads and the site
// sees no more calls; the page shown last then waits its turn, and once the site answers every
// thread leaves.
TEST(HeldCommands, APageThatReloadsInALoopWithHeldCallsStopsAtTheCeiling) {
  constexpr int kBound = static_cast<int>(framework::kMaxPageTasks);
  constexpr int kCeiling = kBound * static_cast<int>(framework::kPagesAtTheCeiling);
  constexpr int kReloads = 20;
  constexpr int kCalls = 1000;
  HeldSite p;
  ASSERT_TRUE(p.back_to_idle_threads());
  std::size_t most_threads = 0;
  for (int i = 0; i < kReloads; ++i) {
    (void)p.held_requests(kCalls);
    // Each page's calls reach the site as long as the ceiling has room.
    ASSERT_TRUE(p.held_reached(std::min(kCeiling, (i + 1) * kBound))) << "page " << i;
    p.s->backend->pump();
    most_threads = std::max(most_threads, p.runtime().thread_count());
    p.s->backend->inject_page_load("main", "lh-app://localhost/index.html",
                                   framework::PageLoadEvent::Started);
  }
  EXPECT_EQ(p.held_arrived.load(), kCeiling);
  // The threads held are the pages' (at most the ceiling) beside the runtime's own few.
  EXPECT_LE(most_threads, p.runtime().idle_thread_count() + kCeiling + 8);

  // At the ceiling the newest page's call waits behind the ones the earlier pages left.
  const auto quick = p.invoke("main", "api_request", {{"method", "GET"}, {"path", kQuickPath}});
  p.s->backend->pump();
  EXPECT_FALSE(p.s->backend->answer(quick));
  EXPECT_EQ(p.quick_arrived.load(), 0);

  p.release.release();
  EXPECT_TRUE(answered_with_status(p.s->await(quick), 200));
  EXPECT_TRUE(p.back_to_idle_threads());
  EXPECT_EQ(p.held_arrived.load(), kCeiling);
}

// The program's exit with the bound full and hundreds more calls waiting: the loop's end stops
// what runs and drops what waits; nothing that waited reaches the site afterwards.
TEST(HeldCommands, AnExitWithAThousandCallsWaitingEndsThemAll) {
  HeldSite p;
  constexpr int kCalls = 1000;
  constexpr int kBound = static_cast<int>(framework::kMaxPageTasks);
  const auto calls = p.held_requests(kCalls);
  ASSERT_TRUE(p.held_reached(kBound));
  const auto exit_began = std::chrono::steady_clock::now();
  p.s->backend->end_loop();
  // Written down for the record, not held to a limit here.
  std::printf("the exit with %d calls under way or waiting took %lld ms\n", kCalls,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - exit_began)
                                         .count()));
  EXPECT_EQ(p.runtime().thread_count(), 0u);
  p.release.release();
  EXPECT_EQ(p.held_arrived.load(), kBound);
  for (auto id : calls) {
    auto answer = p.s->backend->answer(id);
    EXPECT_FALSE(answer && answer->ok) << "a call was answered as if it went through";
  }
}

}  // namespace
}  // namespace lh
