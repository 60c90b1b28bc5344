// Chat streams end to end in the program's own wiring: the page's commands, the stream task on its
// own client, the development site's demo conversation and what reaches the page's channel.
#include "chat_env.h"
#include "site_api/paired_session.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace lh::chat_test {
namespace {

const std::string kGeneralJson = shell::testing::err(kGeneral);

// A credential store whose reads wait until the test lets them go, like a Secret Service that is
// slow to answer; writes go straight through.
class HeldReads final : public platform::CredentialStore {
 public:
  explicit HeldReads(platform::CredentialStore& inner) : inner_(inner) {}
  std::expected<std::optional<std::string>, platform::StoreError> read(
      std::string_view service, std::string_view entry) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --waiting_;
    lock.unlock();
    return inner_.read(service, entry);
  }
  std::expected<void, platform::StoreError> write(std::string_view service, std::string_view entry,
                                                  std::string_view secret) override {
    return inner_.write(service, entry, secret);
  }
  std::expected<void, platform::StoreError> remove(std::string_view service,
                                                   std::string_view entry) override {
    return inner_.remove(service, entry);
  }
  // Whether a read came and waits (within a bound made for loaded machines).
  bool read_waits() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(240), [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  platform::CredentialStore& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

// A stream of `main` in the registry, as a start of it leaves it, and the key its deliveries use.
std::optional<chat_realtime::DeliveryKey> registered_stream(ChatEnv& env,
                                                            chat_realtime::Streams& streams,
                                                            const std::string& request) {
  json context = env.context();
  chat_realtime::DeliveryKey key{"main", "main", kOrigin, {context["document"], context["session"]},
                                 0,      1,      request};
  auto state = streams.state.lock();
  auto registered = chat_realtime::register_stream(*state, "main", "main", kOrigin, key.context, 1,
                                                   request, env.token);
  if (!registered) return std::nullopt;
  key.serial = registered->serial;
  return key;
}

TEST(ChatStream, DeliversTheConversationInOrderBetweenItsStatuses) {
  ChatEnv env;
  json context = env.context();
  EXPECT_EQ(context, (json{{"document", context["document"]}, {"session", "1"}}));
  auto ch = env.new_channel();
  ASSERT_EQ(env.start(context, 3, "s-1", ch), "null");
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(ch, "s-1", 3),
            joined({"connecting", "live"}, kDemoEvents, {"closed", "closed"}));
  // The first "closed" is the site's close event, the last the stream's own end.
  EXPECT_FALSE(env.holds_stream());

  // What the site received: one GET with the stored session and the stream's own headers only.
  auto requests = env.stream_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/chat/conversations/conv_demo/stream");
  ASSERT_TRUE(r.header("accept"));
  EXPECT_EQ(*r.header("accept"), "text/event-stream");
  ASSERT_TRUE(r.header("accept-encoding"));
  EXPECT_EQ(*r.header("accept-encoding"), "identity");
  EXPECT_EQ(devsite::request_session(r), env.token);
  EXPECT_EQ(r.header_count("cookie"), 1u);
  EXPECT_FALSE(r.header("last-event-id"));
  EXPECT_FALSE(r.header("user-agent"));
  EXPECT_FALSE(r.header("x-client-app"));
  EXPECT_FALSE(r.header("authorization"));
}

TEST(ChatStream, ContinuesAfterTheLastEventIdItIsGiven) {
  ChatEnv env;
  json context = env.context();
  auto ch = env.new_channel();
  ASSERT_EQ(env.start(context, 1, "s", ch, "5"), "null");
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(ch),
            (std::vector<std::string>{"connecting", "live", "membership:0#6", "delete:5#7",
                                      "message:6#8", "closed", "closed"}));
  // An id the site does not know: it asks the page to read the conversation again.
  auto again = env.new_channel();
  ASSERT_EQ(env.start(context, 2, "s", again, "older id \xC3\xA9"), "null");
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(again),
            joined({"connecting", "live", "reconcile"}, kDemoEvents, {"closed", "closed"}));
  auto requests = env.stream_requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[0].header("last-event-id"));
  EXPECT_EQ(*requests[0].header("last-event-id"), "5");
  EXPECT_EQ(requests[0].header_count("last-event-id"), 1u);
  EXPECT_EQ(*requests[1].header("last-event-id"), "older id \xC3\xA9");
}

