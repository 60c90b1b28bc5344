// The program's exit as shell::run wires it (headless backend, fake clock, in-process devsite):
// every command's transfer ends when the event loop ends, and only the sign-outs that closing
// `main` started go on, for the exit's grace on the program's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "../support/program_on_devsite.h"
#include "../uploads/board_blob/blob_env.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/runtime.h"
#include "net/http.h"
#include "net/pinned_transfer.h"
#include "util/json.h"

namespace lh {
namespace {

using namespace std::chrono_literals;

constexpr char kOrigin[] = "https://localhost";
constexpr char kService[] = "lanternhook.desktop.dev:localhost";

// Polls a state another thread brings about, for a bound made for two loaded cores.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Program : test_support::ProgramOnDevsite {
  Program()
      : ProgramOnDevsite(devsite::DemoAccount{.password = "correct horse", .mfa_code = "246810"}) {}

  util::Json call(const std::string& command, const util::Json& args) {
    auto text = s->call("main", command, util::dump_json(args));
    return util::parse_json(text).value_or(util::Json(text));
  }
  std::size_t seen(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path() == path;
    return n;
  }
};

TEST(ProgramExit, CommandsEndAtOnceAndTheSignOutOfAHeldSessionGetsTheGraceOnTheClock) {
  Program p;
  // A verified second step holds a session that no window has taken yet.
  auto signed_in = p.call(
      "api_sign_in",
      {{"apiOrigin", kOrigin}, {"email", "demo@lanternhook.test"}, {"password", "correct horse"}});
  ASSERT_TRUE(signed_in.is_object()) << signed_in;
  const auto challenge = signed_in["body"]["data"].value("challenge", "");
  ASSERT_FALSE(challenge.empty()) << signed_in;
  auto verified = p.call(
      "api_sign_in_mfa",
      {{"apiOrigin", kOrigin}, {"challenge", challenge}, {"code", "246810"}, {"method", "totp"}});
  ASSERT_TRUE(verified.is_object() && verified.value("status", 0) == 200) << verified;
  ASSERT_EQ(p.site.live_sessions(), 1u);

  // The site holds a page's request (one allowed 310 s, beyond any wait here) and, later, the
  // sign-out.
  devsite::Latch site_answers;
  std::atomic<bool> request_left{false};
  p.server.route("POST", "/api/ai/stream", [&](devsite::Exchange& e) {
    if (!e.pause(600s)) request_left = true;
  });
  devsite::Handler sign_out = p.server.handler_for("DELETE", "/api/auth/login");
  p.server.route("DELETE", "/api/auth/login", [&](devsite::Exchange& e) {
    if (e.wait(site_answers)) sign_out(e);
  });
  const auto held =
      p.s->backend->invoke("main", "api_request",
                           util::dump_json(util::Json{{"apiOrigin", kOrigin},
                                                      {"method", "POST"},
                                                      {"path", "/api/ai/stream"},
                                                      {"body", {{"prompt", "hello"}}}}));
  ASSERT_TRUE(eventually([&] { return p.seen("POST", "/api/ai/stream") == 1; }));

  // The user closes main: its sign-out starts, and the loop ends.
  ASSERT_TRUE(p.s->backend->request_close("main"));
  std::atomic<bool> grace_over{false};
  std::thread clock_hand([&] {
    // The sign-out reaches the site after the loop has ended, and the page's request has gone.
    EXPECT_TRUE(eventually(
        [&] { return p.seen("DELETE", "/api/auth/login") == 1 && request_left.load(); }));
    grace_over = true;
    p.s->clock->advance(shell::kExitGrace);
    p.s->app().runtime().poke_timers();
  });
  p.s->backend->end_loop();
  clock_hand.join();
  EXPECT_TRUE(grace_over.load()) << "the sign-out was stopped before its grace had passed";
  site_answers.release();

  // Its window went with the loop, and the answer with it; what it would have said is a failure.
  EXPECT_FALSE(p.s->backend->answer(held));
  auto answer = p.s->backend->dropped_answer(held);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok) << answer->json;
  EXPECT_EQ(p.s->store->peek(kService, "em_session"), std::nullopt);
}

