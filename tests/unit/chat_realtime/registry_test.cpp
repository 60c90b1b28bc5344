// The registry's rules on its state alone: slots, documents, generations, tickets and what a
// delivery must still match.
#include <gtest/gtest.h>

#include <limits>

#include "chat_realtime/streams.h"
#include "framework/runtime.h"

namespace {

using namespace lh::chat_realtime;
using lh::framework::TaskHandle;

// Every stream here uses this origin unless a case names another.
constexpr char kOrigin[] = "https://localhost";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Wraps a bare StreamsState with helpers that set up the same slot, window and credential each
// time.
struct Registry {
  StreamsState state;

  // Ensures a slot whose window label equals the webview. try_emplace gives the origin generation
  // 1 only when it has none. The slot's document number and that generation come back as plain
  // decimal text, the form context_is_current compares.
  Context context(const std::string& webview = "main") {
    EXPECT_TRUE(ensure_stream_slot(state, webview, webview));
    auto [it, inserted] = state.generations.try_emplace(kOrigin, 1);
    return Context{std::to_string(state.slots.at(webview).document), std::to_string(it->second)};
  }
  // Registers with the webview doubling as the window and the credential fixed to "cred".
  std::expected<Registration, std::string> start(const Context& c, std::uint64_t ticket,
                                                 const std::string& id = "s",
                                                 const std::string& webview = "main") {
    return register_stream(state, webview, webview, kOrigin, c, ticket, id, "cred");
  }
  // The key matches what start registers by default: window "main", stream id "s".
  DeliveryKey key(const Context& c, std::uint64_t serial, std::uint64_t ticket) {
    return DeliveryKey{"main", "main", kOrigin, c, serial, ticket, "s"};
  }
};

// Calling again with the same webview and window keeps the document number, but a different window
// is refused. After "main" plus 31 more there are 32 slots, and the 33rd is refused.
TEST(Slots, OnePerWebviewBoundToItsWindowAtMost32) {
  Registry r;
  ASSERT_TRUE(ensure_stream_slot(r.state, "main", "main"));
  const auto document = r.state.slots.at("main").document;
  EXPECT_TRUE(ensure_stream_slot(r.state, "main", "main"));
  EXPECT_EQ(r.state.slots.at("main").document, document);
  EXPECT_FALSE(ensure_stream_slot(r.state, "main", "other"));
  for (int i = 1; i < 32; ++i)
    ASSERT_TRUE(ensure_stream_slot(r.state, "w" + std::to_string(i), "w"));
  EXPECT_FALSE(ensure_stream_slot(r.state, "w32", "w"));
  EXPECT_EQ(r.state.slots.size(), kMaxStreamSlots);
}

// Document numbers come from the counter. From kMax - 1 the next slot gets kMax, and after that
// none is issued.
TEST(Slots, NoneOnceTheCounterIsSpent) {
  Registry r;
  r.state.counter = kMax - 1;
  ASSERT_TRUE(ensure_stream_slot(r.state, "a", "a"));
  EXPECT_EQ(r.state.slots.at("a").document, kMax);
  EXPECT_FALSE(ensure_stream_slot(r.state, "b", "b"));
}

// With the counter at 6 the slot's document is 7. The match is on exact text, so "007", "+7" and
// padded forms fail, as do another window, webview or origin.
TEST(Contexts, MatchOnlyThePlainDecimalsOfTheSlotAndTheGeneration) {
  Registry r;
  r.state.counter = 6;
  ASSERT_TRUE(ensure_stream_slot(r.state, "main", "main"));
  ASSERT_EQ(r.state.slots.at("main").document, 7u);
  // No generation yet: nothing matches.
  EXPECT_FALSE(context_is_current(r.state, "main", "main", kOrigin, {"7", "1"}));
  r.state.generations[kOrigin] = 1;
  EXPECT_TRUE(context_is_current(r.state, "main", "main", kOrigin, {"7", "1"}));
  for (const char* document : {"007", "+7", " 7", "7 ", "8", ""})
    EXPECT_FALSE(context_is_current(r.state, "main", "main", kOrigin, {document, "1"})) << document;
  EXPECT_FALSE(context_is_current(r.state, "main", "site", kOrigin, {"7", "1"}));
  EXPECT_FALSE(context_is_current(r.state, "other", "main", kOrigin, {"7", "1"}));
  EXPECT_FALSE(context_is_current(r.state, "main", "main", "https://other", {"7", "1"}));
  r.state.generations[kOrigin] = 0;  // spent: matches no context at all
  EXPECT_FALSE(context_is_current(r.state, "main", "main", kOrigin, {"7", "0"}));
}

// A first bump on an origin with no generation leaves 2. Bumping at kMax gives 0, and 0 stays 0,
// matching no context.
TEST(Generations, RiseOnEachBumpAndEndAtZero) {
  Registry r;
  EXPECT_TRUE(bump_origin_generation(r.state, kOrigin).empty());
  EXPECT_EQ(r.state.generations.at(kOrigin), 2u);  // a first bump leaves 2
  r.state.generations[kOrigin] = kMax;
  bump_origin_generation(r.state, kOrigin);
  EXPECT_EQ(r.state.generations.at(kOrigin), 0u);
  bump_origin_generation(r.state, kOrigin);
  EXPECT_EQ(r.state.generations.at(kOrigin), 0u);
}

// While the ticket-5 stream runs, tickets 5 and 4 are refused. Each new registration gets a larger
// serial than the one before.
TEST(Tickets, OnlyGrowAcrossStartsAndStops) {
  Registry r;
  Context c = r.context();
  auto first = r.start(c, 5);
  ASSERT_TRUE(first);
  EXPECT_FALSE(r.start(c, 5));  // the same ticket again
  EXPECT_FALSE(r.start(c, 4));
  auto second = r.start(c, 6, "t");
  ASSERT_TRUE(second);
  EXPECT_GT(second->serial, first->serial);
  EXPECT_EQ(r.state.slots.at("main").highest_ticket, 5u);  // the replaced stream's ticket
  EXPECT_TRUE(stream_is_current(r.state, "main", second->serial));
  EXPECT_FALSE(stream_is_current(r.state, "main", first->serial));
  // Finishing raises the highest ticket too, so a late start with a lower one is refused.
  remove_finished_stream(r.state, "main", second->serial);
  EXPECT_FALSE(r.state.slots.at("main").stream);
  EXPECT_EQ(r.state.slots.at("main").highest_ticket, 6u);
  EXPECT_FALSE(r.start(c, 6));
  EXPECT_TRUE(r.start(c, 7));
  // A finished stream that was already replaced leaves the new one alone.
  remove_finished_stream(r.state, "main", first->serial);
  EXPECT_TRUE(r.state.slots.at("main").stream);
}

// The context must carry the current generation; after a bump the old one fails and a fresh one
// passes. With the counter at kMax a start is refused even with a fresh context.
TEST(Tickets, StartNeedsACurrentContext) {
  Registry r;
  Context c = r.context();
  EXPECT_FALSE(r.start({c.document, "2"}, 1));
  bump_origin_generation(r.state, kOrigin);
  EXPECT_FALSE(r.start(c, 1));
  EXPECT_TRUE(r.start(r.context(), 1));
  r.state.counter = kMax;
  EXPECT_FALSE(r.start(r.context(), 2));
}

// Replacing a running stream does not stop its task. The old handle comes back in `replaced`, and
// the caller aborts it.
TEST(Registration, ReplacingHandsBackTheOldTaskForAbortingLater) {
  lh::framework::Runtime runtime(1, 1);
  std::atomic<bool> running{false}, stopped{false};
  Registry r;
  Context c = r.context();
  auto first = r.start(c, 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->replaced);
  TaskHandle task = runtime.spawn([&](std::stop_token stop) {
    running = true;
    while (!stop.stop_requested()) std::this_thread::yield();
    stopped = true;
  });
  r.state.slots.at("main").stream->task = task;
  while (!running) std::this_thread::yield();
  auto second = r.start(c, 2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->replaced);
  EXPECT_FALSE(task.is_aborted());  // handed over, not aborted under the mutex
  // Abort requests the stop that the loop polls, and join waits for it to finish.
  second->replaced.abort();
  task.join();
  EXPECT_TRUE(stopped);
}

// A bump takes out every stream of that origin, including "bare", which has no task handle, but
// returns only the handles it found. The stream on another origin stays, and highest_ticket keeps
// 3.
TEST(Generations, BumpTakesOutTheOriginsStreamsOnly) {
  lh::framework::Runtime runtime(1, 1);
  Registry r;
  Context c = r.context();
  ASSERT_TRUE(r.start(c, 3));
  Context other = r.context("other");
  r.state.generations["https://elsewhere"] = 1;
  ASSERT_TRUE(register_stream(r.state, "other", "other", "https://elsewhere", {other.document, "1"},
                              1, "s", "x"));
  Context bare = r.context("bare");
  ASSERT_TRUE(r.start(bare, 1, "s", "bare"));
  TaskHandle task = runtime.spawn([](std::stop_token) {});
  r.state.slots.at("main").stream->task = task;
  auto tasks = bump_origin_generation(r.state, kOrigin);
  ASSERT_EQ(tasks.size(), 1u);  // the stream without a handle yet is taken out, nothing to abort
  EXPECT_FALSE(r.state.slots.at("main").stream);
  EXPECT_FALSE(r.state.slots.at("bare").stream);
  EXPECT_EQ(r.state.slots.at("main").highest_ticket, 3u);
  EXPECT_TRUE(r.state.slots.at("other").stream);
  // The context of before no longer matches.
  EXPECT_FALSE(context_is_current(r.state, "main", "main", kOrigin, c));
  task.join();
}

// Delivery needs every key field to match the slot's current stream, and the credential to equal
// the registered one. A changed or missing credential is refused.
TEST(Delivery, EveryPartOfTheStreamAndTheCredentialMustStillMatch) {
  Registry r;
  Context c = r.context();
  auto started = r.start(c, 4);
  ASSERT_TRUE(started);
  const std::uint64_t serial = started->serial;
  const std::optional<std::string> cred = "cred";
  EXPECT_TRUE(stream_delivery_allowed(r.state, r.key(c, serial, 4), cred));

  struct Mismatch {
    const char* what;
    DeliveryKey key;
    std::optional<std::string> credential;
  } cases[] = {
      {"serial", r.key(c, serial + 1, 4), cred},
      {"ticket", r.key(c, serial, 5), cred},
      {"stream id", {"main", "main", kOrigin, c, serial, 4, "t"}, cred},
      {"window", {"main", "site", kOrigin, c, serial, 4, "s"}, cred},
      {"origin", {"main", "main", "https://other", c, serial, 4, "s"}, cred},
      {"document", r.key({c.document + "0", c.session}, serial, 4), cred},
      {"credential changed", r.key(c, serial, 4), std::string("other")},
      {"credential gone", r.key(c, serial, 4), std::nullopt},
  };
  for (const auto& m : cases)
    EXPECT_FALSE(stream_delivery_allowed(r.state, m.key, m.credential)) << m.what;

  // The context texts are compared as the page sent them.
  r.state.slots.at("main").stream->context.document = "0" + c.document;
  EXPECT_FALSE(stream_delivery_allowed(r.state, r.key(c, serial, 4), cred));
}

}  // namespace