TEST(ChatStream, ABadStreamEndsDegradedAfterWhatWasGood) {
  struct Case {
    const char* name;
    std::atomic<bool> devsite::ChatStreamSwitches::*flag;
    std::vector<std::string> seen;
  } cases[] = {
      {"401", &devsite::ChatStreamSwitches::unauthorized, {"connecting", "degraded"}},
      {"malformed event",
       &devsite::ChatStreamSwitches::malformed,
       {"connecting", "live", "message:1#1", "message:2#2", "degraded"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatEnv env;
    (*env.switches).*c.flag = true;
    auto ch = env.new_channel();
    ASSERT_EQ(env.start(env.context(), 1, "s", ch), "null");
    ASSERT_TRUE(env.settle());
    EXPECT_EQ(env.kinds(ch), c.seen);
    EXPECT_FALSE(env.holds_stream());
  }
}

TEST(ChatStream, AStalledStreamEndsAtTheReadBound) {
  ChatEnv env(300ms);
  env.switches->stall = true;
  auto ch = env.new_channel();
  ASSERT_EQ(env.start(env.context(), 1, "s", ch), "null");
  // After the first event the site says nothing; from now on a read bound passes at every look.
  ASSERT_TRUE(env.wait_messages(ch, 3));
  env.limits.run(300ms);
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(ch),
            (std::vector<std::string>{"connecting", "live", "message:1#1", "degraded"}));
}

TEST(ChatStream, AReplacedStreamSendsNothingMore) {
  ChatEnv env;  // the limits' clock stands: only the abort can end the first stream
  env.switches->stall = true;
  json context = env.context();
  auto first = env.new_channel();
  ASSERT_EQ(env.start(context, 1, "a", first), "null");
  ASSERT_TRUE(env.wait_messages(first, 3));
  env.switches->stall = false;
  auto second = env.new_channel();
  ASSERT_EQ(env.start(context, 2, "b", second), "null");
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(first), (std::vector<std::string>{"connecting", "live", "message:1#1"}));
  EXPECT_EQ(env.kinds(second, "b", 2),
            joined({"connecting", "live"}, kDemoEvents, {"closed", "closed"}));
  // A start with a ticket below the replaced one's is refused.
  EXPECT_EQ(env.start(context, 1, "c", env.new_channel()), kGeneralJson);
}

TEST(ChatStream, StopsFollowTheirTickets) {
  ChatEnv env;
  env.switches->stall = true;
  json context = env.context();
  auto ch = env.new_channel();
  ASSERT_EQ(env.start(context, 5, "s", ch), "null");
  ASSERT_TRUE(env.wait_messages(ch, 3));
  // A lower ticket is answered and leaves the stream running; the same ticket needs the same id.
  EXPECT_EQ(env.stop(context, 4, "other"), "null");
  EXPECT_TRUE(env.holds_stream());
  EXPECT_EQ(env.stop(context, 5, "other"), kGeneralJson);
  EXPECT_TRUE(env.holds_stream());
  EXPECT_EQ(env.stop(context, 5, "s"), "null");
  EXPECT_FALSE(env.holds_stream());
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(ch), (std::vector<std::string>{"connecting", "live", "message:1#1"}));
  // Stop 9, then a start with 7 is refused; a stop without a stream raises the ticket as well.
  EXPECT_EQ(env.stop(context, 9, "x"), "null");
  EXPECT_EQ(env.start(context, 7, "s", env.new_channel()), kGeneralJson);
  env.switches->stall = false;
  EXPECT_EQ(env.start(context, 10, "s", env.new_channel()), "null");
  ASSERT_TRUE(env.settle());
}

TEST(ChatStream, ASessionChangeStopsDeliveryAndOldContexts) {
  ChatEnv env;  // the limits' clock stands: only the abort can end the stream
  env.switches->stall = true;
  json context = env.context();
  auto ch = env.new_channel();
  ASSERT_EQ(env.start(context, 1, "s", ch), "null");
  ASSERT_TRUE(env.wait_messages(ch, 3));
  // A new session stored as the sign-in stores one: through the program's site-API services.
  auto services = env.app().service<site_api::Services>();
  {
    auto held = services->locks.session.lock();
    ASSERT_TRUE(site_api::store_site_session(*services, kOrigin,
                                             env.site.issue_session(env.site.now_ms())));
  }
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(ch), (std::vector<std::string>{"connecting", "live", "message:1#1"}));
  EXPECT_FALSE(env.holds_stream());
  EXPECT_EQ(env.stop(context, 2, "s"), kGeneralJson);
  EXPECT_EQ(env.start(context, 2, "s", env.new_channel()), kGeneralJson);
  json fresh = env.context();
  EXPECT_EQ(fresh, (json{{"document", context["document"]}, {"session", "2"}}));

  // Signing out from the page stops the next stream as well; without a session none starts.
  auto again = env.new_channel();
  ASSERT_EQ(env.start(fresh, 2, "s", again), "null");
  ASSERT_TRUE(env.wait_messages(again, 3));
  env.s->await(env.backend().invoke("main", "api_logout", R"({"apiOrigin":"https://localhost"})"));
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(again).size(), 3u);
  EXPECT_FALSE(env.holds_stream());
  json after = env.context();
  EXPECT_GT(std::stoull(after["session"].get<std::string>()), 2u);
  EXPECT_EQ(env.start(after, 3, "s", env.new_channel()), kGeneralJson);
}

