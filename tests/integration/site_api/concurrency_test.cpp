#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "site_api/page_api.h"
#include "site_env.h"

namespace lh::site_api {
namespace {

using testing::SiteEnv;

ApiRequestArgs args(std::string method, std::string path) {
  return ApiRequestArgs{"https://localhost", std::move(method), std::move(path)};
}

TEST(Session, RotationOnlyWhileTheSentCredentialIsStored) {
  for (bool replaced : {false, true}) {
    SiteEnv env;
    devsite::Latch latch;
    std::promise<void> arrived;
    env.server.route("GET", "/api/slow", [&](devsite::Exchange& ex) {
      arrived.set_value();
      ex.wait(latch);
      ex.respond_json(200, "{}", {{"Set-Cookie", "em_session=rotated.sig"}});
    });
    env.put_session("sent.sig");
    auto pending = std::async(std::launch::async,
                              [&] { return api_request(env.services, args("GET", "/api/slow")); });
    arrived.get_future().wait();
    if (replaced) {
      auto guard = env.locks.session.lock();
      ASSERT_TRUE(
          store_site_session(env.services, env.services.origin, std::string_view("other.sig")));
    }
    latch.release();
    ASSERT_TRUE(pending.get());
    EXPECT_EQ(env.stored(), replaced ? "other.sig" : "rotated.sig");
  }
}

TEST(Session, UnauthorizedAfterReplacementKeepsTheNewSession) {
  SiteEnv env;
  devsite::Latch latch;
  std::promise<void> arrived;
  env.server.route("GET", "/api/slow", [&](devsite::Exchange& ex) {
    arrived.set_value();
    ex.wait(latch);
    ex.respond_json(401, "{}");
  });
  env.put_session("sent.sig");
  auto pending = std::async(std::launch::async,
                            [&] { return api_request(env.services, args("GET", "/api/slow")); });
  arrived.get_future().wait();
  env.put_session("newer.sig");
  latch.release();
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 401);
  EXPECT_EQ(env.stored(), "newer.sig");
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
