#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "site_api/page_api.h"
#include "site_env.h"

namespace lh::site_api {
namespace {

using testing::args;
using testing::SiteEnv;

// The answer is held until the test has (or has not) replaced the stored session: rotation and the
// 401 clearing apply only while the stored credential is the one the request was sent with.
TEST(Session, AnswersApplyOnlyWhileTheSentCredentialIsStored) {
  struct Case {
    bool replaced;
    int status;
    std::optional<std::string> after;
  } cases[] = {
      {false, 200, "rotated.sig"},
      {true, 200, "other.sig"},
      {false, 401, std::nullopt},
      {true, 401, "other.sig"},
  };
  for (const auto& c : cases) {
    SiteEnv env;
    devsite::Latch latch;
    std::promise<void> arrived;
    env.server.route("GET", "/api/slow", [&](devsite::Exchange& ex) {
      arrived.set_value();
      ex.wait(latch);
      ex.respond_json(c.status, "{}", {{"Set-Cookie", "em_session=rotated.sig"}});
    });
    env.put_session("sent.sig");
    auto pending = std::async(std::launch::async,
                              [&] { return api_request(env.services, args("GET", "/api/slow")); });
    arrived.get_future().wait();
    if (c.replaced) {
      auto guard = env.locks.session.lock();
      ASSERT_TRUE(
          store_site_session(env.services, env.services.origin, std::string_view("other.sig")));
    }
    latch.release();
    auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], c.status);
    EXPECT_EQ(env.stored(), c.after) << c.replaced << " " << c.status;
  }
}

// Answers rotate the session while other threads replace it under SESSION_LOCK: every rotation must
// see a consistent store, and the final value is one that was written.
TEST(Concurrency, RotationsAndReplacementsUnderSessionLock) {
  SiteEnv env;
  std::atomic<int> counter{0};
  env.server.fallback([&](devsite::Exchange& ex) {
    std::string value = "rot" + std::to_string(counter++) + ".sig";
    ex.respond_json(200, R"({"ok":true})", {{"Set-Cookie", "em_session=" + value}});
  });
  std::atomic<int> stops{0};
  env.services.stop_origin_streams = [&](const std::string&) { ++stops; };
  env.put_session("start.sig");

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = api_request(env.services, ApiRequestArgs{"https://localhost", "GET", "/api/r"});
        if (!r) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto guard = env.locks.session.lock();
      (void)store_site_session(env.services, env.services.origin,
                               std::string("local" + std::to_string(i) + ".sig"));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto last = env.stored();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->starts_with("rot") || last->starts_with("local")) << *last;
  EXPECT_GT(stops.load(), 0);
  EXPECT_FALSE(env.locks.session.is_poisoned());
}

}  // namespace
}  // namespace lh::site_api