// Deliveries from several threads racing a session change: not one message gets past the change.
TEST(ChatStream, DeliveriesRacingASessionChangeStopAtTheChange) {
  ChatEnv env;
  auto services = env.app().service<site_api::Services>();
  auto streams = env.app().state<chat_realtime::Streams>();
  auto key = registered_stream(env, *streams, "race");
  ASSERT_TRUE(key);
  auto channel = env.app().channel("main", "__CHANNEL__:7");
  ASSERT_TRUE(channel);
  chat_realtime::StreamTask task{services, streams, *key, *channel, "conv_demo", env.token, {}, {}};
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::stop_source never;
      for (std::uint64_t n = 1; !stop; ++n)
        if (chat_realtime::deliver_stream_message(task, never.get_token(), "message", n,
                                                  std::to_string(t) + "-" + std::to_string(n)))
          ++delivered;
    });
  }
  while (delivered < 200) std::this_thread::yield();
  std::size_t at_change = 0;
  {
    auto held = services->locks.session.lock();
    ASSERT_TRUE(site_api::store_site_session(*services, kOrigin,
                                             env.site.issue_session(env.site.now_ms())));
    env.backend().pump();  // what was sent before the change, while the change holds the lock
    at_change = env.messages(7).size();
  }
  stop = true;
  for (auto& t : senders) t.join();
  env.backend().pump();
  EXPECT_EQ(env.messages(7).size(), at_change);
  EXPECT_GE(at_change, 200u);
  ASSERT_TRUE(env.settle());
}

// A delivery waiting for the credential store holds no lock: a command that takes SESSION_LOCK
// meanwhile (api_chat_stream_context on the main thread, say) goes ahead at once, and the message
// still reaches the page once the store answers.
TEST(ChatStream, ADeliveryWaitingForTheStoreLeavesTheSessionLockFree) {
  ChatEnv env;
  auto services = env.app().service<site_api::Services>();
  auto streams = env.app().state<chat_realtime::Streams>();
  auto key = registered_stream(env, *streams, "slow");
  ASSERT_TRUE(key);
  auto channel = env.app().channel("main", "__CHANNEL__:9");
  ASSERT_TRUE(channel);
  // The program's services, reading the stored session through the slow store.
  HeldReads slow_store(*env.s->store);
  auto slow = std::make_shared<site_api::Services>(site_api::Services{.origin = services->origin,
                                                                      .store = slow_store,
                                                                      .locks = services->locks,
                                                                      .clock = services->clock});
  slow->current_paired_session = services->current_paired_session;
  chat_realtime::StreamTask task{slow, streams, *key, *channel, "conv_demo", env.token, {}, {}};

  bool delivered = false;
  std::thread delivery([&] {
    std::stop_source never;
    delivered = chat_realtime::deliver_stream_message(task, never.get_token(), "message", 1, "1");
  });
  ASSERT_TRUE(slow_store.read_waits());
  auto taken = std::async(std::launch::async, [&] {
    auto held = services->locks.session.lock();
    return true;
  });
  const bool lock_was_free = taken.wait_for(std::chrono::seconds(240)) == std::future_status::ready;
  slow_store.release();
  delivery.join();
  EXPECT_TRUE(lock_was_free);
  EXPECT_TRUE(delivered);
  env.backend().pump();
  EXPECT_EQ(env.messages(9).size(), 1u);
}