// File > Sign out, then the program ends before the site has answered the sign-out: its request
// still goes on for the exit's grace, and whatever the site does meanwhile, the session's cookies
// go with the program and no stored entry keeps the session. A newer account action takes over
// from the sign-out, and the exit leaves what that one left.
TEST(ProgramExit, AMenuSignOutUnderWayIsNotUndoneByTheExit) {
  enum class Then { SiteAnswersInTheGrace, SiteNeverAnswers, NewActionFirst };
  for (const Then then :
       {Then::SiteAnswersInTheGrace, Then::SiteNeverAnswers, Then::NewActionFirst}) {
    SCOPED_TRACE(static_cast<int>(then));
    Program p;
    const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                   p.s->clock->system_now().time_since_epoch())
                                   .count();
    const std::string session = p.site.issue_session(now_s * 1000);
    // As a hand-off leaves them; a stored entry of the same session as well.
    auto& backend = *p.s->backend;
    ASSERT_TRUE(backend.set_cookie(
        {"lh_app_host", "desktop-dev", "localhost", "/", true, false, now_s + 600}));
    ASSERT_TRUE(
        backend.set_cookie({"em_session", session, "localhost", "/", true, true, now_s + 600}));
    ASSERT_TRUE(p.s->store->write(kService, "em_session", session));

    devsite::Latch site_answers;
    std::atomic<bool> answered{false};
    std::atomic<bool> request_left{false};
    std::optional<std::string> signed_out;
    std::mutex signed_out_mutex;
    devsite::Handler sign_out = p.server.handler_for("DELETE", "/api/auth/login");
    p.server.route("DELETE", "/api/auth/login", [&](devsite::Exchange& e) {
      {
        std::lock_guard lock(signed_out_mutex);
        signed_out = devsite::request_session(e.request());
      }
      // Held until released; a program that leaves first is seen leaving.
      while (!site_answers.released()) {
        if (!e.pause(5ms)) {
          request_left = true;
          return;
        }
      }
      sign_out(e);
      answered = true;
    });
    backend.inject_menu("desktop-sign-out");
    ASSERT_TRUE(backend.run_until([&] { return p.seen("DELETE", "/api/auth/login") == 1; }));
    if (then == Then::NewActionFirst) {
      auto signing_in = p.call("api_sign_in", {{"apiOrigin", kOrigin},
                                               {"email", "demo@lanternhook.test"},
                                               {"password", "correct horse"}});
      ASSERT_TRUE(signing_in.is_object()) << signing_in;
    }

    auto& runtime = p.s->app().runtime();
    std::thread clock_hand([&] {
      ASSERT_TRUE(eventually([&] { return runtime.shutdown_token().stop_requested(); }));
      if (then == Then::SiteAnswersInTheGrace) {
        site_answers.release();
        return;  // the sign-out ends on its own, with no time passing
      }
      EXPECT_FALSE(request_left.load()) << "the sign-out was stopped when the exit began";
      p.s->clock->advance(shell::kExitGrace);
      runtime.poke_timers();
    });
    backend.end_loop();
    clock_hand.join();
    site_answers.release();

    {
      std::lock_guard lock(signed_out_mutex);
      EXPECT_TRUE(signed_out == session) << "the site was not asked to end this session";
    }
    EXPECT_EQ(answered.load(), then == Then::SiteAnswersInTheGrace);
    std::vector<std::string> left;
    for (const auto& c : backend.all_cookies()) left.push_back(c.name);
    if (then == Then::NewActionFirst) {
      EXPECT_EQ(left, (std::vector<std::string>{"lh_app_host", "em_session"}));
      EXPECT_TRUE(p.s->store->peek(kService, "em_session") == session);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_FALSE(p.s->store->peek(kService, "em_session").has_value());
    }
  }
}

// A transfer the other end never answers ends as aborted when the runtime shuts down, not at its
// own time-out (30 s for the site's request, 120 s for a pinned one).
TEST(RuntimeShutdown, EndsTransfersThatNeverAnswer) {
  board_upload::testing::BlobEnv blob;
  blob.server.route("*", "/hold", [](devsite::Exchange& e) { e.pause(600s); });
  framework::Runtime rt(2, 1);
  std::optional<net::TransportError> site_error;
  std::optional<net::TransferError> pinned_error;
  rt.spawn([&](std::stop_token) {
    net::CurlTransport transport({.ca_bundle = net::default_ca_bundle(),
                                  .connect_to = {blob.server.connect_to()},
                                  .stop = rt.shutdown_token()});
    net::Request r;
    r.method = "GET";
    r.url = "https://localhost/hold";
    auto answer = transport.send(r);
    if (!answer) site_error = answer.error();
  });
  rt.spawn([&](std::stop_token) {
    net::TransferNetwork network = blob.network;
    network.stop = rt.shutdown_token();
    auto client = net::resolve_public_addrs(*util::parse_url("https://localhost/hold"), network);
    if (!client) return;
    auto answer = client->send({"PUT", {}, "body"}, std::size_t{1024});
    if (!answer) pinned_error = answer.error();
  });
  ASSERT_TRUE(eventually([&] { return blob.server.requests().size() == 2; }));
  rt.shutdown();
  EXPECT_EQ(site_error, net::TransportError::Aborted);
  EXPECT_EQ(pinned_error, net::TransferError::Aborted);
}

}  // namespace
}  // namespace lh