TEST(ChatStream, ACredentialChangedBehindTheRegistryIsNotDeliveredTo) {
  // A session written without the registry hearing of it: every delivery compares the credential
  // itself, so the stream says nothing more, not even its end.
  ChatEnv env(300ms);
  env.switches->stall = true;
  auto ch = env.new_channel();
  ASSERT_EQ(env.start(env.context(), 1, "s", ch), "null");
  ASSERT_TRUE(env.wait_messages(ch, 3));
  env.store("em_session", env.site.issue_session(env.site.now_ms()));
  // Only now does the stalled stream reach its read bound and end.
  env.limits.run(300ms);
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(ch), (std::vector<std::string>{"connecting", "live", "message:1#1"}));
  EXPECT_FALSE(env.holds_stream());
}

TEST(ChatStream, ABrowserPairedSessionGetsNoStream) {
  ChatEnv env;
  site_api::Credential paired{std::string(40, 't'), "sid_1", "user_demo", "tenant_demo"};
  env.store("paired_session_v1", site_api::paired_session_json(paired));
  std::string answer = env.start(env.context(), 1, "s", env.new_channel());
  const std::string sentence =
      "Live Chat updates are unavailable for this browser-paired session. Refresh the "
      "conversation to read new messages.";
  EXPECT_EQ(sentence.size(), 113u);
  EXPECT_EQ(answer, shell::testing::err(sentence));
  ASSERT_TRUE(env.settle());
  EXPECT_TRUE(env.stream_requests().empty());
  EXPECT_FALSE(env.holds_stream());
}

TEST(ChatStream, PageLoadsAndArgumentsAreChecked) {
  ChatEnv env;
  json context = env.context();
  EXPECT_EQ(env.context(), context);  // the same page load: the same document
  env.backend().inject_page_load("main", "lh-app://localhost/index.html",
                                 framework::PageLoadEvent::Started);
  EXPECT_EQ(env.start(context, 1, "s", env.new_channel()), kGeneralJson);
  EXPECT_EQ(env.stop(context, 1, "s"), kGeneralJson);
  json fresh = env.context();
  EXPECT_GT(std::stoull(fresh["document"].get<std::string>()),
            std::stoull(context["document"].get<std::string>()));

  struct Case {
    const char* name;
    std::string conversation;
    std::uint64_t ticket;
    std::string stream_id;
    std::optional<std::string> last_event_id;
  } cases[] = {
      {"ticket 0", "conv_demo", 0, "s", {}},
      {"ticket 2^53", "conv_demo", 9007199254740992ULL, "s", {}},
      {"stream id with a space", "conv_demo", 1, "s 1", {}},
      {"conversation of 201 bytes", std::string(201, 'c'), 1, "s", {}},
      {"conversation with a slash", "conv/demo", 1, "s", {}},
      {"last event id with a line break", "conv_demo", 1, "s", "5\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        env.start(fresh, c.ticket, c.stream_id, env.new_channel(), c.last_event_id, c.conversation),
        kGeneralJson)
        << c.name;
  }
  EXPECT_EQ(
      env.s->call("main", "api_chat_stream_context", R"({"apiOrigin":"https://localhost:443"})"),
      shell::testing::err("This app can connect only to its configured LanternHook website"));
  ASSERT_TRUE(env.settle());
  EXPECT_TRUE(env.stream_requests().empty());
  // Nothing was registered, so the lowest ticket still starts.
  auto ch = env.new_channel();
  EXPECT_EQ(env.start(fresh, 1, "s", ch), "null");
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(env.kinds(ch).back(), "closed");
}

TEST(ChatStream, ClosingMainOrEndingTheProgramStopsARunningStream) {
  {
    ChatEnv env;
    env.switches->stall = true;
    auto ch = env.new_channel();
    ASSERT_EQ(env.start(env.context(), 1, "s", ch), "null");
    ASSERT_TRUE(env.wait_messages(ch, 3));
    env.backend().inject_destroyed("main");
    ASSERT_TRUE(env.settle());
    EXPECT_EQ(env.kinds(ch).size(), 3u);
    EXPECT_TRUE(env.app().state<chat_realtime::Streams>()->state.lock()->slots.empty());
  }
  {
    // The program ends while the stream waits on the network: it does not wait the read bound out.
    ChatEnv env;
    env.switches->stall = true;
    auto ch = env.new_channel();
    ASSERT_EQ(env.start(env.context(), 1, "s", ch), "null");
    ASSERT_TRUE(env.wait_messages(ch, 3));
    auto task =
        env.app().state<chat_realtime::Streams>()->state.lock()->slots.at("main").stream->task;
    env.app().runtime().shutdown();
    EXPECT_TRUE(task.is_finished());
  }
}

}  // namespace
}  // namespace lh::chat_test
